// One waveform client after its "init": the simulation it is attached to, its
// queues, the buckets of its three worker tasks and what it has subscribed to.
//
// A WaveformConnection belongs to its connection task alone: only that task
// reads the incoming and update queues, changes the two tracked sets and sets
// the buckets' simulation time. The shared records it reaches (simulation
// registry, controller, state, ClientMarkers, buckets) are each locked for one
// operation and released before the next is locked, never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "shared/context.hpp"
#include "simulation/controller.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/selected_values_manager.hpp"
#include "waveform/socket_tasks.hpp"
#include "waveform/status_bar_value_manager.hpp"
#include "waveform/tile_manager.hpp"

namespace quarrow::waveform::connection {

using shared::ClientMarkers;
using shared::ConnectionId;
using simulation::SimulationUpdate;

// A worker task of the client that ended with an exception.
struct WorkerFailure {
    std::string task;
    std::string error;
};

// Queued outgoing bytes past which a client that does not read is dropped:
// far above any burst a reading client causes, far below what hurts the server.
inline constexpr std::size_t kDefaultOutgoingCap = std::size_t{256} << 20;

class WaveformConnection {
public:
    // Looks the simulation up, registers the client's update queue, sends the
    // simulation's status as the client's first message, starts the three
    // worker tasks and gives them their first pass. On failure nothing stays
    // registered with the simulation.
    static Result<WaveformConnection> create(tavrin::SimulationId simulation_id, ConnectionId connection_id,
                                             shared::Simulations& simulations,
                                             std::shared_ptr<ClientMarkers> client_markers,
                                             OutgoingSender outgoing, IncomingReceiver incoming);

    WaveformConnection(WaveformConnection&&) noexcept = default;
    WaveformConnection& operator=(WaveformConnection&&) noexcept = default;
    ~WaveformConnection();

    // Serves requests and simulation updates until the client goes, the
    // simulation drops the client, the outgoing queue closes or a worker task
    // fails; then undoes the client's registrations and ends its worker tasks.
    static runtime::Task<void> run(WaveformConnection connection);

    // Acts on one request; a failure is the caller's to log.
    Result<void> handle_incoming_waveform_message(protocol::WaveformMessageToQuarrow message);

    // What a worker task of the client is spawned with: its failure ends the
    // connection (run logs it and leaves its loop).
    runtime::OnFailure failure_reporter(std::string task) const;

    // Relays one simulation update to the buckets and the client; false when
    // the outgoing queue has closed.
    bool handle_simulation_update(SimulationUpdate update);

    // Whether the client's unsent messages have grown past the cap.
    bool outgoing_over_cap() const { return outgoing_.queued_weight() > outgoing_cap_; }
    void set_outgoing_cap(std::size_t bytes) noexcept { outgoing_cap_ = bytes; }

    const std::set<tavrin::SignalElementId>& tracked_elements() const noexcept { return tracked_elements_; }
    ConnectionId connection_id() const noexcept { return connection_id_; }
    tavrin::SimulationId simulation_id() const noexcept { return simulation_id_; }

private:
    WaveformConnection() = default;

    // Sends a reply; "channel closed" once the write loop has ended.
    Result<void> send(protocol::WaveformMessageFromQuarrow::Variant message);
    // Undoes the registrations, in order; run does it once its loop ends.
    void clean_up();

    simulation::SharedState state_;
    std::shared_ptr<ClientMarkers> client_markers_;
    simulation::SharedSimulationController controller_;
    OutgoingSender outgoing_;
    IncomingReceiver incoming_;
    runtime::Receiver<SimulationUpdate> updates_;
    // A worker without its task would leave the client silent: one that fails ends the connection.
    runtime::Sender<WorkerFailure> worker_failures_tx_;
    runtime::Receiver<WorkerFailure> worker_failures_;
    simulation::RegistryId registration_ = 0;
    std::shared_ptr<TileUpdateBucket> tile_bucket_;
    std::shared_ptr<SelectedValuesUpdateBucket> selected_values_bucket_;
    std::shared_ptr<StatusBarUpdateBucket> status_bar_bucket_;
    std::set<tavrin::SignalElementId> tracked_elements_;
    std::set<tavrin::SignalInstanceId> tracked_composites_;
    runtime::TaskHandle tile_task_;
    runtime::TaskHandle selected_values_task_;
    runtime::TaskHandle status_bar_task_;
    tavrin::SimulationId simulation_id_ = 0;
    ConnectionId connection_id_ = 0;
    std::size_t outgoing_cap_ = kDefaultOutgoingCap;
    // Set while the registrations are to be undone; a moved-from connection has none.
    struct Flag {
        bool set = false;
        Flag() = default;
        Flag(Flag&& o) noexcept : set(std::exchange(o.set, false)) {}
        Flag& operator=(Flag&& o) noexcept {
            set = std::exchange(o.set, false);
            return *this;
        }
    } registered_;
};

// The client's first request: "init" attaches it to its simulation; anything
// else, or none, is the connection's failure.
Result<WaveformConnection> attach(std::optional<WaveformMessageToQuarrow> first, ConnectionId connection_id,
                                  const shared::Context& shared, SocketTasks& io);

}  // namespace quarrow::waveform::connection

namespace quarrow::waveform {

// The task of one accepted waveform connection, from the handshake (whose
// request head the server has read and let through) to the end of the client's loop.
runtime::Task<Result<void>> accept_connection(websocket::IncomingHandshake handshake, shared::Context shared);

}  // namespace quarrow::waveform
