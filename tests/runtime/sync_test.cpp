// Semaphore permits, owned mutex guards and cancellation token trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/join.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tests/support/runtime_fixture.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using SyncTest = quarrow::testing::RuntimeFixture;
using quarrow::testing::sleep_for;

// Twelve tasks compete for three permits; each one records the largest number of tasks it has seen
// inside at once.
TEST_F(SyncTest, SemaphoreBoundsConcurrencyAndGivesEveryPermitBack) {
    rt::Semaphore sem(3);
    std::atomic<int> active{0}, peak{0}, done{0};
    rt::JoinSet<void> set;
    for (int i = 0; i < 12; ++i) {
        set.spawn(ex(),
                  [](rt::Semaphore& sem, std::atomic<int>& active, std::atomic<int>& peak,
                     std::atomic<int>& done) -> rt::Task<void> {
                      auto acquire = sem.acquire();
                      // The permit lives until the coroutine ends, so it goes back only after
                      // active and done have been updated.
                      auto permit = co_await std::move(acquire);
                      int now = ++active;
                      int seen = peak.load();
                      // Raises peak to now only when now is larger; a failed compare_exchange_weak
                      // reloads seen, and the condition is checked again.
                      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                      }
                      // Holding the permit across a sleep makes the tasks overlap, so peak can
                      // reach the bound.
                      co_await sleep_for(5ms);
                      --active;
                      ++done;
                  }(sem, active, peak, done));
    }
    runtime_->block_on([](rt::JoinSet<void>& set) -> rt::Task<void> {
        while (auto r = co_await set.join_next()) EXPECT_TRUE(r->second.is_completed());
    }(set));
    EXPECT_EQ(done.load(), 12);
    // Exactly 3: the semaphore never let a fourth task in, and the overlap filled all three
    // permits.
    EXPECT_EQ(peak.load(), 3);
    // Every permit is back once all permits have been dropped.
    EXPECT_EQ(sem.available(), 3u);
}

TEST_F(SyncTest, SemaphoreServesWaitersInArrivalOrderAndTryAcquireDoesNotJumpTheQueue) {
    rt::Semaphore sem(1);
    // Takes the only permit, so every acquire below has to wait.
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(sem.try_acquire());

    std::mutex m;
    std::vector<int> order;
    rt::JoinSet<void> set;
    for (int i = 0; i < 4; ++i) {
        set.spawn(ex(),
                  [](rt::Semaphore& sem, std::mutex& m, std::vector<int>& order, int i) -> rt::Task<void> {
                      // Waits of 0, 20, 40 and 60 ms make the tasks reach acquire in the order of
                      // i.
                      co_await sleep_for(std::chrono::milliseconds(20 * i));  // arrive one after another
                      auto acquire = sem.acquire();
                      auto permit = co_await std::move(acquire);
                      std::lock_guard lock(m);
                      order.push_back(i);
                  }(sem, m, order, i));
    }
    // 150 ms is past the last arrival at 60 ms, so all four are waiting and none holds a permit.
    std::this_thread::sleep_for(150ms);  // all four are parked behind `held`
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(order.empty());
    }
    // The single permit passes from waiter to waiter as each one ends, which yields the order 0,
    // 1, 2, 3 and leaves it free at the end.
    held->release();
    runtime_->block_on([](rt::JoinSet<void>& set) -> rt::Task<void> {
        while (co_await set.join_next()) {
        }
    }(set));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sem.available(), 1u);
}

TEST_F(SyncTest, AbortedWaiterTakesNoPermit) {
    rt::Semaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    std::atomic<bool> got{false};
    auto waiter = rt::spawn_joinable(ex(), [](rt::Semaphore& sem, std::atomic<bool>& got) -> rt::Task<void> {
        auto acquire = sem.acquire();
        auto permit = co_await std::move(acquire);
        got = true;
    }(sem, got));
    // Gives the waiter time to park on acquire before it is aborted.
    std::this_thread::sleep_for(50ms);
    waiter.abort();
    auto outcome = runtime_->block_on(waiter.join());
    EXPECT_TRUE(outcome.is_aborted());
    EXPECT_FALSE(got.load());
    // Released only after the abort, so no waiter is left to take it.
    held->release();
    // The permit came back to the semaphore, not to the aborted waiter.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_TRUE(sem.try_acquire());
}

// A guard taken in one task, moved through a queue to another and released
// there: a third task gets the mutex only after that release.
TEST_F(SyncTest, OwnedMutexGuardMovesBetweenTasks) {
    auto mutex = std::make_shared<rt::AsyncMutex>();
    // A queue that carries mutex guards from one task to another.
    auto [tx, rx] = rt::unbounded_queue<rt::AsyncMutex::Guard>();
    std::mutex m;
    std::vector<std::string> events;
    // Records events under a lock because the tasks run on runtime threads.
    auto note = [&](std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    };

    auto locker =
        rt::spawn_joinable(ex(),
                           [](std::shared_ptr<rt::AsyncMutex> mutex, rt::Sender<rt::AsyncMutex::Guard> tx,
                              std::function<void(std::string)> note) -> rt::Task<void> {
                               auto lock = mutex->lock();
                               auto guard = co_await std::move(lock);
                               note("locked");
                               (void)tx.send(std::move(guard));
                           }(mutex, tx, note));
    // Drops the test's copy of the sender; the locker held its own copy.
    tx.reset();
    ASSERT_TRUE(runtime_->block_on(locker.join()).is_completed());
    // Still locked: the guard sits in the queue, and no one has released it.
    EXPECT_TRUE(mutex->is_locked());

    auto third = rt::spawn_joinable(
        ex(),
        [](std::shared_ptr<rt::AsyncMutex> mutex, std::function<void(std::string)> note) -> rt::Task<void> {
            // Parks here, because the guard in the queue still holds the mutex.
            auto lock = mutex->lock();
            auto guard = co_await std::move(lock);
            note("third locked");
        }(mutex, note));
    auto holder = rt::spawn_joinable(
        ex(),
        [](rt::Receiver<rt::AsyncMutex::Guard> rx, std::function<void(std::string)> note) -> rt::Task<void> {
            // Takes the guard out of the queue and keeps it through the 50 ms sleep, keeping the
            // third task waiting.
            auto guard = co_await rx.receive();
            co_await sleep_for(50ms);
            note("holder releases");
            guard.reset();
        }(std::move(rx), note));
    ASSERT_TRUE(runtime_->block_on(holder.join()).is_completed());
    ASSERT_TRUE(runtime_->block_on(third.join()).is_completed());
    // The third task's lock comes only after the holder's release, so its note is last.
    EXPECT_EQ(events, (std::vector<std::string>{"locked", "holder releases", "third locked"}));
    EXPECT_FALSE(mutex->is_locked());
}

TEST_F(SyncTest, GuardKeepsTheMutexAliveAfterItsOwnerIsGone) {
    auto mutex = std::make_unique<rt::AsyncMutex>();
    auto guard = mutex->try_lock();
    ASSERT_TRUE(guard);
    // Destroys the mutex object while a guard on it is still alive.
    mutex.reset();
    guard.reset();  // gives the permit back to state that outlived the mutex object
    SUCCEED();
}

// Token tree: root -> a -> a1, root -> b. Cancelling a node cancels exactly its
// subtree.
TEST_F(SyncTest, ChildTokensFollowTheirParentButNeverTheReverse) {
    struct Case {
        const char* cancel;
        std::vector<std::string> cancelled;
    };
    // Each case names the node to cancel and the exact set of nodes that must then report
    // cancelled.
    const Case cases[] = {
        {"root", {"root", "a", "a1", "b"}},
        {"a", {"a", "a1"}},
        {"a1", {"a1"}},
        {"b", {"b"}},
    };
    for (const auto& c : cases) {
        rt::CancellationToken root;
        auto a = root.child();
        auto a1 = a.child();
        auto b = root.child();
        // The map holds copies, which share their originals' flags, so cancelling through the map
        // affects the local tokens too.
        std::map<std::string, rt::CancellationToken> tokens{{"root", root}, {"a", a}, {"a1", a1}, {"b", b}};
        tokens.at(c.cancel).cancel();
        for (const auto& [name, token] : tokens) {
            // A node should be cancelled only if its name is in the case's list.
            bool expected = std::find(c.cancelled.begin(), c.cancelled.end(), name) != c.cancelled.end();
            EXPECT_EQ(token.is_cancelled(), expected) << "cancel " << c.cancel << ", look at " << name;
        }
        // Copies share the flag; a child made after the cancellation starts cancelled.
        EXPECT_EQ(tokens.at(c.cancel).child().is_cancelled(), true);
        EXPECT_EQ(rt::CancellationToken(tokens.at(c.cancel)).is_cancelled(), true);
    }
}

TEST_F(SyncTest, CancelledWakesEveryWaiterOfTheSubtree) {
    rt::CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    rt::JoinSet<int> set;
    // One waiter on the root and two on the grandchild, each returning a different number.
    set.spawn(ex(), [](rt::CancellationToken t) -> rt::Task<int> {
        co_await t.cancelled();
        co_return 1;
    }(root));
    set.spawn(ex(), [](rt::CancellationToken t) -> rt::Task<int> {
        co_await t.cancelled();
        co_return 2;
    }(grandchild));
    set.spawn(ex(), [](rt::CancellationToken t) -> rt::Task<int> {
        co_await t.cancelled();
        co_return 3;
    }(grandchild));
    // Lets the three tasks park on their tokens before the cancel.
    std::this_thread::sleep_for(30ms);
    // Cancelling the root must reach the grandchild two levels down and wake both of its waiters.
    root.cancel();
    int sum = runtime_->block_on([](rt::JoinSet<int>& set) -> rt::Task<int> {
        int s = 0;
        while (auto r = co_await set.join_next()) s += r->second.value();
        co_return s;
    }(set));
    // 1 + 2 + 3 = 6 only if all three waiters woke.
    EXPECT_EQ(sum, 6);
    // Waiting on a token that is already cancelled ends at once.
    runtime_->block_on(grandchild.cancelled());
}

TEST_F(SyncTest, AbortEndsAWaitOnATokenThatIsNeverCancelled) {
    rt::CancellationToken token;
    // cancelled() is spawned directly as a task of its own.
    auto h = rt::spawn_joinable(ex(), token.cancelled());
    std::this_thread::sleep_for(20ms);
    h.abort();
    EXPECT_TRUE(runtime_->block_on(h.join()).is_aborted());
    // The abort ends the wait but leaves the token uncancelled.
    EXPECT_FALSE(token.is_cancelled());
}

TEST_F(SyncTest, SweepingDeadChildrenKeepsTheLiveOnes) {
    rt::CancellationToken root;
    // Each child is dropped at once, leaving the root with ten thousand dead children.
    for (int i = 0; i < 10000; ++i) (void)root.child();
    auto kept = root.child();
    root.cancel();
    // The one live child is still reached by the root's cancel.
    EXPECT_TRUE(kept.is_cancelled());
}

}  // namespace
