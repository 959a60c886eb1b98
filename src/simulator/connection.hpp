// The running link to one simulator: a session (src/websocket) whose reader
// task decodes the binary frames into the incoming queue and whose writer task
// encodes the outgoing queue's commands, and the message handler that passes
// each decoded message to the simulation's controller, in arrival order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "simulation/controller.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/time.hpp"
#include "tavrin/src/to_simulator.hpp"
#include "websocket/session.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::simulator {

inline constexpr const char* kConnectionsTarget = "quarrow::simulator::connections";

// The session of the link. The reader closes its socket when it ends (the
// simulator left, or the link is torn down); the writer's next write then
// fails and ends the writer. A link torn down on purpose is stopped: the
// tasks then end quietly.
using SimulatorLink = websocket::Session;

// Handled event batches that go back to the reader, which decodes the next
// batches into their storage instead of allocating (and faulting in) that
// memory anew for every batch. Keeps a few, none larger than a bound.
class SpareBatches {
public:
    // An empty batch with the storage of a handled one, if there is one.
    std::optional<tavrin::from_simulator::EventsUpdate> take();
    void give(tavrin::from_simulator::EventsUpdate batch);

private:
    std::mutex mutex_;
    std::vector<tavrin::from_simulator::EventsUpdate> spare_;
};

// What `SimulationConnection::open` makes for one simulator. Installation
// moves the queues and the session's task handles into the controller and its handler.
struct ConnectionParts {
    runtime::Sender<tavrin::MessageToSimulator> outgoing;
    runtime::Receiver<tavrin::MessageFromSimulator> incoming;
    std::shared_ptr<SimulatorLink> link;
    // Shared by the reader and the message handler.
    std::shared_ptr<SpareBatches> spares;

    // Tears the link down: stops the session and drops both queue ends.
    void close();
};

class SimulationConnection {
public:
    // Creates both queues and starts the writer and reader tasks for `socket`.
    static ConnectionParts open(websocket::WebSocket socket, tavrin::SimulationId simulation_id);

    // The message handler task: passes every incoming message to the controller
    // until the incoming queue is closed; handled batches go to `spares`, if any.
    static runtime::Task<void> run(runtime::Receiver<tavrin::MessageFromSimulator> incoming,
                                   simulation::SharedSimulationController controller,
                                   tavrin::SimulationId simulation_id,
                                   std::shared_ptr<SpareBatches> spares = {});

    // Handles one message under the controller's lock.
    static void handle_message_from_server(simulation::ControllerMutex& controller,
                                           const tavrin::MessageFromSimulator& message,
                                           tavrin::SimulationId simulation_id);
};

// The reader's body (started by `open`).
runtime::Task<void> read_loop(std::shared_ptr<SimulatorLink> link,
                              runtime::Sender<tavrin::MessageFromSimulator> incoming,
                              tavrin::SimulationId simulation_id, std::shared_ptr<SpareBatches> spares);

// The diagnostic form of a received WebSocket message that is not a binary
// frame: Text("..."), Close(None).
std::string websocket_message_debug(const websocket::MessageView& message);

}  // namespace quarrow::simulator
