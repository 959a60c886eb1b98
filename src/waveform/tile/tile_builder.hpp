// TileBuilder: the bytes of one tile as they are built: the draw elements of
// one encoding, the label area with each distinct label text once, and the
// element count; plus the rules every builder shares for placing an element
// (position and width with clipping) and for scaling numbers to a y range.
//
// A builder serves one tile at a time and is not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrow::waveform::tile {

using int128 = __int128;

// Widest element written as it is; wider ones are clipped to this width.
inline constexpr std::int64_t kMaxElementWidth = 765;

// The position word of an element: x (two's complement) and width, in bins.
struct Placement {
    std::int16_t x = 0;
    std::uint16_t width = 0;
    std::uint32_t word() const noexcept {
        return (std::uint32_t{width} << 16) | static_cast<std::uint16_t>(x);
    }
    friend bool operator==(const Placement&, const Placement&) = default;
};

// An element from absolute bin b0 up to absolute bin b1 (where the next one
// starts) in a tile whose first bin is s. Elements of 765 bins or more are
// clipped so that they still cover the visible tile; x of narrower ones is
// clamped to 16 bits.
Placement place_element(int128 b0, int128 b1, int128 s) noexcept;

// Scales values of number type N to floats against a y range [lo, hi]:
// (v - lo) / (hi - lo), or 0.5 when the range is empty, inverted or not finite.
// No range: f64 0..1, integers their type's whole range, composites the
// signed 64-bit range.
template <class N>
class Normalizer;

template <>
class Normalizer<double> {
public:
    explicit Normalizer(std::optional<std::pair<double, double>> range) noexcept;
    float operator()(double v) const noexcept { return scale_ ? static_cast<float>((v - lo_) / d_) : 0.5f; }

private:
    double lo_ = 0.0;
    double d_ = 1.0;
    bool scale_ = true;
};

template <>
class Normalizer<std::int32_t> {
public:
    explicit Normalizer(std::optional<std::pair<std::int32_t, std::int32_t>> range) noexcept;
    float operator()(std::int32_t v) const noexcept {
        return scale_ ? static_cast<float>(std::int64_t{v} - lo_) / d_ : 0.5f;
    }

private:
    std::int64_t lo_ = 0;
    float d_ = 1.0f;
    bool scale_ = true;
};

// 64-bit integers and composites: differences in 128 bits (wrapping like
// two's complement, never overflowing), each converted to f32, divided in f32.
template <>
class Normalizer<int128> {
public:
    explicit Normalizer(std::optional<std::pair<int128, int128>> range) noexcept;
    float operator()(int128 v) const noexcept { return scale_ ? to_f32(wrapping_sub(v, lo_)) / d_ : 0.5f; }

    static int128 wrapping_sub(int128 a, int128 b) noexcept {
        using U = unsigned __int128;
        return static_cast<int128>(static_cast<U>(a) - static_cast<U>(b));
    }
    static float to_f32(int128 v) noexcept { return static_cast<float>(v); }

private:
    int128 lo_ = 0;
    float d_ = 1.0f;
    bool scale_ = true;
};

template <>
class Normalizer<std::int64_t> : public Normalizer<int128> {
public:
    explicit Normalizer(std::optional<std::pair<std::int64_t, std::int64_t>> range) noexcept;
};

class TileBuilder {
public:
    TileBuilder();

    // Empties the tile (bytes, labels, count, label map) for the next build.
    void clear();

    // The label reference word (length << 16 | offset) of a text, adding the
    // text to the label area the first time it appears in this tile. Lengths
    // are capped at 65535. Once the label area has passed offset 65535, new
    // texts get the reference 0 (no label) instead of failing the tile.
    std::uint32_t intern_label(std::string_view text);

    // Element writers: header (position, label, flags), then the payload.
    // "logicU8" elements are written by signal_values::Logic::write_draw_element
    // into append_element().
    std::vector<std::uint8_t>& append_element() noexcept {
        ++count_;
        return elements_;
    }
    void push_normalized_f32(Placement p, std::uint32_t label, std::uint32_t flags, float start, float end,
                             float min, float max);
    void push_normalized_f32_logic_mask(Placement p, std::uint32_t label, std::uint32_t flags, float start,
                                        float end, float min, float max, bool unknown_seen, bool known_seen);
    void push_string_literal(Placement p, std::uint32_t label, std::uint32_t flags);

    // Pads the label area with zero bytes to a multiple of 16.
    void finish();

    const std::vector<std::uint8_t>& draw_elements() const noexcept { return elements_; }
    const std::vector<std::uint8_t>& labels() const noexcept { return labels_; }
    std::uint64_t element_count() const noexcept { return count_; }

private:
    void push_header(Placement p, std::uint32_t label, std::uint32_t flags);

    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        bool used = false;
    };
    void grow_map();

    std::vector<std::uint8_t> elements_;
    std::vector<std::uint8_t> labels_;
    std::uint64_t count_ = 0;
    std::vector<Slot> map_;  // open addressing over the texts in labels_
    std::size_t map_used_ = 0;
};

}  // namespace quarrow::waveform::tile
