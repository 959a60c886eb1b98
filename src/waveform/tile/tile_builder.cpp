// Element placement, y-range scaling, label interning and element writers of a tile.
#include "waveform/tile/tile_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "signal_values/values.hpp"
#include "waveform/tile/le_bytes.hpp"

namespace quarrow::waveform::tile {

// Positions are taken relative to the tile's first bin. For example, b0=10, b1=15, s=8 gives x=2
// and width 5.
Placement place_element(int128 b0, int128 b1, int128 s) noexcept {
    const int128 x = b0 - s;
    const int128 end = b1 - s;
    const int128 width = end - x;
    if (width >= kMaxElementWidth) {
        // Still covers the visible tile: starts at most 30 bins before it, or
        // ends at most 29 bins after it, or spans a tile width either side.
        std::int16_t fx = -255;
        // A start 30 bins before the tile up to 254 bins into it is kept. Otherwise, an end from 0
        // to 284 anchors the element so that it ends there. Otherwise the element sits at -255 and
        // spans -255..510.
        if (x >= -30 && x <= 254) {
            fx = static_cast<std::int16_t>(x);
        } else if (end >= 0 && end <= 284) {
            fx = static_cast<std::int16_t>(end - kMaxElementWidth);
        }
        return Placement{fx, static_cast<std::uint16_t>(kMaxElementWidth)};
    }
    // Narrower elements keep their width, but x is clamped to the int16 range. A negative width
    // becomes 0.
    const int128 cx = std::clamp<int128>(x, std::numeric_limits<std::int16_t>::min(),
                                         std::numeric_limits<std::int16_t>::max());
    return Placement{static_cast<std::int16_t>(cx), static_cast<std::uint16_t>(std::max<int128>(width, 0))};
}

Normalizer<double>::Normalizer(std::optional<std::pair<double, double>> range) noexcept {
    // With no range the defaults apply: lo 0, span 1. A span that is zero, infinite or NaN turns
    // scaling off, so every value maps to 0.5.
    if (range) {
        lo_ = range->first;
        d_ = range->second - range->first;
    }
    scale_ = std::isfinite(d_) && d_ != 0.0;
}

Normalizer<std::int32_t>::Normalizer(std::optional<std::pair<std::int32_t, std::int32_t>> range) noexcept {
    // The bounds are held in 64 bits so that hi − lo cannot overflow. The full int32 range spans
    // 4294967295.
    std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (range) {
        lo = range->first;
        hi = range->second;
    }
    lo_ = lo;
    scale_ = lo < hi;
    d_ = static_cast<float>(hi - lo);
}

Normalizer<int128>::Normalizer(std::optional<std::pair<int128, int128>> range) noexcept {
    int128 lo = std::numeric_limits<std::int64_t>::min();
    int128 hi = std::numeric_limits<std::int64_t>::max();
    if (range) {
        lo = range->first;
        hi = range->second;
    }
    lo_ = lo;
    scale_ = lo < hi;
    // The span is a wrapping 128-bit difference converted to f32, so huge ranges lose precision
    // but never overflow.
    d_ = to_f32(wrapping_sub(hi, lo));
}

namespace {
std::optional<std::pair<int128, int128>> widen(std::optional<std::pair<std::int64_t, std::int64_t>> r) {
    if (!r) return std::nullopt;
    return std::pair<int128, int128>{r->first, r->second};
}
}  // namespace

// The int64 bounds are widened, and the int128 scaling is reused.
Normalizer<std::int64_t>::Normalizer(std::optional<std::pair<std::int64_t, std::int64_t>> range) noexcept
    : Normalizer<int128>(widen(range)) {}

TileBuilder::TileBuilder() {
    elements_.reserve(256);
    labels_.reserve(256);
    // The map size must stay a power of two, because probing masks with size − 1.
    map_.resize(32);
}

void TileBuilder::clear() {
    elements_.clear();
    labels_.clear();
    count_ = 0;
    // The slots are reset only when some were used, which keeps clearing an empty tile cheap.
    if (map_used_ > 0) {
        std::fill(map_.begin(), map_.end(), Slot{});
        map_used_ = 0;
    }
}

namespace {
std::uint32_t hash_text(std::string_view s) noexcept {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (const char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
}
constexpr std::uint32_t kLabelLimit = 65535;
}  // namespace

// Doubling keeps the size a power of two. Each used slot is re-placed by its stored hash with
// linear probing.
void TileBuilder::grow_map() {
    std::vector<Slot> old(map_.size() * 2);
    old.swap(map_);
    const std::size_t mask = map_.size() - 1;
    for (const Slot& s : old) {
        if (!s.used) continue;
        std::size_t i = s.hash & mask;
        while (map_[i].used) i = (i + 1) & mask;
        map_[i] = s;
    }
}

std::uint32_t TileBuilder::intern_label(std::string_view text) {
    const std::uint32_t h = hash_text(text);
    const std::size_t mask = map_.size() - 1;
    std::size_t i = h & mask;
    // Probing stops at the first unused slot. A text matches only if its hash, length and bytes
    // all match.
    while (map_[i].used) {
        const Slot& s = map_[i];
        if (s.hash == h && s.length == text.size() &&
            std::memcmp(labels_.data() + s.offset, text.data(), text.size()) == 0) {
            // A text seen before gets the same reference, so it is stored only once per tile.
            return (std::min<std::uint32_t>(s.length, kLabelLimit) << 16) | s.offset;
        }
        i = (i + 1) & mask;
    }
    const std::size_t offset = labels_.size();
    // Past the reach of the 16-bit offset: draw the element without a label
    // rather than fail every signal's tiles of the pass.
    if (offset > kLabelLimit) return 0;
    labels_.insert(labels_.end(), text.begin(), text.end());
    map_[i] = Slot{h, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(text.size()), true};
    // The slot is filled before the map grows, so the new text is rehashed with the rest. Keeping
    // the map at most half full guarantees probing finds an empty slot. The 17th text in 32 slots
    // grows the map to 64.
    if (++map_used_ * 2 > map_.size()) grow_map();
    // The reference caps the length at 65535, but the full text is stored.
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), kLabelLimit));
    return (length << 16) | static_cast<std::uint32_t>(offset);
}

// The header is 12 bytes: the position word, the label reference and the flags. Each header counts
// as one element.
void TileBuilder::push_header(Placement p, std::uint32_t label, std::uint32_t flags) {
    le::put_u32(elements_, p.word());
    le::put_u32(elements_, label);
    le::put_u32(elements_, flags);
    ++count_;
}

void TileBuilder::push_normalized_f32(Placement p, std::uint32_t label, std::uint32_t flags, float start,
                                      float end, float min, float max) {
    // The 16-byte payload makes the element 28 bytes.
    push_header(p, label, flags);
    le::put_f32(elements_, start);
    le::put_f32(elements_, end);
    le::put_f32(elements_, min);
    le::put_f32(elements_, max);
}

void TileBuilder::push_normalized_f32_logic_mask(Placement p, std::uint32_t label, std::uint32_t flags,
                                                 float start, float end, float min, float max,
                                                 bool unknown_seen, bool known_seen) {
    push_normalized_f32(p, label, flags, start, end, min, max);
    // In a, 0 means no unknown value was seen, 1 means both kinds were seen and 2 means only
    // unknown values were seen. b is 1 only in the last case and 0xFFFFFFFF otherwise. With the 8
    // zero bytes, the element is 44 bytes.
    const std::uint32_t a = !unknown_seen ? 0 : (known_seen ? 1 : 2);
    const std::uint32_t b = unknown_seen && !known_seen ? 1 : 0xFFFFFFFFu;
    le::put_u32(elements_, a);
    le::put_u32(elements_, b);
    le::put_u64(elements_, 0);
}

void TileBuilder::push_string_literal(Placement p, std::uint32_t label, std::uint32_t flags) {
    // The element is only a header, because its label carries the value.
    push_header(p, label, flags);
}

// For example, 17 label bytes grow to 32, and an empty area stays empty.
void TileBuilder::finish() { labels_.resize((labels_.size() + 15) / 16 * 16, 0); }

}  // namespace quarrow::waveform::tile

namespace quarrow::signal_values {

void Logic::write_draw_element(std::vector<std::uint8_t>& buffer, std::uint16_t x, std::uint32_t width,
                               Logic start, Logic end, std::uint16_t value_mask, std::uint16_t label_offset,
                               bool flag0, bool flag1) {
    namespace le = waveform::tile::le;
    // The element is 16 bytes: a 12-byte header, the two value indices and the mask. Only the low
    // 16 bits of width fit in the position word.
    le::put_u32(buffer, ((width & 0xFFFFu) << 16) | x);
    // The label length is fixed at 1, for the one-character texts.
    le::put_u32(buffer, (std::uint32_t{1} << 16) | label_offset);
    le::put_u32(buffer, (flag0 ? 1u : 0u) | (flag1 ? 2u : 0u));
    le::put_u8(buffer, start.index);
    le::put_u8(buffer, end.index);
    le::put_u16(buffer, value_mask);
}

}  // namespace quarrow::signal_values
