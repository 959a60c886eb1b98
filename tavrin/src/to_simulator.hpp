// Messages from this system to a simulator: run control and signal tracking.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tavrin/src/time.hpp"

namespace tavrin::to_simulator {

// How long the simulator is to run. The wire tag is the kind's value.
struct RunTime {
    enum class Kind : std::uint8_t {
        Unbounded = 0,  // run until paused or stopped
        Until = 1,      // carried on the wire, not sent by this system
        For = 2,        // run for `time` from the current time
    };
    Kind kind = Kind::Unbounded;
    std::uint64_t time = 0;  // unused for Unbounded

    static RunTime unbounded() { return {}; }
    static RunTime for_time(std::uint64_t t) { return {Kind::For, t}; }
    friend bool operator==(const RunTime&, const RunTime&) = default;
};

struct Run {
    RunTime run_time;
    friend bool operator==(const Run&, const Run&) = default;
};
struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
};
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct TrackSignals {
    std::vector<SignalElementId> elements;
    friend bool operator==(const TrackSignals&, const TrackSignals&) = default;
};
struct UntrackSignals {
    std::vector<SignalElementId> elements;
    friend bool operator==(const UntrackSignals&, const UntrackSignals&) = default;
};

// The variant index is the wire tag.
using MessageToSimulator = std::variant<Run, Pause, Stop, TrackSignals, UntrackSignals>;

}  // namespace tavrin::to_simulator

namespace tavrin {
using to_simulator::MessageToSimulator;
}
