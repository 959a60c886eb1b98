// Everything one connected simulation has produced: its reports, the waveform
// buffer of every tracked element and vector signal, its signal descriptors,
// the latest simulation time and the run status.
//
// The state sits behind its own MeteredMutex ("SimulationState(<id>)"); every
// method below is called with that lock held by the caller. Each buffer has a
// MeteredMutex of its own, and the methods lock the buffers they touch one at
// a time. Lock order: controller, state, one buffer, one shard.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "parkmeter/metered_mutex.hpp"
#include "simulation/records.hpp"
#include "simulation/signal_descriptors.hpp"
#include "simulation/waveform_buffer.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation {

// The run status byte: 0 paused (also before the simulator's first notice),
// 1 running, 2 stopped.
enum class SimulationStatus : std::uint8_t { Paused = 0, Running = 1, Stopped = 2 };

using BufferHandle = std::shared_ptr<parkmeter::MeteredMutex<WaveformBuffer>>;

class SimulationState {
public:
    SimulationState(tavrin::SimulationId simulation_id, std::shared_ptr<const SignalDescriptors> descriptors);

    // "SimulationState(" + the id as 14 hexadecimal digits + ")": the name of
    // the mutex that guards a state.
    static std::string mutex_name(tavrin::SimulationId simulation_id);
    // A state in its named mutex, shared by the controller and the trimming task.
    static std::shared_ptr<parkmeter::MeteredMutex<SimulationState>> create_shared(
        tavrin::SimulationId simulation_id, std::shared_ptr<const SignalDescriptors> descriptors);

    // --- tracking ---

    // Creates the scalar buffer of an element if missing; an element whose
    // type is unknown or unsupported is logged and gets none.
    void track_signal(tavrin::SignalElementId id);
    // Creates the composite buffer of a vector of bits or std_ulogic values if
    // missing; other types get none.
    void track_composite_signal(std::uint32_t signal);

    // --- feeding ---

    // Stores one events update: every entry with a scalar buffer, then for each
    // composite buffer the entries of its signal. Answers the new summaries:
    // plain ones in entry order, then composite ones. Sets the simulation time
    // to the end of the update's range.
    std::vector<SignalInformation> append_events(const tavrin::from_simulator::EventsUpdate& update);
    void append_reports(std::span<const tavrin::from_simulator::Report> reports);

    // --- queries ---

    // With an element index the scalar buffer of (signal, index), without it
    // the composite buffer of the signal.
    BufferHandle find_waveform(const FrontendSignalId& element) const;

    // A whole-signal request expands to the composite signal (arrays) and all
    // its elements; an element request stays as it is. Each element and
    // composite signal is listed once, in the order first named, however
    // often the requests name it. Unknown signals are logged and skipped.
    // Linear in the requests plus the elements they name.
    std::pair<std::vector<tavrin::SignalElementId>, std::vector<std::uint32_t>> expand_subscription_requests(
        std::span<const FrontendSignalId> requests) const;

    // The buffers of the expanded elements, then of the composite signals,
    // that exist. A look-up only: the statistics are read from the buffers
    // with signal_information_of once the state is unlocked.
    std::vector<BufferHandle> find_buffers(std::span<const tavrin::SignalElementId> elements,
                                           std::span<const std::uint32_t> composites) const;
    // The summaries of those buffers that have one, in order; locks only
    // each buffer in turn (no state lock needed).
    static std::vector<SignalInformation> signal_information_of(std::span<const BufferHandle> buffers);
    // Both steps under the caller's state lock.
    std::vector<SignalInformation> signal_information_for(std::span<const FrontendSignalId> requests) const;

    // The display text at a time; an error when the element has no buffer.
    Result<std::optional<std::string>> get_status_bar_value(const FrontendSignalId& element,
                                                            tavrin::LogicalTime time,
                                                            std::uint64_t binning_factor) const;

    // Over all signals: the latest event at a physical time before t
    // (reverse) or the earliest at a physical time after t.
    std::optional<tavrin::LogicalTime> find_closest_transition(std::span<const FrontendSignalId> signals,
                                                               tavrin::PhysicalTime current_time,
                                                               bool reverse) const;

    // Searches each request (identifiers paired with the requests that have a
    // buffer, elements first) for the query and answers the match nearest to
    // the start, as (identifier, physical time). When nothing is found, the
    // search wraps around and runs once more from the other end of time.
    std::optional<std::pair<std::uint32_t, tavrin::PhysicalTime>> next_timestamp_of_value(
        std::span<const std::uint32_t> frontend_entry_identifiers,
        std::span<const FrontendSignalId> signal_subscription_requests,
        tavrin::PhysicalTime current_physical_time, std::string_view query, bool reverse) const;

    // The greatest delta at a physical time over the elements' scalar buffers
    // (0 when none has an event there). Takes any range of SignalElementId
    // (the waveform channel's subscribed set) ...
    template <class Elements>
    requires std::same_as<std::ranges::range_value_t<Elements>, tavrin::SignalElementId> tavrin::Delta
    get_greatest_delta_at_physical_time(const Elements& elements, tavrin::PhysicalTime physical_time)
    const {
        tavrin::Delta greatest = 0;
        for (const tavrin::SignalElementId& id : elements)
            greatest = std::max(greatest, greatest_delta_of(id, physical_time));
        return greatest;
    }
    // ... or any map keyed by FrontendSignalId (the tile manager's); keys
    // without an element index are skipped.
    template <class Map>
    requires requires(const Map& m) {
        { m.begin()->first } -> std::convertible_to<const FrontendSignalId&>;
    }
    tavrin::Delta get_greatest_delta_at_physical_time(const Map& elements,
                                                      tavrin::PhysicalTime physical_time) const {
        tavrin::Delta greatest = 0;
        for (const auto& entry : elements) {
            const FrontendSignalId& key = entry.first;
            if (!key.element_index) continue;
            greatest =
                std::max(greatest, greatest_delta_of({key.signal_id, *key.element_index}, physical_time));
        }
        return greatest;
    }

    void change_representation(std::uint32_t signal, ArrayRepresentation representation);

    // One element's value text, locking only its buffer (no state lock needed).
    static SelectedValue selected_values_from_buffers(const std::pair<FrontendSignalId, BufferHandle>& item,
                                                      tavrin::LogicalTime time, std::uint64_t binning_factor);

    // Offers every buffer (plain ones, then composite ones) for trimming.
    void trim_trees();
    // The buffers a trimming pass offers, in that order: a pass takes them
    // under the state lock and trims them after releasing it, so that
    // waiting for a busy buffer never holds up the whole state.
    std::vector<BufferHandle> buffers_to_trim() const;
    // Trims each buffer, holding only its own lock. True when the pass freed
    // decoded events (which stay with the allocator for the next decodes).
    static bool trim_buffers(std::span<const BufferHandle> buffers);

    // --- plain fields ---

    const std::vector<tavrin::from_simulator::Report>& reports() const noexcept { return reports_; }
    const std::shared_ptr<const SignalDescriptors>& descriptors() const noexcept { return descriptors_; }
    tavrin::SimulationId simulation_id() const noexcept { return simulation_id_; }
    tavrin::LogicalTime simulation_time() const noexcept { return simulation_time_; }
    void set_simulation_time(tavrin::LogicalTime t) noexcept { simulation_time_ = t; }
    SimulationStatus status() const noexcept { return status_; }
    void set_status(SimulationStatus s) noexcept { status_ = s; }

    const std::map<tavrin::SignalElementId, BufferHandle>& waveforms() const noexcept { return waveforms_; }
    const std::map<std::uint32_t, BufferHandle>& composite_waveforms() const noexcept {
        return composite_waveforms_;
    }

private:
    tavrin::Delta greatest_delta_of(tavrin::SignalElementId id, tavrin::PhysicalTime physical_time) const;
    std::optional<std::pair<std::uint32_t, tavrin::PhysicalTime>> search_next_timestamp_of_value(
        std::span<const std::uint32_t> ids, std::span<const BufferHandle> buffers, bool reverse,
        const std::function<std::optional<tavrin::LogicalTime>(const WaveformBuffer&)>& search) const;

    tavrin::SimulationId simulation_id_;
    std::vector<tavrin::from_simulator::Report> reports_;
    // Ordered maps: composite buffers are fed in a stable order, and trimming
    // walks the buffers in a stable order.
    std::map<tavrin::SignalElementId, BufferHandle> waveforms_;
    std::map<std::uint32_t, BufferHandle> composite_waveforms_;
    std::shared_ptr<const SignalDescriptors> descriptors_;
    tavrin::LogicalTime simulation_time_{};
    SimulationStatus status_ = SimulationStatus::Paused;
};

}  // namespace quarrow::simulation
