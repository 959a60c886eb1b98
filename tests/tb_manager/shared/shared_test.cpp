// The workspace record: job lock, testcase locks, finalize lock and token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/join.hpp"
#include "runtime/runtime.hpp"
#include "tb_manager/shared.hpp"
#include "tests/support/runtime_fixture.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using quarrow::tb_manager::WorkspaceShared;
using namespace std::chrono_literals;

using WorkspaceSharedTest = quarrow::testing::RuntimeFixture;
using quarrow::testing::sleep_for;

// Records how many holders are inside a section at once.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    void enter() {
        int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

enum class Which { Job, Finalize, TestcaseA, TestcaseB };

rt::Task<WorkspaceShared::Guard> take(std::shared_ptr<WorkspaceShared> ws, Which which) {
    auto wait = which == Which::Job         ? ws->job_lock()
                : which == Which::Finalize  ? ws->finalize_lock()
                : which == Which::TestcaseA ? ws->testcase_lock("lib.tb.a")
                                            : ws->testcase_lock("lib.tb.b");
    co_return co_await std::move(wait);
}

// Holders of one lock never overlap; holders of different locks do.
TEST_F(WorkspaceSharedTest, EachLockKeepsItsHoldersApartAndOnlyThem) {
    struct Case {
        std::vector<Which> holders;
        int expected_peak;
    };
    const Case cases[] = {
        {{Which::Job, Which::Job, Which::Job}, 1},                    // compile job vs compile stage of runs
        {{Which::Finalize, Which::Finalize}, 1},                      // finalize steps follow one another
        {{Which::TestcaseA, Which::TestcaseA, Which::TestcaseA}, 1},  // same testcase of two runs
        {{Which::TestcaseA, Which::TestcaseB}, 2},                    // different testcases side by side
        {{Which::Job, Which::Finalize}, 2},
        {{Which::Job, Which::TestcaseA}, 2},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        auto ws = WorkspaceShared::create();
        Overlap overlap;
        rt::JoinSet<void> set;
        for (auto which : cases[c].holders) {
            set.spawn(ex(),
                      [](std::shared_ptr<WorkspaceShared> ws, Which which, Overlap& o) -> rt::Task<void> {
                          auto lock = take(ws, which);
                          auto guard = co_await std::move(lock);
                          o.enter();
                          co_await sleep_for(30ms);
                          o.leave();
                      }(ws, which, overlap));
        }
        runtime_->block_on([](rt::JoinSet<void>& set) -> rt::Task<void> {
            while (auto r = co_await set.join_next()) EXPECT_TRUE(r->second.is_completed());
        }(set));
        EXPECT_EQ(overlap.peak.load(), cases[c].expected_peak) << "case " << c;
    }
}

TEST_F(WorkspaceSharedTest, ANewRecordIsFreeAndUncancelled) {
    auto ws = WorkspaceShared::create();
    EXPECT_FALSE(ws->token.is_cancelled());
    EXPECT_EQ(ws->testcase_lock_count(), 0u);
    // Every lock is free: each is taken at once.
    runtime_->block_on([](std::shared_ptr<WorkspaceShared> ws) -> rt::Task<void> {
        auto job_wait = ws->job_lock();
        auto job = co_await std::move(job_wait);
        auto fin_wait = ws->finalize_lock();
        auto fin = co_await std::move(fin_wait);
        auto tc_wait = ws->testcase_lock("t");
        auto tc = co_await std::move(tc_wait);
        EXPECT_TRUE(job && fin && tc);
    }(ws));
}

// A job waiting on the job lock while the workspace is cleared ends when it is
// aborted, without ever taking the lock; the lock stays usable.
TEST_F(WorkspaceSharedTest, AbortedWaitOnTheJobLockNeverTakesIt) {
    auto ws = WorkspaceShared::create();
    auto held = runtime_->block_on(ws->job_lock());
    std::atomic<bool> took{false};
    auto job = ws->token.child();
    auto waiter = rt::spawn_joinable(
        ex(), [](std::shared_ptr<WorkspaceShared> ws, std::atomic<bool>& took) -> rt::Task<void> {
            auto lock = ws->job_lock();
            auto guard = co_await std::move(lock);
            took = true;
        }(ws, took));
    std::this_thread::sleep_for(30ms);
    // What a clear does: cancel the workspace token, abort the job's task.
    ws->token.cancel();
    EXPECT_TRUE(job.is_cancelled());
    waiter.abort();
    EXPECT_TRUE(runtime_->block_on(waiter.join()).is_aborted());
    EXPECT_FALSE(took.load());
    held.release();
    auto again = runtime_->block_on(ws->job_lock());
    EXPECT_TRUE(again);
}

// The testcase guard keeps its mutex after the record itself is gone, and a
// name gets one entry however often it is locked.
TEST_F(WorkspaceSharedTest, TestcaseGuardOutlivesTheRecord) {
    auto ws = WorkspaceShared::create();
    auto first = runtime_->block_on(ws->testcase_lock("lib.tb.t1"));
    EXPECT_EQ(ws->testcase_lock_count(), 1u);

    auto second =
        rt::spawn_joinable(ex(), [](std::shared_ptr<WorkspaceShared> ws) -> rt::Task<WorkspaceShared::Guard> {
            auto wait = ws->testcase_lock("lib.tb.t1");
            co_return co_await std::move(wait);
        }(ws));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(ws->testcase_lock_count(), 1u);
    ws.reset();  // cleared: the record goes, the waiting job keeps its mutex
    first.release();
    auto out = runtime_->block_on(second.join());
    ASSERT_TRUE(out.is_completed());
    EXPECT_TRUE(out.value());
}

// A new record after a clear keeps no lock of the old one: the same testcase
// of the old and the new workspace are not kept apart.
TEST_F(WorkspaceSharedTest, ANewRecordDoesNotShareTheOldOnesLocks) {
    auto old_ws = WorkspaceShared::create();
    auto held = runtime_->block_on(old_ws->testcase_lock("t"));
    old_ws->token.cancel();
    auto new_ws = WorkspaceShared::create();
    EXPECT_FALSE(new_ws->token.is_cancelled());
    auto other = runtime_->block_on(new_ws->testcase_lock("t"));
    EXPECT_TRUE(other);
}

}  // namespace
