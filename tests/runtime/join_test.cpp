// Join handles and task sets: how a task ended, order of ending, abort on drop;
// and waiting on two queues at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/join.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "tests/support/runtime_fixture.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using JoinTest = quarrow::testing::RuntimeFixture;
using quarrow::testing::sleep_for;

// Sleeps for d, then ends with v; given 1h, it stands for a task that only abort ends in time.
rt::Task<int> value_after(std::chrono::milliseconds d, int v) {
    co_await sleep_for(d);
    co_return v;
}

// Sleeps, then rethrows e, so the joiner sees whichever exception type the caller chose.
rt::Task<int> throw_after(std::chrono::milliseconds d, std::exception_ptr e) {
    co_await sleep_for(d);
    std::rethrow_exception(e);
}

// Sets its flag when its frame goes away (the task ended or was dropped).
struct Flag {
    // The destructor runs when the coroutine frame is destroyed, whether the task reached its end
    // or was dropped while suspended.
    std::atomic<bool>& flag;
    ~Flag() { flag = true; }
};

// Four ways a task can end. A value; a std::runtime_error, whose message becomes panic_text; a
// quarrow::ErrorException, whose panic_text is the full report of its context chain; and an abort
// of a task that would otherwise sleep an hour.
TEST_F(JoinTest, JoinHandleTellsNormalEndPanicAndAbortApart) {
    auto ok = rt::spawn_joinable(ex(), value_after(1ms, 42));
    auto boom =
        rt::spawn_joinable(ex(), throw_after(1ms, std::make_exception_ptr(std::runtime_error("boom"))));
    auto error = rt::spawn_joinable(ex(), throw_after(1ms, std::make_exception_ptr(quarrow::ErrorException(
                                                               quarrow::Error("root").context("outer")))));
    auto forever = rt::spawn_joinable(ex(), value_after(1h, 0));
    forever.abort();

    auto r1 = runtime_->block_on(ok.join());
    ASSERT_TRUE(r1.is_completed());
    EXPECT_EQ(r1.value(), 42);
    EXPECT_TRUE(ok.is_finished());

    auto r2 = runtime_->block_on(boom.join());
    ASSERT_TRUE(r2.is_panic());
    EXPECT_EQ(r2.panic_text(), "boom");

    auto r3 = runtime_->block_on(error.join());
    ASSERT_TRUE(r3.is_panic());
    // Compared against the report of an equal error built the same way, "root" with context
    // "outer".
    EXPECT_EQ(r3.panic_text(), quarrow::Error("root").context("outer").report());

    auto r4 = runtime_->block_on(forever.join());
    EXPECT_TRUE(r4.is_aborted());
}

// A task that ends with operation_aborted of its own (no abort asked for) panicked.
TEST_F(JoinTest, AnAbortedOperationInsideATaskIsAPanicUnlessTheTaskWasAborted) {
    auto e = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    auto h = rt::spawn_joinable(ex(), throw_after(1ms, e));
    EXPECT_TRUE(runtime_->block_on(h.join()).is_panic());
}

TEST_F(JoinTest, DroppingAJoinHandleLetsTheTaskRunOn) {
    std::promise<int> result;
    {
        // The handle is dropped at the end of this block, yet the promise is set 30 ms later.
        // Dropping a JoinHandle does not abort its task, unlike dropping a JoinSet below.
        auto h = rt::spawn_joinable(ex(), [](std::promise<int>& p) -> rt::Task<void> {
            co_await sleep_for(30ms);
            p.set_value(7);
        }(result));
    }
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
}

// Ends when the test opens its gate: with a value, or by throwing.
rt::Task<int> value_at_gate(rt::Receiver<int> gate) {
    auto opened = gate.receive();
    auto v = co_await std::move(opened);
    // A closed queue or a negative value ends the task by throwing, which its set reports as
    // Panicked.
    if (!v || *v < 0) throw std::logic_error("bad");
    co_return *v;
}

TEST_F(JoinTest, JoinSetYieldsOutcomesInOrderOfEnding) {
    // The tasks end in the order the test opens their gates, never in the order
    // they were spawned, so the machine's load cannot reorder them.
    auto [slow_gate, slow_rx] = rt::unbounded_queue<int>();
    auto [fast_gate, fast_rx] = rt::unbounded_queue<int>();
    auto [failing_gate, failing_rx] = rt::unbounded_queue<int>();
    rt::JoinSet<int> set;
    auto slow = set.spawn(ex(), value_at_gate(std::move(slow_rx)));
    auto fast = set.spawn(ex(), value_at_gate(std::move(fast_rx)));
    auto failing = set.spawn(ex(), value_at_gate(std::move(failing_rx)));
    auto aborted = set.spawn(ex(), value_after(1h, 3));
    EXPECT_EQ(set.size(), 4u);
    set.abort(aborted);

    struct Seen {
        rt::JoinSet<int>::Id id;
        rt::TaskOutcome<int>::Kind kind;
        int value;
    };
    auto seen = runtime_->block_on([](rt::JoinSet<int>& set, rt::Sender<int> fast, rt::Sender<int> failing,
                                      rt::Sender<int> slow) -> rt::Task<std::vector<Seen>> {
        std::vector<Seen> out;
        auto record = [&out](auto& r) {
            // Records the id and kind of each outcome; -1 stands in for outcomes that carry no
            // value.
            out.push_back({r->first, r->second.kind(), r->second.is_completed() ? r->second.value() : -1});
        };
        // The aborted task has ended already; each other one ends when its gate opens.
        std::vector<std::pair<rt::Sender<int>*, int>> gates{{&fast, 2}, {&failing, -1}, {&slow, 1}};
        // The first wait opens no gate; only the already aborted task can answer it.
        auto first = set.join_next();
        auto r = co_await std::move(first);
        if (r) record(r);
        for (auto& [gate, value] : gates) {
            (void)gate->send(value);
            auto next = set.join_next();
            auto ended = co_await std::move(next);
            if (ended) record(ended);
        }
        co_return out;
    }(set, fast_gate, failing_gate, slow_gate));
    ASSERT_EQ(seen.size(), 4u);
    using K = rt::TaskOutcome<int>::Kind;
    EXPECT_EQ(seen[0].id, aborted);
    EXPECT_EQ(seen[0].kind, K::Aborted);
    EXPECT_EQ(seen[1].id, fast);
    EXPECT_EQ(seen[1].value, 2);
    EXPECT_EQ(seen[2].id, failing);
    EXPECT_EQ(seen[2].kind, K::Panicked);
    EXPECT_EQ(seen[3].id, slow);
    EXPECT_EQ(seen[3].value, 1);
    // Each join_next outcome removes its task, so four outcomes empty the set.
    EXPECT_TRUE(set.empty());
    // An empty set answers at once.
    EXPECT_FALSE(runtime_->block_on(set.join_next()).has_value());
}

// Five tasks sleep an hour and one ends at once. The 20 ms pause lets each start and build its
// Flag before the set is dropped; a task that never started would leave its flag false.
TEST_F(JoinTest, DroppingAJoinSetAbortsEveryTaskInIt) {
    constexpr int kTasks = 5;
    std::vector<std::atomic<bool>> ended(kTasks);
    std::atomic<bool> finished_one{false};
    {
        rt::JoinSet<void> set;
        for (int i = 0; i < kTasks; ++i) {
            set.spawn(ex(), [](std::atomic<bool>& ended) -> rt::Task<void> {
                Flag flag{ended};
                co_await sleep_for(1h);
            }(ended[i]));
        }
        set.spawn(ex(), [](std::atomic<bool>& f) -> rt::Task<void> {
            f = true;
            co_return;
        }(finished_one));
        std::this_thread::sleep_for(20ms);
    }
    for (int i = 0; i < kTasks; ++i) {
        bool gone = false;
        // Polls each flag up to 500 times at 10 ms, about 5 s in all.
        for (int n = 0; n < 500 && !gone; ++n) {
            gone = ended[i].load();
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "task " << i;
    }
    EXPECT_TRUE(finished_one.load());
}

// The waiter is aborted while join_next waits on a task that ends at 100 ms. A later join_next
// still yields that task's 5, so the aborted wait took no outcome.
TEST_F(JoinTest, AbortingAWaitOnJoinNextLosesNoOutcome) {
    rt::JoinSet<int> set;
    set.spawn(ex(), value_after(100ms, 5));
    auto waiter = rt::spawn_joinable(
        ex(), [](rt::JoinSet<int>& set) -> rt::Task<void> { (void)co_await set.join_next(); }(set));
    std::this_thread::sleep_for(20ms);
    waiter.abort();
    EXPECT_TRUE(runtime_->block_on(waiter.join()).is_aborted());
    auto r = runtime_->block_on(set.join_next());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->second.value(), 5);
}

// The wait a manager task makes: job ends and requests at once, job ends first
// when both are there.
TEST_F(JoinTest, JoinSetReadinessRacesAQueueWithoutTakingFromEither) {
    rt::JoinSet<int> jobs;
    auto [tx, rx] = rt::unbounded_queue<std::string>();
    auto pass = [](rt::JoinSet<int>& jobs, rt::Receiver<std::string>& rx) -> rt::Task<std::string> {
        // Waits until the set has an ended task or rx has an item, taking from neither. The set is
        // checked first, so a ready job wins over a ready request.
        auto ready = rt::wait_either(jobs.wait_ready(), rx.wait_ready());
        co_await std::move(ready);
        if (auto ended = jobs.try_join_next()) co_return "job " + std::to_string(ended->second.value());
        if (auto request = rx.try_receive()) co_return "request " + *request;
        co_return "nothing";
    };
    // Nothing in the set yet: only the request can wake the pass.
    ASSERT_TRUE(tx.send("list").ok());
    EXPECT_EQ(runtime_->block_on(pass(jobs, rx)), "request list");

    jobs.spawn(ex(), value_after(30ms, 7));
    EXPECT_EQ(runtime_->block_on(pass(jobs, rx)), "job 7");

    jobs.spawn(ex(), value_after(0ms, 8));
    // The pause lets job 8 end before the request is sent. Both are then ready: the job is taken
    // on this pass and the request on the next.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(tx.send("compile").ok());
    EXPECT_EQ(runtime_->block_on(pass(jobs, rx)), "job 8");
    EXPECT_EQ(runtime_->block_on(pass(jobs, rx)), "request compile");
    EXPECT_TRUE(jobs.empty());
}

// Two producers on their own threads; the consumer takes from both queues until
// both have ended. Every item arrives once, each queue in its own order.
TEST_F(JoinTest, ReceiveEitherLosesNoItemAndKeepsEachQueuesOrder) {
    // 20000 items per queue give the producer threads and the consumer many chances to interleave.
    constexpr int kItems = 20000;
    auto [tx_a, rx_a] = rt::unbounded_queue<int>();
    auto [tx_b, rx_b] = rt::unbounded_queue<std::string>();
    // Each producer owns its sender by move. The queue ends when the lambda, and with it the
    // sender, is destroyed after the loop.
    std::thread pa([tx = std::move(tx_a)]() mutable {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(i).ok());
    });
    std::thread pb([tx = std::move(tx_b)]() mutable {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(std::to_string(i)).ok());
    });
    struct Got {
        std::vector<int> a;
        std::vector<std::string> b;
    };
    auto got = runtime_->block_on([](rt::Receiver<int>& a, rt::Receiver<std::string>& b) -> rt::Task<Got> {
        Got got;
        bool a_open = true, b_open = true;
        while (a_open || b_open) {
            // While both queues are open, either may answer. Once one has ended, only the other is
            // awaited, so the end of a queue is never received twice.
            if (a_open && b_open) {
                auto next = co_await rt::receive_either(a, b);
                if (next.index() == 0) {
                    auto& v = std::get<0>(next);
                    if (v)
                        got.a.push_back(*v);
                    else
                        a_open = false;
                } else {
                    auto& v = std::get<1>(next);
                    if (v)
                        got.b.push_back(*v);
                    else
                        b_open = false;
                }
            } else if (a_open) {
                auto v = co_await a.receive();
                if (v)
                    got.a.push_back(*v);
                else
                    a_open = false;
            } else {
                auto v = co_await b.receive();
                if (v)
                    got.b.push_back(*v);
                else
                    b_open = false;
            }
        }
        co_return got;
    }(rx_a, rx_b));
    pa.join();
    pb.join();
    ASSERT_EQ(got.a.size(), static_cast<std::size_t>(kItems));
    ASSERT_EQ(got.b.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        ASSERT_EQ(got.a[i], i);
        ASSERT_EQ(got.b[i], std::to_string(i));
    }
}

// Both queues full: the first pick is random each time, so both are served from
// the start and neither starves.
TEST_F(JoinTest, ReceiveEitherPicksAtRandomWhenBothAreReady) {
    // Both queues hold 400 items before the consumer starts, so both are ready at each of the 400
    // picks.
    auto [tx_a, rx_a] = rt::unbounded_queue<int>();
    auto [tx_b, rx_b] = rt::unbounded_queue<int>();
    for (int i = 0; i < 400; ++i) {
        (void)tx_a.send(i);
        (void)tx_b.send(i);
    }
    auto from_a = runtime_->block_on([](rt::Receiver<int>& a, rt::Receiver<int>& b) -> rt::Task<int> {
        int n = 0;
        for (int i = 0; i < 400; ++i) {
            auto next = co_await rt::receive_either(a, b);
            if (next.index() == 0) ++n;
        }
        co_return n;
    }(rx_a, rx_b));
    // 400 fair coin flips: far outside 120..280 means the pick is not random.
    EXPECT_GT(from_a, 120);
    // The mean is 200 with a standard deviation of sqrt(400 × 0.25) = 10, so each bound lies 8
    // deviations away.
    EXPECT_LT(from_a, 280);
    // 800 items were sent and 400 taken, so 400 remain between the two queues.
    EXPECT_EQ(rx_a.size() + rx_b.size(), 400u);
}

TEST_F(JoinTest, AbortedReceiveEitherLeavesTheItemInItsQueue) {
    auto [tx_a, rx_a] = rt::unbounded_queue<int>();
    auto [tx_b, rx_b] = rt::unbounded_queue<int>();
    // The waiter blocks in receive_either on two empty queues and is aborted 20 ms later.
    auto waiter = rt::spawn_joinable(ex(), [](rt::Receiver<int>& a, rt::Receiver<int>& b) -> rt::Task<void> {
        (void)co_await rt::receive_either(a, b);
    }(rx_a, rx_b));
    std::this_thread::sleep_for(20ms);
    waiter.abort();
    auto ended = runtime_->block_on(waiter.join());
    EXPECT_TRUE(ended.is_aborted()) << ended.panic_text() << " kind " << int(ended.kind());
    ASSERT_TRUE(tx_b.send(9).ok());
    // The item sent after the abort is still there for the next pick, from queue b at index 1.
    auto next = runtime_->block_on(rt::receive_either(rx_a, rx_b));
    ASSERT_EQ(next.index(), 1u);
    EXPECT_EQ(std::get<1>(next), std::optional<int>(9));
    // The end of a queue is reported as such once it is drained.
    tx_a.reset();
    auto end = runtime_->block_on(rt::receive_either(rx_a, rx_b));
    ASSERT_EQ(end.index(), 0u);
    EXPECT_FALSE(std::get<0>(end).has_value());
}

}  // namespace
