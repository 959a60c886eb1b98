// Points of simulation time and the identifiers shared with the simulators.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavrin {

using PhysicalTime = std::uint64_t;  // femtoseconds
using Delta = std::uint64_t;         // delta cycles within one physical time
using SimulationId = std::uint64_t;
using SignalInstanceId = std::uint32_t;  // never 0

struct LogicalTime {
    PhysicalTime physical = 0;
    Delta delta = 0;

    friend constexpr auto operator<=>(const LogicalTime&, const LogicalTime&) = default;
    friend constexpr bool operator==(const LogicalTime&, const LogicalTime&) = default;

    static constexpr LogicalTime max() { return {UINT64_MAX, UINT64_MAX}; }
};

struct SignalElementId {
    SignalInstanceId signal = 0;
    std::uint32_t element = 0;

    friend constexpr auto operator<=>(const SignalElementId&, const SignalElementId&) = default;
    friend constexpr bool operator==(const SignalElementId&, const SignalElementId&) = default;
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::SignalElementId> {
    std::size_t operator()(const tavrin::SignalElementId& id) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{id.signal} << 32) | id.element);
    }
};
