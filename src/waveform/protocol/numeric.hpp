// The numbers of the waveform protocol: NumericValueJavascript, a value limit
// that is either a JSON number or an integer carried as a string, and the
// array representation that the waveform requests carry as a number. Unsigned
// 64-bit numbers carried as strings are read by json/javascript.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "json/javascript.hpp"
#include "json/json.hpp"
#include "signal_values/array_representation.hpp"

namespace quarrow::waveform::protocol {

// The string-encoded u64 readers live with the JSON reader; the waveform
// protocol's records name them here.
using json::deserialize_non_zero_u64_from_javascript;
using json::deserialize_option_u64_from_javascript;
using json::deserialize_optional_non_zero_u64_from_javascript;
using json::deserialize_optional_u64_from_javascript;
using json::deserialize_u64_from_javascript;

// A value limit: Number (any JSON number), Integer (a JSON string of a signed
// 64-bit decimal) or UnsignedInteger (a JSON string of an unsigned decimal
// above the signed range), tried in that order when read.
struct NumericValueJavascript {
    struct Number {
        double value = 0.0;
    };
    struct Integer {
        std::int64_t value = 0;
    };
    struct UnsignedInteger {
        std::uint64_t value = 0;
    };
    std::variant<Number, Integer, UnsignedInteger> v;

    static NumericValueJavascript number(double d) { return {Number{d}}; }
    static NumericValueJavascript integer(std::int64_t i) { return {Integer{i}}; }
    static NumericValueJavascript unsigned_integer(std::uint64_t u) { return {UnsignedInteger{u}}; }

    // Fails with "data did not match any variant of untagged enum NumericValueJavascript".
    static Result<NumericValueJavascript> from_json(const json::RawValue& v);
    // Number as a JSON number ("5.0", null when not finite); the integers as
    // JSON strings of their decimal digits.
    void write_json(json::Writer& w) const;
    // "Number(5.0)", "Integer(-5)", "UnsignedInteger(9223372036854775808)".
    std::string debug() const;

    // Same variant and same payload (floats compared bitwise, so NaN equals itself).
    friend bool operator==(const NumericValueJavascript& a, const NumericValueJavascript& b);
};

// How a composite signal of bits is shown: 0 binary digits, 1 signed decimal,
// 2 unsigned decimal.
using signal_values::ArrayRepresentation;
// 0, 1 and 2 give the three representations; any other number is logged at
// ERROR ("Tried to create ArrayRepresentation from unknown value: N") and
// gives binary digits, so that the request goes on.
inline ArrayRepresentation array_representation_from_number(std::uint32_t n) {
    return signal_values::array_representation_from_u32(n);
}

inline Result<NumericValueJavascript> read_numeric_value_javascript(const json::RawValue& v) {
    return NumericValueJavascript::from_json(v);
}
inline void write_json(json::Writer& w, const NumericValueJavascript& n) { n.write_json(w); }

}  // namespace quarrow::waveform::protocol
