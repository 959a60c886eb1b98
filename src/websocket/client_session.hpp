// The session of a front-end client, the shape the control and waveform
// endpoints share: the reader turns each text message into a request on the
// incoming queue, the writer puts each queued message on the socket. Each
// endpoint names its own log texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "websocket/session.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::websocket {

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

// Ping and pong frames are no requests: the reader ends on them as on a binary
// message. The library answers a ping and keeps reading, so the session is
// shut to make the pending read return.
void shut_on_ping_or_pong(const std::shared_ptr<Session>& session);

// `deserialize(std::string_view)` gives Result<Request>. A stopped session
// ends the reader silently.
template <typename Request, typename Deserialize>
runtime::Task<void> client_read_loop(std::shared_ptr<Session> session, runtime::Sender<Request> incoming,
                                     std::uint16_t client_id, ClientLoopTexts t, Deserialize deserialize) {
    const std::string id = log::client_id_hex(client_id);
    while (true) {
        auto reading = session->ws.read();
        auto r = co_await std::move(reading);
        if (session->stopped()) co_return;
        if (auto frame = session->take_shut_reason()) {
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

// The writer's policy (see session_write_loop). `encode(Message&&)` gives
// Result<websocket::Message>. A stopped session ends the writer silently; a
// client that closed properly has what is still queued for it dropped.
template <typename Encode>
struct ClientWritePolicy {
    ClientLoopTexts t;
    std::string id;
    Encode encode_fn;

    template <typename Out>
    Result<Message> encode(Out&& m) {
        return encode_fn(std::forward<Out>(m));
    }
    void encode_failed(const Error& error) {
        QLOG_ERROR(t.target, "could not serialize message", log::f("client_id", id),
                   log::f("error", error.message()));
    }
    void queue_closed() { QLOG_DEBUG(t.target, t.outgoing_closed, log::f("client_id", id)); }
    AfterWriteFailure write_failed(const Error& error) {
        if (is_closed_normally(error)) {
            QLOG_INFO(t.target, t.client_disconnected, log::f("client_id", id));
            return AfterWriteFailure::KeepDraining;
        }
        QLOG_ERROR(t.target, t.send_error, log::f("client_id", id), log::f("error", error.message()));
        return AfterWriteFailure::End;
    }
    void ended(bool stopped) {
        if (!stopped) QLOG_INFO(t.target, t.write_loop_ended, log::f("client_id", id));
    }
};

// A running client session and the owner's ends of its two queues.
template <typename Out, typename In>
struct ClientSession {
    runtime::Sender<Out> outgoing;
    runtime::Receiver<In> incoming;
    std::shared_ptr<Session> session;

    // Stops the session and lets it go; nothing still queued is written.
    void stop() {
        if (session) session->stop();
        session.reset();
    }
    // Lets the tasks run on and end by themselves: the writer once its queue
    // is empty and has no sender, the reader at the client's next action.
    void detach() {
        outgoing.reset();
        incoming.reset();
        session.reset();
    }
};

// Creates the outgoing queue (weighed by `weigh`, if given) and the incoming
// queue, starts the writer, then the reader.
template <typename Out, typename In, typename Encode, typename Deserialize>
ClientSession<Out, In> start_client_session(
    WebSocket ws, std::uint16_t client_id, const ClientLoopTexts& t, const char* writer_name,
    const char* reader_name, Encode encode, Deserialize deserialize,
    typename runtime::detail::QueueState<Out>::Weigh weigh = nullptr) {
    auto [in_tx, in_rx] = runtime::unbounded_queue<In>();
    auto [session, outgoing] = start_session<Out>(
        std::move(ws), ClientWritePolicy<Encode>{t, log::client_id_hex(client_id), std::move(encode)},
        writer_name,
        [&, in_tx = std::move(in_tx)](std::shared_ptr<Session> s) mutable {
            shut_on_ping_or_pong(s);
            return client_read_loop(std::move(s), std::move(in_tx), client_id, t, std::move(deserialize));
        },
        reader_name, weigh);
    ClientSession<Out, In> started;
    started.outgoing = std::move(outgoing);
    started.incoming = std::move(in_rx);
    started.session = std::move(session);
    return started;
}

}  // namespace quarrow::websocket
