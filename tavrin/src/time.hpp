// Points of simulation time and the identifiers shared with the simulators.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace quarrow::json {
class Writer;
}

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

// Valid simulation ids: 1 ..= 2^53 - 1 (the front end holds them as doubles).
inline constexpr SimulationId kMaxSimulationId = 9007199254740991ULL;

// Parses a simulation id from hexadecimal text (announcement file names): an
// optional "+", then hex digits of either case. Errors: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to
// fit in target type", "simulation instance id N is not in range 1..=9007199254740991".
quarrow::Result<SimulationId> simulation_id_from_str(std::string_view text);

// One of the nine std_ulogic levels, index 0..8 for U X 0 1 Z W L H -.
struct StdLogic {
    std::uint8_t index = 0;

    // Exactly one of the letters "UX01ZWLH-" (upper case only); otherwise
    // "input does not match any std_logic value".
    static quarrow::Result<StdLogic> from_str(std::string_view text);
    char letter() const noexcept;

    friend constexpr auto operator<=>(const StdLogic&, const StdLogic&) = default;
    friend constexpr bool operator==(const StdLogic&, const StdLogic&) = default;
};

// Text forms (log fields, lock names, error texts).
std::string delta_text(Delta d);                                          // "2 δ"
std::string logical_time_text(LogicalTime t);                             // "(1500 fs, 2 δ)"
std::string logical_time_range_text(LogicalTime start, LogicalTime end);  // "(0 fs, 0 δ)..(1500 fs, 2 δ)"
std::string physical_time_text(PhysicalTime t);                           // "PhysicalTime(1500 fs)"
std::string simulation_id_text(SimulationId id);            // "000000000000ff" (at least 14 digits)
std::string simulation_id_debug(SimulationId id);           // "SimulationId(255)"
std::string signal_instance_id_debug(SignalInstanceId id);  // "SignalInstanceId(7)"
std::string signal_element_id_debug(SignalElementId id);    // "SignalElementId(7[0])"

// JSON form of a LogicalTime: {"physical":"1500","delta":"2"}.
void write_json(quarrow::json::Writer& w, const LogicalTime& t);

namespace time {
// Quotient and remainder. A zero divisor is a broken invariant: throws
// std::logic_error("attempt to divide by zero").
std::pair<std::uint64_t, std::uint64_t> div_rem(std::uint64_t dividend, std::uint64_t divisor);
}  // namespace time

}  // namespace tavrin

template <>
struct std::hash<tavrin::SignalElementId> {
    std::size_t operator()(const tavrin::SignalElementId& id) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{id.signal} << 32) | id.element);
    }
};

// fmt::format("{}", logical_time) gives "(1500 fs, 2 δ)".
template <>
struct fmt::formatter<tavrin::LogicalTime> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavrin::LogicalTime& t, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "({} fs, {} δ)", t.physical, t.delta);
    }
};
