// The JSON description of one built tile: where its bytes lie in the tile
// payload, how many draw elements and label bytes it has, and how to read them.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json.hpp"

namespace quarrow::waveform::tile {

// The encoding of every draw element of one tile; the value is the wire byte.
enum class DrawValueEncoding : std::uint8_t {
    LogicU8 = 0,                 // 16-byte elements: Bit and Logic signals
    NormalizedF32 = 1,           // 28-byte elements: numbers
    NormalizedF32LogicMask = 2,  // 44-byte elements: composites with unknown elements
    StringLiteral = 3,           // 12-byte elements: the value is the label text
};

// "logicU8", "normalizedF32", "normalizedF32LogicMask", "stringLiteral".
std::string_view to_json_text(DrawValueEncoding e) noexcept;
// Bytes of one draw element of that encoding.
std::uint32_t element_size(DrawValueEncoding e) noexcept;

struct TileMetadata {
    std::uint64_t start_index = 0;           // byte offset of the tile in the payload
    std::uint64_t draw_elements_length = 0;  // draw_element_count * element size
    std::uint64_t draw_element_count = 0;
    std::uint64_t labels_length = 0;  // a multiple of 16
    std::uint32_t width = 0;          // the range's width in bins
    DrawValueEncoding draw_value_encoding = DrawValueEncoding::LogicU8;
    bool is_expanded = false;

    friend bool operator==(const TileMetadata&, const TileMetadata&) = default;
};

// {"startIndex":..,"drawElementsLength":..,"drawElementCount":..,
//  "labelsLength":..,"width":..,"drawValueEncoding":"..","isExpanded":..}
void write_json(json::Writer& w, const TileMetadata& m);

}  // namespace quarrow::waveform::tile
