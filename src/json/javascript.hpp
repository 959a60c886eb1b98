// Unsigned 64-bit numbers as JavaScript clients send them: JSON strings of
// decimal digits, since a JavaScript number loses precision above 2^53. Both
// front-end protocols read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "json/json.hpp"

namespace quarrow::json {

inline constexpr std::string_view kStringEncodedU64 = "a string-encoded u64";

// A JSON string of an optional "+" and decimal digits, 0..=18446744073709551615.
// Any other JSON value: "invalid type: ..., expected a string-encoded u64".
// Bad strings: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type".
Result<std::uint64_t> deserialize_u64_from_javascript(const RawValue& v);
// The same, refusing 0 with "number would be zero for non-zero type".
Result<std::uint64_t> deserialize_non_zero_u64_from_javascript(const RawValue& v);
// null gives none (an absent key gives none through the caller's default).
Result<std::optional<std::uint64_t>> deserialize_option_u64_from_javascript(const RawValue& v);
inline Result<std::optional<std::uint64_t>> deserialize_optional_u64_from_javascript(const RawValue& v) {
    return deserialize_option_u64_from_javascript(v);
}
Result<std::optional<std::uint64_t>> deserialize_optional_non_zero_u64_from_javascript(const RawValue& v);

}  // namespace quarrow::json
