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
#include "simulation/records.hpp"

namespace quarrow::waveform::protocol {

// The string-encoded u64 readers live with the JSON reader; the waveform
// protocol's records name them here.
using json::deserialize_non_zero_u64_from_javascript;
using json::deserialize_option_u64_from_javascript;
using json::deserialize_optional_non_zero_u64_from_javascript;
using json::deserialize_optional_u64_from_javascript;
using json::deserialize_u64_from_javascript;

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
