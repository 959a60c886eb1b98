// The read and write loops of a waveform client's WebSocket.
#include "waveform/socket_tasks.hpp"

#include <utility>
#include <variant>

#include "telemetry/log.hpp"

namespace quarrow::waveform::connection {

// The weight estimates how many bytes a queued message will take on the wire. Only TileData gives
// an exact count. For example, a NewTilesMetaData with one signal of 3 tiles, no recreated signals
// and 2 removed elements weighs 64 + 160 × (3 + 1 + 2) = 1024.
std::size_t outgoing_weight(const WaveformMessageFromQuarrow& message) {
    using Msg = WaveformMessageFromQuarrow;
    constexpr std::size_t kBase = 64;
    constexpr std::size_t kPerEntry = 160;
    return std::visit(
        [](const auto& m) -> std::size_t {
            using M = std::decay_t<decltype(m)>;
            // Tile bytes go out as one binary message, so their size is the real wire size.
            if constexpr (std::is_same_v<M, Msg::TileData>) {
                return m.bytes.size();
            } else if constexpr (std::is_same_v<M, Msg::NewTilesMetaData>) {
                std::size_t tiles = 0;
                // Each signal counts its own entry plus one per tile.
                for (const auto& s : m.data.tiles) tiles += s.tiles.size() + 1;
                for (const auto& s : m.data.recreated_signals) tiles += s.tiles.size() + 1;
                return kBase + kPerEntry * (tiles + m.data.removed_elements.size());
            } else if constexpr (std::is_same_v<M, Msg::GotSelectedValues> ||
                                 std::is_same_v<M, Msg::GotSubscribedSignalValues>) {
                std::size_t n = kBase;
                // Each value costs half an entry plus the length of its text, and an absent value
                // adds no text. For example, the values "ff" and null weigh 64 + 82 + 80 = 226.
                for (const auto& v : m.values) n += kPerEntry / 2 + (v.value ? v.value->size() : 0);
                return n;
            } else if constexpr (std::is_same_v<M, Msg::SimulationInformationUpdate>) {
                return kBase + kPerEntry * m.signals.size();
            } else if constexpr (std::is_same_v<M, Msg::GotStatusBarValue>) {
                return kBase + (m.value ? m.value->size() : 0);
            } else {
                // Every other message kind is weighed as the fixed base.
                return kBase;
            }
        },
        message.v);
}

namespace {

// The fields of this aggregate are set by position, so these texts must follow the field order of
// ClientLoopTexts.
constexpr websocket::ClientLoopTexts kTexts{
    kTarget,
    "waveform client disconnected",
    "WebSocket stream for incoming waveform messages has been disconnected",
    "error receiving message from waveform client",
    "sender for incoming waveform messages has been disconnected",
    "waveform WebSocket read loop ended",
    "Receiver for outgoing waveform messages has been disconnected",
    "error sending message to waveform client",
    "waveform WebSocket write loop ended",
    "err",
    true,
};

}  // namespace

SocketTasks start_waveform_socket_tasks(websocket::WebSocket ws, std::uint16_t client_id) {
    // The limit is set before the session starts, so even the client's first message is bounded.
    ws.set_read_limit(kMaxRequestBytes);
    // Tile bytes are moved into the binary message; JSON is written into a
    // fresh 128-byte buffer that becomes the text message.
    return websocket::start_client_session<WaveformMessageFromQuarrow, WaveformMessageToQuarrow>(
        std::move(ws), client_id, kTexts, "waveform write loop", "waveform read loop",
        [](WaveformMessageFromQuarrow&& m) -> Result<websocket::Message> {
            // The message is consumed here, which lets its tile bytes be moved into the binary
            // message.
            return std::move(m).into_websocket_message();
        },
        [](std::string_view text) { return WaveformMessageToQuarrow::deserialize(text); }, &outgoing_weight);
}

}  // namespace quarrow::waveform::connection
