/*
 * Reads a NumericValueJavascript from a raw JSON value, writes it back as JSON and renders it as
 * debug text. Each of the three functions tests or visits the variant in the same order: Number,
 * Integer, UnsignedInteger.
 */
#include "waveform/protocol/numeric.hpp"

#include <fmt/format.h>

namespace quarrow::waveform::protocol {

Result<NumericValueJavascript> read_numeric_value_javascript(const json::RawValue& raw) {
    using N = NumericValueJavascript;
    const json::Value v = raw.shallow();
    // Any JSON number becomes Number through a double, so an integer needs the string form to stay
    // exact past 2^53.
    if (v.is_number()) return N::number(v.as_double());
    if (v.is_string()) {
        // The signed parse comes first: "-5" and "5" give Integer, and only strings past the
        // signed range, from "9223372036854775808" upward, reach UnsignedInteger. A string that
        // neither parse accepts, and any other JSON type, falls through to the failure.
        if (auto i = json::parse_decimal_i64(v.as_string()); i.ok()) return N::integer(*i);
        if (auto u = json::parse_decimal_u64(v.as_string()); u.ok()) return N::unsigned_integer(*u);
    }
    return fail("data did not match any variant of untagged enum NumericValueJavascript");
}

void write_json(json::Writer& w, const NumericValueJavascript& n) {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, NumericValueJavascript::Number>) {
                w.f64(x.value);
            } else if constexpr (std::is_same_v<X, NumericValueJavascript::Integer>) {
                w.i64_string(x.value);
            } else {
                w.u64_string(x.value);
            }
        },
        n.v);
}

std::string debug(const NumericValueJavascript& n) {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, NumericValueJavascript::Number>) {
                return "Number(" + json::format_f64_debug(x.value) + ")";
            } else if constexpr (std::is_same_v<X, NumericValueJavascript::Integer>) {
                return fmt::format("Integer({})", x.value);
            } else {
                return fmt::format("UnsignedInteger({})", x.value);
            }
        },
        n.v);
}

}  // namespace quarrow::waveform::protocol
