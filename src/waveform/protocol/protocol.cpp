// JSON forms of the messages to waveform clients, and their WebSocket messages.
#include "waveform/protocol/protocol.hpp"

#include "json/json.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::waveform::protocol {

namespace {

using Msg = WaveformMessageFromQuarrow;
using json::Writer;

// Each message starts in a fresh buffer of this size, grown as needed.
constexpr std::size_t kInitialBuffer = 128;

// Writes the contained value with its write_json overload, or a JSON null when empty, so the key
// before it always has a value.
template <typename T>
void write_optional(Writer& w, const std::optional<T>& v) {
    if (v) {
        write_json(w, *v);
    } else {
        w.null();
    }
}

// The status goes out as a plain number, while the time goes through u64_string.
void write_fields(Writer& w, const Msg::SimulationStatus& m) {
    w.key("simulationStatus").u64(m.simulation_status);
    w.key("simulationTime").u64_string(m.simulation_time);
}
void write_fields(Writer& w, const Msg::NewTilesMetaData& m) {
    w.key("data");
    write_json(w, m.data);
}
void write_fields(Writer& w, const Msg::GetGreatestDeltaAtPhysicalTime& m) {
    w.key("time");
    write_json(w, m.time);
}
void write_fields(Writer& w, const Msg::NextTransition& m) {
    w.key("transition");
    write_optional(w, m.transition);
}
void write_fields(Writer& w, const Msg::GotSelectedValues& m) {
    w.key("values");
    write_list(w, m.values);
}
void write_fields(Writer& w, const Msg::GotSubscribedSignalValues& m) {
    w.key("values");
    write_list(w, m.values);
}
// The text is written directly as a JSON string, or as null when there is none.
void write_fields(Writer& w, const Msg::GotStatusBarValue& m) {
    w.key("value");
    if (m.value) {
        w.string(*m.value);
    } else {
        w.null();
    }
}
void write_fields(Writer& w, const Msg::GotNextTimestampOfValue& m) {
    w.key("result");
    write_optional(w, m.result);
}
void write_fields(Writer& w, const Msg::NewSimulationTime& m) {
    w.key("physicalTime").u64_string(m.physical_time);
}
void write_fields(Writer& w, const Msg::SimulationInformationUpdate& m) {
    w.key("signals");
    write_list(w, m.signals);
}

}  // namespace

void write_json(json::Writer& w, const NextTimestampOfValueResult& r) {
    w.begin_object();
    w.key("frontendIdentifier").u64(r.frontend_identifier);
    w.key("timestamp").u64_string(r.timestamp);
    w.end_object();
}

std::string WaveformMessageFromQuarrow::to_json() const {
    std::string out;
    // TileData has no JSON form, so its text is empty and no buffer is reserved.
    if (is_binary()) return out;
    out.reserve(kInitialBuffer);
    Writer w(out);
    w.begin_object();
    // tag() indexes kTags by the variant's index, so the order of kTags must match the order of
    // the Variant alternatives, or the wrong kind is written.
    w.key("kind").string(tag());
    std::visit(
        [&](const auto& m) {
            // The TileData case has no write_fields overload but must still compile for
            // std::visit; the early return above means it is never taken.
            if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, TileData>) write_fields(w, m);
        },
        v);
    w.end_object();
    return out;
}

websocket::Message WaveformMessageFromQuarrow::into_websocket_message() && {
    // Consumes the message. The tile bytes are moved into a binary message, which leaves this
    // object's buffer moved-from; every other kind becomes a text message.
    if (auto* tiles = std::get_if<TileData>(&v)) return websocket::Message{true, std::move(tiles->bytes)};
    return websocket::Message{false, to_json()};
}

}  // namespace quarrow::waveform::protocol
