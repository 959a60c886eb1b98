// The tile builders: the draw elements of one signal element over one tile
// range, from raw events (an expanded time's delta cycles) or from the layer
// tree's bins (a span of physical time).
//
// One algorithm of each kind, generic over the seven value types: an element
// accumulates its values in the store's own LayerBin (min/max, mask of values
// seen, unknown/known flags), and a writer per encoding turns the finished
// element into bytes and its label. No virtual call per event or bin.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "common/error.hpp"
#include "signal_values/aggregates.hpp"
#include "signal_values/array_representation.hpp"
#include "signal_values/values.hpp"
#include "simulation/layer_tree/composite_layer_tree.hpp"
#include "simulation/layer_tree/layer_tree.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/tile/tile_builder.hpp"
#include "waveform/tile/tile_metadata.hpp"
#include "waveform/tile/tile_range.hpp"

namespace quarrow::waveform::tile {

using signal_values::ArrayRepresentation;
using signal_values::Bit;
using signal_values::BitComposite;
using signal_values::LayerBin;
using signal_values::Logic;
using signal_values::LogicComposite;
using simulation::layer_tree::BinsInRange;
using simulation::layer_tree::TimeBin;

// Flags of an element whose bin held changes at more than one time (raw
// events) or more than one value (stored bins).
inline constexpr std::uint32_t kFlagsMultiEvents = 2;
inline constexpr std::uint32_t kFlagsMultiValues = 3;

// Bin index of an event at a later physical time than an expanded range.
inline constexpr int128 kFarBin = std::numeric_limits<std::int64_t>::max();

// The widest vector whose binary digits form a label.
inline constexpr std::uint32_t kMaxLiteralWidth = 65535;

// ---------------------------------------------------------------------------
// Writers: one per encoding. Each has `Value`, `encoding`, `width` (for the
// LayerBin rules), `multi(bin)` (more than one value in a stored bin) and
// `write(builder, placement, flags, start, end, bin)`.

// Bit and Logic: "logicU8".
template <class V>
struct LogicU8Writer {
    static_assert(std::is_same_v<V, Bit> || std::is_same_v<V, Logic>);
    using Value = V;
    static constexpr DrawValueEncoding encoding = DrawValueEncoding::LogicU8;
    std::uint32_t width = 0;

    static std::uint8_t index(V v) noexcept {
        if constexpr (std::is_same_v<V, Bit>)
            return v.value;
        else
            return v.index;
    }
    static std::string_view text(V v) noexcept {
        if constexpr (std::is_same_v<V, Bit>)
            return v.value == 1 ? "1" : "0";
        else
            return Logic::kTexts.substr(v.index <= 8 ? v.index : 0, 1);
    }
    static bool multi(const LayerBin<V>& b) noexcept { return std::popcount(std::uint64_t{b.mask}) > 1; }

    // A one-character label: its reference is (1 << 16) | offset, as the
    // element writer puts it (nine texts never fill the label area).
    void write(TileBuilder& t, Placement p, std::uint32_t flags, V start, V end, const LayerBin<V>& b) const {
        const std::uint32_t label = t.intern_label(text(end));
        Logic::write_draw_element(t.append_element(), static_cast<std::uint16_t>(p.x), p.width,
                                  Logic{index(start)}, Logic{index(end)}, static_cast<std::uint16_t>(b.mask),
                                  static_cast<std::uint16_t>(label), (flags & 1u) != 0, (flags & 2u) != 0);
    }
};

// The number a value is drawn as, and the type its y range is held in.
template <class V>
struct NumberOf;
template <>
struct NumberOf<std::int32_t> {
    using type = std::int32_t;
};
template <>
struct NumberOf<std::int64_t> {
    using type = std::int64_t;
};
template <>
struct NumberOf<double> {
    using type = double;
};
template <>
struct NumberOf<BitComposite> {
    using type = int128;
};
template <>
struct NumberOf<LogicComposite> {
    using type = int128;
};
template <class V>
using Number = typename NumberOf<V>::type;

// i32, i64, f64: "normalizedF32"; BitComposite and LogicComposite shown as
// signed or unsigned numbers: "normalizedF32" / "normalizedF32LogicMask".
template <class V>
struct NumberWriter {
    using Value = V;
    using N = Number<V>;
    static constexpr bool kComposite = std::is_same_v<N, int128>;
    static constexpr bool kLogicComposite = std::is_same_v<V, LogicComposite>;
    static constexpr DrawValueEncoding encoding =
        kLogicComposite ? DrawValueEncoding::NormalizedF32LogicMask : DrawValueEncoding::NormalizedF32;

    NumberWriter(std::optional<std::pair<N, N>> y_range, std::uint32_t width_ = 0,
                 ArrayRepresentation representation_ = ArrayRepresentation::Signed)
        : width(width_), representation(representation_), scale(y_range) {}

    std::uint32_t width = 0;
    ArrayRepresentation representation = ArrayRepresentation::Signed;
    Normalizer<N> scale;

    // A vector's number: the signed view for the signed representation, else
    // the bits zero-extended; an unknown value is 0.
    N number(V v) const noexcept {
        if constexpr (kComposite) {
            if constexpr (kLogicComposite) {
                if (v.unknown) return 0;
            }
            if (representation == ArrayRepresentation::Signed)
                return signal_values::signed_view(v.bits, width);
            return static_cast<int128>(v.bits);
        } else {
            return v;
        }
    }
    N bin_min(const LayerBin<V>& b) const noexcept {
        if constexpr (kComposite) {
            return representation == ArrayRepresentation::Signed ? int128{b.signed_min}
                                                                 : int128{b.unsigned_min};
        } else {
            return b.min;
        }
    }
    N bin_max(const LayerBin<V>& b) const noexcept {
        if constexpr (kComposite) {
            return representation == ArrayRepresentation::Signed ? int128{b.signed_max}
                                                                 : int128{b.unsigned_max};
        } else {
            return b.max;
        }
    }
    bool multi(const LayerBin<V>& b) const noexcept {
        if constexpr (kLogicComposite) {
            if (b.has_unknown) return true;
        }
        // Written so that a NaN bound counts as a difference.
        return !(bin_min(b) == bin_max(b));
    }
    std::string text(V v) const { return signal_values::ValueTraits<V>::to_text(v, width, representation); }

    void write(TileBuilder& t, Placement p, std::uint32_t flags, V start, V end, const LayerBin<V>& b) const {
        const std::uint32_t label = t.intern_label(text(end));
        const float s = scale(number(start));
        const float e = scale(number(end));
        const float lo = scale(bin_min(b));
        const float hi = scale(bin_max(b));
        if constexpr (kLogicComposite) {
            t.push_normalized_f32_logic_mask(p, label, flags, s, e, lo, hi, b.has_unknown, b.has_known);
        } else {
            t.push_normalized_f32(p, label, flags, s, e, lo, hi);
        }
    }
};

// Vectors shown as binary digits: "stringLiteral", the value is the label.
template <class V>
struct StringLiteralWriter {
    static_assert(std::is_same_v<V, BitComposite> || std::is_same_v<V, LogicComposite>);
    using Value = V;
    static constexpr DrawValueEncoding encoding = DrawValueEncoding::StringLiteral;
    std::uint32_t width = 0;

    std::string text(V v) const {
        if (width > kMaxLiteralWidth) throw ErrorException(Error("Formatting argument out of range"));
        return signal_values::ValueTraits<V>::to_text(v, width, ArrayRepresentation::Binary);
    }
    // Two unknown values count as equal.
    static bool multi(const LayerBin<V>& b) noexcept { return !(b.first == b.last); }

    void write(TileBuilder& t, Placement p, std::uint32_t flags, V, V end, const LayerBin<V>&) const {
        t.push_string_literal(p, t.intern_label(text(end)), flags);
    }
};

// ---------------------------------------------------------------------------
// Building from raw events: the events of an expanded range as the event
// store's walk collects them (the value in effect before the range, the
// changes inside it, the first change after it). Delta bins of G deltas; the
// first element starts at delta bin 0; an event at a later physical time lies
// infinitely far. When the list ends inside the range, a closing event at the
// simulation time carries the last value. The last opened element is never
// written: the list's last event only ends the one before it.
template <class W>
void build_from_events(TileBuilder& t, const TileRange::Expanded& range,
                       std::span<const tavrin::LogicalTime> times, std::span<const typename W::Value> values,
                       std::uint64_t glitch_binning_factor, tavrin::LogicalTime simulation_time,
                       const W& writer) {
    using V = typename W::Value;
    t.clear();
    const std::uint64_t g = glitch_binning_factor == 0 ? 1 : glitch_binning_factor;
    const std::size_t n = std::min(times.size(), values.size());
    if (!(tavrin::LogicalTime{range.physical, range.start_delta} < simulation_time) || n == 0) {
        t.finish();
        return;
    }
    const int128 s = range.start_delta / g;
    int128 b0 = 0;
    V start = values[0];
    LayerBin<V> bin = LayerBin<V>::start(values[0], writer.width);
    bool multi = false;
    tavrin::LogicalTime previous = times[0];
    const auto step = [&](tavrin::LogicalTime at, V v) {
        const int128 u = at.physical > range.physical ? kFarBin : int128{at.delta / g};
        if (u == b0) {
            bin.fold(v, writer.width);
            if (previous < at) multi = true;
        } else {
            writer.write(t, place_element(b0, u, s), multi ? kFlagsMultiEvents : 0, start, bin.last, bin);
            b0 = u;
            start = bin.last;
            bin = LayerBin<V>::start(v, writer.width);
            multi = false;
        }
        previous = at;
    };
    for (std::size_t i = 1; i < n; ++i) step(times[i], values[i]);
    if (times[n - 1] < tavrin::LogicalTime{range.physical, range.end_delta})
        step(simulation_time, values[n - 1]);
    t.finish();
}

// ---------------------------------------------------------------------------
// Building from stored bins: one element per bin but the last, which only
// ends the one before it; bins that end before the tile are skipped.
template <class W>
void build_from_bins(TileBuilder& t, const std::optional<BinsInRange<typename W::Value>>& bins,
                     std::uint64_t start, std::uint64_t binning_factor, std::uint64_t simulation_physical,
                     const W& writer) {
    using V = typename W::Value;
    t.clear();
    const std::uint64_t b = binning_factor == 0 ? 1 : binning_factor;
    if (start >= simulation_physical || !bins) {
        t.finish();
        return;
    }
    const int128 s = start / b;
    V running = bins->before;
    const auto& list = bins->bins;
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const int128 b1 = list[i + 1].time / b;
        if (b1 < s) continue;
        const LayerBin<V>& bin = list[i].bin;
        writer.write(t, place_element(list[i].time / b, b1, s), writer.multi(bin) ? kFlagsMultiValues : 0,
                     running, bin.last, bin);
        running = bin.last;
    }
    t.finish();
}

// The bins of a vector's collapsed range with their edges: the value in
// effect at the start (absent when there is none), a front bin where that
// value was set when the stored bins begin after the start, and a closing bin
// at the simulation time when the stored bins end before both the range end
// and the simulation time.
template <class V>
std::optional<BinsInRange<V>> composite_bins_in_range(
    const simulation::layer_tree::CompositeLayerTree<V>& tree, std::uint64_t start, std::uint64_t end,
    std::uint64_t binning_factor, std::uint64_t simulation_physical) {
    const std::uint64_t b = binning_factor == 0 ? 1 : binning_factor;
    const auto at = tree.bin_at(start, 0, b);
    if (!at) return std::nullopt;
    const std::uint32_t w = tree.width();
    BinsInRange<V> out;
    out.before = at->second;
    out.bins = tree.bins_in_range({start, end}, b, w);
    if (out.bins.empty() || out.bins.front().time > start) {
        out.bins.insert(out.bins.begin(), TimeBin<V>::of_value(at->first - at->first % b, at->second, w));
    }
    const std::uint64_t after_last = simulation::layer_tree::saturating_add(out.bins.back().time, b);
    if (after_last < end && after_last < simulation_physical) {
        out.bins.push_back(TimeBin<V>::of_value(simulation_physical, out.bins.back().bin.first, w));
    }
    return out;
}

}  // namespace quarrow::waveform::tile
