// The tile manager of one waveform client: a task that keeps the client's
// tiles in step with its view (section, visible signals, y ranges, expanded
// times, glitch binning factor) and with the simulation's progress. Each pass
// takes every pending change from its bucket at once, works out which tiles
// are dropped, added or rebuilt, has them generated on the blocking pool and
// sends one newTilesMetaData message followed by one tileData message.
//
// The TileManager state belongs to its task alone and is touched by nothing
// else; the simulation state is locked for one look-up at a time and never
// while the generation runs. After a pass, each visible signal's tiles at the
// client correspond one to one to tile_ranges.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "runtime/runtime.hpp"
#include "simulation/trimming_manager.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/protocol/tile_update.hpp"
#include "waveform/tile/tile_range.hpp"
#include "waveform/tile/tile_ranges.hpp"
#include "waveform/tile_generation.hpp"
#include "waveform/update_bucket.hpp"

namespace quarrow::waveform {

using protocol::FrontendSignalId;
using protocol::ValueRange;
using protocol::VisibleWaveformSection;

// The tile manager's pending changes; the default is the empty record.
struct TileUpdatePending {
    std::optional<tavrin::LogicalTime> simulation_time;
    std::optional<VisibleWaveformSection> section;
    std::optional<std::vector<FrontendSignalId>> visible_signals;    // the latest full list
    std::map<FrontendSignalId, std::optional<ValueRange>> y_ranges;  // latest per element
    std::set<tavrin::SignalInstanceId> recreate;                     // representation changed
    std::set<std::uint64_t> expanded;                                // never shares a time with collapsed
    std::set<std::uint64_t> collapsed;
    std::uint64_t glitch_binning_factor = 0;  // 0: no change pending
    friend bool operator==(const TileUpdatePending&, const TileUpdatePending&) = default;
};

class TileUpdateBucket : public UpdateBucket<TileUpdatePending> {
public:
    TileUpdateBucket() : UpdateBucket("TileUpdateBucket::modify", "TileUpdateBucket::wait_for_update") {}

    // Every operation raises the wake-up.
    void set_section(const VisibleWaveformSection& section);
    void set_visible_signals(std::vector<FrontendSignalId> signals);  // replaces a pending list
    void recreate_signal(tavrin::SignalInstanceId id);
    void expand_physical_time(std::uint64_t time);
    void collapse_physical_time(std::uint64_t time);
    void set_glitch_binning_factor(protocol::GlitchBinningFactor factor);
    void set_signal_y_range(const FrontendSignalId& element, std::optional<ValueRange> range);
    void set_simulation_time(tavrin::LogicalTime time);
};

class TileManager {
public:
    static constexpr const char* kLogTarget = "quarrow::waveform::tile_manager";

    explicit TileManager(SimulationStateHandle simulation);

    // The task body: one pass per wake-up, forever (until aborted).
    static runtime::Task<void> run(TileManager manager, std::shared_ptr<TileUpdateBucket> bucket,
                                   std::shared_ptr<simulation::TrimWakeup> trim_wakeup,
                                   OutgoingSender outgoing);
    // Starts run on its own strand; `on_failure` learns of an exception that ends it.
    static runtime::TaskHandle spawn(runtime::Executor executor, TileManager manager,
                                     std::shared_ptr<TileUpdateBucket> bucket,
                                     std::shared_ptr<simulation::TrimWakeup> trim_wakeup,
                                     OutgoingSender outgoing, runtime::OnFailure on_failure = {});

    // One pass over a taken record. `bucket` is raised again when the
    // generation failed, so that the next pass rebuilds everything.
    runtime::Task<void> pass(TileUpdatePending record, TileUpdateBucket& bucket,
                             simulation::TrimWakeup& trim_wakeup, const OutgoingSender& outgoing);

    // Jobs for the added ranges, one per visible signal that has a waveform.
    std::vector<tile_generation::SignalTileJob> collect_signal_jobs(
        const std::vector<tile::TileRange>& added_ranges);
    // Appends one job per recreated signal over all tile ranges; a signal
    // found for the first time becomes visible.
    void collect_recreated_signal_jobs(const std::set<FrontendSignalId>& recreated,
                                       std::vector<tile_generation::SignalTileJob>& jobs);

    // The ranges covering a section with the manager's current expanded
    // times, glitch binning factor, visible signals and simulation time.
    std::vector<tile::TileRange> get_tile_ranges(const VisibleWaveformSection& section) const;

    // --- state (read by tests and the connection's diagnostics) ---
    const VisibleWaveformSection& section() const noexcept { return section_; }
    const std::vector<tile::TileRange>& tile_ranges() const noexcept { return tile_ranges_; }
    const std::vector<std::uint64_t>& expanded_times() const noexcept { return expanded_times_; }
    const std::map<FrontendSignalId, std::optional<ValueRange>>& visible_signals() const noexcept {
        return visible_signals_;
    }
    std::uint64_t glitch_binning_factor() const noexcept { return glitch_binning_factor_; }
    tavrin::LogicalTime simulation_time() const noexcept { return simulation_time_; }

private:
    // What the range computations read of the manager's state.
    tile::RangeInputs range_inputs() const;
    // Steps of a pass up to the decision on ranges; fills the diff. True
    // when a full rebuild is due.
    bool settle(TileUpdatePending& record, protocol::TileDiff& diff);
    void full_rebuild(protocol::TileDiff& diff);

    VisibleWaveformSection section_;
    std::vector<tile::TileRange> tile_ranges_;
    std::vector<std::uint64_t> expanded_times_;
    SimulationStateHandle simulation_;
    std::map<FrontendSignalId, std::optional<ValueRange>> visible_signals_;
    std::uint64_t glitch_binning_factor_ = 1;
    tavrin::LogicalTime simulation_time_{};
    // Y ranges of this pass for elements that become visible in it.
    std::map<FrontendSignalId, std::optional<ValueRange>> pass_y_ranges_;
    // Set by a pass whose generation failed: the next pass rebuilds everything.
    bool rebuild_pending_ = false;
    bool pass_forced_ = false;  // the current pass is such a rebuild
};

}  // namespace quarrow::waveform
