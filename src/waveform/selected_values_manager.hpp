// The selected-values manager of one waveform client: a task that sends the
// value of each subscribed signal at the client's marker, recomputing only
// the signals whose value may have changed: the visible ones first, then, in
// a follow-up pass that it starts itself, the subscribed ones not visible.
//
// The SelectedValuesManager state belongs to its task alone. A pass locks the
// simulation state once for all look-ups and releases it before the values
// are computed in parallel, each job locking only its own signal's buffer.
// The task computes them on the runtime's blocking pool and awaits them, so
// its worker thread stays free for the other tasks meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "simulation/state.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/update_bucket.hpp"

namespace quarrow::waveform {

using protocol::FrontendSignalId;
using protocol::SelectedValue;

// A signal with its waveform buffer, as a look-up found it.
using FoundWaveform = std::pair<FrontendSignalId, simulation::BufferHandle>;

// Looks each signal up under one lock of the simulation state (labelled
// `lock_label`), in order; signals without a waveform are left out.
std::vector<FoundWaveform> find_waveforms(const SimulationStateHandle& simulation,
                                          const std::vector<FrontendSignalId>& signals,
                                          std::string_view lock_label);

// The value of each found signal at `time`, computed in parallel on the
// data-parallel pool (one job per signal, each locking its own buffer); the
// result keeps the order of `found`. Takes no state lock.
std::vector<SelectedValue> values_at(const std::vector<FoundWaveform>& found, tavrin::LogicalTime time,
                                     std::uint64_t binning_factor);

// The pending changes; the default is the empty record.
struct SelectedValuesPending {
    std::optional<tavrin::LogicalTime> simulation_time;
    std::optional<tavrin::LogicalTime> marker_time;
    std::vector<FrontendSignalId> added;
    std::vector<FrontendSignalId> removed;
    std::vector<FrontendSignalId> representation_changed;
    std::optional<std::vector<FrontendSignalId>> visible_signals;
    std::uint64_t binning_factor = 0;  // 0: no change
    friend bool operator==(const SelectedValuesPending&, const SelectedValuesPending&) = default;
};

class SelectedValuesUpdateBucket : public UpdateBucket<SelectedValuesPending> {
public:
    SelectedValuesUpdateBucket()
        : UpdateBucket("SelectedValuesUpdateBucket::modify", "SelectedValuesUpdateBucket::wait_for_update") {}

    // These raise the wake-up ...
    void set_marker_time(tavrin::LogicalTime time);
    void set_simulation_time(tavrin::LogicalTime time);
    void add_signals(const std::vector<FrontendSignalId>& signals);
    void change_representation(tavrin::SignalInstanceId signal);
    // ... these wait for the next pass that something else starts.
    void remove_signals(const std::vector<FrontendSignalId>& signals);
    void set_visible_signals(std::vector<FrontendSignalId> signals);  // replaces a pending list
    void set_binning_factor(std::uint64_t binning_factor);
};

class SelectedValuesManager {
public:
    static constexpr const char* kLogTarget = "quarrow::waveform::selected_values_manager";

    explicit SelectedValuesManager(SimulationStateHandle simulation);

    // The task body: one pass per wake-up, forever (until aborted).
    static runtime::Task<void> run(SelectedValuesManager manager,
                                   std::shared_ptr<SelectedValuesUpdateBucket> bucket,
                                   OutgoingSender outgoing);
    // Starts run; `on_failure` learns of an exception that ends it.
    static runtime::TaskHandle spawn(runtime::Executor executor, SelectedValuesManager manager,
                                     std::shared_ptr<SelectedValuesUpdateBucket> bucket,
                                     OutgoingSender outgoing, runtime::OnFailure on_failure = {});

    // What a pass computes: the signals found and where to read them.
    struct Lookup {
        std::vector<FoundWaveform> found;
        tavrin::LogicalTime marker_time;
        std::uint64_t binning_factor;
    };

    // One pass over a taken record: the values to send, or none. Computes on
    // the calling thread.
    std::optional<std::vector<SelectedValue>> collect_waveform_buffers(SelectedValuesPending record);

    // The pass up to the look-up (state updated, signals chosen and found):
    // what to compute, or none when nothing is to be sent.
    std::optional<Lookup> look_up(const SelectedValuesPending& record);

    // --- state (for tests) ---
    const std::set<FrontendSignalId>& visible_signals() const noexcept { return visible_signals_; }
    std::uint64_t binning_factor() const noexcept { return binning_factor_; }
    tavrin::LogicalTime marker_time() const noexcept { return marker_time_; }
    tavrin::LogicalTime simulation_time() const noexcept { return simulation_time_; }
    bool visible_sent() const noexcept { return visible_sent_; }

private:
    // Which signals the pass sends (steps 1 to 5); none when nothing is due.
    std::optional<std::vector<FrontendSignalId>> choose_signals(const SelectedValuesPending& record);

    SimulationStateHandle simulation_;
    std::set<FrontendSignalId> visible_signals_;
    std::set<FrontendSignalId> subscribed_signals_;
    std::uint64_t binning_factor_ = 1;
    tavrin::LogicalTime marker_time_{};
    tavrin::LogicalTime simulation_time_{};
    bool visible_sent_ = false;
};

}  // namespace quarrow::waveform
