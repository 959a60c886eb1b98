// The reader and writer tasks that sit between a front-end client's WebSocket
// and its connection task, shared by the control and waveform endpoints: the
// reader turns each text message into a request on the incoming queue, the
// writer puts each queued message on the socket. Each endpoint names its own
// log texts.
//
// Both tasks share the socket through a ClientLink. The connection task ends
// them by setting `ending` and shutting the socket: from then on they end
// silently at their next wake-up, as aborted tasks do. They are not cancelled
// through their task handles: a cancellation reaching a socket operation of
// the WebSocket layer while it runs is not safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::websocket {

struct ClientLink {
    explicit ClientLink(WebSocket socket) : ws(std::move(socket)) {}

    WebSocket ws;
    // Set when the connection task ends the tasks: they end silently.
    std::atomic<bool> ending{false};
    // Set when the socket was shut because the client sent a ping or pong.
    std::atomic<bool> shut{false};

    void note_wrong_frame(std::string debug);
    std::optional<std::string> take_wrong_frame();
    // Ends both tasks (see above).
    void stop();

private:
    std::mutex mutex_;
    std::optional<std::string> wrong_frame_;
};

// Ping and pong frames are no requests: the reader ends on them as on a binary
// message. The library answers a ping and keeps reading, so the socket is shut
// to make the pending read return.
void shut_on_ping_or_pong(const std::shared_ptr<ClientLink>& link, runtime::Executor ex);

// One endpoint's log texts.
struct ClientLoopTexts {
    const char* target;
    const char* client_disconnected;      // INFO: the client closed properly
    const char* stream_disconnected;      // DEBUG: the stream ended without a close
    const char* receive_error;            // ERROR, with `error`
    const char* incoming_closed;          // DEBUG: the connection task has gone
    const char* read_loop_ended;          // INFO
    const char* outgoing_closed;          // DEBUG: no sender left and nothing queued
    const char* send_error;               // ERROR, with `error`
    const char* write_loop_ended;         // INFO
    const char* deserialize_error_field;  // the field of "could not deserialize message" holding the error
    // Whether a read failing after a completed close handshake counts as the
    // client's disconnect (INFO) rather than a receive error.
    bool closed_read_is_disconnect;
};

// `deserialize(std::string_view)` gives Result<Request>.
template <typename Request, typename Deserialize>
runtime::Task<void> client_read_loop(std::shared_ptr<ClientLink> link, runtime::Sender<Request> incoming,
                                     std::uint16_t client_id, const ClientLoopTexts& t,
                                     Deserialize deserialize) {
    const std::string id = log::client_id_hex(client_id);
    while (true) {
        auto reading = link->ws.read();
        auto r = co_await std::move(reading);
        if (link->ending) co_return;
        if (auto frame = link->take_wrong_frame()) {
            QLOG_ERROR(t.target, "got message in wrong format", log::f("client_id", id),
                       log::f("message", *frame));
            break;
        }
        if (!r.ok()) {
            if (is_end_of_stream(r.error())) {
                QLOG_DEBUG(t.target, t.stream_disconnected, log::f("client_id", id));
            } else if (t.closed_read_is_disconnect && is_closed_normally(r.error())) {
                QLOG_INFO(t.target, t.client_disconnected, log::f("client_id", id));
            } else {
                QLOG_ERROR(t.target, t.receive_error, log::f("client_id", id),
                           log::f("error", r.error().message()));
            }
            break;
        }
        if (!r->message) {
            QLOG_INFO(t.target, t.client_disconnected, log::f("client_id", id));
            break;
        }
        // A large message's text (and what reading it took) is given back
        // to the system once it has been handled.
        const std::size_t size = r->message->data.size();
        struct GiveBack {
            std::optional<Message>& message;
            std::size_t size;
            ~GiveBack() {
                message.reset();
                memory::after_free(size);
            }
        } give_back{r->message, size};
        auto& message = *r->message;
        if (message.binary) {
            QLOG_ERROR(t.target, "got message in wrong format", log::f("client_id", id),
                       log::f("message", frame_debug("Binary", message.data)));
            break;
        }
        auto request = deserialize(message.data);
        if (!request.ok()) {
            QLOG_ERROR(t.target, "could not deserialize message", log::f("client_id", id),
                       log::f(t.deserialize_error_field, request.error().message()),
                       log::f("message", message.data));
            break;
        }
        if (!incoming.send(std::move(request).value()).ok()) {
            QLOG_DEBUG(t.target, t.incoming_closed, log::f("client_id", id));
            break;
        }
    }
    QLOG_INFO(t.target, t.read_loop_ended, log::f("client_id", id));
    incoming.reset();
}

// Drops the writer's queue with whatever is still in it (the backlog of a
// client that stopped reading can be hundreds of MB) and gives a large
// backlog's memory back to the system.
template <typename Message>
void let_go_of_queue(runtime::Receiver<Message>& outgoing) {
    const std::size_t backlog = outgoing.queued_weight();
    outgoing.reset();
    memory::after_free(backlog);
}

// `encode(Message&&)` gives Result<websocket::Message>; a failure ends the loop.
template <typename Message, typename Encode>
runtime::Task<void> client_write_loop(std::shared_ptr<ClientLink> link, runtime::Receiver<Message> outgoing,
                                      std::uint16_t client_id, const ClientLoopTexts& t, Encode encode) {
    const std::string id = log::client_id_hex(client_id);
    while (true) {
        auto receiving = outgoing.receive();
        auto next = co_await std::move(receiving);
        if (link->ending) {
            let_go_of_queue(outgoing);
            co_return;
        }
        if (!next) {
            QLOG_DEBUG(t.target, t.outgoing_closed, log::f("client_id", id));
            break;
        }
        auto encoded = encode(std::move(*next));
        if (!encoded.ok()) {
            QLOG_ERROR(t.target, "could not serialize message", log::f("client_id", id),
                       log::f("error", encoded.error().message()));
            break;
        }
        auto sending = link->ws.write(std::move(encoded).value());
        auto sent = co_await std::move(sending);
        if (link->ending) {
            let_go_of_queue(outgoing);
            co_return;
        }
        if (sent.ok()) continue;
        if (link->shut) continue;  // shut on purpose after a ping or pong; the reader reports it
        if (is_closed_normally(sent.error())) {
            // The client closed properly; what is still queued for it is dropped.
            QLOG_INFO(t.target, t.client_disconnected, log::f("client_id", id));
            continue;
        }
        QLOG_ERROR(t.target, t.send_error, log::f("client_id", id), log::f("error", sent.error().message()));
        break;
    }
    QLOG_INFO(t.target, t.write_loop_ended, log::f("client_id", id));
    let_go_of_queue(outgoing);
}

}  // namespace quarrow::websocket
