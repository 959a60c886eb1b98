// Carrying out the requests of one control client, and the per-connection
// context they run in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "control/protocol/from_quarrow.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "runtime/queue.hpp"
#include "shared/context.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::control::connection {

using protocol::ControlMessageFromQuarrow;
using protocol::ControlMessageToQuarrow;

// What a control connection hands the dispatcher with every request.
struct ControlConnection {
    runtime::Sender<ControlMessageFromQuarrow> outgoing;  // drained by the writer task
    runtime::Receiver<ControlMessageToQuarrow> incoming;  // filled by the reader task
    shared::Context shared;
    std::uint16_t client_id = 0;
};

// The client id's text form: the peer port as four lowercase hex digits.
std::string client_id_text(std::uint16_t client_id);

// A simulation id's text form: 14 lowercase hex digits.
std::string simulation_id_text(tavrin::SimulationId id);

// The controller of a simulation, or "Simulation not found: " and the id.
Result<simulation::SharedSimulationController> get_simulation_controller(shared::Simulations& simulations,
                                                                         tavrin::SimulationId id);

// Carries out one request. Fails only for a request that names an unknown
// simulation (run control and reports); the caller then ends the connection.
// Every other failure is logged here. Never suspends.
Result<void> handle_incoming_control_message(ControlConnection& connection, ControlMessageToQuarrow request);

}  // namespace quarrow::control::connection
