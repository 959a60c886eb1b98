// Running statistics of a waveform buffer: first and latest timestamp, event
// count and value limits, updated in one pass over each appended batch so that
// summaries never read the store.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "signal_values/values.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation {

struct TimestampStatistics {
    std::optional<tavrin::PhysicalTime> first_timestamp;
    std::optional<tavrin::PhysicalTime> latest_timestamp;
    std::uint64_t count = 0;

    // `first` and `last` are the physical times of the batch's first and last event.
    void add_batch(tavrin::PhysicalTime first, tavrin::PhysicalTime last, std::uint64_t n) {
        if (n == 0) return;
        if (!first_timestamp) first_timestamp = first;
        latest_timestamp = last;
        count += n;
    }
};

// Limits of a number element (f64, i32, i64); other scalar kinds keep none.
template <class T>
struct NumberLimits {
    T min{};
    T max{};

    // Both limits start at the last value of the first batch (`start`); then
    // every value of the batch is added. Ordinary comparisons: a NaN never
    // replaces a limit, and limits that started at a NaN (the first batch
    // ended with one) give way to the first number, so that a NaN at the end
    // of a batch cannot leave the limits NaN for good.
    static NumberLimits start(T v) noexcept { return NumberLimits{v, v}; }
    void add(T v) noexcept {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(min)) {  // then both are
                min = v;
                max = v;
                return;
            }
        }
        if (v < min) {
            min = v;
        } else if (v > max) {
            max = v;
        }
    }
};

// Limits of a composite element: signed limits over the values sign-extended
// from the width, unsigned limits over the bit patterns. A LogicComposite
// counts its Known values only; `known_seen` tells whether there was one.
struct CompositeLimits {
    std::int64_t signed_min = 0;
    std::int64_t signed_max = 0;
    std::uint64_t unsigned_min = 0;
    std::uint64_t unsigned_max = 0;
    bool known_seen = false;

    static CompositeLimits of(std::uint64_t bits, std::uint32_t width) {
        const std::int64_t s = signal_values::signed_view(bits, width);
        return CompositeLimits{s, s, bits, bits, true};
    }

    void widen(std::uint64_t bits, std::uint32_t width) {
        const std::int64_t s = signal_values::signed_view(bits, width);
        if (s < signed_min) {
            signed_min = s;
        } else if (s > signed_max) {
            signed_max = s;
        }
        if (bits < unsigned_min) {
            unsigned_min = bits;
        } else if (bits > unsigned_max) {
            unsigned_max = bits;
        }
    }

    static void update(std::optional<CompositeLimits>& limits,
                       std::span<const signal_values::BitComposite> values, std::uint32_t width) {
        if (values.empty()) return;
        if (!limits) limits = of(values.back().bits, width);
        for (const auto v : values) limits->widen(v.bits, width);
    }

    static void update(std::optional<CompositeLimits>& limits,
                       std::span<const signal_values::LogicComposite> values, std::uint32_t width) {
        if (values.empty()) return;
        if (!limits) {
            const auto last = values.back();
            limits = last.is_known() ? of(last.bits, width) : CompositeLimits{};
        }
        for (const auto v : values) {
            if (!v.is_known()) continue;
            if (!limits->known_seen) {
                *limits = of(v.bits, width);
            } else {
                limits->widen(v.bits, width);
            }
        }
    }
};

}  // namespace quarrow::simulation
