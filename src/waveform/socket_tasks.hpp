// The two tasks between a waveform client's WebSocket and its connection task:
// the read loop turns each text message into a request on the incoming queue,
// the write loop puts each queued message on the socket (JSON text, or the tile
// bytes as one binary message).
//
// Both loops share the socket through a `SocketLink`. The connection task ends
// them with `SocketTasks::stop`: from then on they end silently at their next
// wake-up, as aborted tasks do, and nothing still queued is written. They are
// not cancelled through their task handles: a cancellation reaching a socket
// operation of the WebSocket layer while it runs is not safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "waveform/protocol/protocol.hpp"
#include "waveform/protocol/to_quarrow.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::waveform::connection {

inline constexpr const char* kTarget = "quarrow::waveform::connection";

using protocol::WaveformMessageFromQuarrow;
using protocol::WaveformMessageToQuarrow;
using OutgoingSender = runtime::Sender<WaveformMessageFromQuarrow>;
using IncomingReceiver = runtime::Receiver<WaveformMessageToQuarrow>;

// A connection id as logs show it: four lowercase hexadecimal digits.
std::string client_id_text(std::uint16_t client_id);

// Bytes a queued message stands for on the wire: the tile bytes, or an
// estimate of the JSON text from its lists (exact enough for a backlog cap).
std::size_t outgoing_weight(const WaveformMessageFromQuarrow& message);

// What the two loops and the connection task share.
struct SocketLink {
    explicit SocketLink(websocket::WebSocket socket) : ws(std::move(socket)) {}

    websocket::WebSocket ws;
    // Set when the connection task ends the loops: they end silently.
    std::atomic<bool> ending{false};
    // Set when the socket was shut because the client sent a ping or pong.
    std::atomic<bool> shut{false};

    void note_wrong_frame(std::string debug);
    std::optional<std::string> take_wrong_frame();

private:
    std::mutex mutex_;
    std::optional<std::string> wrong_frame_;
};

struct SocketTasks {
    OutgoingSender outgoing;
    IncomingReceiver incoming;
    runtime::TaskHandle write_loop;
    runtime::TaskHandle read_loop;
    std::shared_ptr<SocketLink> link;

    // Ends both loops (write loop first) and lets their handles go.
    void stop();
    // Lets the loops run on and end by themselves: the write loop once its
    // queue is empty and has no sender, the read loop at the client's next action.
    void detach();
};

// Creates the outgoing and incoming queues and starts the write loop, then the read loop.
SocketTasks start_waveform_socket_tasks(websocket::WebSocket ws, std::uint16_t client_id);

runtime::Task<void> waveform_read_loop(std::shared_ptr<SocketLink> link,
                                       runtime::Sender<WaveformMessageToQuarrow> incoming, std::uint16_t client_id);
runtime::Task<void> waveform_write_loop(std::shared_ptr<SocketLink> link,
                                        runtime::Receiver<WaveformMessageFromQuarrow> outgoing,
                                        std::uint16_t client_id);

}  // namespace quarrow::waveform::connection
