// The read and write loops of a waveform client's WebSocket.
#include "waveform/socket_tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <utility>
#include <variant>

#include "telemetry/log.hpp"

namespace quarrow::waveform::connection {

std::string client_id_text(std::uint16_t client_id) { return fmt::format("{:04x}", client_id); }

std::size_t outgoing_weight(const WaveformMessageFromQuarrow& message) {
    using Msg = WaveformMessageFromQuarrow;
    constexpr std::size_t kBase = 64;
    constexpr std::size_t kPerEntry = 160;
    return std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Msg::TileData>) {
                return m.bytes.size();
            } else if constexpr (std::is_same_v<M, Msg::NewTilesMetaData>) {
                std::size_t tiles = 0;
                for (const auto& s : m.data.tiles) tiles += s.tiles.size() + 1;
                for (const auto& s : m.data.recreated_signals) tiles += s.tiles.size() + 1;
                return kBase + kPerEntry * (tiles + m.data.removed_elements.size());
            } else if constexpr (std::is_same_v<M, Msg::GotSelectedValues> ||
                                 std::is_same_v<M, Msg::GotSubscribedSignalValues>) {
                std::size_t n = kBase;
                for (const auto& v : m.values) n += kPerEntry / 2 + (v.value ? v.value->size() : 0);
                return n;
            } else if constexpr (std::is_same_v<M, Msg::SimulationInformationUpdate>) {
                return kBase + kPerEntry * m.signals.size();
            } else if constexpr (std::is_same_v<M, Msg::GotStatusBarValue>) {
                return kBase + (m.value ? m.value->size() : 0);
            } else {
                return kBase;
            }
        },
        message.v);
}

void SocketLink::note_wrong_frame(std::string debug) {
    std::lock_guard lock(mutex_);
    if (!wrong_frame_) wrong_frame_ = std::move(debug);
}

std::optional<std::string> SocketLink::take_wrong_frame() {
    std::lock_guard lock(mutex_);
    return std::exchange(wrong_frame_, std::nullopt);
}

void SocketTasks::stop() {
    if (link) {
        link->ending = true;
        link->ws.abort();
    }
    write_loop = {};
    read_loop = {};
    link.reset();
}

void SocketTasks::detach() {
    outgoing.reset();
    incoming.reset();
    write_loop = {};
    read_loop = {};
    link.reset();
}

runtime::Task<void> waveform_read_loop(std::shared_ptr<SocketLink> link,
                                       runtime::Sender<WaveformMessageToQuarrow> incoming, std::uint16_t client_id) {
    const std::string id = client_id_text(client_id);
    while (true) {
        auto reading = link->ws.read();
        auto r = co_await std::move(reading);
        if (link->ending) co_return;
        if (auto frame = link->take_wrong_frame()) {
            QLOG_ERROR(kTarget, "got message in wrong format", log::f("client_id", id), log::f("message", *frame));
            break;
        }
        if (!r.ok()) {
            if (websocket::is_end_of_stream(r.error())) {
                QLOG_DEBUG(kTarget, "WebSocket stream for incoming waveform messages has been disconnected",
                           log::f("client_id", id));
            } else if (websocket::is_closed_normally(r.error())) {
                QLOG_INFO(kTarget, "waveform client disconnected", log::f("client_id", id));
            } else {
                QLOG_ERROR(kTarget, "error receiving message from waveform client", log::f("client_id", id),
                           log::f("error", r.error().message()));
            }
            break;
        }
        if (!r->message) {
            QLOG_INFO(kTarget, "waveform client disconnected", log::f("client_id", id));
            break;
        }
        auto& message = *r->message;
        if (message.binary) {
            QLOG_ERROR(kTarget, "got message in wrong format", log::f("client_id", id),
                       log::f("message", websocket::frame_debug("Binary", message.data)));
            break;
        }
        auto request = WaveformMessageToQuarrow::deserialize(message.data);
        if (!request.ok()) {
            QLOG_ERROR(kTarget, "could not deserialize message", log::f("client_id", id),
                       log::f("err", request.error().message()), log::f("message", message.data));
            break;
        }
        if (!incoming.send(std::move(request).value()).ok()) {
            QLOG_DEBUG(kTarget, "sender for incoming waveform messages has been disconnected",
                       log::f("client_id", id));
            break;
        }
    }
    QLOG_INFO(kTarget, "waveform WebSocket read loop ended", log::f("client_id", id));
    incoming.reset();
}

runtime::Task<void> waveform_write_loop(std::shared_ptr<SocketLink> link,
                                        runtime::Receiver<WaveformMessageFromQuarrow> outgoing,
                                        std::uint16_t client_id) {
    const std::string id = client_id_text(client_id);
    while (true) {
        auto receiving = outgoing.receive();
        auto next = co_await std::move(receiving);
        if (link->ending) co_return;
        if (!next) {
            QLOG_DEBUG(kTarget, "Receiver for outgoing waveform messages has been disconnected",
                       log::f("client_id", id));
            break;
        }
        // Tile bytes are moved into the binary message; JSON is written into a
        // fresh 128-byte buffer that becomes the text message.
        auto sending = link->ws.write(std::move(*next).into_websocket_message());
        auto sent = co_await std::move(sending);
        if (link->ending) co_return;
        if (sent.ok()) continue;
        if (link->shut) continue;  // shut on purpose after a ping or pong; the read loop reports it
        if (websocket::is_closed_normally(sent.error())) {
            QLOG_INFO(kTarget, "waveform client disconnected", log::f("client_id", id));
            continue;
        }
        QLOG_ERROR(kTarget, "error sending message to waveform client", log::f("client_id", id),
                   log::f("error", sent.error().message()));
        break;
    }
    QLOG_INFO(kTarget, "waveform WebSocket write loop ended", log::f("client_id", id));
    outgoing.reset();
}

SocketTasks start_waveform_socket_tasks(websocket::WebSocket ws, std::uint16_t client_id) {
    auto ex = runtime::Runtime::current().executor();
    auto link = std::make_shared<SocketLink>(std::move(ws));
    // Ping and pong frames are no requests: the read loop ends on them as on a
    // binary message. The library answers a ping and keeps reading, so the
    // socket is shut to make the pending read return.
    std::weak_ptr<SocketLink> weak = link;
    link->ws.set_control_callback([weak, ex](websocket::ControlFrame frame, std::string_view payload) {
        if (frame == websocket::ControlFrame::Close) return;
        auto l = weak.lock();
        if (!l) return;
        l->note_wrong_frame(
            websocket::frame_debug(frame == websocket::ControlFrame::Ping ? "Ping" : "Pong", payload));
        l->shut = true;
        boost::asio::post(ex, [weak] {
            if (auto l = weak.lock()) l->ws.abort();
        });
    });

    auto [out_tx, out_rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>(&outgoing_weight);
    auto [in_tx, in_rx] = runtime::unbounded_queue<WaveformMessageToQuarrow>();
    SocketTasks tasks;
    tasks.write_loop =
        runtime::spawn(ex, waveform_write_loop(link, std::move(out_rx), client_id), "waveform write loop");
    tasks.read_loop = runtime::spawn(ex, waveform_read_loop(link, std::move(in_tx), client_id), "waveform read loop");
    tasks.outgoing = std::move(out_tx);
    tasks.incoming = std::move(in_rx);
    tasks.link = std::move(link);
    return tasks;
}

}  // namespace quarrow::waveform::connection
