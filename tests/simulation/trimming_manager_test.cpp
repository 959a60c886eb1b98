#include "simulation/trimming_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/memory.hpp"
#include "simulation/state.hpp"
#include "support/process_memory.hpp"
#include "test_support.hpp"

namespace quarrow::simulation {
namespace {

using namespace std::chrono_literals;
using tavrin::LogicalTime;
using tavrin::SignalElementId;

constexpr std::uint32_t kSignal = 1;

class TrimManagerTest : public ::testing::Test {
protected:
    TrimManagerTest() {
        state = SimulationState::create_shared(
            1, SignalDescriptors::from_design_hierarchy(
                   testing::hierarchy_with({{"b", kSignal, testing::bit_type()}})));
        wakeup = std::make_shared<TrimWakeup>();
    }

    // Runs the context until `done` holds or `limit` passes; true when it held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(5ms);
        }
        return true;
    }

    // A Bit element whose first shard is closed (and so offloaded) and whose second is open.
    void feed_two_shards() {
        auto s = state->lock("test");
        s->track_signal({kSignal, 0});
        tavrin::from_simulator::EventsUpdate u;
        std::vector<tavrin::from_simulator::Event> evs;
        for (std::uint64_t i = 0; i < layer_tree::SHARD_CAPACITY + 10; ++i)
            evs.push_back({LogicalTime{i, 0}, i % 3 == 0});
        u.add_signal({kSignal, 0}, evs);
        u.time_range = {LogicalTime{}, evs.back().time};
        s->append_events(u);
    }

    const layer_tree::ShardedArray<signal_values::Bit>& array() {
        auto handle = state->lock("test")->find_waveform(FrontendSignalId{kSignal, 0});
        return std::get<PlainWaveform<signal_values::Bit>>(handle->lock("test")->storage()).tree.array();
    }

    std::optional<std::string> read(std::uint64_t t) {
        auto v =
            state->lock("test")->get_status_bar_value(FrontendSignalId{kSignal, 0}, LogicalTime{t, 0}, 0);
        return v.ok() ? *v : std::optional<std::string>("<error>");
    }

    boost::asio::io_context io;
    std::shared_ptr<parkmeter::MeteredMutex<SimulationState>> state;
    std::shared_ptr<TrimWakeup> wakeup;
};

TEST_F(TrimManagerTest, FirstPassComesAfterTheShortPeriodAndAWakeUpBringsOneForward) {
    TrimPeriods periods;
    periods.short_period = 20ms;
    periods.long_period = 10s;  // never reached in this test
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, periods);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return manager->passes() == 1; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // The pass parked the short timer: nothing follows without a wake-up.
    io.run_for(100ms);
    EXPECT_EQ(manager->passes(), 1u);

    // A burst of wake-ups gives one pass, a short period after the last one.
    wakeup->notify();
    wakeup->notify();
    wakeup->notify();
    ASSERT_TRUE(run_until([&] { return manager->passes() == 2; }, 5s));
    io.run_for(100ms);
    EXPECT_EQ(manager->passes(), 2u);
}

TEST_F(TrimManagerTest, PassesRepeatEveryLongPeriod) {
    TrimPeriods periods;
    periods.short_period = 10h;  // only the long timer
    periods.long_period = 30ms;
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, periods);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return manager->passes() >= 3; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

// Tile passes that follow each other without a gap raise the wake-up again and
// again, so the short timer never fires and a raise is pending whenever the
// task waits: the long timer must still give a pass every long period.
TEST_F(TrimManagerTest, WakeUpsWithoutAGapDoNotHoldPassesOffForLongerThanTheLongPeriod) {
    TrimPeriods periods;
    periods.short_period = 20ms;
    periods.long_period = 100ms;
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, periods);
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });

    std::atomic<bool> raising{true};
    std::thread raiser([&] {
        while (raising) {
            wakeup->notify();
            std::this_thread::yield();
        }
    });
    std::this_thread::sleep_for(2s);
    const std::uint64_t passes = manager->passes();
    raising = false;
    raiser.join();
    work.reset();
    io.stop();
    for (auto& w : workers) w.join();

    // One pass per long period would give 20; when the raises win the waits
    // the long timer's passes come at half that rate or less.
    EXPECT_GE(passes, 15u) << "passes in 2 s of wake-ups";
}

TEST_F(TrimManagerTest, APassOffloadsWhatWasReadAndTheNextReadDecodesAgain) {
    feed_two_shards();
    const auto& arr = array();
    ASSERT_EQ(arr.shard_count(), 2u);
    const auto& closed = arr.shards()[0];
    EXPECT_FALSE(closed.is_decoded());

    TrimPeriods periods;
    periods.short_period = 1ms;
    periods.long_period = 10s;
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, periods);

    // Read once: the closed shard is decoded and the buffer marked as read.
    const auto a = read(100);
    const auto b = read(999);
    EXPECT_EQ(a, "0");
    EXPECT_EQ(b, "1");
    EXPECT_TRUE(closed.is_decoded());
    EXPECT_TRUE(arr.accessed());

    ASSERT_TRUE(run_until([&] { return manager->passes() == 1; }, 5s));
    EXPECT_FALSE(closed.is_decoded());
    EXPECT_FALSE(arr.accessed());
    EXPECT_TRUE(arr.shards()[1].is_decoded());  // the open shard keeps its events

    // The next read decodes again and answers the same.
    EXPECT_EQ(read(100), a);
    EXPECT_EQ(read(999), b);
    EXPECT_TRUE(closed.is_decoded());

    // A pass after no reads offloads nothing new and leaves the flag clear.
    manager->trim_trees();
    EXPECT_FALSE(closed.is_decoded());
    manager->trim_trees();
    EXPECT_FALSE(arr.accessed());
}

// A pass that waits for a busy buffer does so without the state lock, which
// views, ingest and the other buffers' readers need meanwhile.
TEST_F(TrimManagerTest, APassWaitingForABusyBufferLeavesTheStateFree) {
    feed_two_shards();
    auto manager = std::make_shared<TrimManager>(io.get_executor(), wakeup, state);
    auto handle = state->lock("test")->find_waveform(FrontendSignalId{kSignal, 0});
    auto busy = handle->lock("test");
    std::thread pass([&] { manager->trim_trees(); });
    bool state_free = true;
    for (int i = 0; i < 20 && state_free; ++i) {
        auto locked = std::async(std::launch::async, [&] { (void)state->lock("test"); });
        // Bounded only so that a failure ends instead of hanging.
        state_free = locked.wait_for(5s) == std::future_status::ready;
        if (!state_free) busy.unlock();  // lets the pass, and then the wait, finish
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(state_free);
    EXPECT_EQ(manager->passes(), 0u);  // still waiting for the buffer
    busy.unlock();
    pass.join();
    EXPECT_EQ(manager->passes(), 1u);
}

TEST_F(TrimManagerTest, WithNoReadsPassesFindNothingToDo) {
    feed_two_shards();
    TrimPeriods periods;
    periods.short_period = 1ms;
    periods.long_period = 10s;
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, periods);
    ASSERT_TRUE(run_until([&] { return manager->passes() == 1; }, 5s));
    EXPECT_FALSE(array().accessed());
    EXPECT_FALSE(array().shards()[0].is_decoded());
    EXPECT_TRUE(array().shards()[1].is_decoded());
}

// The pass after the one that follows a push finds the store idle: its open
// shard keeps only its frame, reads still answer, and an append continues it.
TEST_F(TrimManagerTest, APassCompactsAStoreThatTookNoEventsSinceThePreviousOne) {
    feed_two_shards();
    const auto& arr = array();
    const auto& open = arr.shards()[1];
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, TrimPeriods{});
    manager->trim_trees();
    EXPECT_TRUE(open.is_decoded());  // just fed: still in use
    manager->trim_trees();
    EXPECT_TRUE(open.is_compacted());
    EXPECT_FALSE(open.is_decoded());

    const std::uint64_t last = layer_tree::SHARD_CAPACITY + 9;
    EXPECT_EQ(read(last), last % 3 == 0 ? "1" : "0");
    {
        auto s = state->lock("test");
        tavrin::from_simulator::EventsUpdate u;
        const std::vector<tavrin::from_simulator::Event> evs{{LogicalTime{last + 1, 0}, 1}};
        u.add_signal({kSignal, 0}, evs);
        u.time_range = {LogicalTime{last + 1, 0}, LogicalTime{last + 1, 0}};
        s->append_events(u);
    }
    EXPECT_FALSE(open.is_compacted());
    EXPECT_EQ(open.count(), 11u);
    EXPECT_EQ(read(last), last % 3 == 0 ? "1" : "0");
    EXPECT_EQ(read(last + 1), "1");
}

// Passes on two worker threads while another thread reads and appends: every
// answer stays the same whatever the passes offload meanwhile.
TEST_F(TrimManagerTest, PassesRunAlongsideReadsAndAppends) {
    feed_two_shards();
    TrimPeriods periods;
    periods.short_period = 1ms;
    periods.long_period = 1ms;
    auto manager = TrimManager::spawn(io.get_executor(), wakeup, state, periods);
    auto work = boost::asio::make_work_guard(io);
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });

    std::uint64_t next = layer_tree::SHARD_CAPACITY + 10;
    for (int i = 0; i < 400; ++i) {
        const std::uint64_t t = (static_cast<std::uint64_t>(i) * 7919) % next;
        ASSERT_EQ(read(t), t % 3 == 0 ? "1" : "0") << t;
        if (i % 50 == 0) {
            wakeup->notify();
            auto s = state->lock("test");
            tavrin::from_simulator::EventsUpdate u;
            const std::vector<tavrin::from_simulator::Event> evs{{LogicalTime{next, 0}, next % 3 == 0}};
            u.add_signal({kSignal, 0}, evs);
            u.time_range = {LogicalTime{next, 0}, LogicalTime{next, 0}};
            s->append_events(u);
            ++next;
        }
        std::this_thread::sleep_for(100us);
    }
    work.reset();
    io.stop();
    a.join();
    b.join();
    EXPECT_GT(manager->passes(), 0u);
}

// Decoded events that a pass frees stay with the allocator while the store is
// being read, for the next decodes; once a pass finds it idle, their memory
// goes back to the system.
TEST_F(TrimManagerTest, FreedDecodedEventsGoBackToTheSystemOnceTheStoreIsIdle) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    memory::fix_allocation_thresholds();  // as the server runs
    state->lock("test")->track_signal({kSignal, 0});
    constexpr std::uint64_t kEvents = 4'000'000;  // about 68 MB decoded
    for (std::uint64_t from = 0; from < kEvents; from += 100'000) {
        tavrin::from_simulator::EventsUpdate u;
        std::vector<tavrin::from_simulator::Event> evs;
        for (std::uint64_t t = from; t < from + 100'000; ++t)
            evs.push_back({LogicalTime{t, 0}, (t * t / 7) & 1});
        u.add_signal({kSignal, 0}, evs);
        u.time_range = {LogicalTime{from, 0}, evs.back().time};
        state->lock("test")->append_events(u);
    }
    auto manager = std::make_shared<TrimManager>(io.get_executor(), wakeup, state);
    manager->trim_trees();
    manager->trim_trees();  // every closed shard offloaded

    // A read of every shard decodes them all again.
    std::uint64_t decoded_events = 0;
    for (const auto& shard : array().shards()) {
        layer_tree::EventColumns<signal_values::Bit> events;
        shard.copy_events(events, 0, shard.count());
        decoded_events += events.size();
    }
    ASSERT_EQ(decoded_events, kEvents);
    ASSERT_EQ(read(5), "1");  // marks the store as read
    // A block above the columns, as other work leaves one: the heap cannot
    // simply shrink past the freed columns.
    const auto above = std::make_unique<char[]>(256 * 1024);
    const std::size_t decoded = quarrow::testing::process_memory(::getpid()).value().rss_kib;

    manager->trim_trees();  // offloads what was read
    manager->trim_trees();  // finds the store idle
    const std::size_t after = quarrow::testing::process_memory(::getpid()).value().rss_kib;
    EXPECT_LT(after + 40 * 1024, decoded)
        << "resident " << decoded << " KiB decoded, " << after << " KiB after";
}

}  // namespace
}  // namespace quarrow::simulation
