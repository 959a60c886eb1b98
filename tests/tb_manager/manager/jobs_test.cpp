// The list, compile and testcase jobs in process, with the VUnit and simulator
// stand-ins on real VHDL: what a job sends (or does not) when it is cancelled,
// that the workspace's locks hold it back, and how a testcase job ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/join.hpp"
#include "support/child_process.hpp"
#include "support/embedded_python.hpp"
#include "tb_manager/compile.hpp"
#include "tb_manager/diagnostic_support.hpp"
#include "tb_manager/list.hpp"
#include "tb_manager/simulate.hpp"
#include "tb_manager/vunit/vunit_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vu = quarrow::tb_manager::vunit;
namespace sim = quarrow::tb_manager::simulate;
using namespace std::chrono_literals;
using quarrow::testing::process_gone;
using namespace quarrow::testing::embedded;
using namespace quarrow::testing::vunit_driver;
using quarrow::control::protocol::ControlMessageFromQuarrow;
using quarrow::control::protocol::make_shared_string;
using quarrow::runtime::CancellationToken;
using quarrow::runtime::Task;
using quarrow::shared::ControlClients;
using quarrow::tb_manager::JobContext;
using quarrow::tb_manager::RunCommandRecord;
using quarrow::tb_manager::SharedVunit;
using quarrow::tb_manager::VunitHandle;
using quarrow::tb_manager::WorkspaceShared;

const fs::path kBuild = QUARROW_BINARY_DIR;
const fs::path kFixture = fs::path(QUARROW_SOURCE_DIR) / "tests/tb_manager/fixtures/two_libraries";

// A GHDL in place of the real one (through the simulator stand-in) that writes
// its process id and then sleeps: a compiler or simulator that never ends by itself.
class SleepingGhdl {
public:
    explicit SleepingGhdl(const fs::path& dir) : pid_file_(dir / "ghdl.pid"), script_(dir / "sleeping-ghdl") {
        // exec keeps the shell's process id, so the id written to the file belongs to the sleep
        // that the job must kill.
        std::ofstream(script_) << "#!/bin/sh\necho $$ > " << pid_file_.string() << "\nexec sleep 100\n";
        fs::permissions(script_, fs::perms::owner_all);
        ::setenv("NUBRA_GHDL_GHDL", script_.c_str(), 1);
    }
    ~SleepingGhdl() { ::unsetenv("NUBRA_GHDL_GHDL"); }
    // The sleeping process, once it has started.
    pid_t wait_started() {
        // Polls for up to about ten seconds; while the file is missing or empty the read leaves
        // pid at 0. On timeout it returns 0, which the callers assert against.
        for (int i = 0; i < 1000; ++i) {
            pid_t pid = 0;
            std::ifstream(pid_file_) >> pid;
            if (pid > 0) return pid;
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

private:
    fs::path pid_file_;
    fs::path script_;
};

class Jobs : public DriverTest {
protected:
    static void SetUpTestSuite() {
        QUARROW_REQUIRE_PYTHON();
        const std::string site = (kBuild / "site-packages").string();
        // The guard keeps repeated suite setups from adding the path twice; the assertion expects
        // exec_ok to give back an empty text.
        ASSERT_EQ(exec_ok("import sys\nif '" + site + "' not in sys.path:\n    sys.path.insert(0, '" + site +
                          "')\n"),
                  "");
    }

    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_TRUE(fs::is_regular_file(kBuild / "bin/nubra-ghdl")) << "build the nubra_ghdl target";
        ws_ = dir_.path() / "workspace";
        // Each test works on its own copy of the fixture under the temporary directory, so VUnit
        // output never lands in the source tree.
        fs::copy(kFixture, ws_, fs::copy_options::recursive);
        auto handle = block_on(vu::vunit_class());
        ASSERT_TRUE(handle.ok()) << handle.error().report();
        handle_ = std::make_shared<const VunitHandle>(VunitHandle{
            kBuild / "bin" / "nubra-ghdl", with_python([&] { return (*handle)->class_object.clone(); })});
        auto [tx, rx] = quarrow::runtime::unbounded_queue<ControlMessageFromQuarrow>();
        // Registers client 1 with the sending half, so every message the jobs send to clients can
        // be read from received_.
        clients_->insert_client(1, std::move(tx));
        received_ = std::move(rx);
    }

    // Every call makes a new child of the workspace token, so cancelling one job's token leaves
    // the workspace and other jobs uncancelled.
    JobContext context() {
        return JobContext{clients_,
                          handle_,
                          make_shared_string(ws_.string()),
                          make_shared_string((ws_ / "testbenches.toml").string()),
                          workspace_,
                          workspace_->token.child()};
    }

    // The kinds of the messages received so far.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        while (auto m = received_.try_receive()) out.emplace_back(m->tag());
        return out;
    }

    // Whether the job lock can be taken within a second (it is given back at once).
    bool job_lock_free() {
        // A finished and completed task means the lock could be taken; the guard inside the
        // outcome is dropped at once. An unfinished attempt is aborted so it does not hold the
        // lock later.
        auto taking = spawn(workspace_->job_lock());
        for (int i = 0; i < 100 && !taking.is_finished(); ++i) std::this_thread::sleep_for(10ms);
        if (taking.is_finished()) return join(taking).is_completed();
        taking.abort();
        return false;
    }

    // The JSON texts of the messages received so far.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        while (auto m = received_.try_receive()) out.push_back(m->to_json());
        return out;
    }

    template <typename T>
    quarrow::runtime::JoinHandle<T> spawn(Task<T> task) {
        // Jobs run on the fixture runtime's executor, so the test thread stays free to sleep,
        // cancel and check while they work.
        return quarrow::runtime::spawn_joinable(runtime_->executor(), std::move(task));
    }
    template <typename T>
    quarrow::runtime::TaskOutcome<T> join(quarrow::runtime::JoinHandle<T>& h) {
        return block_on(h.join());
    }

    quarrow::testing::TempDir dir_;
    fs::path ws_;
    quarrow::tb_manager::SharedVunitHandle handle_;
    std::shared_ptr<ControlClients> clients_ = std::make_shared<ControlClients>();
    std::shared_ptr<WorkspaceShared> workspace_ = WorkspaceShared::create();
    quarrow::runtime::Receiver<ControlMessageFromQuarrow> received_;
};

TEST_F(Jobs, ListAndCompileWaitForTheJobLockAndSendNothingOnceCancelled) {
    struct Case {
        const char* name;
        bool compile;
        bool cancel;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"list", false, false, {"workspaceDiagnostics", "testcaseList"}},
        {"list cancelled while waiting", false, true, {}},
        {"compile", true, false, {"workspaceDiagnostics", "testcaseList", "testbenchCompileFinished"}},
        {"compile cancelled while waiting", true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test holds the job lock first so the job must wait for it; the 200ms sleep gives it
        // time to send anything if it wrongly ran anyway.
        auto held = block_on(workspace_->job_lock());
        auto job = context();
        auto token = job.token;
        auto handle = spawn(c.compile ? quarrow::tb_manager::compile::compile_task(std::move(job))
                                      : quarrow::tb_manager::list::run_list_job(std::move(job)));
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(kinds().empty()) << "the job worked while another held the job lock";
        // Cancelling before the lock is given back means the job sees the cancellation only once
        // it gets the lock; it must then send nothing and still complete rather than fail.
        if (c.cancel) token.cancel();
        held.release();
        auto outcome = join(handle);
        EXPECT_TRUE(outcome.is_completed());
        EXPECT_EQ(kinds(), c.sent);
        // The job gives the lock back whether it ran or was cancelled.
        EXPECT_TRUE(job_lock_free());
    }
}

TEST_F(Jobs, CancellingACompileKillsTheCompilerAndSendsNothing) {
    SleepingGhdl ghdl(dir_.path());
    auto job = context();
    auto token = job.token;
    auto handle = spawn(quarrow::tb_manager::compile::compile_task(std::move(job)));
    // A process id only appears once the compile has reached launching the compiler, so cancelling
    // after this tests killing a running process.
    pid_t compiler = ghdl.wait_started();
    ASSERT_GT(compiler, 0);
    EXPECT_FALSE(process_gone(compiler));
    token.cancel();
    auto outcome = join(handle);
    EXPECT_TRUE(outcome.is_completed());
    // Killing and reaping may lag behind the join, so the test polls for up to about two seconds.
    for (int i = 0; i < 200 && !process_gone(compiler); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(compiler));
    EXPECT_TRUE(kinds().empty());
    EXPECT_TRUE(job_lock_free());
}

TEST(SimulatorCommandLine, VunitsLineThenWaitInGuiModeThenTheName) {
    struct Case {
        bool gui;
        std::vector<std::string> line;
    };
    const Case cases[] = {
        {false, {"sim", "-r", "tb", "--name=lib.tb.test 1"}},
        {true, {"sim", "-r", "tb", "--wait", "--name=lib.tb.test 1"}},
    };
    for (const auto& c : cases) {
        // "--wait" goes after VUnit's own arguments only in GUI mode, "--name=" is always last,
        // and a name with a space stays a single argument.
        EXPECT_EQ(sim::simulator_command_line({"sim", "-r", "tb"}, "lib.tb.test 1", c.gui), c.line);
    }
}

class Testcases : public Jobs {
protected:
    void SetUp() override {
        Jobs::SetUp();
        // Compiles once per test so each testcase test has a compiled VUnit object; the kinds()
        // call drains the compile's messages so tests see only their own.
        auto compiled = block_on(quarrow::tb_manager::compile::run_compile_job(std::nullopt, context()));
        ASSERT_TRUE(compiled.has_value()) << "the fixture did not compile";
        vunit_ = compiled->vunit;
        kinds();
    }

    std::deque<RunCommandRecord> prepare(std::vector<quarrow::tb_manager::SimulationRequest> requests) {
        auto runs = block_on(vu::prepare_simulation(vunit_, std::move(requests)));
        EXPECT_TRUE(runs.ok()) << runs.error().report();
        // On failure it returns an empty deque, so the size assertions in callers stop the test.
        return runs.ok() ? std::move(runs).value() : std::deque<RunCommandRecord>{};
    }

    // Runs the jobs of `commands` to their ends: name -> outcome index
    // (0 completed and passed, 1 completed and failed, 2 not started, 3 cancelled, 4 failed).
    std::map<std::string, int> outcomes(sim::TestcaseJobs& jobs) {
        std::map<std::string, int> out;
        while (auto next = block_on(jobs.join_next())) {
            EXPECT_TRUE(next->second.is_completed());
            if (!next->second.is_completed()) continue;
            auto& run = next->second.value();
            // The code is the variant index plus one, so index 1 gives 2, index 2 gives 3 and
            // index 3 gives 4. Index 0, Completed, is then overridden: passed gives 0, and passed
            // false gives 1.
            int code = static_cast<int>(run.outcome.index()) + 1;
            if (auto* c = std::get_if<sim::Completed>(&run.outcome)) code = c->passed ? 0 : 1;
            out[*run.testcase_name] = code;
            EXPECT_TRUE(run.lock_guard) << "the testcase lock comes back held";
        }
        return out;
    }

    SharedVunit vunit_;
    quarrow::tb_manager::RunPermits permits_ = std::make_shared<quarrow::runtime::Semaphore>(2);
};

TEST_F(Testcases, EveryRunIsRegisteredBeforeItStartsAndEndsWithItsOutcome) {
    auto commands = prepare({{"lib_a.*", false}});
    ASSERT_EQ(commands.size(), 2u);
    // A testcase outside VUnit's run: VUnit gives no command line for it.
    const fs::path stray = ws_ / "vunit_out/stray/output.txt";
    // A record VUnit did not produce, expected to end as not started (2) with its output file
    // never created.
    commands.push_back(RunCommandRecord{make_shared_string("lib_b.sum_tb.all"), stray, false});
    std::map<std::string, std::string> outputs;
    for (const auto& c : commands) outputs[*c.testcase_name] = c.output_file_name.string();

    auto jobs = sim::start_testcases(runtime_->executor(), vunit_, workspace_, CancellationToken(), permits_,
                                     *clients_, commands);
    ASSERT_TRUE(jobs.has_value());
    // Checked right after start_testcases returns, so every run, the stray one included, must be
    // registered with its output path before any job ends.
    for (const auto& [name, path] : outputs) EXPECT_EQ(clients_->launched_simulation(name), path) << name;
    EXPECT_EQ(outcomes(*jobs), (std::map<std::string, int>{{"lib_a.tb_counter.counts up", 0},
                                                           {"lib_a.tb_counter.wraps to zero", 1},
                                                           {"lib_b.sum_tb.all", 2}}));
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(outputs["lib_a.tb_counter.counts up"]));
    // All permits of the two-permit semaphore come back once every job has ended.
    EXPECT_EQ(permits_->available(), 2u);
}

TEST_F(Testcases, ACancelledTokenStartsNothingAndATestcaseWaitsForItsLock) {
    CancellationToken cancelled;
    cancelled.cancel();
    // With a token already cancelled, start_testcases returns no jobs and registers no simulation.
    EXPECT_FALSE(sim::start_testcases(runtime_->executor(), vunit_, workspace_, cancelled, permits_,
                                      *clients_, prepare({{"lib_b.*", false}}))
                     .has_value());
    EXPECT_FALSE(clients_->launched_simulation("lib_b.sum_tb.all").has_value());

    auto commands = prepare({{"lib_b.*", false}});
    ASSERT_EQ(commands.size(), 1u);
    const fs::path output = commands.front().output_file_name;
    // Holding the testcase lock keeps the simulator from starting; a missing output file after
    // 300ms shows the run waited.
    auto held = block_on(workspace_->testcase_lock("lib_b.sum_tb.all"));
    auto jobs = sim::start_testcases(runtime_->executor(), vunit_, workspace_, CancellationToken(), permits_,
                                     *clients_, commands);
    ASSERT_TRUE(jobs.has_value());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(output)) << "the simulator started while another run held the testcase";
    held.release();
    EXPECT_EQ(outcomes(*jobs), (std::map<std::string, int>{{"lib_b.sum_tb.all", 0}}));
}

TEST_F(Testcases, CancellingTheRunKillsItsSimulators) {
    auto commands = prepare({{"lib_b.*", false}});
    ASSERT_EQ(commands.size(), 1u);
    SleepingGhdl ghdl(dir_.path());
    CancellationToken token;
    auto jobs =
        sim::start_testcases(runtime_->executor(), vunit_, workspace_, token, permits_, *clients_, commands);
    ASSERT_TRUE(jobs.has_value());
    pid_t simulator = ghdl.wait_started();
    ASSERT_GT(simulator, 0);
    token.cancel();
    // 3 is the cancelled outcome, as mapped in outcomes().
    EXPECT_EQ(outcomes(*jobs), (std::map<std::string, int>{{"lib_b.sum_tb.all", 3}}));
    for (int i = 0; i < 200 && !process_gone(simulator); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(simulator));
    EXPECT_EQ(permits_->available(), 2u);
}

TEST_F(Testcases, ASimulatorThatCannotStartIsReportedAndTheRunGoesOnToItsVerdict) {
    // Something in the way of one testcase's output folder.
    auto probe = prepare({{"lib_b.*", false}});
    ASSERT_EQ(probe.size(), 1u);
    const fs::path blocked = probe.front().output_file_name.parent_path();
    fs::create_directories(blocked.parent_path());
    // A regular file where the output folder should be makes creating that folder fail.
    std::ofstream(blocked) << "in the way";

    block_on(sim::run_simulation_task({{"lib_b.*", false}, {"lib_a.tb_counter.counts up", false}}, context(),
                                      permits_));
    // The five messages are, in order: diagnostics, testcase list, compile finished, the failed
    // simulation's diagnostic, and the final verdict.
    auto got = messages();
    const std::string root = ws_.string();
    const std::string config = (ws_ / "testbenches.toml").string();
    const std::string head = R"({"kind":"workspaceDiagnostics","workspaceRoot":")" + root +
                             R"(","configPath":")" + config + R"(","diagnostics":)";
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(
        got[2],
        R"({"kind":"testbenchCompileFinished","workspaceRoot":")" + root + R"(","configPath":")" + config +
            R"(","success":true,"diagnostics":[],"simulationPatterns":["lib_b.*","lib_a.tb_counter.counts up"]})");
    EXPECT_EQ(got[3],
              head +
                  R"([{"message":"failed to simulate lib_b.sum_tb.all: failed to create output directory )" +
                  blocked.string() + R"("}]})");
    EXPECT_EQ(got[4], head + R"([{"message":"one or more testbenches failed"}]})");
    // The other testcase ran; the failed one was reported to VUnit as not passed.
    const std::string results = quarrow::testing::read_file(ws_ / "vunit_out/test_output/results.txt");
    EXPECT_NE(results.find("passed lib_a.tb_counter.counts up"), std::string::npos) << results;
    EXPECT_NE(results.find("failed lib_b.sum_tb.all"), std::string::npos) << results;
}

TEST_F(Testcases, ARunCancelledWhileItsSimulatorsRunSendsNothingMoreAndKillsThem) {
    SleepingGhdl ghdl(dir_.path());
    auto job = context();
    auto token = job.token;
    auto run = spawn(sim::run_simulation_task({{"lib_b.*", false}}, std::move(job), permits_));
    pid_t simulator = ghdl.wait_started();
    ASSERT_GT(simulator, 0);
    token.cancel();
    // The run completes rather than fails even though it was cancelled while the simulator slept.
    EXPECT_TRUE(join(run).is_completed());
    for (int i = 0; i < 200 && !process_gone(simulator); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(simulator));
    // Only the compile stage's three messages; no verdict, no finalize.
    EXPECT_EQ(kinds(),
              (std::vector<std::string>{"workspaceDiagnostics", "testcaseList", "testbenchCompileFinished"}));
    // No results file means the finalize step was skipped.
    EXPECT_FALSE(fs::exists(ws_ / "vunit_out/test_output/results.txt"));
    EXPECT_EQ(permits_->available(), 2u);
}

}  // namespace
