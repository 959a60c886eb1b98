// The one place that writes the tile bytes' little-endian numbers.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace quarrow::waveform::tile::le {

inline void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

// The low byte comes first: 0x1234 becomes 34 12.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // The four bytes are built locally and appended with one insert.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    out.insert(out.end(), b, b + 4);
}

// The low 32 bits come first, so the eight bytes run from least to most significant.
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

// IEEE 754 binary32.
inline void put_f32(std::vector<std::uint8_t>& out, float v) {
    // The bit pattern is copied unchanged: 1.0f is 0x3F800000, written as 00 00 80 3F.
    put_u32(out, std::bit_cast<std::uint32_t>(v));
}

}  // namespace quarrow::waveform::tile::le
