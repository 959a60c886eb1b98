// A wake-up with one stored permit: raising it while nobody waits stores the
// permit, so the next wait returns at once; several raises before a wait
// count as one. One task waits, anyone may raise; raising never blocks.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quarrow::runtime {

class Wakeup {
public:
    Wakeup() : state_(std::make_shared<State>()) {}
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Wakes the waiting task, or stores the permit for the next wait.
    void raise() {
        std::unique_lock lock(state_->mutex);
        if (auto w = state_->waiters.pop_front()) {
            lock.unlock();
            Waiters::complete(std::move(*w), {});
            return;
        }
        state_->permit = true;
    }

    // Completes once the permit is (or already was) stored, taking it.
    // Aborting the waiting task ends the wait and leaves the permit stored.
    boost::asio::awaitable<void> wait() {
        auto state = state_;
        auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Waiters::Signature>(
            [state](auto handler) {
                auto w = Waiters::make(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (state->permit) {
                    state->permit = false;
                    lock.unlock();
                    Waiters::complete(std::move(w), {});
                    return;
                }
                state->waiters.park(std::move(w), Waiters::remover(state, &State::mutex, &State::waiters));
            },
            boost::asio::use_awaitable);
        co_await std::move(op);
    }

    // Whether a permit is stored (for tests).
    bool is_raised() const {
        std::lock_guard lock(state_->mutex);
        return state_->permit;
    }

private:
    using Waiters = detail::WaitList<>;
    struct State {
        std::mutex mutex;
        bool permit = false;
        Waiters waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quarrow::runtime
