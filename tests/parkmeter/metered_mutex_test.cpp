/*
 * Tests MeteredMutex, which owns its value and hands out guards that time each hold and log it on
 * release, together with the RawMutex under it. Capture installs a log sink only when the filter
 * changes, and drains it so each test reads just its own records. report_elapsed logs at DEBUG
 * only when a hold is strictly longer than its threshold, and at TRACE otherwise. Guard tests
 * cover release by scope, early unlock, move, move assignment and exception, and a lock that had
 * to wait is never reported. The final test must run last because it changes the process-wide
 * filter.
 */
#include "parkmeter/metered_mutex.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include "telemetry/log.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::parkmeter::Clock;
using quarrow::parkmeter::format_duration;
using quarrow::parkmeter::MeteredMutex;

using quarrow::testing::Captured;
using quarrow::testing::CaptureSink;

// The log's filter is process-wide: a test program installs one only when it
// needs another level (ctest runs each test in a process of its own).
class Capture {
public:
    // Reinstalls the capture only when the filter text changes. It then drains records left by
    // earlier tests, so each test starts with an empty sink.
    static void use_filter(const std::string& directives) {
        if (installed_ != directives) {
            sink_ = quarrow::testing::install_capture(directives);
            installed_ = directives;
        }
        sink_->take();
    }
    // Each call hands over what was logged since the previous take.
    static std::vector<Captured> records() { return sink_->take(); }

private:
    // Static because the filter is process-wide: one sink, and the directives it was installed
    // with, serve every test in the program.
    static inline CaptureSink* sink_ = nullptr;
    static inline std::string installed_;
};

class ParkmeterLog : public ::testing::Test {
protected:
    void SetUp() override { Capture::use_filter("quarrow::parkmeter=debug"); }
    static std::vector<Captured> records() { return Capture::records(); }
};

// --- duration text ------------------------------------------------------------

struct DurationCase {
    std::int64_t ns;
    const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

// The value is shown in the largest unit it fills, with trailing zeros of the fraction dropped:
// 15'200 ns is 15.2µs. Seconds is the largest unit, so an hour prints as 3600s.
TEST_P(DurationText, LargestUnitWithTrimmedFraction) {
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(GetParam().ns)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DurationText,
    ::testing::Values(DurationCase{0, "0ns"}, DurationCase{1, "1ns"}, DurationCase{999, "999ns"},
                      DurationCase{1'000, "1µs"}, DurationCase{1'001, "1.001µs"},
                      DurationCase{15'200, "15.2µs"}, DurationCase{999'999, "999.999µs"},
                      DurationCase{1'000'000, "1ms"}, DurationCase{1'000'001, "1.000001ms"},
                      DurationCase{1'500'000, "1.5ms"}, DurationCase{999'999'999, "999.999999ms"},
                      DurationCase{2'000'000'000, "2s"}, DurationCase{1'000'000'001, "1.000000001s"},
                      DurationCase{61'500'000'000, "61.5s"}, DurationCase{3'600'000'000'000, "3600s"},
                      DurationCase{-1'500'000, "-1.5ms"}));

// --- threshold and report -----------------------------------------------------

TEST(Threshold, StrictComparison) {
    using quarrow::parkmeter::exceeds_threshold;
    // Only a strictly longer hold exceeds the threshold, so a hold equal to it stays silent, even
    // when both are zero.
    EXPECT_FALSE(exceeds_threshold(1ms, 1ms));
    EXPECT_TRUE(exceeds_threshold(1ms + 1ns, 1ms));
    EXPECT_FALSE(exceeds_threshold(0ns, 0ns));
    EXPECT_TRUE(exceeds_threshold(1ns, 0ns));
    EXPECT_FALSE(exceeds_threshold(1h, 1h + 1ns));
    EXPECT_EQ(quarrow::parkmeter::kDefaultThreshold, 1'000'000ns);
}

TEST_F(ParkmeterLog, HoldOfExactlyTheDefaultThresholdIsNotReported) {
    quarrow::parkmeter::report_elapsed(1'000'000ns, quarrow::parkmeter::kDefaultThreshold, "m", "site");
    EXPECT_TRUE(records().empty());
}

TEST_F(ParkmeterLog, OneNanosecondMoreIsReportedWithFieldsInOrder) {
    quarrow::parkmeter::report_elapsed(1'000'001ns, quarrow::parkmeter::kDefaultThreshold, "registry",
                                       "Simulations::insert");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, quarrow::log::Level::Debug);
    EXPECT_EQ(recs[0].target, "quarrow::parkmeter");
    EXPECT_EQ(recs[0].message, "Lock held for too long");
    // Fields come in a fixed order: the mutex name, the lock site, then the elapsed time in
    // format_duration text.
    std::vector<std::pair<std::string, std::string>> expected{
        {"mutex_name", "registry"}, {"lock_name", "Simulations::insert"}, {"elapsed", "1.000001ms"}};
    EXPECT_EQ(recs[0].fields, expected);
}

// Holds within their threshold are visible at TRACE, so that the longest hold
// of a run can be found; at DEBUG they stay silent (above).
TEST(ParkmeterTrace, HoldWithinThresholdIsTracedWithItsDuration) {
    // Switches to TRACE for this one report and back to DEBUG before asserting. That way an early
    // return from a failing ASSERT cannot leave the wider filter active for later tests.
    Capture::use_filter("quarrow::parkmeter=trace");
    quarrow::parkmeter::report_elapsed(1'000'000ns, quarrow::parkmeter::kDefaultThreshold, "buffer", "site");
    auto recs = Capture::records();
    Capture::use_filter("quarrow::parkmeter=debug");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, quarrow::log::Level::Trace);
    EXPECT_EQ(recs[0].message, "Lock held");
    std::vector<std::pair<std::string, std::string>> expected{
        {"mutex_name", "buffer"}, {"lock_name", "site"}, {"elapsed", "1ms"}};
    EXPECT_EQ(recs[0].fields, expected);
}

// --- guards -------------------------------------------------------------------

TEST_F(ParkmeterLog, LongHoldOfNamedMutexIsReportedOnRelease) {
    MeteredMutex<std::vector<int>> m(std::vector<int>{1, 2}, "waveform buffer 7");
    {
        // A zero threshold makes any measurable hold exceed it. The guard gives access to the
        // vector and records its start instant.
        auto g = m.lock_with_threshold("WaveformBuffer::append", 0ns);
        EXPECT_TRUE(g.acquired_at().has_value());
        g->push_back(3);
        std::this_thread::sleep_for(1ms);
        // Reporting waits for release, so nothing is logged while the guard lives.
        EXPECT_TRUE(records().empty()) << "reported before release";
    }
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(recs[0].fields.size(), 3u);
    EXPECT_EQ(recs[0].fields[0].second, "waveform buffer 7");
    EXPECT_EQ(recs[0].fields[1].second, "WaveformBuffer::append");
    // The push_back made through the guard stays in the mutex's value.
    EXPECT_EQ((*m.lock("check")).size(), 3u);
}

TEST_F(ParkmeterLog, HoldUnderThresholdIsNotReported) {
    MeteredMutex<int> m(0);
    {
        auto g = m.lock_with_threshold("site", 1h);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(ParkmeterLog, UnnamedMutexReportsEmptyName) {
    MeteredMutex<int> m;
    EXPECT_EQ(m.name(), "");
    {
        auto g = m.lock_with_threshold("Get simulation status", 0ns);
        std::this_thread::sleep_for(1ms);
    }
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fields[0], (std::pair<std::string, std::string>{"mutex_name", ""}));
}

TEST_F(ParkmeterLog, EarlyUnlockReportsOnceAndReleases) {
    MeteredMutex<int> m(5, "m");
    auto g = m.lock_with_threshold("site", 0ns);
    std::this_thread::sleep_for(1ms);
    // unlock releases the lock and reports at once; afterwards the guard owns no lock, and a
    // second unlock does nothing.
    g.unlock();
    EXPECT_FALSE(g.owns_lock());
    g.unlock();  // a second release does nothing
    EXPECT_EQ(records().size(), 1u);
    auto again = m.lock_with_threshold("site_2", 1h);  // would wait forever if still held
    EXPECT_EQ(*again, 5);
}

TEST_F(ParkmeterLog, MovedGuardReleasesOnce) {
    MeteredMutex<int> m(0, "m");
    {
        auto a = m.lock_with_threshold("site", 0ns);
        // Moving transfers ownership, so only b releases and reports. A single record shows the
        // moved-from a added none.
        auto b = std::move(a);
        EXPECT_FALSE(a.owns_lock());
        EXPECT_TRUE(b.owns_lock());
        *b = 9;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(*m.lock_with_threshold("check", 1h), 9);
}

TEST_F(ParkmeterLog, MoveAssignmentReleasesTheFormerLock) {
    MeteredMutex<int> first(1, "first");
    MeteredMutex<int> second(2, "second");
    auto g = first.lock_with_threshold("site", 0ns);
    std::this_thread::sleep_for(1ms);
    // Assigning a new guard first releases the one g held, which reports the "first" hold. The new
    // hold, under a 1h threshold, reports nothing.
    g = second.lock_with_threshold("site_2", 1h);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].fields[0].second, "first");
    EXPECT_EQ(*g, 2);
    EXPECT_EQ(*first.lock_with_threshold("check", 1h), 1);  // released by the assignment
}

TEST_F(ParkmeterLog, ExceptionThroughHolderReleasesAndKeepsValue) {
    MeteredMutex<int> m(0);
    try {
        // lock uses the default threshold. The guard's destructor runs during unwinding, releasing
        // the lock with the write already made.
        auto g = m.lock("site");
        *g = 42;
        throw std::runtime_error("fails while holding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(*m.lock("site_2"), 42);
}

// A lock that had to wait past the timed attempt has no start instant and is
// never reported, however long it is then held.
TEST_F(ParkmeterLog, LockThatWaitedLongIsNeverReported) {
    MeteredMutex<int> m(0, "contended");
    // The main thread holds the lock so the waiter's timed attempt fails and it has to block.
    auto holder = m.lock_with_threshold("holder", 1h);
    std::atomic<bool> about_to_lock{false};
    // Seeded with a value so that has_value being false afterwards proves the waiter's guard gave
    // no start instant.
    std::optional<Clock::time_point> waiter_acquired_at = Clock::now();
    std::thread waiter([&] {
        about_to_lock = true;
        auto g = m.lock_with_threshold("waiter", 0ns);
        waiter_acquired_at = g.acquired_at();
        std::this_thread::sleep_for(1ms);
    });
    while (!about_to_lock) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // far beyond the 100 µs timed attempt
    holder.unlock();
    waiter.join();
    EXPECT_FALSE(waiter_acquired_at.has_value());
    EXPECT_TRUE(records().empty());
}

TEST(MeteredMutex, InPlaceConstructionWithName) {
    // std::in_place builds the pair from the arguments that follow the name.
    MeteredMutex<std::pair<int, std::string>> m(std::in_place, "pair", 3, "x");
    EXPECT_EQ(m.name(), "pair");
    auto g = m.lock("site");
    EXPECT_EQ(g->first, 3);
    EXPECT_EQ(g.mutex_name(), "pair");
    EXPECT_EQ(g.lock_name(), "site");
    EXPECT_EQ(g.threshold(), quarrow::parkmeter::kDefaultThreshold);
}

TEST(MeteredMutex, ManyThreadsCountWithoutLostUpdates) {
    MeteredMutex<long> m(0);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads each add 20000 under the guard; a final count of 160000 shows no increment
        // was lost.
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                auto g = m.lock("count");
                ++*g;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(*m.lock("check"), long{kThreads} * kPerThread);
}

// --- the underlying mutex -------------------------------------------------------

TEST(RawMutex, TimedAttemptOnHeldLockGivesUpAtDeadline) {
    quarrow::parkmeter::RawMutex raw;
    raw.lock();
    EXPECT_FALSE(raw.try_lock());
    // A deadline already past fails at once, while a future deadline fails only once that instant
    // has been reached.
    EXPECT_FALSE(raw.try_lock_until(Clock::now() - 1s));  // deadline already past
    auto deadline = Clock::now() + 2ms;
    EXPECT_FALSE(raw.try_lock_until(deadline));
    EXPECT_GE(Clock::now(), deadline);
    raw.unlock();
    EXPECT_TRUE(raw.try_lock_until(Clock::now() + 1s));
    raw.unlock();
    EXPECT_TRUE(raw.try_lock());
    raw.unlock();
}

// A waiter that timed out leaves the lock marked contended; the next holder's
// unlock must still hand the lock on to a parked waiter.
TEST(RawMutex, ParkedWaiterIsWokenAfterTimedOutAttempt) {
    quarrow::parkmeter::RawMutex raw;
    raw.lock();
    // The timed-out attempt leaves the lock marked contended before the waiter thread parks on it.
    EXPECT_FALSE(raw.try_lock_until(Clock::now() + 1ms));
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        raw.lock();
        got = true;
        raw.unlock();
    });
    // Gives the waiter time to reach lock and park; it must not get through before unlock.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got);
    raw.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    // After the waiter releases, the lock is free again.
    EXPECT_TRUE(raw.try_lock());
    raw.unlock();
}

// Last in the file: it switches the process-wide filter away from DEBUG.
TEST(ParkmeterLogOff, DebugDisabledForTargetGivesNoOutput) {
    // DEBUG is off for the parkmeter target while other targets log at trace. So neither a direct
    // report of an hour against zero nor a guard's report yields a record.
    Capture::use_filter("quarrow=trace,quarrow::parkmeter=info");
    quarrow::parkmeter::report_elapsed(1h, 0ns, "m", "site");
    MeteredMutex<int> m(0, "m");
    {
        auto g = m.lock_with_threshold("site", 0ns);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(Capture::records().empty());
}

}  // namespace
