// MeteredMutex: a plain mutex around a value that remembers where each lock
// was taken and logs a DEBUG event when a hold lasts longer than the lock
// site's threshold. It only reports; it changes no behaviour.
//
//   parkmeter::MeteredMutex<State> state{State{}, "simulation 00000000000001"};
//   {
//       auto guard = state.lock("SimulationState::trim_trees");
//       guard->trim();
//   }  // reported here when held for more than 1 ms
//
// Never hold a guard across a co_await: the holds are short synchronous sections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarrow::parkmeter {

using Clock = std::chrono::steady_clock;

// Default report threshold of `MeteredMutex::lock`.
inline constexpr std::chrono::nanoseconds kDefaultThreshold = std::chrono::milliseconds(1);

// How long a contended lock may wait and still be measured. A lock that waits
// longer is taken without a deadline and its hold is never reported, so that
// waits behind a slow holder are not blamed on the waiter.
inline constexpr std::chrono::nanoseconds kTimedLockWait = std::chrono::microseconds(100);

// Duration text: a decimal number followed by the largest of "s", "ms", "µs"
// and "ns" in which the value is at least 1, with the fraction's trailing
// zeros removed (1.5ms, 2s, 15.2µs, 1.000001ms, 999ns).
std::string format_duration(std::chrono::nanoseconds d);

// Strictly longer than the threshold: a hold of exactly the threshold is not reported.
constexpr bool exceeds_threshold(std::chrono::nanoseconds elapsed,
                                 std::chrono::nanoseconds threshold) noexcept {
    return elapsed > threshold;
}

// The report step for an already measured hold: logs "Lock held for too long"
// at DEBUG (target quarrow::parkmeter) when `elapsed` exceeds `threshold` and
// the target is enabled; any shorter hold as "Lock held" at TRACE.
void report_elapsed(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds threshold,
                    std::string_view mutex_name, std::string_view lock_name);

// The report step of a release: measures now − acquired_at and reports it.
// Also for holders that unlock an underlying mutex themselves.
void report_hold_time(Clock::time_point acquired_at, std::chrono::nanoseconds threshold,
                      std::string_view mutex_name, std::string_view lock_name);

// A small futex mutex. State 0 = free, 1 = held, 2 = held with possibly
// parked waiters. The free path is one compare-and-swap.
class RawMutex {
public:
    RawMutex() = default;
    RawMutex(const RawMutex&) = delete;
    RawMutex& operator=(const RawMutex&) = delete;

    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    // Spins briefly, then parks until the lock is taken or `deadline` passes.
    bool try_lock_until(Clock::time_point deadline) noexcept { return try_lock() || lock_slow(&deadline); }
    void lock() noexcept {
        if (!try_lock()) lock_slow(nullptr);
    }
    void unlock() noexcept {
        std::uint32_t expected = 1;
        if (!state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                            std::memory_order_relaxed)) {
            unlock_slow();
        }
    }

private:
    bool lock_slow(const Clock::time_point* deadline) noexcept;  // nullptr: no deadline
    void unlock_slow() noexcept;

    std::atomic<std::uint32_t> state_{0};
};

template <typename T>
class MeteredMutex;

// Holds a MeteredMutex and gives access to its value. Releasing it (destruction
// or `unlock()`) reports a long hold and then unlocks. Movable, not copyable.
template <typename T>
class [[nodiscard]] MeteredMutexGuard {
public:
    MeteredMutexGuard(MeteredMutexGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)),
          lock_name_(other.lock_name_),
          acquired_at_(other.acquired_at_),
          threshold_(other.threshold_) {}
    MeteredMutexGuard& operator=(MeteredMutexGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
            lock_name_ = other.lock_name_;
            acquired_at_ = other.acquired_at_;
            threshold_ = other.threshold_;
        }
        return *this;
    }
    MeteredMutexGuard(const MeteredMutexGuard&) = delete;
    MeteredMutexGuard& operator=(const MeteredMutexGuard&) = delete;
    ~MeteredMutexGuard() { unlock(); }

    // Early release; does nothing when already released (or moved from).
    void unlock() noexcept {
        if (!mutex_) return;
        auto* m = std::exchange(mutex_, nullptr);
        if (acquired_at_) {
            // The report must never keep the mutex locked.
            try {
                report_hold_time(*acquired_at_, threshold_, m->name_, lock_name_);
            } catch (...) {
            }
        }
        m->raw_.unlock();
    }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }

    T& operator*() const noexcept { return mutex_->value_; }
    // std::addressof: a plain & would look for operator& through T's template
    // arguments, which needs T complete where only a guard is used.
    T* operator->() const noexcept { return std::addressof(mutex_->value_); }
    T& get() const noexcept { return mutex_->value_; }

    std::string_view mutex_name() const noexcept {
        return mutex_ ? std::string_view(mutex_->name_) : std::string_view();
    }
    std::string_view lock_name() const noexcept { return lock_name_; }
    // Absent when the lock was obtained by the unbounded fallback wait.
    std::optional<Clock::time_point> acquired_at() const noexcept { return acquired_at_; }
    std::chrono::nanoseconds threshold() const noexcept { return threshold_; }

private:
    friend class MeteredMutex<T>;
    MeteredMutexGuard(MeteredMutex<T>* m, std::string_view lock_name,
                      std::optional<Clock::time_point> acquired_at,
                      std::chrono::nanoseconds threshold) noexcept
        : mutex_(m), lock_name_(lock_name), acquired_at_(acquired_at), threshold_(threshold) {}

    MeteredMutex<T>* mutex_;
    std::string_view lock_name_;
    std::optional<Clock::time_point> acquired_at_;
    std::chrono::nanoseconds threshold_;
};

// Not reentrant, no poisoned state: an exception that unwinds through a holder
// releases the mutex and leaves the value as it was at that moment.
template <typename T>
class MeteredMutex {
public:
    MeteredMutex() : value_() {}
    explicit MeteredMutex(T value, std::string name = {})
        : name_(std::move(name)), value_(std::move(value)) {}
    template <typename... Args>
    MeteredMutex(std::in_place_t, std::string name, Args&&... args)
        : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

    MeteredMutex(const MeteredMutex&) = delete;
    MeteredMutex& operator=(const MeteredMutex&) = delete;

    // `lock_name` names the lock site and must outlive the guard (a static text).
    MeteredMutexGuard<T> lock(std::string_view lock_name) {
        return lock_with_threshold(lock_name, kDefaultThreshold);
    }

    MeteredMutexGuard<T> lock_with_threshold(std::string_view lock_name, std::chrono::nanoseconds threshold) {
        if (raw_.try_lock()) return MeteredMutexGuard<T>(this, lock_name, Clock::now(), threshold);
        if (raw_.try_lock_until(Clock::now() + kTimedLockWait)) {
            return MeteredMutexGuard<T>(this, lock_name, Clock::now(), threshold);
        }
        raw_.lock();
        return MeteredMutexGuard<T>(this, lock_name, std::nullopt, threshold);
    }

    const std::string& name() const noexcept { return name_; }

private:
    friend class MeteredMutexGuard<T>;
    const std::string name_;
    RawMutex raw_;
    T value_;
};

}  // namespace quarrow::parkmeter
