/*
 * Drives the batching pipeline directly, with a fake exporter that the tests steer through a
 * shared, mutex-guarded state block. Each test builds a BatchPipeline over a FakeExporter that
 * shares this state. It pushes records and then watches batches, call counts and in-flight sends
 * under the same mutex, waiting on its condition variable instead of sleeping. The fixture also
 * collects the counts the pipeline passes to its dropped-records callback. The tests cover batch
 * sizing, the schedule delay, queue overflow, retryable and permanent failures, flush, and bounded
 * shutdown.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "telemetry/otlp/otlp.hpp"

namespace quarrow::telemetry::otlp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An exporter that records batches and can be held (like a hung collector) or made to fail.
class FakeExporter final : public Exporter<LogData> {
public:
    // State shared between the test and the exporter owned by the pipeline. Every field is touched
    // under mutex, and changed is notified whenever calls, in_flight or batches change.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = false;
        bool cancelled = false;
        int fail_retryable = 0;
        int fail_permanent = 0;
        int calls = 0;
        int in_flight = 0;
        std::vector<std::vector<std::string>> batches;  // messages per successful batch
    };

    explicit FakeExporter(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

    // Checks run in a fixed order. Cancellation comes first, then a call still held at its
    // deadline fails as retryable. Next, the permanent and retryable failure counters are spent
    // one call at a time. Only after all that is the batch recorded.
    Outcome send(const std::vector<LogData>& batch, Deadline deadline) override {
        std::unique_lock lock(s_->mutex);
        ++s_->calls;
        ++s_->in_flight;
        // Wakes wait_in_flight, which waits until a send has started.
        s_->changed.notify_all();
        // A held call ends only when released, cancelled, or at its deadline (capped for safety).
        auto until = std::min(deadline, Clock::now() + 30s);
        s_->changed.wait_until(lock, until, [&] { return !s_->hold || s_->cancelled; });
        --s_->in_flight;
        if (s_->cancelled) return {false, false, "cancelled"};
        if (s_->hold) return {false, true, "deadline exceeded"};
        if (s_->fail_permanent > 0) {
            --s_->fail_permanent;
            return {false, false, "rejected"};
        }
        if (s_->fail_retryable > 0) {
            --s_->fail_retryable;
            return {false, true, "unavailable"};
        }
        std::vector<std::string> messages;
        for (const auto& r : batch) messages.push_back(r.message);
        s_->batches.push_back(std::move(messages));
        s_->changed.notify_all();
        return {};
    }

    // Cancellation is sticky: once it is set, every later send returns "cancelled" at once, so a
    // new pipeline needs a fresh Shared.
    void cancel() override {
        std::lock_guard lock(s_->mutex);
        s_->cancelled = true;
        s_->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> s_;
};

LogData record(std::string message) {
    LogData d;
    d.message = std::move(message);
    d.target = "quarrow::test";
    return d;
}

class PipelineTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeExporter::Shared> shared = std::make_shared<FakeExporter::Shared>();
    std::vector<std::uint64_t> reported;  // on_dropped counts
    std::mutex reported_mutex;

    // Each pipeline gets a new FakeExporter over the same shared state. Dropped counts may arrive
    // from another thread, so they are guarded by their own mutex.
    std::unique_ptr<BatchPipeline<LogData>> make(BatchConfig config) {
        return std::make_unique<BatchPipeline<LogData>>(std::make_unique<FakeExporter>(shared), config,
                                                        [this](std::uint64_t n) {
                                                            std::lock_guard lock(reported_mutex);
                                                            reported.push_back(n);
                                                        });
    }

    // Concatenates all successful batches in the order they were sent.
    std::vector<std::string> exported() {
        std::lock_guard lock(shared->mutex);
        std::vector<std::string> all;
        for (const auto& b : shared->batches) all.insert(all.end(), b.begin(), b.end());
        return all;
    }

    void wait_in_flight() {
        std::unique_lock lock(shared->mutex);
        ASSERT_TRUE(shared->changed.wait_for(lock, 5s, [&] { return shared->in_flight > 0; }));
    }
};

TEST_F(PipelineTest, FullBatchIsSentWithoutWaitingForTheDelay) {
    // With a batch size of 3 and a one-hour delay, seven pushes fill two batches that must leave
    // at once; the seventh record waits for the flush.
    auto p = make({.max_queue_size = 100, .max_export_batch_size = 3, .schedule_delay = 1h});
    for (int i = 0; i < 7; ++i) p->push(record(std::to_string(i)));
    {
        std::unique_lock lock(shared->mutex);
        ASSERT_TRUE(shared->changed.wait_for(lock, 5s, [&] { return shared->batches.size() >= 2; }));
        EXPECT_EQ(shared->batches[0], (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_EQ(shared->batches[1], (std::vector<std::string>{"3", "4", "5"}));
    }
    // The remainder leaves on a flush, in order.
    EXPECT_TRUE(p->flush(Clock::now() + 5s));
    EXPECT_EQ(exported(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(p->stats().exported, 7u);
}

TEST_F(PipelineTest, PartialBatchLeavesAfterTheScheduleDelay) {
    // A single record under a batch size of 50 can leave only through the 20 ms timer.
    auto p = make({.max_queue_size = 100, .max_export_batch_size = 50, .schedule_delay = 20ms});
    p->push(record("lonely"));
    std::unique_lock lock(shared->mutex);
    EXPECT_TRUE(shared->changed.wait_for(lock, 5s, [&] { return !shared->batches.empty(); }));
}

TEST_F(PipelineTest, RecordsAfterAQuietSpellLeaveOnTime) {
    for (auto delay : {0ms, 20ms}) {                        // a zero delay must neither spin nor stall
        shared = std::make_shared<FakeExporter::Shared>();  // the last pipeline cancelled the old one
        auto p = make({.max_queue_size = 100, .max_export_batch_size = 50, .schedule_delay = delay});
        for (int round = 0; round < 3; ++round) {
            // Not "r" + std::to_string(...): g++ 12 at -O3 reports a false -Wrestrict there.
            p->push(record(std::string("r").append(std::to_string(round))));
            std::unique_lock lock(shared->mutex);
            ASSERT_TRUE(shared->changed.wait_for(lock, 5s,
                                                 [&] { return shared->batches.size() > std::size_t(round); }))
                << "delay " << delay.count() << " round " << round;
            lock.unlock();
            std::this_thread::sleep_for(50ms);  // the thread goes idle
        }
    }
}

TEST_F(PipelineTest, FullQueueDropsTheOldestAndReportsTheCount) {
    shared->hold = true;  // the collector hangs
    // Queue 4, batch 2. "a" and "b" are taken off into the hung call, so the ten pushes keep only
    // the newest four, n6 to n9, and six are dropped.
    auto p = make({.max_queue_size = 4, .max_export_batch_size = 2, .schedule_delay = 1h});
    p->push(record("a"));
    p->push(record("b"));
    wait_in_flight();  // "a" and "b" are on the wire
    // Pushing never waits for the hung call.
    auto start = Clock::now();
    for (int i = 0; i < 10; ++i) p->push(record("n" + std::to_string(i)));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(p->queued(), 4u);
    EXPECT_EQ(p->stats().dropped, 6u);

    {
        std::lock_guard lock(shared->mutex);
        shared->hold = false;
    }
    // The notification releases the held send, which re-checks hold under the mutex.
    shared->changed.notify_all();
    EXPECT_TRUE(p->flush(Clock::now() + 5s));
    EXPECT_EQ(exported(), (std::vector<std::string>{"a", "b", "n6", "n7", "n8", "n9"}));
    std::lock_guard lock(reported_mutex);
    std::uint64_t total = 0;
    for (auto n : reported) total += n;
    // Drops may be reported over several callbacks; only their sum is fixed.
    EXPECT_EQ(total, 6u);
}

TEST_F(PipelineTest, TransientFailureKeepsTheBatchForTheNextTry) {
    // After one retryable failure the same x,y batch is sent again: two calls, one successful
    // batch.
    shared->fail_retryable = 1;
    auto p = make({.max_queue_size = 10, .max_export_batch_size = 2, .schedule_delay = 20ms});
    p->push(record("x"));
    p->push(record("y"));
    std::unique_lock lock(shared->mutex);
    ASSERT_TRUE(shared->changed.wait_for(lock, 5s, [&] { return !shared->batches.empty(); }));
    EXPECT_EQ(shared->batches[0], (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(shared->calls, 2);
}

TEST_F(PipelineTest, PermanentFailureGivesTheBatchUp) {
    shared->fail_permanent = 1;
    auto p = make({.max_queue_size = 10, .max_export_batch_size = 10, .schedule_delay = 1h});
    p->push(record("x"));
    // flush returns false when the batch is rejected. The batch is discarded rather than queued
    // again, and later records still go out.
    EXPECT_FALSE(p->flush(Clock::now() + 5s));
    EXPECT_EQ(p->queued(), 0u);
    EXPECT_EQ(p->stats().failed, 1u);
    p->push(record("y"));
    EXPECT_TRUE(p->flush(Clock::now() + 5s));
    EXPECT_EQ(exported(), (std::vector<std::string>{"y"}));
}

TEST_F(PipelineTest, FlushOfAnEmptyQueueSucceeds) {
    // Default configuration, with nothing pushed.
    auto p = make({});
    EXPECT_TRUE(p->flush(Clock::now() + 5s));
}

TEST_F(PipelineTest, ShutdownIsBoundedWhenTheCollectorHangs) {
    shared->hold = true;
    auto p = make({.max_queue_size = 100, .max_export_batch_size = 1, .schedule_delay = 1h});
    p->push(record("stuck"));
    wait_in_flight();
    p->push(record("waiting"));

    auto start = Clock::now();
    // The deadline passes while "stuck" is still held, and the exporter is then cancelled. The
    // bounds below check that this takes about the 300 ms budget.
    EXPECT_TRUE(p->shutdown(start + 300ms));  // the thread ends: the hung call is cancelled
    auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    std::lock_guard lock(shared->mutex);
    EXPECT_TRUE(shared->cancelled);
    EXPECT_EQ(shared->in_flight, 0);
}

TEST_F(PipelineTest, ShutdownSendsWhatIsQueued) {
    auto p = make({.max_queue_size = 100, .max_export_batch_size = 2, .schedule_delay = 1h});
    p->push(record("1"));
    p->push(record("2"));
    p->push(record("3"));
    EXPECT_TRUE(p->shutdown(Clock::now() + 5s));
    EXPECT_EQ(exported(), (std::vector<std::string>{"1", "2", "3"}));
    // After shutdown records are counted as dropped, never queued.
    p->push(record("late"));
    EXPECT_EQ(p->queued(), 0u);
    EXPECT_EQ(p->stats().dropped, 1u);
    EXPECT_TRUE(p->shutdown(Clock::now()));  // a second shutdown is harmless
}

TEST_F(PipelineTest, ConcurrentProducersLoseNothingBelowTheBound) {
    // The queue is far larger than the 8000 records pushed, so nothing may be dropped. Each thread
    // pushes distinct values (t*10000+i), so duplicates can be found after sorting.
    auto p = make({.max_queue_size = 100000, .max_export_batch_size = 64, .schedule_delay = 5ms});
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) p->push(record(std::to_string(t * 10000 + i)));
        });
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(p->flush(Clock::now() + 10s));
    auto all = exported();
    EXPECT_EQ(all.size(), 8000u);
    std::sort(all.begin(), all.end());
    // unique returns end only when no two neighbouring values are equal.
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(p->stats().dropped, 0u);
}

}  // namespace
}  // namespace quarrow::telemetry::otlp
