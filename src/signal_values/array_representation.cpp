/*
 * Converts ArrayRepresentation to and from its wire number and its display name; an unknown number
 * is logged and falls back to Binary, and to_string also falls back to "Binary" for an enum value
 * outside the three cases.
 */
#include "signal_values/array_representation.hpp"

#include <string>

#include "telemetry/log.hpp"

namespace quarrow::signal_values {

ArrayRepresentation array_representation_from_u32(std::uint32_t value) {
    switch (value) {
        case 0:
            return ArrayRepresentation::Binary;
        case 1:
            return ArrayRepresentation::Signed;
        case 2:
            return ArrayRepresentation::Unsigned;
        default:
            QLOG_ERROR("quarrow::waveform::protocol",
                       "Tried to create ArrayRepresentation from unknown value: " + std::to_string(value));
            return ArrayRepresentation::Binary;
    }
}

std::string_view to_string(ArrayRepresentation representation) noexcept {
    switch (representation) {
        case ArrayRepresentation::Binary:
            return "Binary";
        case ArrayRepresentation::Signed:
            return "Signed";
        case ArrayRepresentation::Unsigned:
            return "Unsigned";
    }
    // Reached only by a value outside the three enumerators, e.g. a cast from 3.
    return "Binary";
}

}  // namespace quarrow::signal_values
