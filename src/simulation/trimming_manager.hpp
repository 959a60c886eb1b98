// Gives back the memory of decoded shards: a per-simulation task that, on a
// timer, offloads the shards of every waveform buffer read since its previous
// pass, so decoded events live about two seconds after their last use, and
// compacts the stores that took no events since its previous pass.
//
//   auto wakeup = std::make_shared<TrimWakeup>();
//   auto manager = TrimManager::spawn(executor, wakeup, state);   // runs until the runtime stops
//   wakeup->notify();   // brings the next pass forward to 200 ms from now
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "parkmeter/metered_mutex.hpp"
#include "runtime/wakeup.hpp"

namespace quarrow::simulation {

class SimulationState;

// A wake-up that one task awaits and anyone may signal. Signals that arrive
// while one is pending merge into it; signalling never blocks.
class TrimWakeup {
public:
    void notify() { wakeup_.raise(); }
    // Completes once a signal is (or already was) pending, consuming it. On
    // cancellation it completes with an error and consumes nothing.
    boost::asio::awaitable<boost::system::error_code> wait();

private:
    runtime::Wakeup wakeup_;
};

struct TrimPeriods {
    // Between the end of one pass and the next.
    std::chrono::steady_clock::duration long_period = std::chrono::seconds(2);
    // From start-up or from a wake-up to the pass it brings forward.
    std::chrono::steady_clock::duration short_period = std::chrono::milliseconds(200);
    // How far a pass pushes the short timer out of play until the next wake-up.
    std::chrono::steady_clock::duration parked = std::chrono::hours(100);
};

class TrimManager : public std::enable_shared_from_this<TrimManager> {
public:
    using StateHandle = std::shared_ptr<parkmeter::MeteredMutex<SimulationState>>;

    // Arms the long timer at now + long period and the short one at now + short period.
    TrimManager(const boost::asio::any_io_executor& executor, std::shared_ptr<TrimWakeup> wakeup,
                StateHandle state, TrimPeriods periods = {});

    // Creates the manager and starts its task on the executor; the task keeps
    // the manager (and so the state) alive until the executor's context stops.
    static std::shared_ptr<TrimManager> spawn(const boost::asio::any_io_executor& executor,
                                              std::shared_ptr<TrimWakeup> wakeup, StateHandle state,
                                              TrimPeriods periods = {});

    // The task body: waits for the wake-up or either timer, forever. The
    // caller keeps the manager alive while it runs (spawn does).
    boost::asio::awaitable<void> run();

    // One pass: parks the short timer, takes the buffers under the state
    // lock, trims each under its own lock alone, then re-arms the long timer
    // from the end of the pass. The memory of freed decoded events stays with
    // the allocator and the column blocks (layer_tree/column_memory.hpp) while
    // the stores are being read, for the next reads' decodes; the first pass
    // that frees nothing gives it back to the system.
    void trim_trees();

    // Passes done so far (for tests and diagnostics).
    std::uint64_t passes() const noexcept { return passes_.load(std::memory_order_acquire); }

    const std::shared_ptr<TrimWakeup>& wakeup() const noexcept { return wakeup_; }

private:
    std::shared_ptr<TrimWakeup> wakeup_;
    StateHandle state_;
    TrimPeriods periods_;
    boost::asio::steady_timer long_timer_;
    boost::asio::steady_timer short_timer_;
    std::atomic<std::uint64_t> passes_{0};
    bool memory_kept_ = false;  // a pass freed decoded events that were not given back yet
};

}  // namespace quarrow::simulation
