// JSON form of TileMetadata and the texts and sizes of the draw encodings.
#include "waveform/tile/tile_metadata.hpp"

namespace quarrow::waveform::tile {

// Gives the text written under "drawValueEncoding" for each encoding; write_json is its caller
// here.
std::string_view to_json_text(DrawValueEncoding e) noexcept {
    switch (e) {
        case DrawValueEncoding::LogicU8:
            return "logicU8";
        case DrawValueEncoding::NormalizedF32:
            return "normalizedF32";
        case DrawValueEncoding::NormalizedF32LogicMask:
            return "normalizedF32LogicMask";
        case DrawValueEncoding::StringLiteral:
            return "stringLiteral";
    }
    // Reached only by a value outside the four enumerators, which is written as the LogicU8 text,
    // the field's default.
    return "logicU8";
}

// Byte size of one draw element, e.g. three NormalizedF32 elements take 3 * 28 = 84 bytes of
// draw_elements_length.
std::uint32_t element_size(DrawValueEncoding e) noexcept {
    switch (e) {
        case DrawValueEncoding::LogicU8:
            return 16;
        case DrawValueEncoding::NormalizedF32:
            return 28;
        case DrawValueEncoding::NormalizedF32LogicMask:
            return 44;
        case DrawValueEncoding::StringLiteral:
            return 12;
    }
    // Like to_json_text, an out-of-range value falls back to the LogicU8 size.
    return 16;
}

void write_json(json::Writer& w, const TileMetadata& m) {
    w.begin_object();
    w.key("startIndex").u64(m.start_index);
    w.key("drawElementsLength").u64(m.draw_elements_length);
    w.key("drawElementCount").u64(m.draw_element_count);
    w.key("labelsLength").u64(m.labels_length);
    w.key("width").u64(m.width);
    w.key("drawValueEncoding").string(to_json_text(m.draw_value_encoding));
    w.key("isExpanded").boolean(m.is_expanded);
    w.end_object();
}

}  // namespace quarrow::waveform::tile
