#include "signal_values/array_representation.hpp"

#include <string>

#include "telemetry/log.hpp"

namespace quarrow::signal_values {

ArrayRepresentation array_representation_from_u32(std::uint32_t value) {
    switch (value) {
        case 0:
            return ArrayRepresentation::Number;
        case 1:
            return ArrayRepresentation::Integer;
        case 2:
            return ArrayRepresentation::UnsignedInteger;
        default:
            QLOG_ERROR("quarrow::waveform::protocol",
                       "Tried to create ArrayRepresentation from unknown value: " + std::to_string(value));
            return ArrayRepresentation::Number;
    }
}

std::string_view to_string(ArrayRepresentation representation) noexcept {
    switch (representation) {
        case ArrayRepresentation::Number:
            return "Number";
        case ArrayRepresentation::Integer:
            return "Integer";
        case ArrayRepresentation::UnsignedInteger:
            return "UnsignedInteger";
    }
    return "Number";
}

}  // namespace quarrow::signal_values
