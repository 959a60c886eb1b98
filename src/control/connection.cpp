// One control client: handshake, client id, reader and writer tasks joined to the
// connection task by two queues, registration for broadcasts, the greeting, and
// the request loop.
#include "control/connection.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/dispatch.hpp"
#include "simulation/controller.hpp"
#include "telemetry/log.hpp"
#include "websocket/websocket.hpp"
#include "websocket_server.hpp"

namespace quarrow::control::connection {

namespace {

constexpr const char* kTarget = "quarrow::control::connection";

using websocket::frame_debug;

}  // namespace

// What the connection task and its reader and writer share.
struct Link {
    explicit Link(websocket::WebSocket socket) : ws(std::move(socket)) {}

    websocket::WebSocket ws;
    // Set when the connection task tears the tasks down: from then on they end
    // silently, as aborted tasks do.
    std::atomic<bool> ending{false};
    // Set when the socket was shut on purpose (a ping or pong from the client):
    // the writer's failures from then on are no news.
    std::atomic<bool> shut{false};

    // A ping or pong frame the client sent (the library answers pings itself).
    void note_wrong_frame(std::string debug) {
        std::lock_guard lock(mutex);
        if (!wrong_frame) wrong_frame = std::move(debug);
    }
    std::optional<std::string> take_wrong_frame() {
        std::lock_guard lock(mutex);
        return std::exchange(wrong_frame, std::nullopt);
    }

private:
    std::mutex mutex;
    std::optional<std::string> wrong_frame;
};

std::string client_id_text(std::uint16_t client_id) { return client_id_hex(client_id); }

std::string simulation_id_text(tavrin::SimulationId id) { return tavrin::simulation_id_text(id); }

Result<std::pair<websocket::WebSocket, std::uint16_t>> peer_client_id(websocket::WebSocket ws) {
    auto peer = ws.remote_endpoint();
    if (!peer) return fail("Failed to get peer address");
    return std::pair<websocket::WebSocket, std::uint16_t>(std::move(ws), peer->port());
}

runtime::Task<void> read_loop(std::shared_ptr<Link> link, runtime::Sender<ControlMessageToQuarrow> incoming,
                              std::uint16_t client_id) {
    const std::string id = client_id_text(client_id);
    while (true) {
        auto reading = link->ws.read();
        auto r = co_await std::move(reading);
        if (link->ending) co_return;
        if (auto frame = link->take_wrong_frame()) {
            QLOG_ERROR(kTarget, "got message in wrong format", log::f("client_id", id),
                       log::f("message", *frame));
            break;
        }
        if (!r.ok()) {
            if (websocket::is_end_of_stream(r.error())) {
                QLOG_DEBUG(kTarget, "WebSocket stream for incoming control messages has been disconnected",
                           log::f("client_id", id));
            } else {
                QLOG_ERROR(kTarget, "error receiving message from control client", log::f("client_id", id),
                           log::f("error", r.error().message()));
            }
            break;
        }
        if (!r->message) {
            QLOG_INFO(kTarget, "control client disconnected", log::f("client_id", id));
            break;
        }
        auto& message = *r->message;
        if (message.binary) {
            QLOG_ERROR(kTarget, "got message in wrong format", log::f("client_id", id),
                       log::f("message", frame_debug("Binary", message.data)));
            break;
        }
        auto request = ControlMessageToQuarrow::deserialize(message.data);
        if (!request.ok()) {
            QLOG_ERROR(kTarget, "could not deserialize message", log::f("client_id", id),
                       log::f("error", request.error().message()), log::f("message", message.data));
            break;
        }
        if (!incoming.send(std::move(request).value()).ok()) {
            QLOG_DEBUG(kTarget, "sender for incoming control messages has been disconnected",
                       log::f("client_id", id));
            break;
        }
    }
    QLOG_INFO(kTarget, "control WebSocket read loop ended", log::f("client_id", id));
    incoming.reset();
}

runtime::Task<void> write_loop(std::shared_ptr<Link> link,
                               runtime::Receiver<ControlMessageFromQuarrow> outgoing,
                               std::uint16_t client_id) {
    const std::string id = client_id_text(client_id);
    while (true) {
        auto next = co_await outgoing.receive();
        if (link->ending) co_return;
        if (!next) {
            QLOG_DEBUG(kTarget, "Receiver for outgoing control messages has been disconnected",
                       log::f("client_id", id));
            break;
        }
        std::string text;
        if (auto written = next->serialize(text); !written.ok()) {
            QLOG_ERROR(kTarget, "could not serialize message", log::f("client_id", id),
                       log::f("error", written.error().message()));
            break;
        }
        auto sending = link->ws.write_text(std::move(text));
        auto sent = co_await std::move(sending);
        if (link->ending) co_return;
        if (sent.ok()) continue;
        if (link->shut) continue;  // the connection is ending; what is left is dropped
        if (websocket::is_closed_normally(sent.error())) {
            // The client closed properly; what is still queued for it is dropped.
            QLOG_INFO(kTarget, "control client disconnected", log::f("client_id", id));
            continue;
        }
        QLOG_ERROR(kTarget, "error sending message to control client", log::f("client_id", id),
                   log::f("error", sent.error().message()));
        break;
    }
    QLOG_INFO(kTarget, "control WebSocket write loop ended", log::f("client_id", id));
}

IoTasks start_io_tasks(std::shared_ptr<Link> link, std::uint16_t client_id) {
    auto ex = runtime::Runtime::current().executor();
    // Ping and pong frames are no requests: the reader ends on them as on a binary
    // frame. The library answers pings and keeps reading, so the socket is closed
    // to make the pending read return.
    std::weak_ptr<Link> weak = link;
    link->ws.set_control_callback([weak, ex](websocket::ControlFrame frame, std::string_view payload) {
        if (frame == websocket::ControlFrame::Close) return;
        auto l = weak.lock();
        if (!l) return;
        l->note_wrong_frame(frame_debug(frame == websocket::ControlFrame::Ping ? "Ping" : "Pong", payload));
        l->shut = true;
        boost::asio::post(ex, [weak] {
            if (auto l = weak.lock()) l->ws.abort();
        });
    });

    auto [out_tx, out_rx] = runtime::unbounded_queue<ControlMessageFromQuarrow>();
    auto [in_tx, in_rx] = runtime::unbounded_queue<ControlMessageToQuarrow>();
    IoTasks tasks;
    tasks.writer = runtime::spawn(ex, write_loop(link, std::move(out_rx), client_id), "control write loop");
    tasks.reader = runtime::spawn(ex, read_loop(link, std::move(in_tx), client_id), "control read loop");
    tasks.outgoing = std::move(out_tx);
    tasks.incoming = std::move(in_rx);
    return tasks;
}

}  // namespace quarrow::control::connection

namespace quarrow::websocket_server {

runtime::Task<Result<void>> accept_control_connection(websocket::IncomingHandshake handshake,
                                                      tb_manager::TbManager tb_manager) {
    using namespace control::connection;
    auto accepting = websocket::WebSocket::accept(std::move(handshake));
    auto ws = co_await std::move(accepting);
    if (!ws.ok()) co_return std::move(ws).error().context("error accepting control connection");

    auto peer = peer_client_id(std::move(ws).value());
    if (!peer.ok()) co_return std::move(peer).error();
    const std::uint16_t client_id = peer->second;
    const std::string id = client_id_text(client_id);
    auto link = std::make_shared<Link>(std::move(peer->first));

    auto io = start_io_tasks(link, client_id);
    auto connection = std::make_unique<ControlConnection>();
    connection->outgoing = io.outgoing;
    connection->incoming = std::move(io.incoming);
    connection->simulations = tb_manager.simulations;
    connection->control_clients = tb_manager.control_clients;
    connection->tb_requests = tb_manager.requests;
    connection->client_markers = tb_manager.client_markers;
    connection->client_id = client_id;
    const void* own_queue = io.outgoing.queue_id();

    // Registered before the snapshot, so a simulation installed meanwhile reaches
    // the client at least once.
    register_client(*connection->control_clients, client_id, std::move(io.outgoing));

    for (auto& hierarchy : design_hierarchy_snapshot(*connection->simulations)) {
        ControlMessageFromQuarrow greeting{ControlMessageFromQuarrow::GotDesignHierarchy{
            hierarchy.simulation_id, std::move(hierarchy.name), hierarchy.start_time,
            std::move(hierarchy.root_modules)}};
        if (auto sent = connection->outgoing.send(std::move(greeting)); !sent.ok()) {
            QLOG_ERROR(kConnectionTarget, "Failed to send design hierarchy", log::f("client_id", id),
                       log::f("error", sent.error().message()));
        }
    }

    while (true) {
        auto next = co_await connection->incoming.receive();
        if (!next) {
            QLOG_DEBUG(kConnectionTarget, "Control message receiver has been disconnected",
                       log::f("client_id", id));
            break;
        }
        auto handled = handle_incoming_control_message(*connection, std::move(*next));
        if (!handled.ok()) {
            QLOG_ERROR(kConnectionTarget, "Failed to handle incoming control message",
                       log::f("client_id", id), log::f("error", handled.error().message()));
            break;
        }
    }

    // Out of the registry first, so no broadcast is queued for a client that is going.
    link->ending = true;
    unregister_client(*tb_manager.control_clients, client_id, own_queue);
    connection.reset();
    // The writer and the reader end as aborted tasks do, silently: the writer when
    // its queue closes (no sender is left now), the reader when the socket is shut.
    // They are not cancelled through their handles: a task cancelled while it waits
    // in a socket operation of the WebSocket layer (which runs on the connection's
    // strand through co_spawn) can crash in Asio's cancellation forwarding.
    link->ws.abort();
    io.writer = {};
    io.reader = {};
    co_return Result<void>{};
}

}  // namespace quarrow::websocket_server
