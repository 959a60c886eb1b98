#include "simulation/trimming_manager.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/memory.hpp"
#include "simulation/layer_tree/column_memory.hpp"
#include "simulation/state.hpp"
#include "telemetry/log.hpp"

namespace quarrow::simulation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "quarrow::simulation::trimming_manager";
}

asio::awaitable<boost::system::error_code> TrimWakeup::wait() {
    try {
        auto waiting = wakeup_.wait();
        co_await std::move(waiting);
    } catch (const boost::system::system_error& e) {
        co_return e.code();
    }
    co_return boost::system::error_code{};
}

TrimManager::TrimManager(const asio::any_io_executor& executor, std::shared_ptr<TrimWakeup> wakeup,
                         StateHandle state, TrimPeriods periods)
    : wakeup_(std::move(wakeup)),
      state_(std::move(state)),
      periods_(periods),
      long_timer_(executor),
      short_timer_(executor) {
    const auto now = asio::steady_timer::clock_type::now();
    long_timer_.expires_at(now + periods_.long_period);
    short_timer_.expires_at(now + periods_.short_period);
}

std::shared_ptr<TrimManager> TrimManager::spawn(const asio::any_io_executor& executor,
                                                std::shared_ptr<TrimWakeup> wakeup, StateHandle state,
                                                TrimPeriods periods) {
    // One strand for the task and its timers: the waits that a wake-up or a
    // timer cancels complete on other workers otherwise.
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto manager = std::make_shared<TrimManager>(strand, std::move(wakeup), std::move(state), periods);
    asio::co_spawn(
        strand, [manager]() -> asio::awaitable<void> { co_await manager->run(); }, asio::detached);
    return manager;
}

asio::awaitable<void> TrimManager::run() {
    for (;;) {
        auto which =
            co_await (wakeup_->wait() || long_timer_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      short_timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (which.index() == 0) {
            if (std::get<0>(which)) continue;  // cancelled: nothing was signalled
            // A burst of wake-ups trims 200 ms after the last one, unless the
            // long timer comes first. Wake-ups without a gap (tile passes one
            // after another) can win every wait while the long timer is due:
            // its pass is not put off for them.
            const auto now = asio::steady_timer::clock_type::now();
            short_timer_.expires_at(now + periods_.short_period);
            if (long_timer_.expiry() <= now) trim_trees();
            continue;
        }
        const auto& [ec] = which.index() == 1 ? std::get<1>(which) : std::get<2>(which);
        if (ec) continue;  // a re-arm cancelled this wait; the timer's new expiry counts
        trim_trees();
    }
}

void TrimManager::trim_trees() {
    short_timer_.expires_at(asio::steady_timer::clock_type::now() + periods_.parked);
    std::vector<BufferHandle> buffers;
    {
        auto state = state_->lock_with_threshold("TrimManager::trim_trees", std::chrono::milliseconds(10));
        buffers = state->buffers_to_trim();
    }
    if (SimulationState::trim_buffers(buffers)) {
        memory_kept_ = true;
    } else if (memory_kept_) {
        // Giving memory back locks the allocator's arenas while it walks
        // them: done while views decode, it stalls them.
        memory::release_free_memory();
        layer_tree::release_cached_columns();
        memory_kept_ = false;
    }
    long_timer_.expires_at(asio::steady_timer::clock_type::now() + periods_.long_period);
    const auto done = passes_.fetch_add(1, std::memory_order_acq_rel) + 1;
    QLOG_TRACE(kTarget, "trimming pass done", log::f("passes", done));
}

}  // namespace quarrow::simulation
