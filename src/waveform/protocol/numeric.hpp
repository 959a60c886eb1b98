// The two numeric encodings of the front-end protocols: unsigned 64-bit
// numbers carried as JSON strings of decimal digits (JavaScript numbers lose
// precision above 2^53), and NumericValueJavascript, a value limit that is
// either a JSON number or an integer carried as a string; and the array
// representation that the waveform requests carry as a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "json/json.hpp"
#include "signal_values/array_representation.hpp"
#include "simulation/records.hpp"

namespace quarrow::waveform::protocol {

inline constexpr std::string_view kStringEncodedU64 = "a string-encoded u64";

// A JSON string of an optional "+" and decimal digits, 0..=18446744073709551615.
// Any other JSON value: "invalid type: ..., expected a string-encoded u64".
// Bad strings: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type".
Result<std::uint64_t> deserialize_u64_from_javascript(const json::RawValue& v);
// The same, refusing 0 with "number would be zero for non-zero type".
Result<std::uint64_t> deserialize_non_zero_u64_from_javascript(const json::RawValue& v);
// null gives none (an absent key gives none through the caller's default).
Result<std::optional<std::uint64_t>> deserialize_option_u64_from_javascript(const json::RawValue& v);
inline Result<std::optional<std::uint64_t>> deserialize_optional_u64_from_javascript(const json::RawValue& v) {
    return deserialize_option_u64_from_javascript(v);
}
Result<std::optional<std::uint64_t>> deserialize_optional_non_zero_u64_from_javascript(const json::RawValue& v);

// Writes a u64 as a JSON string of its decimal digits.
inline void serialize_u64_to_javascript(json::Writer& w, std::uint64_t u) { w.u64_string(u); }

// A value limit (simulation/records.hpp). Read from any JSON number (Number),
// a JSON string of a signed 64-bit decimal (Integer) or a JSON string of an
// unsigned decimal above the signed range (UnsignedInteger), tried in that order.
using simulation::NumericValueJavascript;

// How a composite signal of bits is shown: 0 binary digits, 1 signed decimal,
// 2 unsigned decimal.
using signal_values::ArrayRepresentation;
// 0, 1 and 2 give the three representations; any other number is logged at
// ERROR ("Tried to create ArrayRepresentation from unknown value: N") and
// gives binary digits, so that the request goes on.
inline ArrayRepresentation array_representation_from_number(std::uint32_t n) {
    return signal_values::array_representation_from_u32(n);
}

// Fails with "data did not match any variant of untagged enum NumericValueJavascript".
Result<NumericValueJavascript> read_numeric_value_javascript(const json::RawValue& v);
// Number as a JSON number ("5.0", null when not finite); the integers as JSON
// strings of their decimal digits.
void write_json(json::Writer& w, const NumericValueJavascript& n);
// "Number(5.0)", "Integer(-5)", "UnsignedInteger(9223372036854775808)".
std::string debug(const NumericValueJavascript& n);

}  // namespace quarrow::waveform::protocol
