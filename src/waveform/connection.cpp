// The waveform connection task: handshake, connection id, socket tasks, the
// "init" request, the client's set-up, its loop over requests and simulation
// updates, and the clean-up.
#include "waveform/connection.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "runtime/select.hpp"
#include "telemetry/log.hpp"

namespace quarrow::waveform::connection {

namespace {

// The status enum is narrowed to its byte and only the physical part of the time is sent. A failed
// send is returned as it is.
Result<void> send_status(const OutgoingSender& outgoing, simulation::SimulationStatus status,
                         tavrin::LogicalTime time) {
    return outgoing.send(WaveformMessageFromQuarrow{
        WaveformMessageFromQuarrow::SimulationStatus{static_cast<std::uint8_t>(status), time.physical}});
}

}  // namespace

Result<WaveformConnection> WaveformConnection::create(tavrin::SimulationId simulation_id,
                                                      ConnectionId connection_id,
                                                      shared::Simulations& simulations,
                                                      std::shared_ptr<ClientMarkers> client_markers,
                                                      OutgoingSender outgoing, IncomingReceiver incoming) {
    // A missing simulation fails before any queue is registered, so there is nothing to undo.
    auto controller = shared::find_simulation(simulations, simulation_id, "WaveformConnection::new");
    if (!controller) return failf("Simulation {} not found", tavrin::simulation_id_text(simulation_id));

    // The update queue is registered before the status is read: an events
    // batch stored between the two then still reaches the client, after the
    // status, instead of being lost.
    auto [updates_tx, updates_rx] = runtime::unbounded_queue<SimulationUpdate>();
    // Each controller lock is held for one call and released at the end of its statement, so the
    // status read below takes the lock again.
    simulation::RegistryId registration = controller->lock("WaveformConnection::run:subscribe_to_simulation")
                                              ->add_waveform_client(std::move(updates_tx));

    auto [status, time] = controller->lock("Get simulation status")->get_simulation_status();
    // No WaveformConnection exists yet whose clean-up could remove the registration, so it is
    // removed here before the error is returned.
    if (auto sent = send_status(outgoing, status, time); !sent.ok()) {
        controller->lock("WaveformConnection::run:unsubscribe_from_simulation")
            ->remove_waveform_client(registration);
        return std::move(sent).error();
    }
    auto trim_wakeup = controller->lock("WaveformConnection::new_2")->trim_wakeup();
    auto state = controller->lock("WaveformConnection::new_3")->state();

    // The failure queue must exist before the workers are spawned. failure_reporter copies
    // worker_failures_tx_ into its lambda when it is called, so a later assignment would leave the
    // workers holding an empty sender.
    WaveformConnection c;
    auto ex = runtime::Runtime::current().executor();
    auto [failures_tx, failures_rx] = runtime::unbounded_queue<WorkerFailure>();
    c.worker_failures_tx_ = std::move(failures_tx);
    c.worker_failures_ = std::move(failures_rx);
    c.tile_bucket_ = std::make_shared<TileUpdateBucket>();
    // Each manager gets its own copy of state and shares its bucket through a shared_ptr. The
    // connection keeps the other owner so that it can write the simulation time into the bucket.
    c.tile_task_ = TileManager::spawn(ex, TileManager(state), c.tile_bucket_, trim_wakeup, outgoing,
                                      c.failure_reporter("tile manager"));
    c.selected_values_bucket_ = std::make_shared<SelectedValuesUpdateBucket>();
    c.selected_values_task_ =
        SelectedValuesManager::spawn(ex, SelectedValuesManager(state), c.selected_values_bucket_, outgoing,
                                     c.failure_reporter("selected values manager"));
    c.status_bar_bucket_ = std::make_shared<StatusBarUpdateBucket>();
    c.status_bar_task_ =
        StatusBarValueManager::spawn(ex, StatusBarValueManager(state), c.status_bar_bucket_, outgoing,
                                     c.failure_reporter("status bar value manager"));
    // The tile and selected-values buckets are seeded with the time that was sent in the status.
    // The status bar bucket is given no time here, and none in handle_simulation_update either.
    c.tile_bucket_->set_simulation_time(time);
    c.selected_values_bucket_->set_simulation_time(time);

    c.state_ = std::move(state);
    c.client_markers_ = std::move(client_markers);
    c.controller_ = std::move(controller);
    c.outgoing_ = std::move(outgoing);
    c.incoming_ = std::move(incoming);
    c.updates_ = std::move(updates_rx);
    c.registration_ = registration;
    c.simulation_id_ = simulation_id;
    c.connection_id_ = connection_id;
    // The flag is set last. Moving c into the Result carries the flag along and clears it in the
    // source, so only the final owner undoes the registrations.
    c.registered_.set = true;
    return c;
}

// clean_up returns at once if run has already cleaned up or if this object was moved from.
WaveformConnection::~WaveformConnection() { clean_up(); }

// The lambda holds its own copy of the failure sender and discards the result of each send.
runtime::OnFailure WaveformConnection::failure_reporter(std::string task) const {
    return [failures = worker_failures_tx_, task = std::move(task)](std::string error) {
        (void)failures.send(WorkerFailure{task, std::move(error)});
    };
}

// Both buckets take the new time before anything is sent, so they hold the latest time even when a
// send fails. The two messages go out in a fixed order: time first, then the signals. The signals
// are moved out of the update.
bool WaveformConnection::handle_simulation_update(SimulationUpdate update) {
    tile_bucket_->set_simulation_time(update.simulation_time);
    selected_values_bucket_->set_simulation_time(update.simulation_time);
    if (auto sent = send(WaveformMessageFromQuarrow::NewSimulationTime{update.simulation_time.physical});
        !sent.ok()) {
        QLOG_ERROR(kTarget, "Failed to send new simulation time", log::f("error", sent.error().message()));
        return false;
    }
    if (auto sent = send(WaveformMessageFromQuarrow::SimulationInformationUpdate{std::move(update.signals)});
        !sent.ok()) {
        QLOG_ERROR(kTarget, "Failed to send simulation information update",
                   log::f("error", sent.error().message()));
        return false;
    }
    return true;
}

Result<void> WaveformConnection::send(WaveformMessageFromQuarrow::Variant message) {
    return outgoing_.send(WaveformMessageFromQuarrow{std::move(message)});
}

// run takes the connection by value, so the task owns it. Event index 0 is a request and index 1
// is a simulation update. Each arrives as an optional that is empty once its queue has
// disconnected.
runtime::Task<void> WaveformConnection::run(WaveformConnection c) {
    const std::string id = client_id_text(c.connection_id_);
    while (true) {
        auto waiting = runtime::receive_either_unless(c.incoming_, c.updates_, c.worker_failures_);
        auto next = co_await std::move(waiting);
        // An empty wait result stands for a worker failure, which is taken with try_receive. If
        // none can be taken, the log gets empty task and error fields.
        if (!next) {
            // A worker that has ended would leave the client without its
            // tiles or values for good: the client had better reconnect.
            auto failure = c.worker_failures_.try_receive();
            QLOG_ERROR(kTarget, "waveform worker task failed; closing connection", log::f("client_id", id),
                       log::f("task", failure ? failure->task : std::string()),
                       log::f("error", failure ? failure->error : std::string()));
            break;
        }
        auto& event = *next;
        if (event.index() == 0) {
            auto& request = std::get<0>(event);
            if (!request) {
                QLOG_DEBUG(kTarget, "Waveform message receiver has been disconnected",
                           log::f("client_id", id));
                break;
            }
            // A failed request is only logged and the loop goes on, so one bad request does not
            // close the connection.
            if (auto handled = c.handle_incoming_waveform_message(std::move(*request)); !handled.ok()) {
                QLOG_ERROR(kTarget, "Failed to handle incoming waveform message", log::f("client_id", id),
                           log::f("error", handled.error().message()));
            }
        } else {
            auto& update = std::get<1>(event);
            if (!update) {
                QLOG_DEBUG(kTarget, "Simulation event receiver has been disconnected",
                           log::f("client_id", id));
                break;
            }
            // A false result means a send failed, so the loop ends instead of relaying further
            // updates.
            if (!c.handle_simulation_update(std::move(*update))) break;
        }
        // Messages are never dropped one by one (tiles are diffs): a client
        // that has stopped reading loses its connection instead.
        if (c.outgoing_over_cap()) {
            // The cap is checked after every handled event. With the default cap of 256 << 20 =
            // 268,435,456 bytes, a queue one byte larger ends the loop.
            QLOG_ERROR(kTarget, "waveform client does not read its messages; closing connection",
                       log::f("client_id", id), log::f("queued_bytes", c.outgoing_.queued_weight()));
            break;
        }
    }
    // Cleaning up here clears the flag, so the destructor of c at the end of the coroutine does
    // nothing.
    c.clean_up();
}

// The three workers are aborted first, then the signal tracking is undone, then the update queue
// is unregistered, then the marker entry is removed. The queues are released last. A failed
// untrack is only logged, and the later steps still run.
void WaveformConnection::clean_up() {
    if (!registered_.set) return;
    registered_.set = false;
    tile_task_.abort();
    selected_values_task_.abort();
    status_bar_task_.abort();
    {
        auto controller = controller_->lock("WaveformConnection::run:untrack_all_signals_of_client");
        if (auto r = controller->untrack_all_signals_of_client(connection_id_); !r.ok()) {
            QLOG_ERROR(kTarget, "Failed to clean up signal subscriptions",
                       log::f("connection_id", client_id_text(connection_id_)),
                       log::f("error", r.error().message()));
        }
    }
    controller_->lock("WaveformConnection::run:unsubscribe_from_simulation")
        ->remove_waveform_client(registration_);
    client_markers_->lock("WaveformConnection::run:remove_client")->remove_client(connection_id_);
    // Resetting these ends this connection's hold on its queues. The reporters' own copies of the
    // failure sender are not touched.
    updates_.reset();
    worker_failures_.reset();
    worker_failures_tx_.reset();
    outgoing_.reset();
    incoming_.reset();
}

// The outgoing sender is copied, while the incoming receiver is moved out of io. accept_connection
// later resets its own copy of the sender.
Result<WaveformConnection> attach(std::optional<WaveformMessageToQuarrow> first, ConnectionId connection_id,
                                  const shared::Context& shared, SocketTasks& io) {
    if (!first) return fail("Client disconnected before sending init message");
    auto* init = std::get_if<WaveformMessageToQuarrow::Init>(&first->v);
    if (!init) return fail(fmt::format("Expected 'init' as first message, but got: {}", first->debug()));
    return WaveformConnection::create(init->simulation_id, connection_id, *shared.simulations,
                                      shared.client_markers, io.outgoing, std::move(io.incoming));
}

}  // namespace quarrow::waveform::connection
