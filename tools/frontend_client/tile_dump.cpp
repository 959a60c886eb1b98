// Decoding of tile payloads for the front-end stand-in: each tile's draw
// elements (position, width, flags, values) and label texts.
#include "tile_dump.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "json/json.hpp"

namespace frontend_client {

namespace {

using quarrow::json::Value;

// Reads 4 bytes at offset o as a little-endian value. For example, bytes 01 00 00 00 give 1. The
// caller must keep o + 4 within b.
std::uint32_t u32_at(std::string_view b, std::size_t o) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[o + static_cast<std::size_t>(i)]);
    return v;
}
// The same four little-endian bytes, taken as the bit pattern of a float.
float f32_at(std::string_view b, std::size_t o) { return std::bit_cast<float>(u32_at(b, o)); }

// Returns the first member with this key, in object order. A non-object or a missing key gives
// nullptr.
const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    for (const auto& m : v.as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}
// A missing or non-unsigned value reads as 0, so an absent length counts as zero bytes.
std::uint64_t number(const Value* v) { return v && v->is_unsigned() ? v->as_unsigned() : 0; }

// For example, {"signalId":8,"elementIndex":0} gives "8[0]", and an element without an index gives
// just "8". A signal with no element gives "?".
std::string element_name(const Value* e) {
    if (!e) return "?";
    // (fmt rather than std::string concatenation: g++ 12 warns falsely on the latter at -O3.)
    const std::uint64_t signal = number(member(*e, "signalId"));
    if (const Value* index = member(*e, "elementIndex")) return fmt::format("{}[{}]", signal, number(index));
    return fmt::format("{}", signal);
}

// Bytes per draw element for each encoding. An unknown encoding gives 0, which describe_signal
// reports instead of decoding.
std::size_t element_size(std::string_view encoding) {
    if (encoding == "logicU8") return 16;
    if (encoding == "normalizedF32") return 28;
    if (encoding == "normalizedF32LogicMask") return 44;
    if (encoding == "stringLiteral") return 12;
    return 0;
}

// Bytes 0–3 hold x as a signed low half and the width as the high half. For example, 0x0005FFFE
// gives x=-2 w=5. Bytes 4–7 hold the label offset (low half) and length (high half) within labels.
// Bytes 8–11 are the flags.
std::string describe_element(std::string_view e, std::string_view labels, std::string_view encoding) {
    const std::uint32_t pos = u32_at(e, 0);
    const std::uint32_t label = u32_at(e, 4);
    const std::size_t off = label & 0xFFFF, len = label >> 16;
    // A label reaching past the labels bytes is shown as "<outside labels>" rather than read.
    std::string text = off + len <= labels.size() ? std::string(labels.substr(off, len)) : "<outside labels>";
    std::string line = fmt::format("    x={} w={} flags=0x{:x}", static_cast<std::int16_t>(pos & 0xFFFF),
                                   pos >> 16, u32_at(e, 8));
    if (encoding == "logicU8") {
        // Bits are 0 and 1, std_ulogic values the indices 0 to 8 of U X 0 1 Z W L H -.
        const unsigned mask = static_cast<unsigned char>(e[14]) | static_cast<unsigned char>(e[15]) << 8;
        line += fmt::format(" first={} last={} seen=0x{:03x}", static_cast<unsigned char>(e[12]),
                            static_cast<unsigned char>(e[13]), mask);
    } else if (encoding != "stringLiteral") {
        // The float encodings hold start, end, min and max at bytes 12–27. The logic-mask variant
        // prints its 64-bit mask with the word at 32 first, then the word at 28.
        line += fmt::format(" start={} end={} min={} max={}", f32_at(e, 12), f32_at(e, 16), f32_at(e, 20),
                            f32_at(e, 24));
        if (encoding == "normalizedF32LogicMask")
            line += fmt::format(" mask=0x{:08x}{:08x}", u32_at(e, 32), u32_at(e, 28));
    }
    line += fmt::format(" label=\"{}\"", text);
    return line;
}

// Each tile gets one header line, numbered from 0 within its signal, then its elements. The
// element bytes start at startIndex, and the label bytes follow them directly.
void describe_signal(const Value& signal, std::string_view payload, std::string_view group,
                     std::vector<std::string>& out) {
    const std::string name = element_name(member(signal, "element"));
    const Value* tiles = member(signal, "tiles");
    if (!tiles || !tiles->is_array()) return;
    std::size_t index = 0;
    for (const Value& t : tiles->as_array()) {
        const std::uint64_t start = number(member(t, "startIndex"));
        const std::uint64_t elements_length = number(member(t, "drawElementsLength"));
        const std::uint64_t labels_length = number(member(t, "labelsLength"));
        const Value* enc = member(t, "drawValueEncoding");
        const std::string encoding = enc && enc->is_string() ? enc->as_string() : "?";
        const Value* expanded = member(t, "isExpanded");
        out.push_back(
            fmt::format("  tile {} {} #{}: {}, width {}, {}, {} elements, {} label bytes", group, name,
                        index++, encoding, number(member(t, "width")),
                        expanded && expanded->is_bool() && expanded->as_bool() ? "expanded" : "collapsed",
                        number(member(t, "drawElementCount")), labels_length));
        const std::size_t size = element_size(encoding);
        // This test keeps every later read inside payload. For example, startIndex 100 with 32
        // element bytes and 8 label bytes needs a payload of at least 140 bytes.
        if (size == 0 || start + elements_length + labels_length > payload.size()) {
            out.push_back("    <tile outside the payload or of an unknown encoding>");
            continue;
        }
        std::string_view elements = payload.substr(start, elements_length);
        std::string_view labels = payload.substr(start + elements_length, labels_length);
        // Leftover bytes shorter than one element are ignored. For example, 40 logicU8 bytes give
        // 2 elements and 8 unused bytes.
        for (std::size_t o = 0; o + size <= elements.size(); o += size)
            out.push_back(describe_element(elements.substr(o, size), labels, encoding));
    }
}

}  // namespace

// Metadata that does not parse, or lacks "data", gives a single line. recreatedSignals come before
// tiles and are labelled by the group name's first letter.
std::vector<std::string> describe_tiles(std::string_view metadata_json, std::string_view payload) {
    std::vector<std::string> out;
    auto parsed = quarrow::json::parse(metadata_json);
    const Value* data = parsed.ok() ? member(*parsed, "data") : nullptr;
    if (!data) {
        out.push_back("  <no newTilesMetaData before these tile bytes>");
        return out;
    }
    for (const char* group : {"recreatedSignals", "tiles"}) {
        const Value* signals = member(*data, group);
        if (!signals || !signals->is_array()) continue;
        for (const Value& s : signals->as_array())
            describe_signal(s, payload, group[0] == 'r' ? "recreated" : "added", out);
    }
    return out;
}

}  // namespace frontend_client
