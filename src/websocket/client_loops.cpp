// The link shared by a front-end client's reader and writer tasks.
#include "websocket/client_loops.hpp"

#include <boost/asio/post.hpp>

namespace quarrow::websocket {

// Only the first wrong frame is kept; later ones are dropped until the reader takes it.
void ClientLink::note_wrong_frame(std::string debug) {
    std::lock_guard lock(mutex_);
    if (!wrong_frame_) wrong_frame_ = std::move(debug);
}

// Clears the noted frame as it hands it over, so the reader reports it once.
std::optional<std::string> ClientLink::take_wrong_frame() {
    std::lock_guard lock(mutex_);
    return std::exchange(wrong_frame_, std::nullopt);
}

// `ending` is set before the abort so both woken tasks see it and end silently.
void ClientLink::stop() {
    ending = true;
    ws.abort();
}

void shut_on_ping_or_pong(const std::shared_ptr<ClientLink>& link, runtime::Executor ex) {
    std::weak_ptr<ClientLink> weak = link;
    link->ws.set_control_callback([weak, ex](ControlFrame frame, std::string_view payload) {
        if (frame == ControlFrame::Close) return;
        auto l = weak.lock();
        if (!l) return;
        l->note_wrong_frame(frame_debug(frame == ControlFrame::Ping ? "Ping" : "Pong", payload));
        // Set before the abort so the writer treats its failed write as expected and leaves
        // reporting to the reader.
        l->shut = true;
        // The abort runs later on `ex`, so the link is locked again there, as it may be gone by
        // then.
        boost::asio::post(ex, [weak] {
            if (auto l = weak.lock()) l->ws.abort();
        });
    });
}

}  // namespace quarrow::websocket
