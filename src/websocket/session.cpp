// A WebSocket connection's owner: its one way to stop, and the shut that the
// peer's wrong frames cause.
#include "websocket/session.hpp"

#include <boost/asio/post.hpp>

namespace quarrow::websocket {

bool Session::stop() {
    // The exchange returns false only to the first caller, so concurrent stops from either task
    // close the socket once.
    if (stopped_.exchange(true)) return false;
    close_socket();
    return true;
}

void Session::shut(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // A later shut keeps the first reason.
        if (!shut_reason_) shut_reason_ = std::move(reason);
    }
    shut_ = true;
    // Holding only a weak pointer lets the posted close do nothing if the session is already gone.
    std::weak_ptr<Session> weak = weak_from_this();
    auto abort = [weak] {
        if (auto s = weak.lock()) s->close_socket();
    };
    // executor_ is set only by start(); before it, the socket closes at once on the caller's
    // thread.
    if (executor_) {
        boost::asio::post(*executor_, std::move(abort));
    } else {
        abort();
    }
}

std::optional<std::string> Session::take_shut_reason() {
    std::lock_guard lock(mutex_);
    // Leaves the reason empty, so a second call gets nullopt.
    return std::exchange(shut_reason_, std::nullopt);
}

void Session::start(runtime::Executor ex, runtime::Task<void> writer, const char* writer_name,
                    runtime::Task<void> reader, const char* reader_name) {
    // Stored before either task is spawned, so a shut() from the reader already posts.
    executor_ = ex;
    writer_ = runtime::spawn(ex, std::move(writer), writer_name);
    reader_ = runtime::spawn(ex, std::move(reader), reader_name);
}

}  // namespace quarrow::websocket
