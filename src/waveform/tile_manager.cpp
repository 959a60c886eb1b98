// One pass of the tile manager: from the pending changes to the two messages.
#include "waveform/tile_manager.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <stop_token>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "simulation/state.hpp"
#include "tavrin/src/time.hpp"
#include "telemetry/log.hpp"
#include "waveform/tile/tile_ranges.hpp"

namespace quarrow::waveform {

using protocol::TileDiff;
using protocol::TileUpdate;
using protocol::WaveformMessageFromQuarrow;
using tile::TileRange;
using tile_generation::SignalTileJob;

namespace {

// Lock-site name for the per-element waveform look-ups of both collect_signal_jobs and
// collect_recreated_signal_jobs.
constexpr const char* kLookupSite = "TileManager::collect_recreated_signal_jobs";
constexpr const char* kGreatestDeltaSite = "TileManager::get_tile_ranges_of_expanded_time";

// Where a range ends, as a (physical, delta) pair: a Collapsed range ends after
// every delta of its end time.
tavrin::LogicalTime range_end(const TileRange& r) {
    // The maximum delta places a Collapsed end after any Expanded end at the same physical time: a
    // Collapsed range ending at 10 gives (10, max), which compares above an Expanded one ending at
    // (10, 3).
    if (const auto* c = r.as_collapsed()) return {c->end, std::numeric_limits<std::uint64_t>::max()};
    // Any range that is not Collapsed is read as Expanded and dereferenced without a check.
    const auto* e = r.as_expanded();
    return {e->physical, e->end_delta};
}

// Bounds of one kind and value: integers exactly, floats numerically (so -0
// equals 0 and a NaN bound equals nothing).
bool same_bound(const protocol::NumericValueJavascript& a, const protocol::NumericValueJavascript& b) {
    using N = protocol::NumericValueJavascript;
    // Different alternatives never match, so an integer bound is never equal to a numeric bound
    // holding the same value.
    if (a.v.index() != b.v.index()) return false;
    // std::get cannot throw here because the index check above makes b hold a Number too.
    if (const auto* x = std::get_if<N::Number>(&a.v)) return x->value == std::get<N::Number>(b.v).value;
    // Every other alternative uses the type's own equality.
    return a == b;
}

bool same_y_range(const std::optional<ValueRange>& a, const std::optional<ValueRange>& b) {
    // Two absent ranges are equal, while absent against present differs, so clearing a y range
    // also recreates the element in settle.
    if (!a || !b) return !a && !b;
    return same_bound(a->min_max.min, b->min_max.min) && same_bound(a->min_max.max, b->min_max.max);
}

// Only the min_max part travels to generation, since that is what SignalTileJob carries.
std::optional<protocol::MinMax> y_range_of(const std::optional<ValueRange>& range) {
    if (!range) return std::nullopt;
    return range->min_max;
}

// Whether the client, applying the diff to `old_ranges`, ends up holding
// exactly `new_ranges`.
bool diff_reaches(const std::vector<TileRange>& old_ranges, const tile::RangeDiff& diff,
                  const std::vector<TileRange>& new_ranges) {
    // A diff that drops more ranges than exist cannot be applied, and the check keeps the two
    // iterators below from crossing.
    if (diff.remove_front_count + diff.remove_end_count > old_ranges.size()) return false;
    const auto kept_begin = old_ranges.begin() + static_cast<std::ptrdiff_t>(diff.remove_front_count);
    const auto kept_end = old_ranges.end() - static_cast<std::ptrdiff_t>(diff.remove_end_count);
    // Example: 5 old ranges, remove_front_count 1, remove_end_count 2 leaves 2 kept.
    const auto kept = static_cast<std::size_t>(kept_end - kept_begin);
    // The length check lets the std::equal calls below compare exactly kept plus added elements
    // with nothing left over in new_ranges.
    if (kept + diff.added_ranges.size() != new_ranges.size()) return false;
    // With prepend the added ranges come first and the kept ones follow them.
    if (diff.prepend) {
        return std::equal(diff.added_ranges.begin(), diff.added_ranges.end(), new_ranges.begin()) &&
               std::equal(kept_begin, kept_end,
                          new_ranges.begin() + static_cast<std::ptrdiff_t>(diff.added_ranges.size()));
    }
    // Otherwise the kept ranges come first and the added ones follow them.
    return std::equal(kept_begin, kept_end, new_ranges.begin()) &&
           std::equal(diff.added_ranges.begin(), diff.added_ranges.end(),
                      new_ranges.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Tile metadata is moved out, so the entries in [first, last) must not be read for tiles
// afterwards.
std::vector<protocol::SignalTiles> to_protocol(std::vector<tile_generation::SignalTiles>::iterator first,
                                               std::vector<tile_generation::SignalTiles>::iterator last) {
    std::vector<protocol::SignalTiles> out;
    out.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) out.push_back({it->element, std::move(it->tiles)});
    return out;
}

}  // namespace

// --- bucket ---

void TileUpdateBucket::set_section(const VisibleWaveformSection& section) {
    // A later section replaces any pending one.
    modify([&](TileUpdatePending& p) { p.section = section; });
}

void TileUpdateBucket::set_visible_signals(std::vector<FrontendSignalId> signals) {
    // The pending list is replaced whole, not merged.
    modify([&](TileUpdatePending& p) { p.visible_signals = std::move(signals); });
}

void TileUpdateBucket::recreate_signal(tavrin::SignalInstanceId id) {
    // The set drops repeated ids.
    modify([&](TileUpdatePending& p) { p.recreate.insert(id); });
}

void TileUpdateBucket::expand_physical_time(std::uint64_t time) {
    // Erasing from the opposite set keeps expanded and collapsed disjoint with the last request
    // winning; expand 5 then collapse 5 leaves only collapsed {5}.
    modify([&](TileUpdatePending& p) {
        p.collapsed.erase(time);
        p.expanded.insert(time);
    });
}

void TileUpdateBucket::collapse_physical_time(std::uint64_t time) {
    modify([&](TileUpdatePending& p) {
        p.expanded.erase(time);
        p.collapsed.insert(time);
    });
}

void TileUpdateBucket::set_glitch_binning_factor(protocol::GlitchBinningFactor factor) {
    // A factor of 0 stored here reads as no change in settle.
    modify([&](TileUpdatePending& p) { p.glitch_binning_factor = factor; });
}

void TileUpdateBucket::set_signal_y_range(const FrontendSignalId& element, std::optional<ValueRange> range) {
    // A stored nullopt clears the range, which differs from having no entry for the element at
    // all.
    modify([&](TileUpdatePending& p) { p.y_ranges[element] = std::move(range); });
}

void TileUpdateBucket::set_simulation_time(tavrin::LogicalTime time) {
    // Only the latest time survives until the pass takes the record.
    modify([&](TileUpdatePending& p) { p.simulation_time = time; });
}

// --- manager ---

TileManager::TileManager(SimulationStateHandle simulation) : simulation_(std::move(simulation)) {}

// The lambda is mutable because pass changes the captured manager; its state therefore carries
// from one record to the next, and the captured bucket pointer keeps the bucket alive for the
// task.
runtime::Task<void> TileManager::run(TileManager manager, std::shared_ptr<TileUpdateBucket> bucket,
                                     std::shared_ptr<simulation::TrimWakeup> trim_wakeup,
                                     OutgoingSender outgoing) {
    return serve_bucket(bucket, [manager = std::move(manager), bucket, trim_wakeup = std::move(trim_wakeup),
                                 outgoing = std::move(outgoing)](TileUpdatePending record) mutable {
        return manager.pass(std::move(record), *bucket, *trim_wakeup, outgoing);
    });
}

// Hands run to the runtime under the task name "tile manager", passing on_failure on to it.
runtime::TaskHandle TileManager::spawn(runtime::Executor executor, TileManager manager,
                                       std::shared_ptr<TileUpdateBucket> bucket,
                                       std::shared_ptr<simulation::TrimWakeup> trim_wakeup,
                                       OutgoingSender outgoing, runtime::OnFailure on_failure) {
    return runtime::spawn(
        std::move(executor),
        run(std::move(manager), std::move(bucket), std::move(trim_wakeup), std::move(outgoing)),
        "tile manager", std::move(on_failure));
}

// The greatest_delta callback captures this, so the returned inputs must not outlive the manager.
tile::RangeInputs TileManager::range_inputs() const {
    return tile::RangeInputs{
        .expanded_times = expanded_times_,
        .glitch_binning_factor = glitch_binning_factor_,
        .simulation_physical = simulation_time_.physical,
        .greatest_delta =
            [this](std::uint64_t physical) {
                // Each call locks the simulation for a single look-up, so the lock is not held
                // across the whole range computation.
                auto state = simulation_->lock(kGreatestDeltaSite);
                return state->get_greatest_delta_at_physical_time(visible_signals_, physical);
            },
    };
}

std::vector<TileRange> TileManager::get_tile_ranges(const VisibleWaveformSection& section) const {
    return tile::get_tile_ranges(section.start_physical, section.binning_factor, section.canvas_width,
                                 range_inputs());
}

// Every visible signal is regenerated over all of tile_ranges_, so the incremental range fields
// are reset; elements removed in settle are already gone from visible_signals_.
void TileManager::full_rebuild(TileDiff& diff) {
    tile_ranges_ = get_tile_ranges(section_);
    for (const auto& [element, range] : visible_signals_) diff.recreated.insert(element);
    diff.added_ranges.clear();
    diff.remove_front_count = 0;
    diff.remove_end_count = 0;
    diff.prepend = false;
}

bool TileManager::settle(TileUpdatePending& record, TileDiff& diff) {
    // The earlier time is kept for the stale-tail checks below.
    const tavrin::LogicalTime previous_time = simulation_time_;
    const bool time_taken = record.simulation_time.has_value();
    if (time_taken) simulation_time_ = *record.simulation_time;

    // Each recreated id becomes an element with an empty second field; if a waveform is found,
    // collect_recreated_signal_jobs makes it visible even when the client never listed it.
    for (tavrin::SignalInstanceId id : record.recreate) {
        QLOG_WARN(kLogTarget, tavrin::signal_instance_id_debug(id));
        diff.recreated.insert(FrontendSignalId{id, std::nullopt});
    }

    // Only a warning: the section is stored with the width as sent.
    if (record.section && record.section->canvas_width > tile::kMaxCanvasBins) {
        QLOG_WARN(kLogTarget, "Canvas width clamped", log::f("canvas_width", record.section->canvas_width),
                  log::f("max_bins", tile::kMaxCanvasBins));
    }

    // Cleared each pass, so a held-over y range applies only to elements that first appear in this
    // same pass.
    pass_y_ranges_.clear();
    // With no new list, visibility stays as it is; with one, duplicates collapse in the set,
    // dropped elements are removed and unknown ones are recreated.
    if (record.visible_signals) {
        const std::set<FrontendSignalId> listed(record.visible_signals->begin(),
                                                record.visible_signals->end());
        for (const auto& [element, range] : visible_signals_) {
            if (!listed.contains(element)) diff.removed.push_back(element);
        }
        for (const FrontendSignalId& element : listed) {
            if (!visible_signals_.contains(element)) diff.recreated.insert(element);
        }
    }

    // A y range for an element that is neither visible nor recreated in this pass is dropped; for
    // example, changing max from 10 to 20 on a visible element recreates it.
    for (auto& [element, range] : record.y_ranges) {
        auto it = visible_signals_.find(element);
        if (it != visible_signals_.end()) {
            const bool same = same_y_range(it->second, range);
            it->second = range;
            if (!same) diff.recreated.insert(element);
        } else if (diff.recreated.contains(element)) {
            // Becomes visible in this pass: its first tiles are drawn with this range.
            pass_y_ranges_[element] = std::move(range);
        }
    }

    // Removed elements leave the visible map only after the y-range loop, and the client drops
    // their tiles through diff.removed.
    for (const FrontendSignalId& element : diff.removed) visible_signals_.erase(element);

    // The sets yield sorted, distinct times, and apply_expanded_times reports whether
    // expanded_times_ changed.
    const std::vector<std::uint64_t> expanded(record.expanded.begin(), record.expanded.end());
    const std::vector<std::uint64_t> collapsed(record.collapsed.begin(), record.collapsed.end());
    bool changed = tile::apply_expanded_times(expanded_times_, expanded, collapsed);

    // Setting the factor it already has is not a change.
    if (record.glitch_binning_factor != 0 && record.glitch_binning_factor != glitch_binning_factor_) {
        glitch_binning_factor_ = record.glitch_binning_factor;
        changed = true;
    }

    // A pass after a failed generation rebuilds everything.
    const bool forced = std::exchange(rebuild_pending_, false);
    pass_forced_ = forced;

    // With the layout unchanged, a changed expanded time or glitch factor still rebuilds, since
    // either one alters the ranges.
    if (!record.section || *record.section == section_) {
        if (changed || forced) return true;
        if (time_taken) {
            // The tiles were made at the previous time: when the simulation
            // passed several ranges at once, the stale ones start there.
            tile::RangeDiff ranges;
            // Starting from the earlier of the two times covers both directions: previous 100 and
            // new 250 marks every range ending after 100 as stale.
            tile::ranges_from_simulation_time(tile_ranges_, std::min(previous_time, simulation_time_),
                                              ranges);
            // An expanded time among them may have gained delta cycles: its
            // pieces are cut again, and replaced whole.
            const std::size_t kept = tile_ranges_.size() - ranges.remove_end_count;
            const std::size_t from =
                tile::recut_expanded_times(tile_ranges_, kept, section_.canvas_width, range_inputs());
            ranges.remove_end_count += kept - from;
            ranges.added_ranges.assign(tile_ranges_.begin() + static_cast<std::ptrdiff_t>(from),
                                       tile_ranges_.end());
            diff.added_ranges = std::move(ranges.added_ranges);
            diff.remove_end_count = ranges.remove_end_count;
        }
        // No rebuild; the diff carries only range changes, or nothing at all.
        return false;
    }

    const VisibleWaveformSection& section = *record.section;
    // The new list is computed with the expanded times and glitch factor just applied.
    std::vector<TileRange> new_ranges = get_tile_ranges(section);
    if (section.binning_factor != section_.binning_factor) {
        QLOG_DEBUG(kLogTarget, "Binning factor changed",
                   log::f("old_binning_factor", section_.binning_factor),
                   log::f("new_binning_factor", section.binning_factor));
    }
    // Tiles that reach past the simulation time the client's tiles were made
    // at (or past the new one) are incomplete and kept ranges would stay so.
    const bool open_tail =
        time_taken && !tile_ranges_.empty() &&
        (range_end(tile_ranges_.back()) > simulation_time_ || range_end(tile_ranges_.back()) > previous_time);
    // A change of binning factor or canvas width moves every range bound, so nothing can be kept.
    bool rebuild = section.binning_factor != section_.binning_factor ||
                   section.canvas_width != section_.canvas_width || open_tail || changed || forced;
    if (!rebuild) {
        tile::RangeDiff ranges;
        // Fills the range diff between the old and new lists, which diff_reaches then checks.
        tile::diff_tile_ranges(tile_ranges_, new_ranges, ranges);
        // The diff only looks at the end keys: when the ranges it keeps are not
        // those of the new list, only a rebuild keeps the client in step.
        if (diff_reaches(tile_ranges_, ranges, new_ranges)) {
            diff.added_ranges = std::move(ranges.added_ranges);
            diff.remove_front_count = ranges.remove_front_count;
            diff.remove_end_count = ranges.remove_end_count;
            diff.prepend = ranges.prepend;
        } else {
            rebuild = true;
        }
    }
    // Both outcomes store the new ranges and section, and full_rebuild relies on them.
    tile_ranges_ = std::move(new_ranges);
    section_ = section;
    return rebuild;
}

// All jobs share one copy of the added ranges; elements without a waveform get no job and so no
// tiles for those ranges.
std::vector<SignalTileJob> TileManager::collect_signal_jobs(const std::vector<TileRange>& added_ranges) {
    auto shared = std::make_shared<const std::vector<TileRange>>(added_ranges);
    std::vector<SignalTileJob> jobs;
    jobs.reserve(visible_signals_.size());
    for (const auto& [element, range] : visible_signals_) {
        simulation::BufferHandle waveform;
        {
            // The lock is held for one element only and released before the next look-up.
            auto state = simulation_->lock(kLookupSite);
            waveform = state->find_waveform(element);
        }
        // Jobs follow the ordering of the visible_signals_ map.
        if (waveform) jobs.push_back(SignalTileJob{y_range_of(range), std::move(waveform), shared, element});
    }
    return jobs;
}

void TileManager::collect_recreated_signal_jobs(const std::set<FrontendSignalId>& recreated,
                                                std::vector<SignalTileJob>& jobs) {
    // Recreated signals are drawn over every current range, not only the added ones.
    auto shared = std::make_shared<const std::vector<TileRange>>(tile_ranges_);
    for (const FrontendSignalId& element : recreated) {
        simulation::BufferHandle waveform;
        {
            auto state = simulation_->lock(kLookupSite);
            waveform = state->find_waveform(element);
        }
        // An element without a waveform is not added to visible_signals_, so it stays out of later
        // passes until it is recreated again.
        if (!waveform) continue;
        auto it = visible_signals_.find(element);
        // A new element takes the y range sent in this pass, and none otherwise.
        if (it == visible_signals_.end()) {
            auto pending = pass_y_ranges_.find(element);
            std::optional<ValueRange> range;
            if (pending != pass_y_ranges_.end()) range = pending->second;
            it = visible_signals_.emplace(element, std::move(range)).first;
        }
        jobs.push_back(SignalTileJob{y_range_of(it->second), std::move(waveform), shared, element});
    }
}

runtime::Task<void> TileManager::pass(TileUpdatePending record, TileUpdateBucket& bucket,
                                      simulation::TrimWakeup& trim_wakeup, const OutgoingSender& outgoing) {
    TileDiff diff;
    if (settle(record, diff)) full_rebuild(diff);

    // An empty diff sends nothing and does not notify the trim wake-up.
    if (diff.recreated.empty() && diff.removed.empty() && diff.added_ranges.empty() &&
        diff.remove_front_count + diff.remove_end_count == 0) {
        co_return;
    }

    // The update is built from the settled ranges and diff before any tiles exist; the tiles are
    // attached further down.
    TileUpdate update = TileUpdate::create(section_.binning_factor, tile_ranges_, diff);
    std::vector<SignalTileJob> jobs;
    // After a full rebuild added_ranges is empty, so only recreated jobs run.
    if (!diff.added_ranges.empty()) jobs = collect_signal_jobs(diff.added_ranges);
    // generated.signals keeps job order, so the first k entries are tiles for the added ranges and
    // the rest are recreated signals.
    const std::size_t k = jobs.size();
    collect_recreated_signal_jobs(diff.recreated, jobs);

    tile_generation::GeneratedTiles generated;
    if (!jobs.empty()) {
        // read_stamp stays 0, so generate_tiles takes one itself.
        const tile_generation::TileGenerationContext context{section_.binning_factor, glitch_binning_factor_,
                                                             simulation_time_};
        std::optional<std::string> failure;
        try {
            // Aborting this task (the connection has ended) stops the
            // generation between two tiles instead of finishing the pass.
            auto generating =
                runtime::spawn_blocking([jobs = std::move(jobs), context](std::stop_token stop) {
                    // The context is copied so the blocking thread's stop token can replace the
                    // default one.
                    auto stoppable = context;
                    stoppable.stop = std::move(stop);
                    return tile_generation::generate_tiles(jobs, stoppable);
                });
            auto result = co_await std::move(generating);
            if (result.ok()) {
                generated = std::move(result).value();
            } else if (result.error().payload<tile_generation::Stopped>()) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            } else {
                failure = result.error().report();
            }
        } catch (const boost::system::system_error&) {
            throw;  // the task is being aborted
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            QLOG_ERROR(tile_generation::kLogTarget, "Failed to generate signal tiles",
                       log::f("error", *failure));
            // The client misses this pass's tiles: the next pass replaces all
            // of them. It starts at once, but not again after a forced pass
            // that failed as well (that would spin); then the next change does.
            generated = {};
            // Raising the bucket wakes a pass even when nothing is pending; a failed forced pass
            // skips this, so only a new change starts the next rebuild.
            rebuild_pending_ = true;
            if (!pass_forced_) bucket.raise();
        }
    }

    // After a failure signals is empty and k may exceed its size: with k = 3 the split lands at 0
    // and both lists come out empty.
    const auto split =
        generated.signals.begin() + static_cast<std::ptrdiff_t>(std::min(k, generated.signals.size()));
    update.tiles = to_protocol(generated.signals.begin(), split);
    update.recreated_signals = to_protocol(split, generated.signals.end());

    // The trim wake-up is notified before the sends, and also after a failed generation.
    trim_wakeup.notify();
    // Metadata goes out first and then the bytes; a failed send is only logged.
    send_or_log(outgoing,
                WaveformMessageFromQuarrow{WaveformMessageFromQuarrow::NewTilesMetaData{std::move(update)}},
                kLogTarget, "Failed to send NewTilesMetaData to waveform client");
    send_or_log(outgoing,
                WaveformMessageFromQuarrow{WaveformMessageFromQuarrow::TileData{std::move(generated.bytes)}},
                kLogTarget, "Failed to send TileData to waveform client");
}

}  // namespace quarrow::waveform
