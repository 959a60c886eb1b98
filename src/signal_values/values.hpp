// The seven signal value types and their traits. See signal_values.hpp for
// the generic interface that the event store is written against.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "signal_values/array_representation.hpp"

namespace quarrow::signal_values {

// A scalar value as the simulator sends it: one 64-bit word, read per value type.
using RawValue = std::uint64_t;

// Order of the per-signal variant that stores dispatch on.
enum class ValueKind : std::uint8_t { F64, I32, I64, Logic, Bit, BitComposite, LogicComposite };

// ---------------------------------------------------------------------------
// Composite helpers: widths outside 1..64 must never reach a shift by 64 or more.

// The low `width` bits set; all 64 for widths of 64 and more, none for width 0.
constexpr std::uint64_t width_mask(std::uint32_t width) noexcept {
    if (width >= 64) return ~std::uint64_t{0};
    return (std::uint64_t{1} << width) - 1;  // width 0 gives 0
}

// The bits sign-extended from bit width - 1 (unchanged for widths of 64 and
// more; 0 for width 0, which has no bits).
constexpr std::int64_t signed_view(std::uint64_t bits, std::uint32_t width) noexcept {
    if (width >= 64) return static_cast<std::int64_t>(bits);
    if (width == 0) return 0;
    const unsigned shift = 64 - width;
    return static_cast<std::int64_t>(bits << shift) >> shift;
}

// ---------------------------------------------------------------------------
// Value types. All are trivially copyable and as small as their column entry.

struct Bit {
    std::uint8_t value = 0;  // 0 or 1

    static constexpr Bit from_raw(RawValue raw) noexcept {
        return Bit{static_cast<std::uint8_t>((raw & 0xFF) == 1)};
    }
    friend constexpr bool operator==(Bit, Bit) = default;
};

struct Logic {
    std::uint8_t index = 0;  // 0..8: U X 0 1 Z W L H -

    static constexpr std::string_view kTexts = "UX01ZWLH-";
    static constexpr Logic U() noexcept { return Logic{0}; }
    static constexpr Logic X() noexcept { return Logic{1}; }
    static constexpr Logic Zero() noexcept { return Logic{2}; }
    static constexpr Logic One() noexcept { return Logic{3}; }
    static constexpr Logic Z() noexcept { return Logic{4}; }
    static constexpr Logic W() noexcept { return Logic{5}; }
    static constexpr Logic L() noexcept { return Logic{6}; }
    static constexpr Logic H() noexcept { return Logic{7}; }
    static constexpr Logic DontCare() noexcept { return Logic{8}; }

    static constexpr Logic from_raw(RawValue raw) noexcept {
        const auto low = static_cast<std::uint8_t>(raw & 0xFF);
        return Logic{low <= 8 ? low : std::uint8_t{0}};
    }
    // The one-character text, or none for any other text (lower case included).
    static constexpr std::optional<Logic> from_char(char c) noexcept {
        const auto at = kTexts.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        return Logic{static_cast<std::uint8_t>(at)};
    }
    constexpr char to_char() const noexcept { return index <= 8 ? kTexts[index] : 'U'; }
    // "0", "1", "L", "H" have a bit value; the others make a vector unknown.
    constexpr bool is_known() const noexcept { return index == 2 || index == 3 || index == 6 || index == 7; }
    constexpr std::uint64_t bit() const noexcept { return (index == 3 || index == 7) ? 1 : 0; }

    // Appends one 16-byte "logicU8" draw element of a waveform tile
    // (little-endian): the one writer of that element, for Bit signals too.
    // Defined beside the tile builders' other element writers
    // (waveform/tile/tile_builder.cpp), where the tile's byte helpers live.
    static void write_draw_element(std::vector<std::uint8_t>& buffer, std::uint16_t x, std::uint32_t width,
                                   Logic start, Logic end, std::uint16_t value_mask,
                                   std::uint16_t label_offset, bool flag0, bool flag1);

    friend constexpr bool operator==(Logic, Logic) = default;
};

// The bits of a vector of bit elements, element 0 most significant. Width and
// display mode belong to the signal's store and are passed where needed.
struct BitComposite {
    std::uint64_t bits = 0;

    // Text of bits at a width in a representation (widths 0..65535 never fail).
    static std::string to_text(std::uint64_t bits, std::uint32_t width, ArrayRepresentation representation);
    // Query text to bits, for both composite types; none when the text gives no value.
    static std::optional<std::uint64_t> from_text(std::string_view text, std::uint32_t width,
                                                  ArrayRepresentation representation);

    friend constexpr bool operator==(BitComposite, BitComposite) = default;
};

// A vector of std_ulogic elements: Known with its bits, or Unknown when any
// element is U, X, Z, W or -. The bits of an Unknown value carry no meaning.
struct LogicComposite {
    bool unknown = false;
    std::uint64_t bits = 0;

    static constexpr LogicComposite Known(std::uint64_t bits) noexcept { return LogicComposite{false, bits}; }
    static constexpr LogicComposite Unknown(std::uint64_t bits = 0) noexcept {
        return LogicComposite{true, bits};
    }
    constexpr bool is_known() const noexcept { return !unknown; }

    // "X" for Unknown, else the text of the bits.
    static std::string to_text(LogicComposite value, std::uint32_t width, ArrayRepresentation representation);

    // Two Unknown values are equal whatever their bits.
    friend constexpr bool operator==(LogicComposite a, LogicComposite b) noexcept {
        if (a.unknown || b.unknown) return a.unknown == b.unknown;
        return a.bits == b.bits;
    }
};

static_assert(sizeof(Bit) == 1 && sizeof(Logic) == 1);
static_assert(sizeof(BitComposite) == 8 && sizeof(LogicComposite) == 16);

// ---------------------------------------------------------------------------
// Text and query parsing of the scalar types (implemented in text.cpp).

std::string bit_to_text(Bit v);
std::string logic_to_text(Logic v);
std::string i32_to_text(std::int32_t v);
std::string i64_to_text(std::int64_t v);
// Shortest text that reads back to the same number, never in exponent form;
// "NaN", "inf", "-inf" for the special values.
std::string f64_to_text(double v);

std::optional<Bit> bit_from_text(std::string_view text);
std::optional<Logic> logic_from_text(std::string_view text);
std::optional<std::int32_t> i32_from_text(std::string_view text);
std::optional<std::int64_t> i64_from_text(std::string_view text);
std::optional<double> f64_from_text(std::string_view text);

// ---------------------------------------------------------------------------
// Traits: one specialisation per value type, all with the same static members.

template <class V>
struct ValueTraits;  // only the seven specialisations below exist

template <>
struct ValueTraits<Bit> {
    static constexpr ValueKind kind = ValueKind::Bit;
    static constexpr bool is_composite = false;
    static constexpr std::string_view name = "Bit";
    static constexpr Bit from_raw(RawValue raw) noexcept { return Bit::from_raw(raw); }
    static constexpr bool equal(Bit a, Bit b) noexcept { return a == b; }
    static std::string to_text(Bit v, std::uint32_t = 1, ArrayRepresentation = {}) { return bit_to_text(v); }
    static std::optional<Bit> from_text(std::string_view t, std::uint32_t = 1, ArrayRepresentation = {}) {
        return bit_from_text(t);
    }
};

template <>
struct ValueTraits<Logic> {
    static constexpr ValueKind kind = ValueKind::Logic;
    static constexpr bool is_composite = false;
    static constexpr std::string_view name = "Logic";
    static constexpr Logic from_raw(RawValue raw) noexcept { return Logic::from_raw(raw); }
    static constexpr bool equal(Logic a, Logic b) noexcept { return a == b; }
    static std::string to_text(Logic v, std::uint32_t = 1, ArrayRepresentation = {}) {
        return logic_to_text(v);
    }
    static std::optional<Logic> from_text(std::string_view t, std::uint32_t = 1, ArrayRepresentation = {}) {
        return logic_from_text(t);
    }
};

template <>
struct ValueTraits<std::int32_t> {
    static constexpr ValueKind kind = ValueKind::I32;
    static constexpr bool is_composite = false;
    static constexpr std::string_view name = "i32";
    static constexpr std::int32_t from_raw(RawValue raw) noexcept {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    }
    static constexpr bool equal(std::int32_t a, std::int32_t b) noexcept { return a == b; }
    static std::string to_text(std::int32_t v, std::uint32_t = 1, ArrayRepresentation = {}) {
        return i32_to_text(v);
    }
    static std::optional<std::int32_t> from_text(std::string_view t, std::uint32_t = 1,
                                                 ArrayRepresentation = {}) {
        return i32_from_text(t);
    }
};

template <>
struct ValueTraits<std::int64_t> {
    static constexpr ValueKind kind = ValueKind::I64;
    static constexpr bool is_composite = false;
    static constexpr std::string_view name = "i64";
    static constexpr std::int64_t from_raw(RawValue raw) noexcept { return static_cast<std::int64_t>(raw); }
    static constexpr bool equal(std::int64_t a, std::int64_t b) noexcept { return a == b; }
    static std::string to_text(std::int64_t v, std::uint32_t = 1, ArrayRepresentation = {}) {
        return i64_to_text(v);
    }
    static std::optional<std::int64_t> from_text(std::string_view t, std::uint32_t = 1,
                                                 ArrayRepresentation = {}) {
        return i64_from_text(t);
    }
};

template <>
struct ValueTraits<double> {
    static constexpr ValueKind kind = ValueKind::F64;
    static constexpr bool is_composite = false;
    static constexpr std::string_view name = "f64";
    static constexpr double from_raw(RawValue raw) noexcept { return std::bit_cast<double>(raw); }
    // IEEE equality: NaN equals nothing, 0 equals -0.
    static constexpr bool equal(double a, double b) noexcept { return a == b; }
    static std::string to_text(double v, std::uint32_t = 1, ArrayRepresentation = {}) {
        return f64_to_text(v);
    }
    static std::optional<double> from_text(std::string_view t, std::uint32_t = 1, ArrayRepresentation = {}) {
        return f64_from_text(t);
    }
};

template <>
struct ValueTraits<BitComposite> {
    static constexpr ValueKind kind = ValueKind::BitComposite;
    static constexpr bool is_composite = true;
    static constexpr std::string_view name = "BitComposite";
    static constexpr bool equal(BitComposite a, BitComposite b) noexcept { return a == b; }
    static std::string to_text(BitComposite v, std::uint32_t width, ArrayRepresentation r) {
        return BitComposite::to_text(v.bits, width, r);
    }
    static std::optional<BitComposite> from_text(std::string_view t, std::uint32_t width,
                                                 ArrayRepresentation r) {
        if (auto bits = BitComposite::from_text(t, width, r)) return BitComposite{*bits};
        return std::nullopt;
    }
};

template <>
struct ValueTraits<LogicComposite> {
    static constexpr ValueKind kind = ValueKind::LogicComposite;
    static constexpr bool is_composite = true;
    static constexpr std::string_view name = "LogicComposite";
    static constexpr bool equal(LogicComposite a, LogicComposite b) noexcept { return a == b; }
    static std::string to_text(LogicComposite v, std::uint32_t width, ArrayRepresentation r) {
        return LogicComposite::to_text(v, width, r);
    }
    // A query is always Known.
    static std::optional<LogicComposite> from_text(std::string_view t, std::uint32_t width,
                                                   ArrayRepresentation r) {
        if (auto bits = BitComposite::from_text(t, width, r)) return LogicComposite::Known(*bits);
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------
// Concepts and event helpers.

template <class V>
concept SignalValue = requires {
    ValueTraits<V>::kind;
};

template <class V>
concept ScalarValue = SignalValue<V> && !ValueTraits<V>::is_composite;

template <class V>
concept CompositeValue = SignalValue<V> && ValueTraits<V>::is_composite;

// Anything with a `time` and a `value` member: the simulator's events (raw
// value) and the store's own events (a value of the type).
template <class E>
concept TimedEvent = requires(const E& e) {
    e.time;
    e.value;
};

// The value that an event carries, as value type V stores it: a raw
// simulator word is read by V's rule, a value of type V is copied.
template <SignalValue V, class E>
constexpr V event_value(const E& e) noexcept {
    using Carried = std::remove_cvref_t<decltype(e.value)>;
    if constexpr (std::is_same_v<Carried, V>) {
        return e.value;
    } else {
        static_assert(std::is_same_v<Carried, RawValue> && ScalarValue<V>,
                      "a composite value is built by its tree, never read from a raw word");
        return ValueTraits<V>::from_raw(e.value);
    }
}

// Calls f(tag) with a value of the type that a kind names (for code that
// holds the kind at run time and must enter the generic code once).
template <class F>
decltype(auto) visit_kind(ValueKind kind, F&& f) {
    switch (kind) {
        case ValueKind::F64:
            return f(double{});
        case ValueKind::I32:
            return f(std::int32_t{});
        case ValueKind::I64:
            return f(std::int64_t{});
        case ValueKind::Logic:
            return f(Logic{});
        case ValueKind::Bit:
            return f(Bit{});
        case ValueKind::BitComposite:
            return f(BitComposite{});
        case ValueKind::LogicComposite:
            return f(LogicComposite{});
    }
    return f(Bit{});
}

}  // namespace quarrow::signal_values
