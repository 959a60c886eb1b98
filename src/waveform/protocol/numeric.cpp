#include "waveform/protocol/numeric.hpp"

#include <fmt/format.h>

#include <bit>

namespace quarrow::waveform::protocol {

Result<NumericValueJavascript> NumericValueJavascript::from_json(const json::RawValue& raw) {
    const json::Value v = raw.shallow();
    if (v.is_number()) return number(v.as_double());
    if (v.is_string()) {
        if (auto i = json::parse_decimal_i64(v.as_string()); i.ok()) return integer(*i);
        if (auto u = json::parse_decimal_u64(v.as_string()); u.ok()) return unsigned_integer(*u);
    }
    return fail("data did not match any variant of untagged enum NumericValueJavascript");
}

void NumericValueJavascript::write_json(json::Writer& w) const {
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Number>) {
                w.f64(x.value);
            } else if constexpr (std::is_same_v<X, Integer>) {
                w.i64_string(x.value);
            } else {
                w.u64_string(x.value);
            }
        },
        v);
}

std::string NumericValueJavascript::debug() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, Number>) {
                return "Number(" + json::format_f64_debug(x.value) + ")";
            } else if constexpr (std::is_same_v<X, Integer>) {
                return fmt::format("Integer({})", x.value);
            } else {
                return fmt::format("UnsignedInteger({})", x.value);
            }
        },
        v);
}

bool operator==(const NumericValueJavascript& a, const NumericValueJavascript& b) {
    if (a.v.index() != b.v.index()) return false;
    if (const auto* n = std::get_if<NumericValueJavascript::Number>(&a.v))
        return std::bit_cast<std::uint64_t>(n->value) ==
               std::bit_cast<std::uint64_t>(std::get<NumericValueJavascript::Number>(b.v).value);
    if (const auto* i = std::get_if<NumericValueJavascript::Integer>(&a.v))
        return i->value == std::get<NumericValueJavascript::Integer>(b.v).value;
    return std::get<NumericValueJavascript::UnsignedInteger>(a.v).value ==
           std::get<NumericValueJavascript::UnsignedInteger>(b.v).value;
}

}  // namespace quarrow::waveform::protocol
