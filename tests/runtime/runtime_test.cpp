/*
 * Exercises the runtime's queue, task spawning, abort, blocking work and shutdown against a fresh
 * runtime that the fixture builds before each test and destroys after it. Most tests drive one
 * coroutine to its end with block_on on the test thread. Others spawn tasks onto the runtime's
 * executor and watch them from outside through promises, atomics or the sender's closed state. The
 * abort tests give each task a local Guard whose destructor fulfils a promise, so the test learns
 * that the task's frame was destroyed and not merely that it stopped running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/join.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace asio = boost::asio;

class RuntimeTest : public ::testing::Test {
protected:
    // build returns a wrapper; moving it and calling take yields the runtime that the fixture then
    // owns, so no two tests share one.
    void SetUp() override { runtime_ = std::move(rt::Runtime::build(4)).take(); }
    // Destroys the runtime at the end of each test, ahead of the fixture object itself.
    void TearDown() override { runtime_.reset(); }
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(RuntimeTest, QueueKeepsOrderAndDrainsAfterSendersLeave) {
    auto result = runtime_->block_on([]() -> rt::Task<std::vector<int>> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        // The copy feeds the same queue, so the receive loop below ends only once both handles
        // have been reset.
        auto tx2 = tx;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i).ok());
        EXPECT_TRUE(tx2.send(5).ok());
        // Both senders are dropped before anything is received, so the loop still gets all six
        // items 0..5 and then an empty value that ends it.
        tx.reset();
        tx2.reset();
        std::vector<int> got;
        while (auto v = co_await rx.receive()) got.push_back(*v);
        co_return got;
    }());
    EXPECT_EQ(result, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Runs on the test thread with no block_on: send is an ordinary call here, not an awaited one.
TEST_F(RuntimeTest, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = rt::unbounded_queue<int>();
    EXPECT_TRUE(tx.send(1).ok());
    // Dropping the receiver closes the queue for senders even though item 1 still sits in it.
    rx.reset();
    auto r = tx.send(2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "channel closed");
    EXPECT_TRUE(tx.is_closed());
}

TEST_F(RuntimeTest, ClosedReceiverStillDrainsQueuedItems) {
    auto got = runtime_->block_on([]() -> rt::Task<std::vector<int>> {
        auto [tx, rx] = rt::unbounded_queue<int>();
        (void)tx.send(1);
        (void)tx.send(2);
        // close refuses new sends but leaves 1 and 2 queued, so the loop below receives both
        // before it ends.
        rx.close();
        EXPECT_FALSE(tx.send(3).ok());
        std::vector<int> out;
        while (auto v = co_await rx.receive()) out.push_back(*v);
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(RuntimeTest, WaitingReceiverWakesOnSendFromAnotherThread) {
    auto [tx, rx] = rt::unbounded_queue<int>();
    // The sender lives only in the producer's lambda, so it goes when the thread's work ends, and
    // that close is what lets the receive loop stop.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i).ok());
    });
    // Runs while the producer is still sending, so a receive can find the queue empty and must be
    // woken by a send from the other thread.
    auto sum = runtime_->block_on([](rt::Receiver<int> rx) -> rt::Task<long> {
        long s = 0;
        while (auto v = co_await rx.receive()) s += *v;
        co_return s;
    }(std::move(rx)));
    producer.join();
    // The sum of 0..9999 is 10000*9999/2 = 49995000; a lost or doubled item would change it.
    EXPECT_EQ(sum, 10000L * 9999 / 2);
}

TEST_F(RuntimeTest, AbortEndsATaskWaitingOnAQueue) {
    auto [tx, rx] = rt::unbounded_queue<int>();
    std::promise<void> ended;
    auto handle = rt::spawn(runtime_->executor(),
                            [](rt::Receiver<int> rx, std::promise<void>& ended) -> rt::Task<void> {
                                // Its destructor runs only when the coroutine frame is destroyed,
                                // so the promise tells the test that the abort really freed the
                                // task.
                                struct Guard {
                                    std::promise<void>& p;
                                    ~Guard() { p.set_value(); }
                                } guard{ended};
                                while (co_await rx.receive()) {
                                }
                            }(std::move(rx), ended));
    // The task may be parked on receive or may not have started yet; abort must end it in either
    // case.
    handle.abort();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The receiver is gone with the task: sending fails.
    for (int i = 0; i < 100 && !tx.is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The receiver lived in the aborted frame, so once it is gone the queue is closed; the loop
    // above waits up to 100 x 10 ms for that close to show.
    EXPECT_FALSE(tx.send(1).ok());
}

TEST_F(RuntimeTest, AbortEndsATaskWaitingOnATimer) {
    std::promise<void> ended;
    auto handle = rt::spawn(runtime_->executor(), [](std::promise<void>& ended) -> rt::Task<void> {
        struct Guard {
            std::promise<void>& p;
            ~Guard() { p.set_value(); }
        } guard{ended};
        // A one-hour timer that never fires within the test, so only the abort can end this wait.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    }(ended));
    handle.abort();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A task spawned by a task runs beside it, on a strand of its own, and never
// starts inside the spawning call: a spawner that then holds its thread (a
// blocking call) holds up nothing it spawned. Both ways of spawning.
TEST_F(RuntimeTest, ATaskSpawnedByABlockedTaskRunsBesideIt) {
    using namespace std::chrono_literals;
    // Runs the same scenario with each spawn style; SCOPED_TRACE labels any failure with the
    // style.
    for (bool joinable : {false, true}) {
        SCOPED_TRACE(joinable ? "spawn_joinable" : "spawn");
        // Held in a shared_ptr and read through a shared_future, so the coroutines can take copies
        // while the test keeps the promise and releases it after block_on.
        auto released = std::make_shared<std::promise<void>>();
        auto release = released->get_future().share();
        auto went_on = std::make_shared<std::atomic<bool>>(false);
        // block_on yields how long the first spawn call took, measured inside the spawning task.
        auto spawning_took = runtime_->block_on(
            [](bool joinable, std::shared_future<void> release,
               std::shared_ptr<std::atomic<bool>> went_on) -> rt::Task<std::chrono::steady_clock::duration> {
                auto ex = co_await asio::this_coro::executor;
                // Blocks its thread from its first step, until the test releases it.
                auto holder = [](std::shared_future<void> release) -> rt::Task<void> {
                    // Blocks a runtime thread outright, without suspending, until the release or
                    // for up to 5 s.
                    release.wait_for(5s);
                    co_return;
                };
                // Goes on after a wait, which needs its strand back.
                auto waiter = [](std::shared_ptr<std::atomic<bool>> went_on) -> rt::Task<void> {
                    auto own = co_await asio::this_coro::executor;
                    asio::steady_timer timer(own, 1ms);
                    // Creating the awaitable before awaiting it keeps the timer's wait as a
                    // separate step from the suspension.
                    auto waiting = timer.async_wait(asio::use_awaitable);
                    co_await std::move(waiting);
                    went_on->store(true);
                };
                const auto start = std::chrono::steady_clock::now();
                if (joinable) {
                    (void)rt::spawn_joinable(ex, holder(release));
                } else {
                    rt::spawn_detached(ex, holder(release));
                }
                // If the holder had started inside the spawn call, this would be close to 5 s,
                // because the holder blocks until the release that comes only after block_on.
                const auto took = std::chrono::steady_clock::now() - start;
                if (joinable) {
                    (void)rt::spawn_joinable(ex, waiter(went_on));
                } else {
                    rt::spawn_detached(ex, waiter(went_on));
                }
                // This task now holds its thread, and its strand, for a while.
                for (int i = 0; i < 300 && !went_on->load(); ++i) std::this_thread::sleep_for(10ms);
                co_return took;
            }(joinable, release, went_on));
        // The 1 s bound lies well below the holder's 5 s block.
        EXPECT_LT(spawning_took, 1s) << "the spawned task started inside the spawning call";
        // went_on is set only if the waiter's timer completion ran while the spawner still blocked
        // its own strand in the loop above.
        EXPECT_TRUE(went_on->load()) << "the spawned task waited for its spawner's strand";
        // Frees the holder's thread before the next round or teardown.
        released->set_value();
    }
}

TEST_F(RuntimeTest, BlockingWorkReturnsValuesAndExceptions) {
    auto v = runtime_->block_on([]() -> rt::Task<int> {
        // The job's return value comes back as the result of the await.
        int a = co_await rt::spawn_blocking([] { return 20; });
        co_await rt::spawn_blocking([] {});
        bool thrown = false;
        try {
            // An exception thrown in the job is rethrown in the awaiting task.
            co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "boom";
        }
        // 20 + 22 = 42 only if both the value and the exception crossed over.
        co_return a + (thrown ? 22 : 0);
    }());
    EXPECT_EQ(v, 42);
}

// Aborting the task that awaits blocking work requests the work's stop: a
// long job ends early instead of running on for a task that is gone.
TEST_F(RuntimeTest, AbortRequestsTheStopOfTheAwaitedBlockingWork) {
    // shared_ptrs because the blocking job and the task each capture their own copies of these
    // promises.
    auto stopped = std::make_shared<std::promise<bool>>();
    auto started = std::make_shared<std::promise<void>>();
    auto handle = rt::spawn(runtime_->executor(), [](auto stopped, auto started) -> rt::Task<void> {
        // A job that takes a std::stop_token is given one by spawn_blocking, and a stop can be
        // requested through it.
        auto working = rt::spawn_blocking([stopped, started](std::stop_token stop) {
            started->set_value();
            // Without a stop request the work gives up after 3 s.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Reports true only if the stop came before the 3 s deadline; a job that ran out its
            // time reports false.
            stopped->set_value(stop.stop_requested());
        });
        co_await std::move(working);
    }(stopped, started));
    // Waits until the job is running, so the abort lands while the task is awaiting work already
    // in progress.
    started->get_future().wait();
    handle.abort();
    auto result = stopped->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // Polls for up to 500 x 10 ms for the task to count as finished after the stop.
    for (int i = 0; i < 500 && !handle.finished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(handle.finished());
}

// A task that ends with an exception hands its text to on_failure; one that
// is aborted, or ends normally, does not.
TEST_F(RuntimeTest, OnFailureLearnsOfATaskThatThrew) {
    struct Case {
        const char* name;
        bool fail;
        bool abort;
        std::string want;
    };
    // One case each for an exception, an abort and a normal end; only the thrown case expects the
    // callback, with the exception's text.
    const std::vector<Case> cases = {
        {"thrown", true, false, "boom"}, {"aborted", false, true, ""}, {"ended", false, false, ""}};
    for (const auto& c : cases) {
        auto told = std::make_shared<std::promise<std::string>>();
        auto [tx, rx] = rt::unbounded_queue<int>();
        auto handle = rt::spawn(
            runtime_->executor(),
            [](rt::Receiver<int> rx, bool fail) -> rt::Task<void> {
                // Parks the task on the queue, so the test decides through abort or send how it
                // ends.
                auto waiting = rx.receive();
                co_await std::move(waiting);
                if (fail) throw std::runtime_error("boom");
            }(std::move(rx), c.fail),
            "test task", [told](std::string error) { told->set_value(std::move(error)); });
        // The aborted case sends nothing, so the task ends only through the abort.
        if (c.abort)
            handle.abort();
        else
            (void)tx.send(1);
        // Waits for up to 5 s for the task to finish before checking whether the callback ran.
        for (int i = 0; i < 500 && !handle.finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(handle.finished()) << c.name;
        auto future = told->get_future();
        if (c.want.empty()) {
            // When no call is expected, 50 ms with no value counts as proof that none came.
            EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << c.name;
        } else {
            ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
            EXPECT_EQ(future.get(), c.want);
        }
    }
}

TEST_F(RuntimeTest, ShutdownWaitsForRunningBlockingJobs) {
    std::atomic<bool> done{false};
    // A detached job that nobody awaits; done is captured by reference and stays valid because the
    // test waits in shutdown.
    rt::spawn_blocking_detached([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        done = true;
    });
    // Called while the job is still inside its 200 ms sleep, so done can be true only if shutdown
    // waited for it.
    runtime_->shutdown();
    EXPECT_TRUE(done.load());
}

}  // namespace
