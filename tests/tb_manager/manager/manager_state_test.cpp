// The testbench manager's scheduling, driven pass by pass with stand-in jobs
// that block until the test releases them: which jobs start with which root,
// configuration and patterns, which are cancelled, and what stays queued as a
// follow-up. Also root identity and request merging on their own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime_fixture.hpp"
#include "tb_manager/manager/fake_jobs.hpp"
#include "tb_manager/tb_manager.hpp"

namespace {

using namespace std::chrono_literals;
using quarrow::tb_manager::SimulationRequest;
using namespace quarrow::testing::fake_jobs;
using quarrow::tb_manager::TbManagerState;
using quarrow::tb_manager::TbRequest;
using quarrow::tb_manager::workspace_key;

// --- root identity ------------------------------------------------------------

TEST(WorkspaceKey, ComparesComponentsNotTexts) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"/ws", "/ws/", true},
        {"/ws", "//ws", true},
        {"/home/u/ws", "/home//u/./ws/", true},
        {"/home/u/ws", "/home/u/ws/.", true},
        {"ws/sub", "ws//sub/", true},
        {"/", "//", true},
        {"/ws", "/WS", false},  // case-sensitive
        {"/ws", "ws", false},   // absolute and relative differ
        {"/ws/a", "/ws/b", false},
        {"/ws/../ws", "/ws", false},  // ".." is a name, not resolved
        {"./ws", "ws", false},        // a leading "." of a relative path counts
        {"/ws x", "/ws", false},
    };
    for (const auto& c : cases) {
        // Failure output prints both keys, so a mismatch shows the normalized forms.
        EXPECT_EQ(workspace_key(c.a) == workspace_key(c.b), c.same)
            << c.a << " vs " << c.b << ": " << workspace_key(c.a) << " / " << workspace_key(c.b);
    }
    // Doubled slashes collapse, "." components and the trailing slash drop, and the leading slash
    // stays.
    EXPECT_EQ(workspace_key("//home//u/./ws/"), "/home/u/ws");
}

// --- merging --------------------------------------------------------------------

std::string describe(const TbRequest& r) {
    // The names must follow kind()'s numbering; the expected strings in the merge and state tests
    // check that order.
    static const char* kNames[] = {"clear", "list", "compile", "sim"};
    std::string out = fmt::format("{} {}", kNames[r.kind()], *r.workspace_root());
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            // Clear carries no configuration and only Simulate carries patterns, so the text grows
            // only for the fields a request has.
            if constexpr (!std::is_same_v<X, TbRequest::Clear>) out += fmt::format(" {}", *x.config_path);
            if constexpr (std::is_same_v<X, TbRequest::Simulate>)
                out += fmt::format(" {}", patterns_text(x.simulations));
        },
        r.v);
    return out;
}

TEST(TbRequestMerge, GreaterKindWinsAndSimulationListsJoin) {
    struct Case {
        const char* stored;
        const char* incoming;
        const char* merged;
    };
    // A greater kind replaces the stored request whole, root text included, so "compile /ws/ c2"
    // keeps its "/ws/"; with equal kinds the stored request stays, except that simulation lists
    // join.
    const Case cases[] = {
        {"list /ws c1", "list /ws/ c2", "list /ws c1"},
        {"list /ws c1", "compile /ws/ c2", "compile /ws/ c2"},
        {"compile /ws c1", "list /ws c2", "compile /ws c1"},
        {"compile /ws c1", "compile /ws c2", "compile /ws c1"},
        {"compile /ws c1", "sim /ws/ c2 a", "sim /ws/ c2 [a]"},
        {"sim /ws c1 a", "compile /ws c2", "sim /ws c1 [a]"},
        {"sim /ws c1 a", "list /ws c2", "sim /ws c1 [a]"},
        // Equal patterns OR their GUI flag; new ones go to the end; the stored
        // root and configuration stay.
        {"sim /ws c1 a b", "sim /ws/ c2 a+gui c", "sim /ws c1 [a+gui,b,c]"},
        {"sim /ws c1 a+gui", "sim /ws c2 a", "sim /ws c1 [a+gui]"},
        {"sim /ws c1 a A", "sim /ws c2 A+gui a", "sim /ws c1 [a,A+gui]"},
    };
    for (const auto& c : cases) {
        auto stored = request(c.stored);
        // merge changes stored in place; the incoming request is consumed.
        TbRequest::merge(stored, request(c.incoming));
        EXPECT_EQ(describe(stored), c.merged) << c.stored << " <- " << c.incoming;
    }
}

// --- scheduling, pass by pass ------------------------------------------------------

// One step: "post A; B; ..." handles the requests as one pass; "end N" releases
// job N and handles its end; "panic N" does so with an exception escaping the
// job; "stale" waits for the end notices of dropped jobs and expects none to
// be handled.
struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> started;  // every job started, in order
    std::set<std::size_t> cancelled;   // jobs whose token is cancelled at the end
    std::string state;                 // TbManagerState::describe() at the end
};

class Scheduling : public quarrow::testing::RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        fakes_ = std::make_unique<FakeJobs>();
        state_ = std::make_unique<TbManagerState>(ex(), std::make_shared<quarrow::shared::ControlClients>(),
                                                  nullptr, 4, fakes_->launcher());
    }
    void TearDown() override {
        // Every fake job is released before the state is destroyed so no task stays blocked; the
        // state goes first because the launcher it holds points into fakes_.
        for (auto& job : fakes_->started()) job->release.cancel();
        state_.reset();
        fakes_.reset();
        RuntimeFixture::TearDown();
    }

    // Handles job ends until one is handled (true) or `limit` passed (false).
    bool handle_end(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // After each handled end, pending work is started at once, so a follow-up starts in
            // the same step.
            if (state_->handle_one_ended()) {
                state_->start_pending();
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void step(const std::string& s) {
        // rfind with position 0 is a prefix test for "post ".
        if (s.rfind("post ", 0) == 0) {
            std::string rest = s.substr(5);
            std::size_t pos = 0;
            // The "<=" handles the segment after the last ';', and blank segments are skipped. For
            // example, "list /ws c1; compile /ws c2" gives two requests and then a single
            // start_pending, which makes them one pass.
            while (pos <= rest.size()) {
                auto end = rest.find(';', pos);
                if (end == std::string::npos) end = rest.size();
                auto one = rest.substr(pos, end - pos);
                while (!one.empty() && one.front() == ' ') one.erase(0, 1);
                if (!one.empty()) state_->handle_request(request(one));
                pos = end + 1;
            }
            state_->start_pending();
            return;
        }
        auto w = words(s);
        if (w[0] == "stale") {
            // Succeeds only if no end is handled within 300ms.
            EXPECT_FALSE(handle_end(300ms)) << "a dropped job's end was taken: " << state_->describe();
            return;
        }
        // Job indices count launches in order from 0 since the last SetUp.
        auto job = fakes_->job(std::stoul(w[1]));
        ASSERT_TRUE(job) << s;
        // Set before the release, because the job reads panic only after it wakes.
        job->panic = w[0] == "panic";
        job->release.cancel();
        EXPECT_TRUE(handle_end(5s)) << s;
    }

    std::unique_ptr<FakeJobs> fakes_;
    std::unique_ptr<TbManagerState> state_;
};

TEST_F(Scheduling, StateTable) {
    // In the state texts, a job kind followed by braces names the root's queued follow-up, and
    // "sims=N" counts its running simulation runs; for example, "compile{simulate c2 [a+gui,b,c]}"
    // is a running compile with one merged simulation waiting.
    const Row rows[] = {
        {"idle root: a list starts at once", {"post list /ws c1"}, {"list /ws c1"}, {}, "/ws: list ws"},
        {"list then compile in one pass: one compile job and no list job",
         {"post list /ws c1; compile /ws c2"},
         {"compile /ws c2"},
         {},
         "/ws: compile ws"},
        {"compile while a list runs: the list is cancelled, the compile starts in the same pass",
         {"post list /ws c1", "post compile /ws c2"},
         {"list /ws c1", "compile /ws c2"},
         {0},
         "/ws: compile ws"},
        {"list while a list runs: its follow-up, started when it ends",
         {"post list /ws c1", "post list /ws c2", "end 0"},
         {"list /ws c1", "list /ws c2"},
         {},
         "/ws: list ws"},
        {"compile while a list with a list follow-up runs: one compile with the compile's configuration",
         {"post list /ws c1", "post list /ws c2", "post compile /ws c3"},
         {"list /ws c1", "compile /ws c3"},
         {0},
         "/ws: compile ws"},
        {"compile while a list with a simulation follow-up runs: the simulation absorbs it and starts",
         {"post list /ws c1", "post sim /ws c2 a", "post compile /ws c3"},
         {"list /ws c1", "sim /ws c2 [a]"},
         {0},
         "/ws: sims=1 ws"},
        {"three compiles while a compile runs: the first is the one follow-up",
         {"post compile /ws c1", "post compile /ws c2", "post compile /ws c3; compile /ws c4", "end 0"},
         {"compile /ws c1", "compile /ws c2"},
         {},
         "/ws: compile ws"},
        {"two simulations while a compile runs merge into one follow-up",
         {"post compile /ws c1", "post sim /ws c2 a b", "post sim /ws c3 a+gui c"},
         {"compile /ws c1"},
         {},
         "/ws: compile{simulate c2 [a+gui,b,c]} ws"},
        {"the merged simulation starts when the compile ends",
         {"post compile /ws c1", "post sim /ws c2 a b", "post sim /ws c3 a+gui c", "end 0"},
         {"compile /ws c1", "sim /ws c2 [a+gui,b,c]"},
         {},
         "/ws: sims=1 ws"},
        {"a list while a compile runs is a follow-up; a later simulation absorbs it",
         {"post compile /ws c1", "post list /ws c2", "post sim /ws c3 a"},
         {"compile /ws c1"},
         {},
         "/ws: compile{simulate c3 [a]} ws"},
        {"a simulation while a list runs waits as its follow-up",
         {"post list /ws c1", "post sim /ws c2 a"},
         {"list /ws c1"},
         {},
         "/ws: list{simulate c2 [a]} ws"},
        {"a simulation beside a running simulation starts at once; so does a list",
         {"post sim /ws c1 a", "post sim /ws c1 b", "post list /ws c2"},
         {"sim /ws c1 [a]", "sim /ws c1 [b]", "list /ws c2"},
         {},
         "/ws: list sims=2 ws"},
        {"list and simulation in one pass on an idle root: one simulation run",
         {"post list /ws c1; sim /ws c2 a"},
         {"sim /ws c2 [a]"},
         {},
         "/ws: sims=1 ws"},
        {"a simulation run ending leaves the root idle",
         {"post sim /ws c1 a", "end 0"},
         {"sim /ws c1 [a]"},
         {},
         "/ws: ws"},
        {"a clear for an unknown root does nothing", {"post clear /ws"}, {}, {}, ""},
        {"a clear cancels the list job, its follow-up, every run and the queue; a new list starts fresh",
         {"post sim /ws c1 a", "post list /ws c2", "post sim /ws c3 b", "post clear /ws/",
          "post list /ws c4"},
         {"sim /ws c1 [a]", "list /ws c2", "list /ws c4"},
         {0, 1},
         "/ws: list ws"},
        {"a clear in the same pass drops the requests queued before it",
         {"post compile /ws c1", "post list /ws c2; clear /ws; list /ws c3"},
         {"compile /ws c1", "list /ws c3"},
         {0},
         "/ws: list ws"},
        {"a clear leaves other roots alone",
         {"post list /a c1", "post list /b c2", "post clear /a"},
         {"list /a c1", "list /b c2"},
         {0},
         "/b: list ws"},
        {"roots are the same by component; a follow-up runs under the root text of the job that ended",
         {"post list /ws/ c1", "post list //ws/. c2", "end 0", "post list /WS c3"},
         {"list /ws/ c1", "list /ws/ c2", "list /WS c3"},
         {},
         "/WS: list ws; /ws: list ws"},
        {"three spellings of one root compiled while the first compiles: the follow-up keeps the first's "
         "text",
         {"post compile /ws c1", "post compile /ws//./ c2", "post compile /ws/ c3", "end 0"},
         {"compile /ws c1", "compile /ws c2"},
         {},
         "/ws: compile ws"},
        {"a request for an idle root keeps its own text",
         {"post sim //ws/. c1 a"},
         {"sim //ws/. c1 [a]"},
         {},
         "/ws: sims=1 ws"},
        {"the end of a list job dropped for a compile never takes the compile's follow-up",
         {"post list /ws c1", "post compile /ws c2", "post list /ws c3", "stale"},
         {"list /ws c1", "compile /ws c2"},
         {0},
         "/ws: compile{list c3} ws"},
        {"the end of a job dropped by a clear never ends the root's new job",
         {"post list /ws c1", "post clear /ws", "post list /ws c2", "post compile /ws c3", "stale"},
         {"list /ws c1", "list /ws c2", "compile /ws c3"},
         {0, 1},
         "/ws: compile ws"},
        {"a job that panics still hands on its follow-up",
         {"post compile /ws c1", "post list /ws c2", "panic 0"},
         {"compile /ws c1", "list /ws c2"},
         {},
         "/ws: list ws"},
        {"two roots work side by side",
         {"post compile /a c1; compile /b c2", "end 1", "post list /b c3"},
         {"compile /a c1", "compile /b c2", "list /b c3"},
         {},
         "/a: compile ws; /b: list ws"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from fresh fakes and state, so job indices restart at 0; the first
        // TearDown clears what the fixture's own SetUp made.
        TearDown();
        SetUp();
        for (const auto& s : row.steps) ASSERT_NO_FATAL_FAILURE(step(s)) << s;
        std::vector<std::string> started;
        std::set<std::size_t> cancelled;
        auto jobs = fakes_->started();
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            started.push_back(jobs[i]->what);
            // This checks the manager's token in the job's context, not the release token the test
            // cancels.
            if (jobs[i]->context.token.is_cancelled()) cancelled.insert(i);
        }
        EXPECT_EQ(started, row.started);
        EXPECT_EQ(cancelled, row.cancelled);
        EXPECT_EQ(state_->describe(), row.state);
    }
}

TEST_F(Scheduling, JobsShareTheirRootsRecordUntilAClearReplacesIt) {
    step("post sim /ws c1 a");
    step("post list /ws c1");
    step("post clear /ws");
    step("post list /ws c2");
    auto jobs = fakes_->started();
    ASSERT_EQ(jobs.size(), 3u);
    // Jobs 0 and 1 started on the same root before the clear share one record; the clear cancels
    // that record's token and job 2 gets a new one.
    EXPECT_EQ(jobs[0]->context.workspace, jobs[1]->context.workspace);
    EXPECT_NE(jobs[2]->context.workspace, jobs[0]->context.workspace);
    EXPECT_TRUE(jobs[0]->context.workspace->token.is_cancelled());
    EXPECT_FALSE(jobs[2]->context.workspace->token.is_cancelled());
    EXPECT_FALSE(jobs[2]->context.token.is_cancelled());
    // Each job's token is a child of its record's token, not the token itself.
    jobs[2]->context.token.cancel();
    // Cancelling a job's child token leaves its record's token uncancelled.
    EXPECT_FALSE(jobs[2]->context.workspace->token.is_cancelled());
}

}  // namespace
