// Reading tile bytes back in tests: elements by encoding, label texts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "waveform/tile/tile_builder.hpp"
#include "waveform/tile/tile_metadata.hpp"

namespace quarrow::waveform::tile::testing {

// Little-endian: the byte at o is the lowest. vector::at throws std::out_of_range when fewer than
// four bytes remain.
inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t o) {
    return std::uint32_t{b.at(o)} | std::uint32_t{b.at(o + 1)} << 8 | std::uint32_t{b.at(o + 2)} << 16 |
           std::uint32_t{b.at(o + 3)} << 24;
}
// Reinterprets the four bytes' bits as an IEEE float, without any numeric conversion.
inline float f32_at(const std::vector<std::uint8_t>& b, std::size_t o) {
    return std::bit_cast<float>(u32_at(b, o));
}

// One element read back; `f` holds the four floats of the numeric encodings.
struct Element {
    int x = 0;
    unsigned width = 0;
    std::string label;
    std::uint32_t flags = 0;
    std::uint8_t start = 0, end = 0;  // logicU8
    std::uint16_t mask = 0;           // logicU8
    float f[4] = {0, 0, 0, 0};        // start, end, min, max
    std::uint32_t a = 0, b = 0;       // normalizedF32LogicMask words
};

inline std::vector<Element> read_elements(const std::vector<std::uint8_t>& elements,
                                          const std::vector<std::uint8_t>& labels, DrawValueEncoding e) {
    const std::size_t size = element_size(e);
    std::vector<Element> out;
    // Elements are fixed-size records of element_size(e) bytes. A trailing partial record is not
    // read.
    for (std::size_t o = 0; o + size <= elements.size(); o += size) {
        Element el;
        const std::uint32_t pos = u32_at(elements, o);
        // The low 16 bits are cast to int16 so that a negative x, an element starting left of the
        // tile, keeps its sign. The high 16 bits hold the width.
        el.x = static_cast<std::int16_t>(pos & 0xFFFF);
        el.width = pos >> 16;
        const std::uint32_t label = u32_at(elements, o + 4);
        // The label word holds an offset into labels in its low 16 bits and a length in its high
        // 16.
        const std::size_t off = label & 0xFFFF;
        const std::size_t len = label >> 16;
        // A label reaching past the labels buffer is left empty instead of throwing.
        if (off + len <= labels.size())
            el.label.assign(labels.begin() + static_cast<std::ptrdiff_t>(off),
                            labels.begin() + static_cast<std::ptrdiff_t>(off + len));
        // The encoding's value data starts at byte 12, after the position, label and flags words.
        el.flags = u32_at(elements, o + 8);
        if (e == DrawValueEncoding::LogicU8) {
            el.start = elements[o + 12];
            el.end = elements[o + 13];
            el.mask = static_cast<std::uint16_t>(elements[o + 14] | elements[o + 15] << 8);
        } else if (e != DrawValueEncoding::StringLiteral) {
            // All encodings except logicU8 and stringLiteral carry four floats at bytes 12 to 27.
            // The logic mask encoding adds two words at 28 and 32.
            for (int i = 0; i < 4; ++i) el.f[i] = f32_at(elements, o + 12 + 4 * static_cast<std::size_t>(i));
            if (e == DrawValueEncoding::NormalizedF32LogicMask) {
                el.a = u32_at(elements, o + 28);
                el.b = u32_at(elements, o + 32);
            }
        }
        out.push_back(el);
    }
    return out;
}

// Reads a builder's own element and label buffers.
inline std::vector<Element> read_elements(const TileBuilder& t, DrawValueEncoding e) {
    return read_elements(t.draw_elements(), t.labels(), e);
}

}  // namespace quarrow::waveform::tile::testing
