/*
 * Turns each parsed control request into an action. Run-state requests become commands on a
 * simulation controller's simulator queue, testbench requests are posted to the shared testbench
 * request queue, and marker and report queries are answered on the connection's outgoing queue.
 * handle_incoming_control_message visits the request variant and fails only when a run-state or
 * reports request names an unknown simulation; the connection task then ends the connection.
 * Failed sends and posts are logged and otherwise ignored. The registry steps that
 * accept_connection calls around its request loop are kept here as well.
 */
#include "control/dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "common/overloaded.hpp"
#include "control/connection.hpp"
#include "simulation/controller.hpp"
#include "tavrin/src/to_simulator.hpp"
#include "telemetry/log.hpp"

namespace quarrow::control::connection {

namespace {

constexpr const char* kTarget = "quarrow::control::connection";

using tavrin::SimulationId;
using tavrin::to_simulator::MessageToSimulator;
using tavrin::to_simulator::RunTime;
using Controller = simulation::SharedSimulationController;

// --- the simulation controller, as the dispatcher uses it ---------------------

// Pushes one command on the simulator queue while the controller's lock is held,
// so that concurrent clients' commands keep the order of their lock acquisitions.
Result<void> push_command(const Controller& controller, std::string_view lock_label,
                          MessageToSimulator command) {
    // The guard returned by lock lives until the function returns, so the lock is still held while
    // the command is queued.
    auto locked = controller->lock(lock_label);
    return locked->send_to_simulator(std::move(command));
}

std::vector<protocol::Report> reports_of(const Controller& controller) {
    // The reports are taken while the controller is locked and returned by value, so the caller
    // uses them after the lock is released.
    auto locked = controller->lock("handle_incoming_control_message::get_reports");
    return locked->get_reports();
}

// --- request handlers ------------------------------------------------------------

RunTime run_time_of(const std::optional<std::uint64_t>& requested) {
    // A requested run time of 500 gives RunTime::for_time(500); an absent one gives
    // RunTime::unbounded(), a run with no time limit.
    return requested ? RunTime::for_time(*requested) : RunTime::unbounded();
}

// A run-state command: an unknown simulation is the caller's error (it ends the
// connection); a simulator that has gone is only logged.
Result<void> command_simulation(ControlConnection& c, SimulationId id, std::string_view lock_label,
                                MessageToSimulator command, const char* error_text, const char* event) {
    // The lookup error is returned as it is, with no context text added, and it ends the
    // connection.
    auto controller = get_simulation_controller(*c.shared.simulations, id);
    if (!controller.ok()) return std::move(controller).error();
    auto pushed = push_command(controller.value(), lock_label, std::move(command));
    if (!pushed.ok()) {
        // error_text becomes the outermost message and only that message is logged, under the
        // event text; the handler still returns success.
        auto error = std::move(pushed).error().context(error_text);
        QLOG_ERROR(kTarget, event, log::f("error", error.message()));
    }
    return {};
}

void reply(ControlConnection& c, ControlMessageFromQuarrow message, const char* event) {
    // A reply that cannot be queued is logged and dropped; the request still counts as handled.
    if (auto sent = c.outgoing.send(std::move(message)); !sent.ok()) {
        QLOG_ERROR(kTarget, event, log::f("error", sent.error().message()));
    }
}

void log_post_failure(Result<void> posted, const char* event) {
    // A failed post never ends the connection; the request is simply lost after the log line.
    if (!posted.ok()) QLOG_ERROR(kTarget, event, log::f("error", posted.error().message()));
}

}  // namespace

Result<simulation::SharedSimulationController> get_simulation_controller(shared::Simulations& simulations,
                                                                         SimulationId id) {
    auto controller = shared::find_simulation(simulations, id, "get_simulation_controller");
    // For an unknown id the message reads "Simulation not found: " followed by the id's text from
    // simulation_id_text.
    if (!controller) return fail("Simulation not found: " + simulation_id_text(id));
    return controller;
}

Result<void> handle_incoming_control_message(ControlConnection& c, ControlMessageToQuarrow request) {
    using Req = ControlMessageToQuarrow;
    return std::visit(
        Overloaded{
            [&](Req::StartSimulation& r) -> Result<void> {
                // Start and Resume both send Run with the same run-time rule and differ only in
                // their lock labels and log texts.
                return command_simulation(c, r.simulation_id,
                                          "handle_incoming_control_message::start_simulation_2",
                                          tavrin::to_simulator::Run{run_time_of(r.run_time)},
                                          "Failed to run simulation", "Failed to start simulation");
            },
            [&](Req::StopSimulation& r) -> Result<void> {
                return command_simulation(
                    c, r.simulation_id, "handle_incoming_control_message::stop_simulation_2",
                    tavrin::to_simulator::Stop{}, "Failed to stop simulation", "Failed to stop simulation");
            },
            [&](Req::PauseSimulation& r) -> Result<void> {
                return command_simulation(c, r.simulation_id,
                                          "handle_incoming_control_message::pause_simulation_2",
                                          tavrin::to_simulator::Pause{}, "Failed to pause simulation",
                                          "Failed to pause simulation");
            },
            [&](Req::ResumeSimulation& r) -> Result<void> {
                return command_simulation(c, r.simulation_id,
                                          "handle_incoming_control_message::resume_simulation_2",
                                          tavrin::to_simulator::Run{run_time_of(r.run_time)},
                                          "Failed to run simulation", "Failed to resume simulation");
            },
            [&](Req::ListTestbenches& r) -> Result<void> {
                // Each of the four testbench requests is moved whole to the queue; the reply, if
                // any, does not come from this handler.
                log_post_failure(shared::post_tb_request(c.shared.tb_requests, std::move(r)),
                                 "Failed to send ListTestbenches to tb_manager");
                return {};
            },
            [&](Req::CompileTestbenches& r) -> Result<void> {
                log_post_failure(shared::post_tb_request(c.shared.tb_requests, std::move(r)),
                                 "Failed to send CompileTestbenches to tb_manager");
                return {};
            },
            [&](Req::SimulateTestbenches& r) -> Result<void> {
                log_post_failure(shared::post_tb_request(c.shared.tb_requests, std::move(r)),
                                 "Failed to send SimulateTestbenches to tb_manager");
                return {};
            },
            [&](Req::ClearTestbenchConfig& r) -> Result<void> {
                log_post_failure(shared::post_tb_request(c.shared.tb_requests, std::move(r)),
                                 "Failed to send ClearTestbenchConfig to tb_manager");
                return {};
            },
            [&](Req::GetMarkerPosition& r) -> Result<void> {
                // Answered from the markers alone: an unknown simulation just has no marker.
                std::optional<protocol::MarkerPosition> marker;
                {
                    // The inner block releases the markers lock before reply, so the send never
                    // runs while that lock is held.
                    auto markers =
                        c.shared.client_markers->lock("handle_incoming_control_message::get_marker_position");
                    if (auto position = markers->get_marker_position(r.simulation_id)) {
                        // The position's name is moved into the reply record; the time is copied.
                        marker = protocol::MarkerPosition{position->time, std::move(position->name)};
                    }
                }
                // When no position is found, the reply still goes out, with an empty marker.
                reply(c,
                      ControlMessageFromQuarrow{
                          ControlMessageFromQuarrow::GotMarkerPosition{r.simulation_id, std::move(marker)}},
                      "Failed to send marker position response");
                return {};
            },
            [&](Req::GetReports& r) -> Result<void> {
                // Unlike the marker query, a reports request for an unknown simulation is an error
                // and ends the connection.
                auto controller = get_simulation_controller(*c.shared.simulations, r.simulation_id);
                if (!controller.ok()) return std::move(controller).error();
                auto reports = reports_of(controller.value());
                reply(c,
                      ControlMessageFromQuarrow{
                          ControlMessageFromQuarrow::GotReports{r.simulation_id, std::move(reports)}},
                      "Failed to send reports response");
                return {};
            },
        },
        request.v);
}

// --- registry steps of a connection ----------------------------------------------

void register_client(shared::ControlClients& clients, std::uint16_t client_id,
                     runtime::Sender<ControlMessageFromQuarrow> outgoing) {
    clients.insert_client(client_id, std::move(outgoing));
}

void unregister_client(shared::ControlClients& clients, std::uint16_t client_id, const void* own_queue) {
    clients.remove_client(client_id, own_queue);
}

std::vector<tavrin::DesignHierarchy> design_hierarchy_snapshot(shared::Simulations& simulations) {
    // The registry stays locked while every hierarchy is copied, so the snapshot reflects one
    // moment of the registry.
    auto registry = simulations.lock("websocket_server::accept_control_connection");
    return shared::get_design_hierarchies(*registry);
}

}  // namespace quarrow::control::connection
