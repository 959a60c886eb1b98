/*
 * Formats a signal id as text and compares numeric value limits by alternative and payload.
 */
#include "simulation/records.hpp"

#include <bit>

namespace quarrow::simulation {

std::string to_string(const FrontendSignalId& id) { return fmt::format("{}", id); }

bool operator==(const NumericValueJavascript& a, const NumericValueJavascript& b) {
    // Different alternatives are unequal even for the same number (Integer 5 is not
    // UnsignedInteger 5); equal indices make the std::get calls on b valid.
    if (a.v.index() != b.v.index()) return false;
    // Bitwise float comparison: NaN equals itself, but 0.0 and -0.0 differ.
    if (const auto* n = std::get_if<NumericValueJavascript::Number>(&a.v))
        return std::bit_cast<std::uint64_t>(n->value) ==
               std::bit_cast<std::uint64_t>(std::get<NumericValueJavascript::Number>(b.v).value);
    if (const auto* i = std::get_if<NumericValueJavascript::Integer>(&a.v))
        return i->value == std::get<NumericValueJavascript::Integer>(b.v).value;
    // Only UnsignedInteger remains here.
    return std::get<NumericValueJavascript::UnsignedInteger>(a.v).value ==
           std::get<NumericValueJavascript::UnsignedInteger>(b.v).value;
}

}  // namespace quarrow::simulation
