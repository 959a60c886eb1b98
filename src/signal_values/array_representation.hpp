// How a vector signal's value is shown and how its query texts are read.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarrow::signal_values {

enum class ArrayRepresentation : std::uint8_t {
    Binary = 0,    // binary digits
    Signed = 1,    // signed decimal
    Unsigned = 2,  // unsigned decimal
};

// 0, 1 and 2 give the three modes; any other number is logged as an error
// (clients send it) and gives Binary.
ArrayRepresentation array_representation_from_u32(std::uint32_t value);

std::string_view to_string(ArrayRepresentation representation) noexcept;

}  // namespace quarrow::signal_values
