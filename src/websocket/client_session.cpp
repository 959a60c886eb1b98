// The wrong frames of a front-end client's session.
#include "websocket/client_session.hpp"

namespace quarrow::websocket {

void shut_on_ping_or_pong(const std::shared_ptr<Session>& session) {
    std::weak_ptr<Session> weak = session;
    session->ws.set_control_callback([weak](ControlFrame frame, std::string_view payload) {
        if (frame == ControlFrame::Close) return;
        if (auto s = weak.lock())
            s->shut(frame_debug(frame == ControlFrame::Ping ? "Ping" : "Pong", payload));
    });
}

}  // namespace quarrow::websocket
