// The one shared record through which every part of the server reaches the
// control clients: each connected client's outgoing queue, and the output
// files of the simulator runs that the testbench manager started, waiting to
// be attached to the simulations that connect afterwards.
//
// Outgoing queue element: the message record itself
// (`runtime::Sender<control::protocol::ControlMessageFromQuarrow>`); each client's
// writer task serializes its own copy. A broadcast pushes one copy per client
// and never waits, so a slow client never holds the others up.
//
//   // a control connection
//   auto [tx, rx] = runtime::unbounded_queue<ControlMessageFromQuarrow>();
//   const void* own = tx.queue_id();
//   clients.insert_client(client_id, std::move(tx));
//   ...
//   clients.remove_client(client_id, own);   // at its end, on every path
//
//   // anyone
//   clients.broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::SimulationPaused{id}});
//
// Every operation may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol/from_quarrow.hpp"
#include "runtime/queue.hpp"
#include "simulation/controller_handle.hpp"
#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::shared {

// A control client's id: its peer's TCP port.
using ClientId = std::uint16_t;
using ControlClientSender = runtime::Sender<control::protocol::ControlMessageFromQuarrow>;

// Whether a launched testcase named `testcase_name` belongs to a simulation
// whose design hierarchy is named `hierarchy_name`: equal, or the name ends
// with "." + hierarchy name, or contains "." + hierarchy name + ".".
bool launched_name_matches(std::string_view testcase_name, std::string_view hierarchy_name) noexcept;

class ControlClients final : public simulation::RunStateListener {
public:
    ControlClients() = default;
    ControlClients(const ControlClients&) = delete;
    ControlClients& operator=(const ControlClients&) = delete;

    // --- clients ---

    // Registers a client's outgoing queue, replacing an entry under the same id.
    void insert_client(ClientId id, ControlClientSender sender);

    // Logs INFO "Closed <id>" and removes the client's entry, whatever queue it holds.
    void remove_client(ClientId id);
    // The same, but removes the entry only while it still holds the queue
    // `own_queue` (`Sender::queue_id()`): a connection that ends after a newer
    // one has reused its id (the peer port) leaves the newer entry alone.
    // Answers whether an entry was removed.
    bool remove_client(ClientId id, const void* own_queue);

    // Pushes a copy of `message` on every registered client's queue, in id
    // order. A closed queue is logged as ERROR "Message was not send
    // successfully" and skipped; its entry stays until the client is removed.
    void broadcast(const control::protocol::ControlMessageFromQuarrow& message);

    bool has_client(ClientId id) const;
    std::vector<ClientId> client_ids() const;

    // --- launched simulator runs ---

    // Records the output file of a testcase's simulator run before it starts,
    // replacing an entry under the same name.
    void insert_launched_simulation(std::string testcase_name, std::string output_path);
    std::optional<std::string> launched_simulation(std::string_view testcase_name) const;
    std::size_t launched_simulation_count() const;

    // --- outputs attached to connected simulations ---

    std::optional<std::string> simulator_output(tavrin::SimulationId id) const;
    void remove_simulator_output(tavrin::SimulationId id);

    // --- announcements ---

    // A newly connected simulation: moves the output path of the first
    // launched run whose testcase name matches the hierarchy's name (in name
    // order) to this simulation, then broadcasts "gotDesignHierarchy" with
    // `id` as its simulation id.
    void announce_design_hierarchy(tavrin::SimulationId id, tavrin::DesignHierarchy hierarchy);

    // Broadcasts "simulationStarted", with the simulation's output path when
    // one is attached (the path stays attached).
    void announce_simulation_started(tavrin::SimulationId id);

    // --- a simulation's run state, as its controller reports it ---

    // "simulationStarted", as announce_simulation_started.
    void simulation_started(tavrin::SimulationId id) override;
    void simulation_paused(tavrin::SimulationId id) override;
    void simulation_resumed(tavrin::SimulationId id) override;
    // Detaches the simulation's output path, then broadcasts "simulationStopped".
    void simulation_stopped(tavrin::SimulationId id) override;

private:
    // Three independently locked maps; no two of the locks are held at once.
    mutable std::mutex clients_mutex_;
    std::map<ClientId, ControlClientSender> clients_;

    mutable std::mutex launched_mutex_;
    std::map<std::string, std::string, std::less<>> launched_simulations_;

    mutable std::mutex outputs_mutex_;
    std::map<tavrin::SimulationId, std::string> simulator_outputs_;
};

}  // namespace quarrow::shared
