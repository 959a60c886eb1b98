// The plain records the event store computes for its readers: how a signal
// element is named, a value limit and the limits of a signal, the running
// statistics of a tracked signal and one element's value text at a time.
// The front-end protocols write them (waveform/protocol); nothing here knows
// an encoding.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "tavrin/src/time.hpp"

namespace quarrow::simulation {

// A signal as a whole (no element index) or one element of it.
struct FrontendSignalId {
    tavrin::SignalInstanceId signal_id = 0;
    std::optional<std::uint32_t> element_index;

    // Orders by signal, then a whole signal before its elements.
    friend auto operator<=>(const FrontendSignalId&, const FrontendSignalId&) = default;
    friend bool operator==(const FrontendSignalId&, const FrontendSignalId&) = default;
};

// "FrontendSignalId(5[3])", or "FrontendSignalId(5)" for a whole signal: the
// text of log fields, error texts and diagnostic forms.
std::string to_string(const FrontendSignalId& id);

// A value limit: Number (a float), Integer (a signed 64-bit integer) or
// UnsignedInteger (an unsigned integer above the signed range).
struct NumericValueJavascript {
    struct Number {
        double value = 0.0;
    };
    struct Integer {
        std::int64_t value = 0;
    };
    struct UnsignedInteger {
        std::uint64_t value = 0;
    };
    std::variant<Number, Integer, UnsignedInteger> v;

    static NumericValueJavascript number(double d) { return {Number{d}}; }
    static NumericValueJavascript integer(std::int64_t i) { return {Integer{i}}; }
    static NumericValueJavascript unsigned_integer(std::uint64_t u) { return {UnsignedInteger{u}}; }

    // Same variant and same payload (floats compared bitwise, so NaN equals itself).
    friend bool operator==(const NumericValueJavascript& a, const NumericValueJavascript& b);
};

// Smallest and largest value of a signal.
struct MinMax {
    NumericValueJavascript min = NumericValueJavascript::number(0.0);
    NumericValueJavascript max = NumericValueJavascript::number(0.0);
    friend bool operator==(const MinMax&, const MinMax&) = default;
};

// The running statistics of one tracked element or vector signal.
struct SignalInformation {
    FrontendSignalId element;
    std::optional<MinMax> value_limits;
    tavrin::PhysicalTime first_timestamp = 0;
    tavrin::PhysicalTime latest_timestamp = 0;
    std::uint64_t number_tracked_values = 0;
    friend bool operator==(const SignalInformation&, const SignalInformation&) = default;
};

// One element's display text at a time; none when it has no value there.
struct SelectedValue {
    FrontendSignalId element;
    std::optional<std::string> value;
    friend bool operator==(const SelectedValue&, const SelectedValue&) = default;
};

}  // namespace quarrow::simulation

template <>
struct std::hash<quarrow::simulation::FrontendSignalId> {
    std::size_t operator()(const quarrow::simulation::FrontendSignalId& id) const noexcept {
        // An absent index hashes apart from every present one.
        const std::uint64_t element = id.element_index ? (std::uint64_t{*id.element_index} << 1) | 1 : 0;
        return std::hash<std::uint64_t>{}((std::uint64_t{id.signal_id} << 34) ^ element);
    }
};

template <>
struct fmt::formatter<quarrow::simulation::FrontendSignalId> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const quarrow::simulation::FrontendSignalId& id, Ctx& ctx) const {
        if (id.element_index)
            return fmt::format_to(ctx.out(), "FrontendSignalId({}[{}])", id.signal_id, *id.element_index);
        return fmt::format_to(ctx.out(), "FrontendSignalId({})", id.signal_id);
    }
};
