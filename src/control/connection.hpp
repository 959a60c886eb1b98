// The parts of a control connection: client id, the client's session (socket,
// reader and writer tasks) and the queues that join it to the connection task.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "control/protocol/from_quarrow.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "shared/context.hpp"
#include "tavrin/src/design_hierarchy.hpp"
#include "websocket/client_session.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::control::connection {

inline constexpr const char* kConnectionTarget = "quarrow::control::connection";

using protocol::ControlMessageFromQuarrow;
using protocol::ControlMessageToQuarrow;

// The socket with its client id (the peer's port), or "Failed to get peer address".
Result<std::pair<websocket::WebSocket, std::uint16_t>> peer_client_id(websocket::WebSocket ws);

using Session = websocket::ClientSession<ControlMessageFromQuarrow, ControlMessageToQuarrow>;

// Creates both queues and starts the writer task, then the reader task.
Session start_session(websocket::WebSocket ws, std::uint16_t client_id);

// Registry steps of a connection's life (dispatch.cpp, next to the other uses of
// the shared records).
void register_client(shared::ControlClients& clients, std::uint16_t client_id,
                     runtime::Sender<ControlMessageFromQuarrow> outgoing);
// Removes the client's entry, unless a newer connection with the same id has
// replaced it (`own_queue` tells them apart).
void unregister_client(shared::ControlClients& clients, std::uint16_t client_id, const void* own_queue);
// A copy of every connected simulation's design hierarchy, in registry order.
std::vector<tavrin::DesignHierarchy> design_hierarchy_snapshot(shared::Simulations& simulations);

}  // namespace quarrow::control::connection

namespace quarrow::control {

// The task of one accepted control connection, from the handshake (whose
// request head the server has read and let through) to the client's end.
runtime::Task<Result<void>> accept_connection(websocket::IncomingHandshake handshake, shared::Context shared);

}  // namespace quarrow::control
