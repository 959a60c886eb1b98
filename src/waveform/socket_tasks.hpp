// The session between a waveform client's WebSocket and its connection task
// (the front-end client session of src/websocket with this endpoint's log
// texts and limits): the read loop turns each text message into a request on
// the incoming queue, the write loop puts each queued message on the socket
// (JSON text, or the tile bytes as one binary message, moved).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "waveform/protocol/protocol.hpp"
#include "waveform/protocol/to_quarrow.hpp"
#include "websocket/client_session.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::waveform::connection {

inline constexpr const char* kTarget = "quarrow::waveform::connection";

using protocol::WaveformMessageFromQuarrow;
using protocol::WaveformMessageToQuarrow;
using OutgoingSender = runtime::Sender<WaveformMessageFromQuarrow>;
using IncomingReceiver = runtime::Receiver<WaveformMessageToQuarrow>;

// A connection id as logs show it: four lowercase hexadecimal digits.
inline std::string client_id_text(std::uint16_t client_id) { return log::client_id_hex(client_id); }

// The largest request a waveform client may send. The largest real one is a
// "visibleSignals" naming every element of a large design: an entry takes at
// most 50 bytes ({"signalId":4294967295,"elementIndex":4294967295},) and
// about 35 with the ids of a design of 100,000 signals, so 8 MiB holds
// 170,000 entries of the longest form and 240,000 of the usual one. Reading
// a request takes a few times its size, so this also bounds what one message
// can cost the server.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{8} << 20;

// Bytes a queued message stands for on the wire: the tile bytes, or an
// estimate of the JSON text from its lists (exact enough for a backlog cap).
std::size_t outgoing_weight(const WaveformMessageFromQuarrow& message);

// stop() ends both loops; nothing still queued is written. detach() lets the
// loops run on and end by themselves: the write loop once its queue is empty
// and has no sender, the read loop at the client's next action.
using SocketTasks = websocket::ClientSession<WaveformMessageFromQuarrow, WaveformMessageToQuarrow>;

// Creates the outgoing and incoming queues and starts the write loop, then the read loop.
SocketTasks start_waveform_socket_tasks(websocket::WebSocket ws, std::uint16_t client_id);

}  // namespace quarrow::waveform::connection
