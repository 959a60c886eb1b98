// One control client: handshake, client id, the client's session joined to the
// connection task by two queues, registration for broadcasts, the greeting, and
// the request loop.
#include "control/connection.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/dispatch.hpp"
#include "simulation/controller.hpp"
#include "telemetry/log.hpp"
#include "websocket/websocket.hpp"

// g++ 12 takes the frame allocation and release of an inlined Asio coroutine
// for a mismatched new/delete pair (a false positive of that version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarrow::control::connection {

namespace {

constexpr const char* kTarget = "quarrow::control::connection";

}  // namespace

std::string client_id_text(std::uint16_t client_id) { return log::client_id_hex(client_id); }

std::string simulation_id_text(tavrin::SimulationId id) { return tavrin::simulation_id_text(id); }

Result<std::pair<websocket::WebSocket, std::uint16_t>> peer_client_id(websocket::WebSocket ws) {
    auto peer = ws.remote_endpoint();
    if (!peer) return fail("Failed to get peer address");
    return std::pair<websocket::WebSocket, std::uint16_t>(std::move(ws), peer->port());
}

namespace {

constexpr websocket::ClientLoopTexts kTexts{
    kTarget,
    "control client disconnected",
    "WebSocket stream for incoming control messages has been disconnected",
    "error receiving message from control client",
    "sender for incoming control messages has been disconnected",
    "control WebSocket read loop ended",
    "Receiver for outgoing control messages has been disconnected",
    "error sending message to control client",
    "control WebSocket write loop ended",
    "error",
    false,
};

}  // namespace

Session start_session(websocket::WebSocket ws, std::uint16_t client_id) {
    return websocket::start_client_session<ControlMessageFromQuarrow, ControlMessageToQuarrow>(
        std::move(ws), client_id, kTexts, "control write loop", "control read loop",
        [](ControlMessageFromQuarrow&& m) -> Result<websocket::Message> {
            std::string text;
            if (auto w = m.serialize(text); !w.ok()) {
                return std::move(w).error();
            }
            return websocket::Message{false, std::move(text)};
        },
        [](std::string_view text) { return ControlMessageToQuarrow::deserialize(text); });
}

}  // namespace quarrow::control::connection

namespace quarrow::control {

runtime::Task<Result<void>> accept_connection(websocket::IncomingHandshake handshake,
                                              shared::Context shared) {
    using namespace connection;
    auto accepting = websocket::WebSocket::accept(std::move(handshake));
    auto ws = co_await std::move(accepting);
    if (!ws.ok()) co_return std::move(ws).error().context("error accepting control connection");

    auto peer = peer_client_id(std::move(ws).value());
    if (!peer.ok()) co_return std::move(peer).error();
    const std::uint16_t client_id = peer->second;
    const std::string id = client_id_text(client_id);
    auto io = start_session(std::move(peer->first), client_id);
    auto connection = std::make_unique<ControlConnection>();
    connection->outgoing = io.outgoing;
    connection->incoming = std::move(io.incoming);
    connection->shared = shared;
    connection->client_id = client_id;
    const void* own_queue = io.outgoing.queue_id();

    // Registered before the snapshot, so a simulation installed meanwhile reaches
    // the client at least once.
    register_client(*connection->shared.control_clients, client_id, std::move(io.outgoing));

    for (auto& hierarchy : design_hierarchy_snapshot(*connection->shared.simulations)) {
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

    // Out of the registry first, so no broadcast is queued for a client that is
    // going; the session is stopped before that, so the writer ends silently
    // once its queue has no sender left, and the reader once the socket is shut.
    io.session->stop();
    unregister_client(*shared.control_clients, client_id, own_queue);
    connection.reset();
    io.stop();
    co_return Result<void>{};
}

}  // namespace quarrow::control
