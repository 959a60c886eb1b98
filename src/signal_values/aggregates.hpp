// LayerBin<V>: the aggregate of the values of one signal element over a span
// of time, with the three rules every producer uses:
//   LayerBin<V>::start(v, width)  a bin of the single value v
//   bin.fold(v, width)            a later value v joins the bin
//   bin.merge(later)              a bin of a later span joins the bin
// `first` is the earliest value and `last` the latest, so `last` is the value
// in effect at the bin's end. The width only matters to the composite types
// (their signed view); the other types ignore it.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "signal_values/values.hpp"

namespace quarrow::signal_values {

// Integers and floats: smallest and largest value, first and last.
// Floats compare by IEEE less/greater, so a NaN never replaces a kept limit
// and a bin that starts with NaN keeps NaN as both limits.
template <class V>
struct LayerBin {
    static_assert(std::is_arithmetic_v<V>, "only the number types use the generic bin");
    V min{};
    V max{};
    V first{};
    V last{};

    static constexpr LayerBin start(V v, std::uint32_t = 0) noexcept { return LayerBin{v, v, v, v}; }
    constexpr void fold(V v, std::uint32_t = 0) noexcept {
        last = v;
        if (v < min)
            min = v;
        else if (v > max)
            max = v;
    }
    constexpr void merge(const LayerBin& later) noexcept {
        if (later.min < min) min = later.min;
        if (later.max > max) max = later.max;
        last = later.last;
    }
    // Bitwise for floats, so that NaN bins compare equal to themselves in tests.
    friend constexpr bool operator==(const LayerBin& a, const LayerBin& b) noexcept {
        if constexpr (std::is_floating_point_v<V>) {
            return std::bit_cast<std::uint64_t>(static_cast<double>(a.min)) ==
                       std::bit_cast<std::uint64_t>(static_cast<double>(b.min)) &&
                   std::bit_cast<std::uint64_t>(static_cast<double>(a.max)) ==
                       std::bit_cast<std::uint64_t>(static_cast<double>(b.max)) &&
                   std::bit_cast<std::uint64_t>(static_cast<double>(a.first)) ==
                       std::bit_cast<std::uint64_t>(static_cast<double>(b.first)) &&
                   std::bit_cast<std::uint64_t>(static_cast<double>(a.last)) ==
                       std::bit_cast<std::uint64_t>(static_cast<double>(b.last));
        } else {
            return a.min == b.min && a.max == b.max && a.first == b.first && a.last == b.last;
        }
    }
};

// Bit: the set of values seen (bit 0: a 0 was seen, bit 1: a 1 was seen).
template <>
struct LayerBin<Bit> {
    Bit first{};
    Bit last{};
    std::uint8_t mask = 0;

    static constexpr LayerBin start(Bit v, std::uint32_t = 0) noexcept {
        return LayerBin{v, v, static_cast<std::uint8_t>(1u << (v.value & 1))};
    }
    constexpr void fold(Bit v, std::uint32_t = 0) noexcept {
        mask = static_cast<std::uint8_t>(mask | (1u << (v.value & 1)));
        last = v;
    }
    constexpr void merge(const LayerBin& later) noexcept {
        mask = static_cast<std::uint8_t>(mask | later.mask);
        last = later.last;
    }
    friend constexpr bool operator==(const LayerBin&, const LayerBin&) = default;
};

// Logic: bit v of the mask set when Logic index v was seen (only 0..8 occur).
template <>
struct LayerBin<Logic> {
    std::uint64_t mask = 0;
    Logic first{};
    Logic last{};

    static constexpr LayerBin start(Logic v, std::uint32_t = 0) noexcept {
        return LayerBin{std::uint64_t{1} << (v.index & 63), v, v};
    }
    constexpr void fold(Logic v, std::uint32_t = 0) noexcept {
        mask |= std::uint64_t{1} << (v.index & 63);
        last = v;
    }
    constexpr void merge(const LayerBin& later) noexcept {
        mask |= later.mask;
        last = later.last;
    }
    friend constexpr bool operator==(const LayerBin&, const LayerBin&) = default;
};

// The signed and unsigned limits that both vector bins keep.
namespace detail {
template <typename Bin>
constexpr void widen_limits(Bin& b, std::int64_t s, std::uint64_t u) noexcept {
    if (s < b.signed_min)
        b.signed_min = s;
    else if (s > b.signed_max)
        b.signed_max = s;
    if (u < b.unsigned_min)
        b.unsigned_min = u;
    else if (u > b.unsigned_max)
        b.unsigned_max = u;
}
template <typename Bin>
constexpr void merge_limits(Bin& b, const Bin& later) noexcept {
    if (later.signed_min < b.signed_min) b.signed_min = later.signed_min;
    if (later.signed_max > b.signed_max) b.signed_max = later.signed_max;
    if (later.unsigned_min < b.unsigned_min) b.unsigned_min = later.unsigned_min;
    if (later.unsigned_max > b.unsigned_max) b.unsigned_max = later.unsigned_max;
}
}  // namespace detail

// BitComposite: limits over the signed views and over the raw bits.
template <>
struct LayerBin<BitComposite> {
    std::int64_t signed_min = 0;
    std::int64_t signed_max = 0;
    std::uint64_t unsigned_min = 0;
    std::uint64_t unsigned_max = 0;
    BitComposite first{};
    BitComposite last{};

    static constexpr LayerBin start(BitComposite v, std::uint32_t width) noexcept {
        const std::int64_t s = signed_view(v.bits, width);
        return LayerBin{s, s, v.bits, v.bits, v, v};
    }
    constexpr void fold(BitComposite v, std::uint32_t width) noexcept {
        last = v;
        detail::widen_limits(*this, signed_view(v.bits, width), v.bits);
    }
    constexpr void merge(const LayerBin& later) noexcept {
        detail::merge_limits(*this, later);
        last = later.last;
    }
    friend constexpr bool operator==(const LayerBin&, const LayerBin&) = default;
};

// LogicComposite: limits over the Known values only (0 while there is none),
// and whether Unknown and Known values were seen.
template <>
struct LayerBin<LogicComposite> {
    LogicComposite first{};
    LogicComposite last{};
    std::int64_t signed_min = 0;
    std::int64_t signed_max = 0;
    std::uint64_t unsigned_min = 0;
    std::uint64_t unsigned_max = 0;
    bool has_unknown = false;
    bool has_known = false;

    static constexpr LayerBin start(LogicComposite v, std::uint32_t width) noexcept {
        if (v.unknown) return LayerBin{v, v, 0, 0, 0, 0, true, false};
        const std::int64_t s = signed_view(v.bits, width);
        return LayerBin{v, v, s, s, v.bits, v.bits, false, true};
    }
    constexpr void fold(LogicComposite v, std::uint32_t width) noexcept {
        last = v;
        if (v.unknown) {
            has_unknown = true;
            return;
        }
        const std::int64_t s = signed_view(v.bits, width);
        if (!has_known) {
            signed_min = signed_max = s;
            unsigned_min = unsigned_max = v.bits;
            has_known = true;
            return;
        }
        detail::widen_limits(*this, s, v.bits);
    }
    constexpr void merge(const LayerBin& later) noexcept {
        if (later.has_known) {
            if (!has_known) {
                signed_min = later.signed_min;
                signed_max = later.signed_max;
                unsigned_min = later.unsigned_min;
                unsigned_max = later.unsigned_max;
            } else {
                detail::merge_limits(*this, later);
            }
        }
        has_unknown = has_unknown || later.has_unknown;
        has_known = has_known || later.has_known;
        last = later.last;
    }
    // Unknown values compare equal whatever their bits (value equality).
    friend constexpr bool operator==(const LayerBin&, const LayerBin&) = default;
};

// Merges an optional later piece into an optional result (absent adds nothing).
template <class Opt>
constexpr void merge_into(Opt& result, const Opt& later) noexcept {
    if (!later) return;
    if (!result)
        result = later;
    else
        result->merge(*later);
}

}  // namespace quarrow::signal_values
