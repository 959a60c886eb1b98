// One connected simulation's controller: the object through which the rest of
// the server reaches that simulation. The connection's handler feeds it
// run-state notices, reports and events; waveform clients register with it,
// subscribe and unsubscribe signals; the control channel reads its reports and
// sends commands to the simulator through it.
//
// A controller lives in a MeteredMutex named "Controller(<id>)" held by shared
// ownership (`SharedSimulationController`). Every method is called with that
// lock held by the caller, under the caller's lock-site label:
//
//   auto controller = shared::find_simulation(*simulations, id, "WaveformConnection::new");
//   auto [tx, rx] = runtime::unbounded_queue<SimulationUpdate>();
//   RegistryId me = controller->lock("WaveformConnection::run:register")->add_waveform_client(std::move(tx));
//   ...
//   {
//       auto c = controller->lock("WaveformConnection::run:subscribe_to_simulation");
//       auto sent = c->track_signals(elements, composites, client_id);
//   }
//
// Lock order: registry, controller, state, one buffer. The controller never
// takes the registry's lock itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "parkmeter/metered_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "simulation/controller_handle.hpp"
#include "simulation/records.hpp"
#include "simulation/signal_descriptors.hpp"
#include "simulation/state.hpp"
#include "simulation/trimming_manager.hpp"
#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/time.hpp"
#include "tavrin/src/to_simulator.hpp"

namespace quarrow::simulation {

// What a registered waveform client receives after every events update: the
// summaries of the signals the update touched (possibly none) and the end of
// its time range.
struct SimulationUpdate {
    std::vector<SignalInformation> signals;
    tavrin::LogicalTime simulation_time;
    friend bool operator==(const SimulationUpdate&, const SimulationUpdate&) = default;
};

// A waveform client's id (its connection's client id).
using WaveformClientId = std::uint16_t;
// The id of one registration for updates: random, 128 bits.
using RegistryId = unsigned __int128;

using SimulationUpdateSender = runtime::Sender<SimulationUpdate>;
using SimulatorSender = runtime::Sender<tavrin::MessageToSimulator>;
using SharedState = std::shared_ptr<parkmeter::MeteredMutex<SimulationState>>;

// "Controller(" + the id as 14 lowercase hexadecimal digits + ")".
std::string controller_mutex_name(tavrin::SimulationId id);

class SimulationController {
public:
    // What a controller is built from (the simulator link's installation fills
    // it; tests build it by hand).
    struct Parts {
        tavrin::SimulationId simulation_id = 0;
        SharedState state;
        std::shared_ptr<const SignalDescriptors> descriptors;
        std::shared_ptr<RunStateListener> control_clients;
        SimulatorSender simulator;  // drained by the connection's writer task
        runtime::TaskHandle writer;
        runtime::TaskHandle reader;
        std::shared_ptr<TrimWakeup> trim_wakeup;
    };

    explicit SimulationController(Parts parts);

    // --- run-state notices: set the status, then tell the control clients ---
    void simulation_started();
    void simulation_paused();
    void simulation_resumed();
    void simulation_stopped();

    // --- reports and events ---
    void append_reports(std::span<const tavrin::from_simulator::Report> reports);
    // Stores the update, then pushes a SimulationUpdate to every registered
    // waveform client, even when no tracked signal was touched.
    void append_events(const tavrin::from_simulator::EventsUpdate& update);

    std::vector<tavrin::from_simulator::Report> get_reports() const;
    std::pair<SimulationStatus, tavrin::LogicalTime> get_simulation_status() const;

    // --- waveform clients ---
    RegistryId add_waveform_client(SimulationUpdateSender sender);
    void remove_waveform_client(RegistryId id);
    std::size_t waveform_client_count() const noexcept { return waveform_clients_.size(); }

    // Subscribes `client` to the elements and vector signals, creating their
    // buffers, and asks the simulator for the elements that got their first
    // subscriber. Fails with "Failed to request signal tracking" when the
    // simulator's queue is closed; the subscriptions stay.
    Result<void> track_signals(std::span<const tavrin::SignalElementId> elements,
                               std::span<const std::uint32_t> composites, WaveformClientId client);
    // Bookkeeping only: buffers stay and nothing is sent to the simulator.
    // Inconsistencies are logged at ERROR and skipped.
    void untrack_signals(std::span<const tavrin::SignalElementId> elements,
                         std::span<const std::uint32_t> composites, WaveformClientId client);
    // Drops every subscription of a client that is leaving. Never fails; the
    // result keeps room for a cleanup that can.
    Result<void> untrack_all_signals_of_client(WaveformClientId client);

    // --- commands to the simulator ---
    // Queues a message for the writer task; fails with "channel closed" once
    // the writer has ended.
    Result<void> send_to_simulator(tavrin::MessageToSimulator message) const;
    const SimulatorSender& simulator() const noexcept { return simulator_; }

    // --- plain fields ---
    tavrin::SimulationId simulation_id() const noexcept { return simulation_id_; }
    const SharedState& state() const noexcept { return state_; }
    const std::shared_ptr<const SignalDescriptors>& descriptors() const noexcept { return descriptors_; }
    // The hierarchy as the simulator sent it (with its own id).
    const tavrin::DesignHierarchy& design_hierarchy() const noexcept {
        return descriptors_->design_hierarchy();
    }
    const std::shared_ptr<RunStateListener>& control_clients() const noexcept { return control_clients_; }
    const std::shared_ptr<TrimWakeup>& trim_wakeup() const noexcept { return trim_wakeup_; }
    const std::map<FrontendSignalId, std::set<WaveformClientId>>& subscribers() const noexcept {
        return subscribers_;
    }
    const std::map<WaveformClientId, std::set<FrontendSignalId>>& client_subscriptions() const noexcept {
        return client_subscriptions_;
    }
    // The message handler's task (a handle already there is let go).
    void set_handler(runtime::TaskHandle handler) { handler_ = std::move(handler); }
    const runtime::TaskHandle& handler() const noexcept { return handler_; }

private:
    // Adds the client under `key` in both maps; true when the key had no subscriber.
    bool subscribe(const FrontendSignalId& key, WaveformClientId client);
    void set_status(SimulationStatus status, std::string_view lock_name);

    SharedState state_;
    std::map<FrontendSignalId, std::set<WaveformClientId>> subscribers_;
    std::map<WaveformClientId, std::set<FrontendSignalId>> client_subscriptions_;
    std::map<RegistryId, SimulationUpdateSender> waveform_clients_;
    std::shared_ptr<RunStateListener> control_clients_;
    SimulatorSender simulator_;
    runtime::TaskHandle writer_;
    runtime::TaskHandle reader_;
    std::shared_ptr<const SignalDescriptors> descriptors_;
    std::shared_ptr<TrimWakeup> trim_wakeup_;
    tavrin::SimulationId simulation_id_;
    runtime::TaskHandle handler_;
};

}  // namespace quarrow::simulation
