// The VUnit and simulator stand-ins end to end through the driver: a workspace
// with two testbenches in two libraries is listed, compiled and run, the
// commands started as the jobs start them, and a file that does not compile
// gives GHDL's diagnostics through the compiler output parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/child_process.hpp"
#include "support/embedded_python.hpp"
#include "tb_manager/compile_output.hpp"
#include "tb_manager/diagnostic_support.hpp"
#include "tb_manager/subprocess_output.hpp"
#include "tb_manager/vunit.hpp"
#include "tb_manager/vunit/vunit_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vu = quarrow::tb_manager::vunit;
namespace sp = quarrow::tb_manager::subprocess_output;
using quarrow::Error;
using quarrow::Result;
using quarrow::runtime::CancellationToken;
using quarrow::runtime::Task;
using quarrow::tb_manager::CompileCommandRecord;
using quarrow::tb_manager::CompilePreparation;
using quarrow::tb_manager::Diagnostic;
using quarrow::tb_manager::DiagnosticRange;
using quarrow::tb_manager::SharedVunit;
using quarrow::tb_manager::SharedVunitHandle;
using quarrow::tb_manager::TestcaseInfo;
using quarrow::tb_manager::VunitHandle;
using namespace quarrow::testing::embedded;
using namespace quarrow::testing::vunit_driver;

// Build-tree and source-tree roots come from compile-time macros. Tests only read the fixture and
// work on a copy of it in a temporary directory.
const fs::path kBuild = QUARROW_BINARY_DIR;
const fs::path kFixture = fs::path(QUARROW_SOURCE_DIR) / "tests/tb_manager/fixtures/two_libraries";

using quarrow::testing::read_file;

// One compile command's outcome.
struct Compiled {
    // Fails when the command could not start or was cancelled, or when it exited unsuccessfully as
    // the compile wait judges it.
    Result<void> result;
    // The file the command's output was written to; it is read into failure messages and passed to
    // the compile output parser.
    fs::path output_file;
};

// Each test gets a fresh copy of the two-library workspace and a handle that pairs the simulator
// binary in the build tree with the class object that vu::vunit_class gives.
class StandInsThroughDriver : public DriverTest {
protected:
    // Runs once per suite. The snippet is guarded on real_vunit in the interpreter's globals, so
    // vunit and its submodules are dropped from sys.modules only on the first run. The build's
    // site-packages is then put first on sys.path so the import finds that package.
    static void SetUpTestSuite() {
        QUARROW_REQUIRE_PYTHON();
        // The stand-in package as the server finds it, in place of the fake
        // module of the other tests of this program.
        const std::string site = (kBuild / "site-packages").string();
        ASSERT_EQ(exec_ok("import sys\n"
                          "if 'real_vunit' not in globals():\n"
                          "    for name in [n for n in sys.modules if n == 'vunit' "
                          "or n.startswith('vunit.')]:\n"
                          "        del sys.modules[name]\n"
                          "    sys.path.insert(0, '" +
                          site +
                          "')\n"
                          "    import vunit as real_vunit\n"),
                  "");
    }

    void SetUp() override {
        DriverTest::SetUp();
        // Other tests in this program put a fake module under 'vunit', so each test puts the kept
        // module back before any driver call imports vunit.
        ASSERT_EQ(exec_ok("sys.modules['vunit'] = real_vunit\n"), "");
        // Without this binary every run command would fail, so the test stops here and says which
        // target to build.
        ASSERT_TRUE(fs::is_regular_file(kBuild / "bin/nubra-ghdl")) << "build the nubra_ghdl target";
        ws_ = dir_.path() / "workspace";
        // Tests append to testbenches.toml and compile inside the workspace, so they change only
        // this copy and not the fixture.
        fs::copy(kFixture, ws_, fs::copy_options::recursive);
        config_ = ws_ / "testbenches.toml";
        // The class object is cloned with the interpreter lock held. The shared const handle gives
        // every driver call in a test the same simulator path and class.
        auto handle = block_on(vu::vunit_class());
        ASSERT_TRUE(handle.ok()) << handle.error().report();
        // The server's own program directory holds bin/nubra-ghdl; this test's does
        // not.
        handle_ = std::make_shared<const VunitHandle>(VunitHandle{
            kBuild / "bin" / "nubra-ghdl", with_python([&] { return (*handle)->class_object.clone(); })});
    }

    Result<CompilePreparation> prepare() { return block_on(vu::prepare_compilation(handle_, ws_, config_)); }

    // Runs the compile commands in order as the compile job does: each marked
    // compiled when it succeeds, stopping at the first failure.
    std::vector<Compiled> compile_all(const CompilePreparation& prepared) {
        std::vector<Compiled> out;
        for (const CompileCommandRecord& c : prepared.commands) {
            out.push_back(Compiled{run_compile(c), c.compile_output_file});
            // The failed outcome is pushed before the break, so the last element is the failure
            // and its index equals the failing command's index.
            if (!out.back().result.ok()) break;
            // Only a successful compile is marked, so the failed file stays unmarked for a later
            // preparation.
            auto marked = block_on(vu::mark_source_file_compiled(prepared.vunit, *c.source_file));
            EXPECT_TRUE(marked.ok()) << marked.error().report();
        }
        return out;
    }

    Result<void> run_compile(const CompileCommandRecord& c) {
        return run_child<Result<void>>(c.command_line, c.compile_output_file,
                                       sp::wait_for_compile_subprocess);
    }

    // The bool is the testcase's verdict; an error means the simulation could not be started or
    // waited for.
    Result<bool> run_simulation(const std::vector<std::string>& command, const fs::path& output) {
        return run_child<Result<bool>>(command, output, sp::wait_for_simulation_subprocess);
    }

    // Starts a command with its output in `output`, as the jobs do, and waits
    // for it with the jobs' wait, never cancelled.
    template <typename R, typename Wait>
    R run_child(std::vector<std::string> command, fs::path output, Wait wait) {
        // The coroutine lambda takes its inputs as parameters, not captures. Parameters are moved
        // into the coroutine frame, while captures would live in the lambda temporary, which is
        // destroyed while the task may still be suspended.
        return block_on([](std::vector<std::string> command, fs::path output, Wait wait) -> Task<R> {
            auto child = sp::spawn_with_output(command, output);
            // A spawn failure becomes a failed R, so the caller sees it the same way as a failed
            // command.
            if (!child.ok()) co_return quarrow::fail(std::move(child).error());
            auto waiting = wait(std::move(*child), CancellationToken());
            auto outcome = co_await std::move(waiting);
            // Mapping Cancelled to a failure keeps std::get below from ever meeting that
            // alternative.
            if (std::holds_alternative<sp::Cancelled>(outcome)) co_return quarrow::fail("cancelled");
            co_return std::get<R>(std::move(outcome));
        }(std::move(command), std::move(output), wait));
    }

    quarrow::testing::TempDir dir_;
    fs::path ws_;
    fs::path config_;
    SharedVunitHandle handle_;
};

// Library order is up to the configuration's map: compare as sorted lists.
std::vector<TestcaseInfo> sorted(std::vector<TestcaseInfo> v) {
    // Entries are ordered by name only; the names compared in these tests all differ.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
}

// Discovery returns each testcase as library.testbench.case together with its source path; lib_b's
// single testbench appears as sum_tb.all.
TEST_F(StandInsThroughDriver, ListsEveryTestcaseWithItsFile) {
    auto listed = block_on(vu::discover_testcases(handle_, ws_, config_));
    ASSERT_TRUE(listed.ok()) << listed.error().report();
    const std::string counter = (ws_ / "lib_a/tb_counter.vhd").string();
    EXPECT_EQ(sorted(*listed),
              (std::vector<TestcaseInfo>{{"lib_a.tb_counter.counts up", counter},
                                         {"lib_a.tb_counter.wraps to zero", counter},
                                         {"lib_b.sum_tb.all", (ws_ / "lib_b/sum_tb.vhd").string()}}));
    // Within one testbench, file order.
    auto counts =
        std::find_if(listed->begin(), listed->end(), [](auto& t) { return t.name.ends_with("counts up"); });
    // This checks the unsorted result: the two lib_a cases stay adjacent, in the order they appear
    // in their file.
    ASSERT_NE(counts, listed->end());
    ASSERT_NE(counts + 1, listed->end());
    EXPECT_EQ((counts + 1)->name, "lib_a.tb_counter.wraps to zero");
}

TEST_F(StandInsThroughDriver, CompilesRunsAndReportsPassAndFail) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().report();
    EXPECT_EQ(prepared->testcases.size(), 3u);
    ASSERT_EQ(prepared->commands.size(),
              5u);  // vunit_lib's two files, then the workspace's three
    // On failure the compile output file is printed too, since the error alone does not carry the
    // compiler's text.
    for (const auto& compiled : compile_all(*prepared)) {
        EXPECT_TRUE(compiled.result.ok())
            << compiled.result.error().report() << read_file(compiled.output_file);
    }

    // Everything, with the one testcase asked for by its full name in the GUI.
    auto runs = block_on(vu::prepare_simulation(
        prepared->vunit, {{"*", false}, {"lib_a.tb_counter.counts up", true}, {"lib_a.*", true}}));
    ASSERT_TRUE(runs.ok()) << runs.error().report();
    // Expected: "wraps to zero" matches both "*" (GUI off) and "lib_a.*" (GUI on) yet runs without
    // a GUI, and only the case named in full gets one.
    std::map<std::string, bool> gui;
    std::map<std::string, bool> passed;
    for (const auto& run : *runs) {
        const std::string& name = *run.testcase_name;
        gui[name] = run.gui;
        // The command is optional; it must be present here because nothing has aborted the run.
        auto command = block_on(vu::start_run_command(prepared->vunit, name));
        ASSERT_TRUE(command.ok()) << command.error().report();
        ASSERT_TRUE(command->has_value()) << name;
        auto words = **command;
        EXPECT_EQ(words.front(), handle_->simulator_path.string());
        // What the per-testcase job adds.
        if (run.gui) words.push_back("--wait");
        words.push_back("--name=" + name);
        auto ran = run_simulation(words, run.output_file_name);
        ASSERT_TRUE(ran.ok()) << ran.error().report();
        passed[name] = *ran;
        // Reporting the verdict returns it unchanged, and this is checked for both a passing and a
        // failing case.
        auto finished = block_on(vu::finish_run_command(prepared->vunit, name, *ran));
        ASSERT_TRUE(finished.ok()) << finished.error().report();
        EXPECT_EQ(*finished, *ran);
    }
    EXPECT_EQ(gui, (std::map<std::string, bool>{{"lib_a.tb_counter.counts up", true},
                                                {"lib_a.tb_counter.wraps to zero", false},
                                                {"lib_b.sum_tb.all", false}}));
    EXPECT_EQ(passed, (std::map<std::string, bool>{{"lib_a.tb_counter.counts up", true},
                                                   {"lib_a.tb_counter.wraps to zero", false},
                                                   {"lib_b.sum_tb.all", true}}));
    // Because "wraps to zero" failed, the overall verdict is false.
    auto verdict = block_on(vu::finalize_run_commands(prepared->vunit));
    ASSERT_TRUE(verdict.ok()) << verdict.error().report();
    EXPECT_FALSE(*verdict);

    // A new compile job finds every file compiled already.
    auto again = prepare();
    ASSERT_TRUE(again.ok()) << again.error().report();
    EXPECT_TRUE(again->commands.empty());
}

TEST_F(StandInsThroughDriver, AbortedRunHandsOutNoMoreCommands) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().report();
    auto runs = block_on(vu::prepare_simulation(prepared->vunit, {{"lib_b.*", false}}));
    ASSERT_TRUE(runs.ok()) << runs.error().report();
    ASSERT_EQ(runs->size(), 1u);
    // The abort comes between preparing and starting; no simulation is ever run in this test.
    block_on(vu::abort_run_commands(prepared->vunit));
    auto command = block_on(vu::start_run_command(prepared->vunit, "lib_b.sum_tb.all"));
    ASSERT_TRUE(command.ok()) << command.error().report();
    // An aborted run gives an ok result that holds no command, rather than an error.
    EXPECT_FALSE(command->has_value());
}

TEST_F(StandInsThroughDriver, CompileErrorGivesGhdlsDiagnostic) {
    // Appends a third library whose only file does not compile.
    std::ofstream(config_, std::ios::app) << "\n[libraries.other]\nfiles = [\"broken/broken.vhd\"]\n";
    auto prepared = prepare();
    ASSERT_TRUE(prepared.ok()) << prepared.error().report();
    auto compiled = compile_all(*prepared);
    ASSERT_FALSE(compiled.empty());
    const auto& failed = compiled.back();
    ASSERT_FALSE(failed.result.ok()) << "the broken file compiled";
    // compile_all stops at the first failure, so the index of the last outcome selects the failing
    // command.
    const auto& command = prepared->commands[compiled.size() - 1];
    const fs::path broken = ws_ / "broken/broken.vhd";
    EXPECT_EQ(*command.source_file, broken);
    EXPECT_EQ(failed.result.error().message(), "compile command exited with status exit code: 1");

    // The parser takes the output file, the failure and the source path, and turns the compiler's
    // error lines into diagnostics for that file.
    auto diagnostics = quarrow::tb_manager::compile_output::parse_compile_output(
        failed.output_file, failed.result.error(),
        quarrow::control::protocol::make_shared_string(command.source_file->string()));
    // One diagnostic is expected: the quoted message, the broken file's path, and a range that
    // starts and ends at the same point.
    EXPECT_EQ(diagnostics, (std::vector<Diagnostic>{{"no declaration for \"missing_signal\"", broken.string(),
                                                     DiagnosticRange{8, 9, 8, 9}}}));
}

}  // namespace
