// The stand-in simulator: options and the program's main routine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/src/time.hpp"

namespace simulator_peer {

struct Options {
    std::optional<tavrin::SimulationId> id;             // random when absent
    std::optional<tavrin::SimulationId> hierarchy_id;   // the id inside the hierarchy; default: id
    std::optional<std::filesystem::path> announce_dir;  // default: $TMPDIR/tavrin or /tmp/tavrin
    bool announce = true;
    bool print_port = false;
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> hierarchy_json;
    std::uint32_t extra_signals = 0;
    std::uint32_t extra_integer_signals = 0;
    std::uint64_t step_fs = 1'000'000;
    std::uint64_t steps_per_batch = 100;
    std::uint64_t batch_interval_ms = 20;
    std::uint64_t steps_per_second = 0;  // 0: no pace, the batch interval alone
    std::uint64_t report_every = 500;    // steps; 0: no reports
    std::optional<std::uint64_t> end_time_fs;
    bool autorun = false;
    bool track_all = false;
    bool once = false;
    bool close_on_stop = false;
    bool print_batches = false;
    std::optional<std::filesystem::path> script;
    double lifetime_s = 0;  // 0: no limit
};

// Exit status: 0 when everything held, 1 when a script expectation failed,
// 2 for bad usage or set-up errors, 3 when the lifetime ran out during a script.
int run_peer(const Options& options);

}  // namespace simulator_peer
