/*
 * Implements the controller's methods. Run-state notices set the status in the shared state under
 * that state's lock, then tell the control clients. Events are stored under the state lock, and
 * the resulting summaries are pushed to every registered waveform client after that lock is
 * released. Subscriptions are kept in two mirrored maps, by signal key and by client: tracking
 * updates both and asks the simulator only for elements whose key gains its first subscriber,
 * while untracking only removes bookkeeping.
 */
#include "simulation/controller.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "tavrin/src/codec.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulation {

namespace {

constexpr const char* kTarget = "quarrow::simulation::controller";

// A registration id from the system's random source; std::random_device
// (also the system's source on Linux) when getrandom is unavailable.
RegistryId random_registry_id() {
    unsigned char bytes[sizeof(RegistryId)];
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop keeps appending from `filled` until
    // the buffer is full.
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        // An error, an interruption or a zero return ends the loop and leaves the buffer short.
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // A short buffer is refilled entirely from std::random_device, one truncated byte per call,
    // rather than topping up only the missing bytes.
    if (filled < sizeof bytes) {
        std::random_device device;
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(device());
    }
    RegistryId id = 0;
    // The bytes are copied in host order; for a random id the order does not matter.
    std::memcpy(&id, bytes, sizeof id);
    return id;
}

}  // namespace

std::string controller_mutex_name(tavrin::SimulationId id) {
    return "Controller(" + tavrin::simulation_id_text(id) + ")";
}

SimulationController::SimulationController(Parts parts)
    : state_(std::move(parts.state)),
      control_clients_(std::move(parts.control_clients)),
      simulator_(std::move(parts.simulator)),
      writer_(std::move(parts.writer)),
      reader_(std::move(parts.reader)),
      descriptors_(std::move(parts.descriptors)),
      trim_wakeup_(std::move(parts.trim_wakeup)),
      simulation_id_(parts.simulation_id) {}

// The state guard is a temporary, so the state lock is held only for this one call and released at
// the end of the statement.
void SimulationController::set_status(SimulationStatus status, std::string_view lock_name) {
    state_->lock(lock_name)->set_status(status);
}

// The status is set before the control clients hear of the change, so a client that asks for the
// status on a notice already sees the new one.
void SimulationController::simulation_started() {
    set_status(SimulationStatus::Running, "SimulationController::simulation_started");
    control_clients_->simulation_started(simulation_id_);
}

void SimulationController::simulation_paused() {
    set_status(SimulationStatus::Paused, "SimulationController::simulation_paused");
    control_clients_->simulation_paused(simulation_id_);
}

void SimulationController::simulation_resumed() {
    set_status(SimulationStatus::Running, "SimulationController::simulation_resumed");
    control_clients_->simulation_resumed(simulation_id_);
}

void SimulationController::simulation_stopped() {
    set_status(SimulationStatus::Stopped, "SimulationController::simulation_stopped");
    control_clients_->simulation_stopped(simulation_id_);
}

void SimulationController::append_reports(std::span<const tavrin::from_simulator::Report> reports) {
    state_->lock("SimulationController::append_reports")->append_reports(reports);
}

void SimulationController::append_events(const tavrin::from_simulator::EventsUpdate& update) {
    std::vector<SignalInformation> signals;
    {
        auto state =
            state_->lock_with_threshold("SimulationController::append_events", std::chrono::milliseconds(20));
        signals = state->append_events(update);
    }
    // A failed send is only logged: the sender stays registered until remove_waveform_client drops
    // it, and every later update is tried again.
    for (const auto& [id, sender] : waveform_clients_) {
        auto sent = sender.send(SimulationUpdate{signals, update.time_range.end});
        if (!sent.ok()) {
            QLOG_DEBUG(kTarget, "Failed to send simulation event update; receiver disconnected",
                       log::f("error", sent.error().message()));
        }
    }
}

std::vector<tavrin::from_simulator::Report> SimulationController::get_reports() const {
    return state_->lock("SimulationController::get_reports")->reports();
}

std::pair<SimulationStatus, tavrin::LogicalTime> SimulationController::get_simulation_status() const {
    auto state = state_->lock("Get simulation status");
    return {state->status(), state->simulation_time()};
}

RegistryId SimulationController::add_waveform_client(SimulationUpdateSender sender) {
    // insert_or_assign means an id that collided with an existing one would replace that
    // registration; with 128 random bits this is not expected.
    RegistryId id = random_registry_id();
    waveform_clients_.insert_or_assign(id, std::move(sender));
    return id;
}

void SimulationController::remove_waveform_client(RegistryId id) { waveform_clients_.erase(id); }

bool SimulationController::subscribe(const FrontendSignalId& key, WaveformClientId client) {
    bool is_new = false;
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) {
        subscribers_.emplace(key, std::set<WaveformClientId>{client});
        is_new = true;
    } else {
        // An empty set should not persist because the untrack paths erase empty entries; if one is
        // found, it counts as a new key so the simulator is asked again.
        if (it->second.empty()) {
            QLOG_WARN(kTarget, "Signal had an empty subscription list", log::f("signal_id", to_string(key)));
            is_new = true;
        }
        it->second.insert(client);
    }
    client_subscriptions_[client].insert(key);
    // For example, client 3 subscribing to signal 7 element 0 first gets true; client 4
    // subscribing afterwards gets false.
    return is_new;
}

Result<void> SimulationController::track_signals(std::span<const tavrin::SignalElementId> elements,
                                                 std::span<const std::uint32_t> composites,
                                                 WaveformClientId client) {
    std::vector<tavrin::SignalElementId> to_request;
    {
        auto state = state_->lock("SimulationController::track_signals");
        for (const tavrin::SignalElementId& element : elements) {
            // The state tracks every element, whether or not its key is new, while only keys
            // gaining their first subscriber are requested below.
            state->track_signal(element);
            if (subscribe(FrontendSignalId{element.signal, element.element}, client))
                to_request.push_back(element);
        }
        for (std::uint32_t signal : composites) {
            // Vector signals are never sent to the simulator; only their buffers and subscriptions
            // are set up.
            subscribe(FrontendSignalId{signal, std::nullopt}, client);
            state->track_composite_signal(signal);
        }
    }
    // If every element already had a subscriber, no message is sent at all.
    if (to_request.empty()) return {};
    auto sent = simulator_.send(tavrin::to_simulator::TrackSignals{std::move(to_request)});
    // The subscriptions and buffers made above stay in place even when the send fails.
    if (!sent.ok()) return std::move(sent).error().context("Failed to request signal tracking");
    return {};
}

void SimulationController::untrack_signals(std::span<const tavrin::SignalElementId> elements,
                                           std::span<const std::uint32_t> composites,
                                           WaveformClientId client) {
    // Each map is cleaned independently, so an inconsistency in one is logged while the other is
    // still cleaned; an unknown client returns only after the signal's own entry has been handled.
    auto untrack = [&](const FrontendSignalId& key) {
        const std::string key_text = to_string(key);
        auto it = subscribers_.find(key);
        if (it == subscribers_.end()) {
            QLOG_ERROR(kTarget, "Cannot unsubscribe from unknown signal",
                       log::f("client_id", log::client_id_hex(client)), log::f("signal_id", key_text));
        } else {
            if (it->second.erase(client) == 0) {
                QLOG_ERROR(kTarget, "Cannot unsubscribe from connection",
                           log::f("client_id", log::client_id_hex(client)), log::f("signal_id", key_text));
            }
            // Erasing an emptied entry makes the next subscriber to this key new again, so
            // track_signals requests it from the simulator once more.
            if (it->second.empty()) subscribers_.erase(it);
        }
        auto own = client_subscriptions_.find(client);
        if (own == client_subscriptions_.end()) {
            QLOG_ERROR(kTarget, "Cannot unsubscribe unknown connection",
                       log::f("client_id", log::client_id_hex(client)));
            return;
        }
        if (own->second.erase(key) == 0) {
            QLOG_ERROR(kTarget, "Cannot unsubscribe from unknown signal",
                       log::f("client_id", log::client_id_hex(client)), log::f("signal_id", key_text));
        }
        if (own->second.empty()) client_subscriptions_.erase(own);
    };
    for (const tavrin::SignalElementId& element : elements)
        untrack(FrontendSignalId{element.signal, element.element});
    for (std::uint32_t signal : composites) untrack(FrontendSignalId{signal, std::nullopt});
}

Result<void> SimulationController::untrack_all_signals_of_client(WaveformClientId client) {
    auto own = client_subscriptions_.find(client);
    if (own == client_subscriptions_.end()) return {};
    // The client's set is moved out and its entry erased before the loop, so the loop walks a
    // private copy while it edits subscribers_.
    std::set<FrontendSignalId> keys = std::move(own->second);
    client_subscriptions_.erase(own);
    for (const FrontendSignalId& key : keys) {
        auto it = subscribers_.find(key);
        if (it == subscribers_.end()) {
            QLOG_ERROR(kTarget, "Cannot unsubscribe from unknown signal",
                       log::f("client_id", log::client_id_hex(client)), log::f("signal_id", to_string(key)));
            continue;
        }
        if (it->second.erase(client) == 0) {
            QLOG_ERROR(kTarget, "Cannot unsubscribe from connection",
                       log::f("client_id", log::client_id_hex(client)), log::f("signal_id", to_string(key)));
        }
        // As in untrack_signals, a signal left with no subscribers loses its entry.
        if (it->second.empty()) subscribers_.erase(it);
    }
    return {};
}

Result<void> SimulationController::send_to_simulator(tavrin::MessageToSimulator message) const {
    return simulator_.send(std::move(message));
}

}  // namespace quarrow::simulation
