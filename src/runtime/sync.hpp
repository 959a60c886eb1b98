// Asynchronous synchronisation for tasks: a counting semaphore whose permits are
// owned values, a mutex without data built on it, and cancellation tokens that
// form a tree (cancelling a token cancels its children, never its parent).
//
// Every type here is a handle on shared state: the state lives until the last
// handle, permit or guard lets go, so a guard keeps its mutex alive and may be
// moved to another task. The states' own std::mutex is held only to change a
// few fields and is never held while a waiter's completion runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace quarrow::runtime {

class Semaphore;

// One or more permits taken from a semaphore; given back when the permit is
// dropped. Movable between tasks; an empty permit holds nothing.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& o) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }
    // Gives the permits back now.
    void release();

    struct State;

private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

struct SemaphorePermit::State {
    using Waiters = detail::WaitList<SemaphorePermit>;
    std::mutex mutex;
    std::size_t available = 0;
    Waiters waiters;  // first come, first served

    void release_one(const std::shared_ptr<State>& self);
};

// A counting semaphore; waiters get permits in the order in which they asked.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    // Waits for one permit. Aborting the waiting task ends the wait without a permit.
    boost::asio::awaitable<SemaphorePermit> acquire();
    // One permit when one is free and nobody waits before us.
    std::optional<SemaphorePermit> try_acquire();
    std::size_t available() const;

private:
    std::shared_ptr<SemaphorePermit::State> state_;
};

// A mutex without data whose guard is owned: it can be kept after the scope that
// locked it and moved between tasks. Lock order is first come, first served.
class AsyncMutex {
public:
    using Guard = SemaphorePermit;
    AsyncMutex() : permits_(1) {}

    boost::asio::awaitable<Guard> lock() { return permits_.acquire(); }
    std::optional<Guard> try_lock() { return permits_.try_acquire(); }
    bool is_locked() const { return permits_.available() == 0; }

private:
    Semaphore permits_;
};

// A cancellation flag shared by every copy of a token. Cancelling is permanent
// and reaches every child token made from it, however deep; a child's
// cancellation does not reach its parent.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;
    // A new token that is cancelled with this one (at once when this one already is).
    CancellationToken child() const;
    // Completes when the token is cancelled. Aborting the waiting task ends the wait.
    boost::asio::awaitable<void> cancelled() const;

    struct State;

private:
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

struct CancellationToken::State {
    using Waiters = detail::WaitList<>;
    std::mutex mutex;
    bool cancelled = false;
    Waiters waiters;
    std::vector<std::weak_ptr<State>> children;
    std::size_t prune_at = 8;  // children are swept of dead entries when the list reaches this size

    static void cancel(const std::shared_ptr<State>& self);
};

}  // namespace quarrow::runtime
