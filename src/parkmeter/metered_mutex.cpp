/*
 * Holds the out-of-line parts of the header's futex mutex and hold-time reporting.
 * RawMutex::lock_slow spins briefly, then marks the word contended (2) and parks on it through the
 * futex syscall until it swaps the word from 0. unlock_slow frees the word and wakes one parked
 * thread, so any lock taken through the contended path hands its wake-up on. report_hold_time
 * measures a finished hold and passes it to report_elapsed, which logs it at TRACE or DEBUG, using
 * format_duration for the text.
 */
#include "parkmeter/metered_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include <fmt/format.h>

#include "telemetry/log.hpp"

namespace quarrow::parkmeter {

namespace {

constexpr std::string_view kTarget = "quarrow::parkmeter";

// Spins before parking: most holds are shorter than a futex round trip.
constexpr int kSpinIterations = 100;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Parks while *addr == expected, until woken or the absolute monotonic deadline passes.
void futex_wait(std::atomic<std::uint32_t>* addr, std::uint32_t expected,
                const Clock::time_point* deadline) noexcept {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline) {
        // steady_clock counts CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an absolute time.
        auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        // A deadline before the clock's epoch becomes zero, a time already passed, so the wait
        // times out at once.
        if (since < 0) since = 0;
        ts.tv_sec = static_cast<time_t>(since / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(since % 1'000'000'000);
        tsp = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
              expected, tsp, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<std::uint32_t>* addr) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
              nullptr, 0);
}

}  // namespace

// The futex call takes the atomic's address as a plain 32-bit word, which needs identical size.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool RawMutex::lock_slow(const Clock::time_point* deadline) noexcept {
    for (int i = 0; i < kSpinIterations; ++i) {
        // The relaxed load skips the compare-and-swap while the lock is visibly held.
        if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return true;
        cpu_relax();
    }
    // Mark the lock contended; whoever gets it this way unlocks through the wake path.
    std::uint32_t c = state_.exchange(2, std::memory_order_acquire);
    // The exchange returns the previous state, so 0 means this thread took the lock, with the word
    // left at 2.
    while (c != 0) {
        if (deadline && Clock::now() >= *deadline) return false;
        // Returns at once if the word is no longer 2, so a release between the exchange and this
        // call is not missed.
        futex_wait(&state_, 2, deadline);
        c = state_.exchange(2, std::memory_order_acquire);
    }
    return true;
}

void RawMutex::unlock_slow() noexcept {
    // Cleared before the wake, so the woken thread's exchange can see 0 and take the lock.
    state_.store(0, std::memory_order_release);
    futex_wake_one(&state_);
}

std::string format_duration(std::chrono::nanoseconds d) {
    auto count = d.count();
    std::string out;
    unsigned long long ns;
    if (count < 0) {
        out.push_back('-');
        ns = static_cast<unsigned long long>(-(count + 1)) + 1;  // also right for the minimum
    } else {
        ns = static_cast<unsigned long long>(count);
    }

    unsigned long long unit;
    int digits;
    std::string_view suffix;
    // The largest unit where the value is at least 1, for example 1'500'000 ns takes the ms
    // branch, giving "1" and a fraction of 500000.
    if (ns >= 1'000'000'000ULL) {
        unit = 1'000'000'000ULL, digits = 9, suffix = "s";
    } else if (ns >= 1'000'000ULL) {
        unit = 1'000'000ULL, digits = 6, suffix = "ms";
    } else if (ns >= 1'000ULL) {
        unit = 1'000ULL, digits = 3, suffix = "µs";
    } else {
        fmt::format_to(std::back_inserter(out), "{}ns", ns);
        return out;
    }

    fmt::format_to(std::back_inserter(out), "{}", ns / unit);
    if (auto frac = ns % unit; frac != 0) {
        // Zero-padding to the unit's width keeps leading zeros: 1'000'001 ns gives fraction 1 as
        // "000001", so "1.000001ms".
        auto text = fmt::format("{:0{}}", frac, digits);
        // The fraction is nonzero, so a non-zero digit always exists. Trimming "500000" leaves
        // "5", giving "1.5ms".
        text.erase(text.find_last_not_of('0') + 1);
        out.push_back('.');
        out += text;
    }
    out += suffix;
    return out;
}

void report_elapsed(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds threshold,
                    std::string_view mutex_name, std::string_view lock_name) {
    if (!exceeds_threshold(elapsed, threshold)) {
        // Every other measured hold, for tracing how long locks are held at all.
        QLOG_TRACE(kTarget, "Lock held", log::f("mutex_name", mutex_name), log::f("lock_name", lock_name),
                   log::f("elapsed", format_duration(elapsed)));
        return;
    }
    QLOG_DEBUG(kTarget, "Lock held for too long", log::f("mutex_name", mutex_name),
               log::f("lock_name", lock_name), log::f("elapsed", format_duration(elapsed)));
}

void report_hold_time(Clock::time_point acquired_at, std::chrono::nanoseconds threshold,
                      std::string_view mutex_name, std::string_view lock_name) {
    // The guard records acquired_at from the same steady clock, so the difference is never
    // negative.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - acquired_at);
    report_elapsed(elapsed, threshold, mutex_name, lock_name);
}

}  // namespace quarrow::parkmeter
