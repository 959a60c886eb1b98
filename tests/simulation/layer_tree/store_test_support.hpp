// Helpers shared by the layer and tree tests: raw simulator events and a
// reference fold of raw events.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal_values/signal_values.hpp"
#include "tavrin/src/from_simulator.hpp"
#include "tavrin/src/time.hpp"
#include "telemetry/log.hpp"

namespace store_test {

using tavrin::LogicalTime;
using RawEvent = tavrin::from_simulator::Event;

inline RawEvent raw(std::uint64_t physical, std::uint64_t delta, std::uint64_t value) {
    return RawEvent{LogicalTime{physical, delta}, value};
}

// The bin of the events whose physical time lies in [from, to), folded one by
// one; the events must be in time order.
template <class V>
std::optional<quarrow::signal_values::LayerBin<V>> fold_raw(const std::vector<RawEvent>& events,
                                                            std::uint64_t from, std::uint64_t to) {
    std::optional<quarrow::signal_values::LayerBin<V>> bin;
    // Events are in time order: start at the first one of the range.
    auto it = std::partition_point(events.begin(), events.end(),
                                   [&](const RawEvent& e) { return e.time.physical < from; });
    for (; it != events.end() && it->time.physical < to; ++it) {
        const V v = quarrow::signal_values::event_value<V>(*it);
        if (!bin)
            bin = quarrow::signal_values::LayerBin<V>::start(v, 0);
        else
            bin->fold(v, 0);
    }
    return bin;
}

// Collects the log events written while it lives ("target|message" each).
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_unique<Sink>(lines_);
        std::vector<std::unique_ptr<quarrow::log::Sink>> sinks;
        sinks.push_back(std::move(sink));
        quarrow::log::install(quarrow::log::Filter{}, std::move(sinks));
    }
    ~LogCapture() { quarrow::log::install(quarrow::log::Filter{}, {}); }
    const std::vector<std::string>& lines() const { return *lines_; }

private:
    struct Sink : quarrow::log::Sink {
        explicit Sink(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
        void write(const quarrow::log::Record& r) override {
            out_->push_back(std::string(r.target) + "|" + std::string(r.message));
        }
        std::shared_ptr<std::vector<std::string>> out_;
    };
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace store_test
