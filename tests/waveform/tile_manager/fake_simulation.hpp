// A simulation state filled by the test: plain signals 1..n (odd ids 32-bit
// integers, even ids bits), one 4-bit vector tracked whole and per element,
// and a deterministic stream of events that advances the simulation time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "simulation/signal_descriptors.hpp"
#include "simulation/state.hpp"
#include "tests/simulation/test_support.hpp"
#include "waveform/update_bucket.hpp"

namespace quarrow::waveform::testing {

inline constexpr std::uint32_t kVector = 1000;     // a 4-element bit vector
inline constexpr std::uint32_t kUntracked = 2000;  // in the design, never tracked
inline constexpr std::uint32_t kWide = 3000;       // 65,536 bits: too wide for a value text

inline protocol::FrontendSignalId el(std::uint32_t signal, std::uint32_t element = 0) {
    return protocol::FrontendSignalId{signal, element};
}
inline protocol::FrontendSignalId whole(std::uint32_t signal) {
    return protocol::FrontendSignalId{signal, std::nullopt};
}

// Aborts a task and waits until it has ended, so that nothing it holds
// outlives the test's runtime.
inline void abort_and_wait(runtime::Runtime& rt, runtime::TaskHandle& task) {
    task.abort();
    for (int i = 0; i < 2000 && !task.finished(); ++i) {
        rt.block_on([]() -> runtime::Task<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
        }());
    }
}

class FakeSimulation {
public:
    // `plain` signals (ids 1..plain) and the vector, all tracked, no events yet.
    // With `wide`, also the vector kWide, tracked whole.
    explicit FakeSimulation(std::uint32_t plain, std::uint64_t seed = 1, bool wide = false)
        : plain_(plain), rng_(seed) {
        using namespace simulation::testing;
        std::vector<tavrin::Signal> signals;
        for (std::uint32_t id = 1; id <= plain; ++id) {
            signals.push_back({fmt::format("s{}", id), id, id % 2 ? integer_type(-1000, 1000) : bit_type()});
        }
        signals.push_back({"v", kVector, array_type(4, bit_type())});
        signals.push_back({"u", kUntracked, bit_type()});
        if (wide) signals.push_back({"w", kWide, array_type(65536, bit_type())});
        state = simulation::SimulationState::create_shared(
            0x2a, simulation::SignalDescriptors::from_design_hierarchy(hierarchy_with(std::move(signals))));
        auto s = state->lock("test");
        for (std::uint32_t id = 1; id <= plain; ++id) s->track_signal({id, 0});
        s->track_composite_signal(kVector);
        for (std::uint32_t e = 0; e < 4; ++e) s->track_signal({kVector, e});
        if (wide) s->track_composite_signal(kWide);
    }

    // Events for every signal in (time, to], about one per `step` time units,
    // some with several delta cycles at one time; the simulation time becomes
    // (to, 0). Returns the new time.
    tavrin::LogicalTime advance(std::uint64_t to, std::uint64_t step = 7) {
        tavrin::from_simulator::EventsUpdate u;
        const tavrin::LogicalTime from = time_;
        u.time_range = {from, tavrin::LogicalTime{to, 0}};
        const auto first = from.physical == 0 && !started_ ? 0 : from.physical + 1;
        started_ = true;
        std::uniform_int_distribution<std::uint64_t> gap(1, 2 * step);
        std::uniform_int_distribution<int> deltas(0, 3);
        const bool opening = first == 0;
        const auto events_for = [&](bool bit) {
            std::vector<tavrin::from_simulator::Event> events;
            std::uint64_t start = first;
            if (opening && !bit) {
                // Both extremes first, so that the tracked limits (which
                // scale number tiles without a y range) never change later.
                events.push_back(
                    {tavrin::LogicalTime{0, 0}, static_cast<std::uint64_t>(std::int64_t{-1000})});
                events.push_back({tavrin::LogicalTime{0, 1}, 1000});
                start = 1;
            }
            for (std::uint64_t t = start; t <= to; t += gap(rng_)) {
                const int n = deltas(rng_) == 3 ? 3 : 1;
                for (int d = 0; d < n; ++d) {
                    const auto raw =
                        bit ? rng_() % 2
                            : static_cast<std::uint64_t>(static_cast<std::int64_t>(rng_() % 2001) - 1000);
                    events.push_back({tavrin::LogicalTime{t, static_cast<std::uint64_t>(d)}, raw});
                }
            }
            return events;
        };
        for (std::uint32_t id = 1; id <= plain_; ++id) {
            const auto events = events_for(id % 2 == 0);
            u.add_signal({id, 0}, events);
        }
        for (std::uint32_t e = 0; e < 4; ++e) {
            const auto events = events_for(true);
            u.add_signal({kVector, e}, events);
        }
        auto s = state->lock("test");
        s->append_events(u);
        time_ = s->simulation_time();
        return time_;
    }

    // Appends the given events (times after the current one) and moves the
    // simulation time to `to`.
    void append(const std::vector<
                    std::pair<tavrin::SignalElementId, std::vector<tavrin::from_simulator::Event>>>& changes,
                tavrin::LogicalTime to) {
        tavrin::from_simulator::EventsUpdate u;
        u.time_range = {time_, to};
        for (const auto& [id, events] : changes) u.add_signal(id, events);
        auto s = state->lock("test");
        s->append_events(u);
        time_ = s->simulation_time();
        started_ = true;
    }

    tavrin::LogicalTime time() const { return time_; }

    SimulationStateHandle state;

private:
    std::uint32_t plain_;
    std::mt19937_64 rng_;
    tavrin::LogicalTime time_{};
    bool started_ = false;
};

}  // namespace quarrow::waveform::testing
