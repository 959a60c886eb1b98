/*
 * Reads u64 values sent as decimal strings. A JSON string is required and handed to
 * parse_decimal_u64. The non-zero form refuses 0 after a successful parse, and the optional forms
 * turn null into none before reading.
 */
#include "json/javascript.hpp"

namespace quarrow::json {

Result<std::uint64_t> deserialize_u64_from_javascript(const RawValue& raw) {
    const Value v = raw.shallow();
    if (!v.is_string()) return fail(invalid_type(v, kStringEncodedU64));
    return parse_decimal_u64(v.as_string());
}

Result<std::uint64_t> deserialize_non_zero_u64_from_javascript(const RawValue& v) {
    auto r = deserialize_u64_from_javascript(v);
    // A parse error passes through unchanged; only a successfully read 0 is replaced by this
    // error.
    if (r.ok() && *r == 0) return fail("number would be zero for non-zero type");
    return r;
}

Result<std::optional<std::uint64_t>> deserialize_option_u64_from_javascript(const RawValue& v) {
    return read_optional<std::uint64_t>(v, deserialize_u64_from_javascript);
}

Result<std::optional<std::uint64_t>> deserialize_optional_non_zero_u64_from_javascript(const RawValue& v) {
    return read_optional<std::uint64_t>(v, deserialize_non_zero_u64_from_javascript);
}

}  // namespace quarrow::json
