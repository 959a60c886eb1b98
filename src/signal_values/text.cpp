// Texts of values and values of query texts.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "json/json.hpp"
#include "signal_values/values.hpp"

namespace quarrow::signal_values {

namespace {

// A decimal integer with an optional sign ("+" only when allow_minus is
// false); the whole text must be digits after the sign.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
    if (text.empty()) return std::nullopt;
    // A '-' stays in the text for from_chars to read; only the '+' is removed, because from_chars
    // refuses it.
    bool negative = false;
    if (text.front() == '+') {
        text.remove_prefix(1);
    } else if (text.front() == '-') {
        if (!allow_minus) return std::nullopt;
        negative = true;
    }
    // Catches a lone "+" (empty after removal) and a lone "-" (negative with one character).
    if (text.empty() || (negative && text.size() == 1)) return std::nullopt;
    // from_chars accepts a leading '-' itself but never '+'; after removing a
    // '+' the text must start with a digit.
    if (!negative && (text.front() < '0' || text.front() > '9')) return std::nullopt;
    Int value{};
    const auto* begin = text.data();
    const auto* end = text.data() + text.size();
    // from_chars reports result_out_of_range for a number that does not fit Int, e.g. "2147483648"
    // for int32.
    const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    // ptr short of end means trailing text such as "12a".
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::string bit_to_text(Bit v) { return v.value == 1 ? "1" : "0"; }

std::string logic_to_text(Logic v) { return std::string(1, v.to_char()); }

std::string i32_to_text(std::int32_t v) { return std::to_string(v); }

std::string i64_to_text(std::int64_t v) { return std::to_string(v); }

std::string f64_to_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The shortest digits that read back, written out in positional notation:
    // fixed notation would print a large value's exact binary expansion
    // (1e23 as 99999999999999991611392) instead of padding them with zeros.
    const json::ShortestDigits d = json::shortest_digits(v);
    const std::string_view digits = d.view();
    std::string text;
    if (d.negative) text += '-';
    // d.point places the decimal point in the digits: "125" with point -2 gives "0.00125", with
    // point 0 "0.125".
    if (d.point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-d.point), '0');
        text += digits;
    } else if (static_cast<std::size_t>(d.point) >= digits.size()) {
        text += digits;
        text.append(static_cast<std::size_t>(d.point) - digits.size(), '0');
    } else {
        text += digits.substr(0, static_cast<std::size_t>(d.point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(d.point));
    }
    return text;
}

std::optional<Bit> bit_from_text(std::string_view text) {
    if (text == "0") return Bit{0};
    if (text == "1") return Bit{1};
    return std::nullopt;
}

std::optional<Logic> logic_from_text(std::string_view text) {
    if (text.size() != 1) return std::nullopt;
    return Logic::from_char(text.front());
}

std::optional<std::int32_t> i32_from_text(std::string_view text) {
    return parse_decimal<std::int32_t>(text, true);
}

std::optional<std::int64_t> i64_from_text(std::string_view text) {
    return parse_decimal<std::int64_t>(text, true);
}

std::optional<double> f64_from_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars reads a leading '-' but not '+', so a '+' is stripped here; "+", "+-1" and "++1"
    // are then refused.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    double value = 0;
    const auto* end = text.data() + text.size();
    // The general format reads fixed and exponent forms, plus the "inf" and "nan" spellings
    // f64_to_text writes.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Out of range (1e999) is refused rather than turned into infinity.
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::string BitComposite::to_text(std::uint64_t bits, std::uint32_t width,
                                  ArrayRepresentation representation) {
    // Signed sign-extends from bit width - 1; Unsigned prints the stored bits unmasked.
    switch (representation) {
        case ArrayRepresentation::Signed:
            return std::to_string(signed_view(bits, width));
        case ArrayRepresentation::Unsigned:
            return std::to_string(bits);
        case ArrayRepresentation::Binary:
            break;
    }
    // Bits above the width are dropped, e.g. width 3 with bits 0b1111 prints "111".
    const std::uint64_t masked = bits & width_mask(width);
    // The significant digits, then zero padding up to the width (at least one digit).
    const std::size_t significant = masked == 0 ? 1 : static_cast<std::size_t>(std::bit_width(masked));
    // Width 4 with bits 0b101: significant 3, digits 4, text "0101"; width 0 with bits 0 still
    // gives "0".
    const std::size_t digits = std::max<std::size_t>(significant, width);
    std::string text(digits, '0');
    for (std::size_t i = 0; i < significant; ++i) {
        if ((masked >> i) & 1) text[digits - 1 - i] = '1';
    }
    return text;
}

std::optional<std::uint64_t> BitComposite::from_text(std::string_view text, std::uint32_t width,
                                                     ArrayRepresentation representation) {
    if (text.empty()) return std::nullopt;
    switch (representation) {
        case ArrayRepresentation::Binary: {
            // A text longer than the width is refused, so its value fits the width.
            if (text.size() > width) return std::nullopt;
            std::uint64_t value = 0;
            unsigned significant = 0;
            for (const char c : text) {
                if (c != '0' && c != '1') return std::nullopt;
                // Leading zeros are not counted: 80 zeros and a '1' pass at width 100, but a 65th
                // significant digit would overflow the 64-bit value.
                if (significant > 0 || c == '1') {
                    if (++significant > 64) return std::nullopt;
                }
                value = (value << 1) | static_cast<std::uint64_t>(c == '1');
            }
            return value;
        }
        case ArrayRepresentation::Signed: {
            const auto value = parse_decimal<std::int64_t>(text, true);
            // Width 0 has no bits, so every signed text is refused.
            if (!value || width == 0) return std::nullopt;
            // From 64 bits on, any int64 fits and is stored as its two's-complement word.
            if (width >= 64) return static_cast<std::uint64_t>(*value);
            const std::int64_t lowest = -(std::int64_t{1} << (width - 1));
            const std::int64_t highest = (std::int64_t{1} << (width - 1)) - 1;
            if (*value < lowest || *value > highest) return std::nullopt;
            // Width 4 accepts -8..7; "-3" gives 0b1101 (13) after masking off the sign extension.
            return static_cast<std::uint64_t>(*value) & width_mask(width);
        }
        case ArrayRepresentation::Unsigned: {
            // The minus sign is refused for unsigned text.
            const auto value = parse_decimal<std::uint64_t>(text, false);
            if (!value) return std::nullopt;
            // Bits above the width are refused: width 4 takes "15" but not "16".
            if ((*value & ~width_mask(width)) != 0) return std::nullopt;
            return *value;
        }
    }
    return std::nullopt;
}

std::string LogicComposite::to_text(LogicComposite value, std::uint32_t width,
                                    ArrayRepresentation representation) {
    // An Unknown value prints "X" in every representation; its bits are not read.
    if (value.unknown) return "X";
    return BitComposite::to_text(value.bits, width, representation);
}

}  // namespace quarrow::signal_values
