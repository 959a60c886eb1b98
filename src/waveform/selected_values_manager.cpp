// The selected-values manager: which signals' values a pass recomputes, and
// the values computed in parallel at the client's marker.
#include "waveform/selected_values_manager.hpp"

#include <utility>

#include <tbb/parallel_for.h>

#include "simulation/state.hpp"
#include "telemetry/log.hpp"

namespace quarrow::waveform {

using protocol::WaveformMessageFromQuarrow;

namespace {
// Lock label passed to find_waveforms by look_up. collect_waveform_buffers and run both reach it
// through look_up.
constexpr const char* kLookupSite = "SelectedValuesManager::collect_waveform_buffers";
}

// --- bucket ---

void SelectedValuesUpdateBucket::set_marker_time(tavrin::LogicalTime time) {
    // Each call overwrites the pending marker time, so a pass sees only the latest one.
    modify([&](SelectedValuesPending& p) { p.marker_time = time; });
}

void SelectedValuesUpdateBucket::set_simulation_time(tavrin::LogicalTime time) {
    modify([&](SelectedValuesPending& p) { p.simulation_time = time; });
}

// Signals are appended, so repeated adds in one record keep duplicates; choose_signals sends each
// only once.
void SelectedValuesUpdateBucket::add_signals(const std::vector<FrontendSignalId>& signals) {
    modify([&](SelectedValuesPending& p) { p.added.insert(p.added.end(), signals.begin(), signals.end()); });
}

void SelectedValuesUpdateBucket::change_representation(tavrin::SignalInstanceId signal) {
    modify([&](SelectedValuesPending& p) {
        // A representation change is queued as the whole signal, with no element.
        p.representation_changed.push_back(FrontendSignalId{signal, std::nullopt});
    });
}

void SelectedValuesUpdateBucket::remove_signals(const std::vector<FrontendSignalId>& signals) {
    modify_quietly(
        [&](SelectedValuesPending& p) { p.removed.insert(p.removed.end(), signals.begin(), signals.end()); });
}

void SelectedValuesUpdateBucket::set_visible_signals(std::vector<FrontendSignalId> signals) {
    // Replaces any pending list, so a pass sees only the last visible list sent before it.
    modify_quietly([&](SelectedValuesPending& p) { p.visible_signals = std::move(signals); });
}

void SelectedValuesUpdateBucket::set_binning_factor(std::uint64_t binning_factor) {
    // A pending factor of 0 means no change, so choose_signals ignores a factor of 0.
    modify_quietly([&](SelectedValuesPending& p) { p.binning_factor = binning_factor; });
}

// --- manager ---

SelectedValuesManager::SelectedValuesManager(SimulationStateHandle simulation)
    : simulation_(std::move(simulation)) {}

// serve_bucket calls the lambda once per taken record. The lambda is mutable and owns the manager,
// so the manager's state persists from one pass to the next.
runtime::Task<void> SelectedValuesManager::run(SelectedValuesManager manager,
                                               std::shared_ptr<SelectedValuesUpdateBucket> bucket,
                                               OutgoingSender outgoing) {
    return serve_bucket(bucket,
                        [manager = std::move(manager), bucket, outgoing = std::move(outgoing)](
                            SelectedValuesPending record) mutable -> runtime::Task<void> {
                            auto lookup = manager.look_up(record);
                            // When no pass is due, nothing is sent and no follow-up is raised,
                            // which ends a chain of passes.
                            if (!lookup) co_return;
                            // The buffers' locks and the parallel jobs stay off this task's
                            // worker thread; the job owns its handles, so an abort leaves it safe.
                            auto computing = runtime::spawn_blocking([lookup = std::move(*lookup)]() {
                                return values_at(lookup.found, lookup.marker_time, lookup.binning_factor);
                            });
                            auto values = co_await std::move(computing);
                            // The follow-up pass (the subscribed signals that are not visible)
                            // runs as soon as this one is sent.
                            bucket->raise();
                            send_or_log(outgoing,
                                        WaveformMessageFromQuarrow{
                                            WaveformMessageFromQuarrow::GotSelectedValues{std::move(values)}},
                                        kLogTarget, "Failed to send SelectedValues to waveform client");
                        });
}

runtime::TaskHandle SelectedValuesManager::spawn(runtime::Executor executor, SelectedValuesManager manager,
                                                 std::shared_ptr<SelectedValuesUpdateBucket> bucket,
                                                 OutgoingSender outgoing, runtime::OnFailure on_failure) {
    return runtime::spawn(std::move(executor),
                          run(std::move(manager), std::move(bucket), std::move(outgoing)),
                          "selected values manager", std::move(on_failure));
}

std::optional<std::vector<FrontendSignalId>> SelectedValuesManager::choose_signals(
    const SelectedValuesPending& record) {
    // Both tests use the old state. Example: marker 50, simulated up to 40, new simulation time
    // 60; 50 >= 40 gives a full visible pass. With the marker at 30 it does not.
    const bool all_visible = (record.marker_time && *record.marker_time != marker_time_) ||
                             (record.simulation_time && marker_time_ >= simulation_time_);
    if (record.marker_time) marker_time_ = *record.marker_time;
    if (record.simulation_time) simulation_time_ = *record.simulation_time;

    std::vector<FrontendSignalId> newly_visible;
    // Newly visible signals are found against the previous set, before it is replaced.
    if (record.visible_signals) {
        for (const FrontendSignalId& s : *record.visible_signals) {
            if (!visible_signals_.contains(s)) newly_visible.push_back(s);
        }
        visible_signals_ =
            std::set<FrontendSignalId>(record.visible_signals->begin(), record.visible_signals->end());
    }

    // Removals are applied after additions, so a signal in both lists of one record ends
    // unsubscribed.
    subscribed_signals_.insert(record.added.begin(), record.added.end());
    for (const FrontendSignalId& s : record.removed) subscribed_signals_.erase(s);

    if (record.binning_factor != 0) binning_factor_ = record.binning_factor;

    // A full visible pass wins over any other change in the same record and arms the follow-up
    // pass.
    if (all_visible) {
        visible_sent_ = true;
        return std::vector<FrontendSignalId>(visible_signals_.begin(), visible_signals_.end());
    }
    // Added signals are sent alone, visible or not, and visible_sent_ is left as it was.
    if (!record.added.empty()) {
        // Signals named again (in one request or several) get one value each.
        std::vector<FrontendSignalId> added;
        std::set<FrontendSignalId> named;
        for (const FrontendSignalId& s : record.added) {
            if (named.insert(s).second) added.push_back(s);
        }
        return added;
    }
    // Before any visible pass, only representation changes are sent, including those of
    // non-visible signals, and no follow-up is armed.
    if (!visible_sent_) {
        if (!record.representation_changed.empty()) return record.representation_changed;
        return std::nullopt;
    }
    // After a visible pass, only newly visible signals and representation changes of visible
    // signals are sent.
    if (!newly_visible.empty() || !record.representation_changed.empty()) {
        std::vector<FrontendSignalId> signals = std::move(newly_visible);
        for (const FrontendSignalId& s : record.representation_changed) {
            if (visible_signals_.contains(s)) signals.push_back(s);
        }
        return signals;
    }
    // The follow-up pass disarms itself and sends the subscribed signals that are not visible.
    visible_sent_ = false;
    std::vector<FrontendSignalId> others;
    for (const FrontendSignalId& s : subscribed_signals_) {
        if (!visible_signals_.contains(s)) others.push_back(s);
    }
    return others;
}

std::optional<SelectedValuesManager::Lookup> SelectedValuesManager::look_up(
    const SelectedValuesPending& record) {
    auto chosen = choose_signals(record);
    if (!chosen) return std::nullopt;
    // marker_time_ and binning_factor_ are read after choose_signals has updated them, so the pass
    // uses this record's values.
    return Lookup{find_waveforms(simulation_, *chosen, kLookupSite), marker_time_, binning_factor_};
}

// Runs the same steps as a pass of run on the calling thread, without sending or raising a
// follow-up.
std::optional<std::vector<SelectedValue>> SelectedValuesManager::collect_waveform_buffers(
    SelectedValuesPending record) {
    auto lookup = look_up(record);
    if (!lookup) return std::nullopt;
    return values_at(lookup->found, lookup->marker_time, lookup->binning_factor);
}

// --- shared with the connection's getSubscribedSignalValues ---

std::vector<FoundWaveform> find_waveforms(const SimulationStateHandle& simulation,
                                          const std::vector<FrontendSignalId>& signals,
                                          std::string_view lock_label) {
    std::vector<FoundWaveform> found;
    found.reserve(signals.size());
    // One state guard covers every look-up and is released on return.
    auto state = simulation->lock(lock_label);
    for (const FrontendSignalId& s : signals) {
        if (auto waveform = state->find_waveform(s)) found.emplace_back(s, std::move(waveform));
    }
    return found;
}

std::vector<SelectedValue> values_at(const std::vector<FoundWaveform>& found, tavrin::LogicalTime time,
                                     std::uint64_t binning_factor) {
    // The vector is sized first, so each job writes only its own index and the result keeps the
    // order of `found`. parallel_for returns only after every job has finished.
    std::vector<SelectedValue> values(found.size());
    tbb::parallel_for(std::size_t{0}, found.size(), [&](std::size_t i) {
        values[i] = simulation::SimulationState::selected_values_from_buffers(found[i], time, binning_factor);
    });
    return values;
}

}  // namespace quarrow::waveform
