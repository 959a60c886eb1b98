// One WebSocket connection with its writer and reader tasks: the shape that
// the control, waveform and simulator connections share.
//
// A Session owns the socket and the two task handles; the writer task owns
// the receiving end of the outgoing queue and writes its messages in order;
// the reader task hands what it reads to the subsystem. What a subsystem adds
// (encoding, decoding, log texts, how a failure is told) lives in the policy
// its tasks are given.
//
// How a session ends:
// - stop(): its owner ends it (the connection is over, an error, the link is
//   torn down). The first call shuts the socket; both tasks end quietly at
//   their next wake-up and nothing still queued is written. Later calls, from
//   whichever end, do nothing.
// - shut(reason): the peer sent what the session does not take (a ping or a
//   pong to a front-end client). The socket is shut; the reader reports the
//   reason and ends; the writer's later failures are the reader's to report.
// - the peer leaves or a socket operation fails: each task ends by itself, as
//   its policy reports it; the owner learns of it when the reader's queue
//   closes, and calls stop(). A reader that nothing will follow (a simulator
//   that left) gives the socket back at once with close_socket().
// - the server shuts down: the runtime destroys the tasks, and with them the
//   session.
// The tasks are never cancelled through their handles: a cancellation that
// reaches a socket operation of the WebSocket layer while it runs is not safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::websocket {

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(WebSocket socket) : ws(std::move(socket)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    WebSocket ws;

    // Ends the session (see above). True for the one call that stopped it.
    bool stop();
    bool stopped() const noexcept { return stopped_.load(); }

    // Shuts the socket without stopping: the tasks end on their next failure,
    // and report it. Every shutting of the socket goes through here.
    void close_socket() { ws.abort(); }

    // Shuts the socket because of what the peer sent (see above); the first
    // reason is kept. Safe from the socket's control callback: the shutting
    // itself is posted, not run inside the read that delivered the frame.
    void shut(std::string reason);
    bool shut_on_purpose() const noexcept { return shut_.load(); }
    // The reason of a shut(), once.
    std::optional<std::string> take_shut_reason();

    // Spawns the writer, then the reader, each on the executor's own strand.
    void start(runtime::Executor ex, runtime::Task<void> writer, const char* writer_name,
               runtime::Task<void> reader, const char* reader_name);

    const runtime::TaskHandle& writer() const noexcept { return writer_; }
    const runtime::TaskHandle& reader() const noexcept { return reader_; }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<bool> shut_{false};
    std::mutex mutex_;
    std::optional<std::string> shut_reason_;
    std::optional<runtime::Executor> executor_;
    runtime::TaskHandle writer_;
    runtime::TaskHandle reader_;
};

// Drops the writer's queue with whatever is still in it (the backlog of a
// client that stopped reading can be hundreds of MB) and gives a large
// backlog's memory back to the system.
template <typename Message>
void let_go_of_queue(runtime::Receiver<Message>& outgoing) {
    const std::size_t backlog = outgoing.queued_weight();
    outgoing.reset();
    memory::after_free(backlog);
}

// What the writer does after a failed write.
enum class AfterWriteFailure {
    KeepDraining,  // take (and fail) what is still queued, until the queue closes or the session stops
    End,
};

// The writer task. `policy` gives:
//   Result<Message> encode(Out&&)             a failure ends the writer
//   void encode_failed(const Error&)
//   void queue_closed()                       no sender left and nothing queued
//   AfterWriteFailure write_failed(const Error&)
//   void ended(bool stopped)                  last, before the queue is let go
template <typename Out, typename Policy>
runtime::Task<void> session_write_loop(std::shared_ptr<Session> session, runtime::Receiver<Out> outgoing,
                                       Policy policy) {
    while (true) {
        auto receiving = outgoing.receive();
        auto next = co_await std::move(receiving);
        if (session->stopped()) break;
        if (!next) {
            policy.queue_closed();
            break;
        }
        auto encoded = policy.encode(std::move(*next));
        if (!encoded.ok()) {
            policy.encode_failed(encoded.error());
            break;
        }
        auto sending = session->ws.write(std::move(encoded).value());
        auto sent = co_await std::move(sending);
        if (session->stopped()) break;
        if (sent.ok()) continue;
        if (session->shut_on_purpose()) continue;  // the reader reports why
        if (policy.write_failed(sent.error()) == AfterWriteFailure::End) break;
    }
    policy.ended(session->stopped());
    let_go_of_queue(outgoing);
}

// A new session's outgoing queue (weighed by `weigh`, if given), writer and
// reader: the writer is made from `write_policy`, the reader by
// `make_reader(session)`. Returns the session and the queue's sending end.
template <typename Out, typename WritePolicy, typename MakeReader>
std::pair<std::shared_ptr<Session>, runtime::Sender<Out>> start_session(
    WebSocket ws, WritePolicy write_policy, const char* writer_name, MakeReader make_reader,
    const char* reader_name, typename runtime::detail::QueueState<Out>::Weigh weigh = nullptr) {
    auto ex = runtime::Runtime::current().executor();
    auto session = std::make_shared<Session>(std::move(ws));
    auto [out_tx, out_rx] = runtime::unbounded_queue<Out>(weigh);
    auto writer = session_write_loop<Out>(session, std::move(out_rx), std::move(write_policy));
    auto reader = make_reader(session);
    session->start(ex, std::move(writer), writer_name, std::move(reader), reader_name);
    return {std::move(session), std::move(out_tx)};
}

}  // namespace quarrow::websocket
