// The testbench manager task as main starts it, with stand-in jobs: its start-up
// failure, the log event of a job that fails, the end of its queue, and the
// posting operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "tb_manager/manager/fake_jobs.hpp"
#include "tb_manager/tb_manager.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarrow::testing::fake_jobs;
using quarrow::Result;
using quarrow::shared::post_tb_request;
using quarrow::tb_manager::ClearTestbenchConfig;
using quarrow::tb_manager::CompileTestbenches;
using quarrow::tb_manager::ListTestbenches;
using quarrow::tb_manager::ManagerSetup;
using quarrow::tb_manager::SharedVunitHandle;
using quarrow::tb_manager::SimulateTestbenches;
using quarrow::tb_manager::TbManager;
using quarrow::testing::Captured;
using quarrow::testing::eventually;

class ManagerTask : public quarrow::testing::RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        capture_ = quarrow::testing::install_capture("quarrow::tb_manager=error");
    }
    void TearDown() override {
        // Cancelling the release of every job the fakes started lets any job still waiting on it
        // run to its end before the manager and the runtime are torn down.
        for (auto& job : fakes_.started()) job->release.cancel();
        // Assigning an empty Context drops this fixture's sender of the request queue, which ends
        // the manager as the closing test shows; this must come before the runtime's own teardown.
        manager_ = quarrow::shared::Context{};
        RuntimeFixture::TearDown();
    }

    // Without a lookup, the vunit_class hook yields an empty SharedVunitHandle at once, so
    // start-up succeeds; tests pass their own lookup to make start-up fail. The hook returns a
    // Task made by calling a coroutine lambda straight away.
    void start(ManagerSetup::VunitClass lookup = nullptr) {
        ManagerSetup setup;
        setup.vunit_class = lookup ? std::move(lookup) : [] {
            return []() -> Task<Result<SharedVunitHandle>> { co_return SharedVunitHandle{}; }();
        };
        setup.jobs = fakes_.launcher();
        manager_ = TbManager::create(ex(), std::move(setup));
    }

    // take() is used so that each call sees only the records logged since the last call; the
    // polling loop at the end of the failing-job test relies on that. Records below Error level
    // are dropped here.
    std::vector<Captured> errors() {
        auto got = capture_->take();
        std::vector<Captured> out;
        for (auto& c : got)
            if (c.level == quarrow::log::Level::Error) out.push_back(std::move(c));
        return out;
    }

    FakeJobs fakes_;
    quarrow::shared::Context manager_;
    quarrow::testing::CaptureSink* capture_ = nullptr;
};

// A lookup that returns an error makes start-up fail: one error record, the request queue closed,
// and each later post refused with its own send context, without any job being launched.
TEST_F(ManagerTask, AFailedStartIsLoggedAndEveryPostingFailsWithItsContext) {
    start([] {
        return []() -> Task<Result<SharedVunitHandle>> {
            co_return quarrow::Error("No module named 'vunit'").context("import vunit");
        }();
    });
    // A closed request queue is the only sign the test can poll that the manager task has ended.
    ASSERT_TRUE(eventually([&] { return manager_.tb_requests.is_closed(); }));
    auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "quarrow::tb_manager");
    EXPECT_EQ(logged[0].message, "tb_manager init");
    // Only a substring is checked, since the error field carries the whole error chain and not
    // just the added context.
    EXPECT_NE(logged[0].field("error").find("import vunit"), std::string::npos) << logged[0].field("error");

    struct Post {
        Result<void> result;
        const char* context;
    };
    // Each post runs while the array is built, which is after the queue has closed.
    const Post posts[] = {
        {post_tb_request(manager_.tb_requests, ListTestbenches{text("/ws"), text("c")}),
         "send ListTestbenches to tb_manager"},
        {post_tb_request(manager_.tb_requests, CompileTestbenches{text("/ws"), text("c")}),
         "send CompileTestbenches to tb_manager"},
        {post_tb_request(manager_.tb_requests, SimulateTestbenches{text("/ws"), text("c"), {}}),
         "send SimulateTestbenches to tb_manager"},
        {post_tb_request(manager_.tb_requests, ClearTestbenchConfig{text("/ws")}),
         "send ClearTestbenchConfig to tb_manager"},
    };
    for (const auto& p : posts) {
        ASSERT_FALSE(p.result.ok()) << p.context;
        // The top-level message is exactly the send context of that request kind.
        EXPECT_EQ(p.result.error().message(), p.context);
    }
    EXPECT_TRUE(fakes_.started().empty());
}

// The lookup here is itself a coroutine that throws, not a call that returns a failed Result; the
// manager must log it the same way and close its queue.
TEST_F(ManagerTask, AStartUpThatThrowsIsAFailedStartToo) {
    // Without an interpreter the handle lookup throws instead of failing.
    start([]() -> Task<Result<SharedVunitHandle>> {
        throw quarrow::ErrorException(quarrow::Error("the interpreter has not been started"));
    });
    ASSERT_TRUE(eventually([&] { return manager_.tb_requests.is_closed(); }));
    auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "tb_manager init");
}

// Scenario: a compile on "/ws/" starts as job 0; a list on "/ws" lands in the same workspace and
// queues behind it; a simulation on "/other" starts at once as job 1. When job 0 fails, the list
// starts as job 2. The log names "/ws" while the compile was posted as "/ws/", so both spellings
// reach one workspace.
TEST_F(ManagerTask, AFailingJobIsLoggedWithItsRootAndItsFollowUpStillRuns) {
    start();
    ASSERT_TRUE(post_tb_request(manager_.tb_requests, CompileTestbenches{text("/ws/"), text("c1")}).ok());
    // Waiting for the compile to start ensures the list arrives while it is running and so has to
    // queue.
    ASSERT_TRUE(eventually([&] { return fakes_.started().size() == 1; }));
    ASSERT_TRUE(post_tb_request(manager_.tb_requests, ListTestbenches{text("/ws"), text("c2")}).ok());
    ASSERT_TRUE(
        post_tb_request(manager_.tb_requests, SimulateTestbenches{text("/other"), text("c3"), {}}).ok());
    ASSERT_TRUE(eventually([&] { return fakes_.started().size() == 2; }));
    // The queued list waits for the compile; the other root's run started at once.
    EXPECT_EQ(fakes_.job(1)->what, "sim /other c3 [*]");

    auto compile = fakes_.job(0);
    // With panic set, cancelling the release makes the job fail instead of finishing normally.
    compile->panic = true;
    compile->release.cancel();
    ASSERT_TRUE(eventually([&] { return fakes_.started().size() == 3; }));
    // The follow-up runs under the text of the job's root.
    EXPECT_EQ(fakes_.job(2)->what, "list /ws/ c2");
    auto logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "workspace compile task panicked");
    EXPECT_EQ(logged[0].field("workspace_root"), "/ws");
    EXPECT_EQ(logged[0].field("error"), "stand-in job failed on purpose");

    auto run = fakes_.job(1);
    run->panic = true;
    run->release.cancel();
    // The simulation failure is logged asynchronously, so it is polled; each poll sees only the
    // newest records.
    ASSERT_TRUE(eventually([&] {
        auto more = errors();
        return more.size() == 1 && more[0].message == "workspace simulation task panicked" &&
               more[0].field("workspace_root") == "/other";
    }));
}

// Dropping the only Context closes the queue and ends the manager, yet the running job's own token
// and its workspace's token stay uncancelled.
TEST_F(ManagerTask, ClosingTheQueueEndsTheManagerButNotItsJobs) {
    start();
    ASSERT_TRUE(post_tb_request(manager_.tb_requests, ListTestbenches{text("/ws"), text("c1")}).ok());
    ASSERT_TRUE(eventually([&] { return fakes_.started().size() == 1; }));
    auto job = fakes_.job(0);
    manager_ = quarrow::shared::Context{};  // the last sender goes
    // A state that must not change cannot be polled for, so the test waits a fixed time before
    // checking it.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(job->context.token.is_cancelled());
    EXPECT_FALSE(job->context.workspace->token.is_cancelled());
}

// A job whose thread is held in a blocking call (a file open that waits, say)
// holds up only itself: the manager and the jobs of other workspaces run on.
TEST_F(ManagerTask, AJobHeldInABlockingCallStopsNoOtherWorkspace) {
    // Setup is built by hand here: the compile job blocks its worker thread on a synchronous
    // future wait, and the list job only raises a flag.
    auto held = std::make_shared<std::promise<void>>();
    auto release = held->get_future().share();
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    auto listed = std::make_shared<std::atomic<bool>>(false);
    ManagerSetup setup;
    setup.vunit_class = [] {
        return []() -> Task<Result<SharedVunitHandle>> { co_return SharedVunitHandle{}; }();
    };
    // The state is passed as parameters of the inner coroutine, so the coroutine frame holds its
    // own copies; captures of a coroutine lambda would live in the closure object, which is gone
    // once the outer lambda returns.
    setup.jobs.compile = [release, blocked](JobContext) -> Task<void> {
        return
            [](std::shared_future<void> release, std::shared_ptr<std::atomic<bool>> blocked) -> Task<void> {
                blocked->store(true);
                // The ten-second bound keeps a failing test from hanging forever.
                release.wait_for(10s);  // blocks this worker thread
                co_return;
            }(release, blocked);
    };
    setup.jobs.list = [listed](JobContext) -> Task<void> {
        return [](std::shared_ptr<std::atomic<bool>> listed) -> Task<void> {
            listed->store(true);
            co_return;
        }(listed);
    };
    manager_ = TbManager::create(ex(), std::move(setup));

    ASSERT_TRUE(post_tb_request(manager_.tb_requests, CompileTestbenches{text("/held"), text("c")}).ok());
    ASSERT_TRUE(eventually([&] { return blocked->load(); }));
    ASSERT_TRUE(post_tb_request(manager_.tb_requests, ListTestbenches{text("/other"), text("c")}).ok());
    // If the list were stuck behind the blocked thread, it would only run after the release below
    // and the three-second wait would fail.
    EXPECT_TRUE(eventually([&] { return listed->load(); }, 3s)) << "the list waited for the blocked job";
    // Releasing the compile lets its thread go free now instead of after ten seconds.
    held->set_value();
}

// A permit count of 0 means one permit per processor, at least 1 because hardware_concurrency may
// report 0; for example, 8 processors give 8 permits, while an explicit 2 gives 2.
TEST_F(ManagerTask, RunPermitsCountTheProcessors) {
    quarrow::tb_manager::TbManagerState state(ex(), nullptr, nullptr, 0, fakes_.launcher());
    auto expected = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(state.run_permits()->available(), expected);
    quarrow::tb_manager::TbManagerState two(ex(), nullptr, nullptr, 2, fakes_.launcher());
    EXPECT_EQ(two.run_permits()->available(), 2u);
}

}  // namespace
