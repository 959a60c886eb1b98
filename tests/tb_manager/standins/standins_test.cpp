// The VUnit and simulator stand-ins end to end, driven as the server drives them:
// VUnit in the embedded interpreter with the real nubra_tb collectors, the
// commands it hands out run as processes with their output in files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/embedded_python.hpp"
#include "tb_manager/command_module.hpp"
#include "tb_manager/diagnostic_support.hpp"

// The test's own environment, handed to each process that run_to_file starts, so children see the
// same variables as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace py = quarrow::tb_manager::python;
namespace cm = quarrow::tb_manager::command_module;
using quarrow::tb_manager::CompileCommandRecord;
using quarrow::tb_manager::RunCommandRecord;
using namespace quarrow::testing::embedded;

// Paths fixed at build time: the build tree, the simulator program in its bin directory, and the
// fixture workspace that each test copies.
const fs::path kBuild = QUARROW_BINARY_DIR;
const fs::path kSimulator = kBuild / "bin" / "nubra-ghdl";
const fs::path kFixture = fs::path(QUARROW_SOURCE_DIR) / "tests/tb_manager/fixtures/two_libraries";

using quarrow::testing::read_file;

// Splits at newlines; a final newline adds no empty entry, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs a command line with standard output and error in `output` (as the server
// does) and returns its exit code, or 128 + the signal that ended it.
int run_to_file(const std::vector<std::string>& command, const fs::path& output) {
    // The directory is created first so the open action in the child has somewhere to create the
    // file.
    fs::create_directories(output.parent_path());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order in the child: descriptor 1 is opened on the file, then 2 becomes a
    // copy of it, so both streams share one file and one offset. In the other order, 2 would copy
    // the test's own standard output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as the program path without searching PATH, so every command here
    // starts with a full path, such as kSimulator.
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 marks a spawn that failed; no value from the line below can be negative.
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits with 3 gives 3; one ended by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Python's list of str as strings, or nullopt for None.
std::optional<std::vector<std::string>> strings_of(PyObject* obj) {
    // None is how the Python side reports that there is no command; start passes it on as nullopt.
    if (obj == Py_None) return std::nullopt;
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i)
        out.emplace_back(PyUnicode_AsUTF8(PyList_GetItem(obj, i)));
    return out;
}

// The calls the server makes, with the arguments it passes, in its order.
constexpr const char* kDriver = R"(
import sys
from vunit import VUnit

def make_project(ws, simulator, libraries):
    vu = VUnit.from_argv(["--no-color", "--minimal", "--output-path", ws + "/vunit_out",
                          "--nubra-ghdl", simulator], "2008")
    vu.add_vhdl_builtins()
    vu.add_com()
    vu.add_osvvm()
    for name, files in libraries:
        vu.add_library(name).add_source_files([ws + "/" + f for f in files])
    vu.set_compile_option("nubra-ghdl.a_flags", [])
    vu.set_sim_option("nubra-ghdl.elab_flags", [])
    return vu

def test_list(vu):
    out = []
    for item in vu.prepare_test_list():
        for name in item.test_names:
            out.append((name, str(item.test_information[name].location.file_name)))
    return out

# Process starts by Python code, seen through the interpreter's audit events.
started_processes = []
def _audit(event, args):
    if event in ("subprocess.Popen", "os.system", "os.posix_spawn", "os.exec", "os.fork", "os.spawn"):
        started_processes.append(event)
sys.addaudithook(_audit)
)";

// The fixture's libraries: lib_b first, and within lib_a the testbench before the
// package it uses, so that only dependencies can give the right compile order.
constexpr const char* kLibraries =
    "[('lib_b', ['lib_b/sum_tb.vhd']), ('lib_a', ['lib_a/tb_counter.vhd', 'lib_a/counter_pkg.vhd'])]";

// Drives the Python side as the server does. The interpreter and the driver code are set up once
// per suite, and each test gets a fresh copy of the fixture workspace. The helpers take the lock
// for each Python call and turn Python errors into ErrorException.
class StandIns : public ::testing::Test {
protected:
    // Runs once, before any test. The build's site-packages goes to the front of sys.path before
    // kDriver runs, so kDriver's import of vunit finds the build's package ahead of any installed
    // one.
    static void SetUpTestSuite() {
        const auto& started = quarrow::testing::embedded::started();
        ASSERT_TRUE(started.ok()) << started.error().report();
        auto site = (kBuild / "site-packages").string();
        ASSERT_EQ(exec_ok("import sys\nsys.path.insert(0, '" + site + "')\n"), "");
        // kDriver defines make_project and test_list in __main__ and installs the audit hook. An
        // audit hook cannot be removed, so started_processes collects process starts from every
        // test in the suite.
        ASSERT_EQ(exec_ok(kDriver), "");
    }

    void SetUp() override {
        // Checked in each test, so every test reports a missing simulator program at once.
        ASSERT_TRUE(fs::is_regular_file(kSimulator)) << "build the nubra_ghdl target";
        ws_ = dir_.path() / "workspace";
        // A copy, so tests that add or edit sources, and the vunit_out tree that runs write, leave
        // the fixture untouched; dir_ is a new TempDir for each test.
        fs::copy(kFixture, ws_, fs::copy_options::recursive);
    }

    // Where the driver's --output-path points; compile and run outputs are expected below it.
    fs::path out() const { return ws_ / "vunit_out"; }

    // A fresh VUnit object in __main__.vu, as the server sets one up per job.
    void make_project(const std::string& libraries = kLibraries) {
        // Rebinding vu replaces the previous job's object. libraries is Python source for a list
        // of (name, files) pairs, with files relative to the workspace.
        ASSERT_EQ(exec_ok("vu = make_project('" + ws_.string() + "', '" + kSimulator.string() + "', " +
                          libraries + ")\n"),
                  "");
    }

    std::vector<CompileCommandRecord> compile_commands() {
        return py::with_gil([] {
            // A fresh collector is passed to prepare_compile_commands and then drained into
            // records; the Python return value is only checked for an error and then dropped.
            auto collector = cm::new_compile_commands().take();
            PyObject* result = PyObject_CallMethod(PyDict_GetItemString(main_globals(), "vu"),
                                                   "prepare_compile_commands", "O", collector.get());
            // A null result means Python raised; the error is taken from the interpreter and
            // thrown out of with_gil.
            if (!result) throw quarrow::ErrorException(py::take_python_error());
            Py_DECREF(result);
            return cm::drain_compile_commands(collector).take();
        });
    }

    std::vector<RunCommandRecord> run_commands(const std::string& patterns) {
        return py::with_gil([&] {
            auto collector = cm::new_run_commands().take();
            // The collector is bound to the global name collector so the executed source can pass
            // it; the del in the same source removes that name after prepare_run_commands returns.
            // patterns is Python source for a list of strings.
            PyDict_SetItemString(main_globals(), "collector", collector.get());
            if (auto r = exec("vu.prepare_run_commands(" + patterns + ", collector)\ndel collector\n"); !r) {
                throw quarrow::ErrorException(std::move(r).error());
            }
            return cm::drain_run_commands(collector).take();
        });
    }

    std::optional<std::vector<std::string>> start(const std::string& test) {
        return py::with_gil([&] {
            // Asks for the command line of one test in the current run; the "s" format passes the
            // name as a str.
            PyObject* result = PyObject_CallMethod(PyDict_GetItemString(main_globals(), "vu"),
                                                   "start_run_command", "s", test.c_str());
            if (!result) throw quarrow::ErrorException(py::take_python_error());
            // None becomes nullopt, which the tests read as no command for that test.
            auto words = strings_of(result);
            Py_DECREF(result);
            return words;
        });
    }

    // Runs the compile commands in order, marking each compiled, until one fails;
    // returns the exit codes.
    std::vector<int> compile_all(const std::vector<CompileCommandRecord>& commands) {
        // Stops at the first non-zero code, so codes.size() - 1 indexes the failing command. A
        // file is marked compiled only after its command succeeds, so a failed file stays due for
        // the next job.
        std::vector<int> codes;
        for (const auto& c : commands) {
            codes.push_back(run_to_file(c.command_line, c.compile_output_file));
            if (codes.back() != 0) {
                // The failing compiler output goes to standard error, so a broken compile explains
                // itself in the test log.
                std::cerr << "compiling " << *c.source_file << ":\n" << read_file(c.compile_output_file);
                break;
            }
            EXPECT_EQ(exec_ok("vu.mark_source_file_compiled('" + c.source_file->string() + "')\n"), "");
        }
        return codes;
    }

    quarrow::testing::TempDir dir_;
    fs::path ws_;
};

// Only file names, so orders can be compared without the temporary workspace path.
std::vector<std::string> file_names(const std::vector<CompileCommandRecord>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.source_file->filename().string());
    return out;
}

TEST_F(StandIns, ListsEveryTestWithItsFileInDiscoveryOrder) {
    make_project();
    const auto a = (ws_ / "lib_a/tb_counter.vhd").string();
    const auto b = (ws_ / "lib_b/sum_tb.vhd").string();
    // lib_b's test comes first because kLibraries lists lib_b first. Each entry pairs the full
    // name library.testbench.test with its source path.
    EXPECT_EQ(eval_ok("test_list(vu)"), "[('lib_b.sum_tb.all', '" + b +
                                            "'), ('lib_a.tb_counter.counts up', '" + a +
                                            "'), ('lib_a.tb_counter.wraps to zero', '" + a + "')]");
    // The package and the builtin library hold no testbench.
    make_project("[('lib_a', ['lib_a/counter_pkg.vhd'])]");
    EXPECT_EQ(eval_ok("test_list(vu)"), "[]");
}

// The source hides testbench-like text where discovery must not look: an entity in a comment, run
// calls inside a string, a line comment and a block comment. Upper_TB declares runner_cfg after
// another generic and with constant. tb_without_cfg lacks runner_cfg, helper has runner_cfg but no
// tb in its name, and tb_plain has no run call.
TEST_F(StandIns, DiscoveryReadsOnlyRealTestbenchesAndRunCalls) {
    std::ofstream(ws_ / "discovery.vhd")
        << "-- entity tb_in_comment is generic (runner_cfg : string); end entity;\n"
           "library vunit_lib;\ncontext vunit_lib.vunit_context;\n"
           "entity Upper_TB is\n  generic (width : natural := 4; constant runner_cfg : string := \"all\");\n"
           "end entity;\n"
           "architecture a of Upper_TB is\nbegin\n  main : process\n    variable c : character := '\"';\n"
           "  begin\n    test_runner_setup(runner, runner_cfg);\n"
           "    report \"text with -- and run(\"\"quoted\"\")\";\n"
           "    -- if run(\"commented\") then\n"
           "    /* if run(\"block comment\") then */\n"
           "    if run(\"first\") then null;\n    elsif run(\"second one\") then null;\n"
           "    elsif run(\"first\") then null;\n    end if;\n"
           "    test_runner_cleanup(runner);\n  end process;\nend architecture;\n"
           "library vunit_lib;\ncontext vunit_lib.vunit_context;\n"
           "entity tb_without_cfg is\n  generic (other : string := \"\");\nend entity;\n"
           "architecture a of tb_without_cfg is\nbegin\n  assert run(\"nope\");\nend architecture;\n"
           "entity helper is\n  generic (runner_cfg : string := \"\");\nend entity;\n"
           "entity tb_plain is\n  generic (runner_cfg : string);\nend entity;\n"
           "architecture a of tb_plain is\nbegin\nend architecture;\n";
    make_project("[('disc', ['discovery.vhd'])]");
    const auto file = (ws_ / "discovery.vhd").string();
    // The expected names show the rules: names are lower-cased (Upper_TB becomes upper_tb), the
    // repeated run("first") yields one test, only upper_tb and tb_plain count as testbenches, and
    // a testbench without run calls gets the single test all.
    EXPECT_EQ(eval_ok("[name for name, _ in test_list(vu)]"),
              "['disc.upper_tb.first', 'disc.upper_tb.second one', 'disc.tb_plain.all']");
    // The testbench compiles and each discovered test runs on its own.
    ASSERT_EQ(compile_all(compile_commands()), (std::vector<int>{0, 0, 0}));
    // After three compiles succeed (the two builtin files of the compile order test plus
    // discovery.vhd), the pattern selects both tests of upper_tb, and each is run on its own.
    auto runs = run_commands("['disc.upper_tb.*']");
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
        auto command = start(*r.testcase_name);
        ASSERT_TRUE(command);
        EXPECT_EQ(run_to_file(*command, r.output_file_name), 0) << read_file(r.output_file_name);
    }
    // A test name the testbench does not know fails the run.
    auto command = *start("disc.upper_tb.first");
    // The test name travels as the runner_cfg generic on the command line; replacing that exact
    // word with other asks the testbench for a test it lacks. If the word were absent, nothing
    // would change and the run would pass, failing the check below.
    std::replace(command.begin(), command.end(), std::string("-grunner_cfg=first"),
                 std::string("-grunner_cfg=other"));
    const auto output = dir_.path() / "unknown.txt";
    EXPECT_NE(run_to_file(command, output), 0);
    EXPECT_NE(read_file(output).find("test other was not found in this testbench"), std::string::npos);
}

TEST_F(StandIns, CircularDependencyIsRefused) {
    std::ofstream(ws_ / "p.vhd") << "use work.q.all;\npackage p is\nend package;\n";
    std::ofstream(ws_ / "q.vhd") << "use work.p.all;\npackage q is\nend package;\n";
    make_project("[('loop', ['p.vhd', 'q.vhd'])]");
    auto message = py::with_gil([] {
        auto r = exec("vu.prepare_compile_commands([])");
        return r.ok() ? std::string("accepted") : r.error().message();
    });
    const auto p = (ws_ / "p.vhd").string();
    const auto q = (ws_ / "q.vhd").string();
    // p uses q and q uses p in one library; the message names the cycle from p back to p, with
    // full paths.
    EXPECT_EQ(message, "RuntimeError: Found circular dependency: " + p + " -> " + q + " -> " + p);
}

// vunit_lib's builtin files come first. counter_pkg must precede both testbenches even though
// kLibraries lists tb_counter before it and puts sum_tb's library lib_b first, so only
// dependencies can produce this order.
TEST_F(StandIns, CompileOrderFollowsDependenciesAcrossLibraries) {
    make_project();
    auto commands = compile_commands();
    EXPECT_EQ(file_names(commands),
              (std::vector<std::string>{"run_pkg.vhd", "vunit_context.vhd", "counter_pkg.vhd", "sum_tb.vhd",
                                        "tb_counter.vhd"}));
    ASSERT_EQ(commands.size(), 5u);
    const auto& pkg = commands[2];
    const auto libs = out() / "nubra-ghdl/libraries";
    EXPECT_EQ(*pkg.source_file, ws_ / "lib_a/counter_pkg.vhd");
    EXPECT_EQ(pkg.library, "lib_a");
    // The analysis command: the simulator in -a mode, the 2008 standard, the work library and its
    // directory, then one -P per library directory in the order the libraries were added
    // (vunit_lib, lib_b, lib_a), with the source last.
    EXPECT_EQ(
        pkg.command_line,
        (std::vector<std::string>{
            kSimulator.string(), "-a", "--std=08", "--work=lib_a", "--workdir=" + (libs / "lib_a").string(),
            "-P" + (libs / "vunit_lib").string(), "-P" + (libs / "lib_b").string(),
            "-P" + (libs / "lib_a").string(), (ws_ / "lib_a/counter_pkg.vhd").string()}));
    EXPECT_EQ(commands[0].library, "vunit_lib");
    EXPECT_EQ(commands[3].library, "lib_b");
    // One output file per command, all under vunit_out.
    std::set<fs::path> outputs;
    for (const auto& c : commands) {
        outputs.insert(c.compile_output_file);
        // rfind(prefix, 0) == 0 holds only when the path starts with vunit_out/nubra-ghdl/compile.
        EXPECT_EQ(c.compile_output_file.string().rfind((out() / "nubra-ghdl/compile").string(), 0), 0u)
            << c.compile_output_file;
    }
    // A set that keeps all five paths shows that no two commands share an output file.
    EXPECT_EQ(outputs.size(), commands.size());
}

// Walks a whole job: compile all five files, select every test, start and run each, report each
// verdict, then finalize. wraps to zero is expected to fail, and its output carries the
// testbench's message.
TEST_F(StandIns, CompilesRunsAndReportsEachTestsResult) {
    make_project();
    auto codes = compile_all(compile_commands());
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 0, 0}));

    auto runs = run_commands("['*']");
    std::vector<std::string> names;
    for (const auto& r : runs) names.push_back(*r.testcase_name);
    ASSERT_EQ(names, (std::vector<std::string>{"lib_b.sum_tb.all", "lib_a.tb_counter.counts up",
                                               "lib_a.tb_counter.wraps to zero"}));

    const std::map<std::string, bool> expected = {{"lib_b.sum_tb.all", true},
                                                  {"lib_a.tb_counter.counts up", true},
                                                  {"lib_a.tb_counter.wraps to zero", false}};
    for (const auto& r : runs) {
        const auto& name = *r.testcase_name;
        auto command = start(name);
        ASSERT_TRUE(command) << name;
        // The command from start ends with --assert-level=error; --name is appended only after
        // that check.
        EXPECT_EQ(command->back(), "--assert-level=error");
        // What the server appends without the graphical mode ("--wait" would
        // hold the run until a server starts it: tests/e2e/live_simulation_test.cpp).
        command->push_back("--name=" + name);
        const bool passed = run_to_file(*command, r.output_file_name) == 0;
        EXPECT_EQ(passed, expected.at(name)) << name << ":\n" << read_file(r.output_file_name);
        // finish_run_command returns the verdict it records, here the same as passed for each run.
        EXPECT_EQ(eval_ok("vu.finish_run_command('" + name + "', " + (passed ? "True" : "False") + ")"),
                  passed ? "True" : "False");
    }
    EXPECT_NE(read_file(runs[2].output_file_name).find("expected the counter to reach 10"),
              std::string::npos);
    EXPECT_EQ(read_file(runs[1].output_file_name).find("(assertion error)"), std::string::npos);

    // finalize returns False because one test failed; results.txt lists each test in run order,
    // then the overall line.
    EXPECT_EQ(eval_ok("vu.finalize_run_commands()"), "False");
    EXPECT_EQ(
        read_file(out() / "test_output/results.txt"),
        "passed lib_b.sum_tb.all\npassed lib_a.tb_counter.counts up\nfailed lib_a.tb_counter.wraps to zero\n"
        "some failed\n");
    EXPECT_EQ(eval_ok("started_processes"), "[]") << "the stand-in started a process itself";
}

// A test passes only when its run reached the runner's cleanup: one that ends
// the simulation before it, with std.env.finish or in a wait that never ends,
// exits with 0 like a passing one and still fails.
TEST_F(StandIns, OnlyARunThatReachesTheRunnersCleanupPasses) {
    fs::create_directories(ws_ / "lib_u");
    std::ofstream(ws_ / "lib_u/tb_unfinished.vhd")
        << "library vunit_lib;\ncontext vunit_lib.vunit_context;\nuse std.env.all;\n\n"
           "entity tb_unfinished is\n  generic (runner_cfg : string := runner_cfg_default);\nend entity;\n\n"
           "architecture test of tb_unfinished is\nbegin\n  main : process\n  begin\n"
           "    test_runner_setup(runner, runner_cfg);\n    while test_suite loop\n"
           "      if run(\"completes\") then\n        null;\n"
           "      elsif run(\"finishes early\") then\n        finish;\n"
           "      elsif run(\"stops waiting\") then\n        wait;\n"
           "      end if;\n    end loop;\n    test_runner_cleanup(runner);\n  end process;\nend "
           "architecture;\n";
    make_project("[('lib_u', ['lib_u/tb_unfinished.vhd'])]");
    // Three compile commands: the two builtin files and tb_unfinished.vhd.
    ASSERT_EQ(compile_all(compile_commands()), (std::vector<int>{0, 0, 0}));

    const std::map<std::string, std::string> verdicts = {{"lib_u.tb_unfinished.completes", "True"},
                                                         {"lib_u.tb_unfinished.finishes early", "False"},
                                                         {"lib_u.tb_unfinished.stops waiting", "False"}};
    auto runs = run_commands("['*']");
    ASSERT_EQ(runs.size(), verdicts.size());
    for (const auto& r : runs) {
        const auto& name = *r.testcase_name;
        auto command = start(name);
        ASSERT_TRUE(command) << name;
        command->push_back("--name=" + name);
        EXPECT_EQ(run_to_file(*command, r.output_file_name), 0) << name << ":\n"
                                                                << read_file(r.output_file_name);
        // passed is True for every run, so each False here comes from finish_run_command itself.
        EXPECT_EQ(eval_ok("vu.finish_run_command('" + name + "', True)"), verdicts.at(name)) << name;
    }
    EXPECT_EQ(eval_ok("vu.finalize_run_commands()"), "False");
    EXPECT_EQ(read_file(out() / "test_output/results.txt"),
              "passed lib_u.tb_unfinished.completes\nfailed lib_u.tb_unfinished.finishes early\n"
              "failed lib_u.tb_unfinished.stops waiting\nsome failed\n");
}

// After a full compile, a new job with nothing changed gets no command. Appending a comment to
// counter_pkg.vhd makes it due along with sum_tb and tb_counter, which follow it in the compile
// order.
TEST_F(StandIns, OnlyChangedFilesAndTheirDependentsCompileAgain) {
    make_project();
    ASSERT_EQ(compile_all(compile_commands()), (std::vector<int>{0, 0, 0, 0, 0}));

    make_project();  // a new job
    EXPECT_TRUE(compile_commands().empty());

    { std::ofstream(ws_ / "lib_a/counter_pkg.vhd", std::ios::app) << "-- edited\n"; }
    make_project();
    auto commands = compile_commands();
    EXPECT_EQ(file_names(commands),
              (std::vector<std::string>{"counter_pkg.vhd", "sum_tb.vhd", "tb_counter.vhd"}));
    // Until marked compiled, they stay due; a deleted library is compiled anew.
    ASSERT_EQ(compile_all(commands), (std::vector<int>{0, 0, 0}));
    // With lib_b's library directory gone, its only source, sum_tb.vhd, is due again, while
    // lib_a's files stay marked compiled.
    fs::remove_all(out() / "nubra-ghdl/libraries/lib_b");
    make_project();
    EXPECT_EQ(file_names(compile_commands()), (std::vector<std::string>{"sum_tb.vhd"}));
}

TEST_F(StandIns, CompileErrorReachesTheOutputFileInTheParserForm) {
    // Inserting at index 1 puts the broken library right after the opening bracket; compile_all
    // stops at its failure, so the last code belongs to broken.vhd.
    make_project(std::string(kLibraries).insert(1, "('other', ['broken/broken.vhd']), "));
    auto commands = compile_commands();
    auto codes = compile_all(commands);
    ASSERT_FALSE(codes.empty());
    EXPECT_NE(codes.back(), 0);
    const auto& failed = commands[codes.size() - 1];
    EXPECT_EQ(failed.source_file->filename(), "broken.vhd");
    const auto file = (ws_ / "broken/broken.vhd").string();
    // The output keeps the form file:line:column:severity: message, followed by the source line
    // and a caret under the column.
    EXPECT_EQ(lines_of(read_file(failed.compile_output_file)),
              (std::vector<std::string>{file + ":8:9:error: no declaration for \"missing_signal\"",
                                        "  ok <= missing_signal;", "        ^"}));
}

// The result follows discovery order, not pattern order: the fifth case lists sum_tb first
// although its pattern comes second. Matching is case-sensitive (LIB_A.* selects nothing), and a
// testbench name alone selects its tests.
TEST_F(StandIns, PatternsSelectTestsInDiscoveryOrder) {
    make_project();
    struct Case {
        const char* patterns;
        std::vector<std::string> tests;
    };
    const Case cases[] = {
        {"['*']", {"lib_b.sum_tb.all", "lib_a.tb_counter.counts up", "lib_a.tb_counter.wraps to zero"}},
        {"['lib_a.*']", {"lib_a.tb_counter.counts up", "lib_a.tb_counter.wraps to zero"}},
        {"['lib_a.tb_counter.counts up']", {"lib_a.tb_counter.counts up"}},
        {"['lib_b.sum_tb']", {"lib_b.sum_tb.all"}},
        {"['lib_a.tb_counter.wraps*', '*.sum_tb.*']", {"lib_b.sum_tb.all", "lib_a.tb_counter.wraps to zero"}},
        {"['LIB_A.*']", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        auto runs = run_commands(c.patterns);
        std::vector<std::string> names;
        for (const auto& r : runs) {
            names.push_back(*r.testcase_name);
            // Each output file is output.txt, exactly one directory below test_output, and no run
            // is graphical.
            EXPECT_EQ(r.output_file_name.filename(), "output.txt");
            EXPECT_EQ(r.output_file_name.parent_path().parent_path(), out() / "test_output");
            EXPECT_FALSE(r.gui);
        }
        EXPECT_EQ(names, c.tests) << c.patterns;
    }
    // The last selection was empty: nothing to start, and nothing failed.
    EXPECT_FALSE(start("lib_b.sum_tb.all"));
    EXPECT_EQ(eval_ok("vu.finalize_run_commands()"), "True");
}

// Each statement misuses the API once, and the expected text is the exception type and message.
// Library names clash regardless of case (LIB_A against lib_a), option names need the simulator's
// own prefix, and finish_run_command is refused before any run.
TEST_F(StandIns, MisuseIsRefusedWithAClearError) {
    make_project();
    const auto missing = (ws_ / "lib_a/missing.vhd").string();
    struct Case {
        std::string statement;
        std::string message;
    };
    const Case cases[] = {
        {"vu.library('lib_a').add_source_files(['" + missing + "'])",
         "ValueError: Pattern '" + missing + "' didn't match any file"},
        {"vu.library('lib_a').add_source_files(['" + (ws_ / "nowhere/*.vhd").string() + "'])",
         "ValueError: Pattern '" + (ws_ / "nowhere/*.vhd").string() + "' didn't match any file"},
        {"vu.add_library('LIB_A')", "ValueError: Library 'LIB_A' already added"},
        {"vu.add_library('9lives')", "ValueError: Library name '9lives' is not a valid VHDL library name"},
        {"vu.set_compile_option('ghdl.a_flags', [])", "ValueError: Unknown compile option 'ghdl.a_flags'"},
        {"vu.set_sim_option('nubra-ghdl.elab_flags', '-frelaxed')",
         "TypeError: nubra-ghdl.elab_flags must be a list of str, not str"},
        {"VUnit.from_argv(['--verbose'], '2008')", "ValueError: unrecognized argument: --verbose"},
        {"VUnit.from_argv([], '1987')",
         "ValueError: Unknown VHDL standard '1987': expected one of 93, 2002, 2008"},
        {"vu.finish_run_command('lib_b.sum_tb.all', True)",
         "KeyError: \"Test 'lib_b.sum_tb.all' is not part of this run\""},
        {"vu.mark_source_file_compiled('" + missing + "')",
         "ValueError: Unknown source file '" + missing + "'"},
    };
    for (const auto& c : cases) {
        auto message = py::with_gil([&] {
            auto r = exec(c.statement);
            return r.ok() ? std::string("accepted") : r.error().message();
        });
        EXPECT_EQ(message, c.message) << c.statement;
    }
    // A start for a test outside the run gives no command line; finish wants a bool.
    run_commands("['lib_a.*']");
    EXPECT_FALSE(start("lib_b.sum_tb.all"));
    // eval_ok returns a Python error as text starting with <error> instead of failing the test.
    EXPECT_EQ(eval_ok("vu.finish_run_command('lib_a.tb_counter.counts up', 1)"),
              "<error> TypeError: passed must be bool, not int");
}

// Standard output goes to a file during every kind of call the server makes, then it is restored,
// and the file must stay empty. The flush before keeps the test's earlier output out of the file;
// the flush after pushes any captured output into it.
TEST_F(StandIns, NothingReachesStandardOutput) {
    std::fflush(stdout);
    const auto captured = dir_.path() / "stdout.txt";
    int saved = ::dup(1);
    int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    make_project();
    auto listed = eval_ok("len(test_list(vu))");
    // Five compile commands and three selected tests, the same counts as in the tests above.
    auto compiled = compile_commands().size();
    auto selected = run_commands("['*']").size();
    auto first = start("lib_b.sum_tb.all");
    auto finished = eval_ok("vu.finish_run_command('lib_b.sum_tb.all', True)");
    auto verdict = eval_ok("vu.finalize_run_commands()");
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fd);
    EXPECT_EQ(listed, "3");
    EXPECT_EQ(compiled, 5u);
    EXPECT_EQ(selected, 3u);
    EXPECT_TRUE(first);
    EXPECT_EQ(finished, "False");  // it never ran, so it never reached its cleanup
    EXPECT_EQ(verdict, "False");
    EXPECT_EQ(read_file(captured), "");
}

// Checks the layout the server relies on: the interpreter layout planned for the build directory
// searches its site-packages, the vunit files are there, and the simulator program is executable.
TEST(BesideTheServer, BuildPutsBothStandInsWhereTheServerLooks) {
    // The server's interpreter searches site-packages beside the program.
    auto layout = py::plan_interpreter_layout(kBuild, py::system_stdlib_dir(), py::system_prefix());
    ASSERT_TRUE(layout.ok()) << layout.error().report();
    EXPECT_NE(std::find(layout->search_paths.begin(), layout->search_paths.end(), kBuild / "site-packages"),
              layout->search_paths.end());
    for (const char* file :
         {"__init__.py", "ui.py", "vhdl_parser.py", "vhdl/run_pkg.vhd", "vhdl/vunit_context.vhd"}) {
        EXPECT_TRUE(fs::is_regular_file(kBuild / "site-packages/vunit" / file)) << file;
    }
    EXPECT_EQ(::access(kSimulator.c_str(), X_OK), 0) << "bin/nubra-ghdl is not executable";
}

// --- nubra-ghdl on its own --------------------------------------------------------

TEST(NubraGhdl, RewritesGhdlErrorLinesAndKeepsEveryOtherLine) {
    quarrow::testing::TempDir dir;
    const auto source = dir.path() / "warn.vhd";
    std::ofstream(source)
        << "entity warn is\nend entity;\narchitecture rtl of warn is\n  signal s : bit;\nbegin\n"
           "  process\n    variable s : integer;\n  begin\n    wait;\n  end process;\n"
           "  s <= nothing_here;\nend architecture;\n";
    // Several levels of missing directories; the run must create all of them.
    const auto work = dir.path() / "deep/work/dir";
    const auto output = dir.path() / "out.txt";
    int code = run_to_file(
        {kSimulator.string(), "-a", "--std=08", "--work=w", "--workdir=" + work.string(), source.string()},
        output);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(fs::is_directory(work)) << "the work directory was not created";
    const auto s = source.string();
    // Columns start at 1: four spaces and "variable " put s at column 14, and "  s <= " puts
    // nothing_here at 8, where the caret lines point. The warning line appears first because it
    // comes first in the source.
    EXPECT_EQ(lines_of(read_file(output)),
              (std::vector<std::string>{s + ":7:14:warning: declaration of \"s\" hides signal \"s\" [-Whide]",
                                        "    variable s : integer;", "             ^",
                                        s + ":11:8:error: no declaration for \"nothing_here\"",
                                        "  s <= nothing_here;", "       ^"}));
}

// GHDL counts bytes and takes a tab to its next stop of 8; the diagnostics count
// the characters of the source line, a tab as one.
TEST(NubraGhdl, DiagnosticColumnsCountTheCharactersOfTheSourceLine) {
    quarrow::testing::TempDir dir;
    const auto source = dir.path() / "cols.vhd";
    std::ofstream(source)
        << "entity cols is\nend entity;\narchitecture rtl of cols is\n\tsignal s : bit;\n"
           "\tconstant c : string := \"\xC3\xA9\xC3\xA9\";\tsignal t : bit := nothing_here;\n"
           "begin\n\tprocess\n\t\tvariable s : integer;\n\tbegin\n\t\twait;\n\tend process;\n"
           "end architecture;\n";
    const auto output = dir.path() / "out.txt";
    EXPECT_EQ(run_to_file({kSimulator.string(), "-a", "--std=08", "--workdir=" + dir.path().string(),
                           source.string()},
                          output),
              1);
    std::vector<std::string> diagnostics;
    for (const auto& line : lines_of(read_file(output))) {
        // Keeps only lines that start with the source path, cut to what follows it, so the
        // temporary directory drops out of the comparison.
        if (line.rfind(source.string(), 0) == 0) diagnostics.push_back(line.substr(source.string().size()));
    }
    EXPECT_EQ(diagnostics,
              (std::vector<std::string>{":5:49:error: no declaration for \"nothing_here\"",
                                        ":8:12:warning: declaration of \"s\" hides signal \"s\" [-Whide]"}));
}

// A run becomes GHDL with the plug-in: what GHDL is handed, shown by a stand-in
// for GHDL that prints its arguments and the plug-in's settings.
TEST(NubraGhdl, ARunHandsGhdlThePlugInAndItsSettings) {
    // Each case runs the simulator program in -r mode with the script named ghdl as its GHDL. The
    // script prints its arguments one per line, then the four variables, writing unset for any
    // that are absent.
    quarrow::testing::TempDir dir;
    const auto fake = dir.path() / "ghdl";
    std::ofstream(fake)
        << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg $a\"; done\n"
           "for v in NUBRA_VPI_WAIT NUBRA_VPI_NAME NUBRA_VPI_SERVER_WAIT_MS LD_LIBRARY_PATH; do\n"
           "  eval \"echo $v=\\${$v-unset}\"\ndone\n";
    // owner_all gives the owner execute permission, so the script can be started.
    fs::permissions(fake, fs::perms::owner_all);
    const std::string plugin = "--vpi=" + (kBuild / "lib" / "nubra_vpi.so").string();
    const std::string mcode = "/usr/lib/ghdl/mcode";
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::vector<std::string> out;
    };
    // Without --name, stale NUBRA_VPI_NAME and NUBRA_VPI_SERVER_WAIT_MS do not reach GHDL. --name
    // sets NUBRA_VPI_NAME and a 2000 ms server wait, or the value of NUBRA_GHDL_SERVER_WAIT_MS.
    // --name and --wait are consumed; --wait sets NUBRA_VPI_WAIT=1 and drops the wait bound. The
    // plug-in and --disp-tree=inst are appended, and mcode is added to LD_LIBRARY_PATH unless
    // already present. Without the plug-in file, none of this is added.
    const Case cases[] = {
        {"by hand: at once, unnamed",
         {"-r", "--std=08", "tb", "-gn=1"},
         {{"NUBRA_VPI_NAME", "stale"}, {"NUBRA_VPI_SERVER_WAIT_MS", "7"}, {"LD_LIBRARY_PATH", std::nullopt}},
         {"arg -r", "arg --std=08", "arg tb", "arg -gn=1", "arg " + plugin, "arg --disp-tree=inst",
          "NUBRA_VPI_WAIT=0", "NUBRA_VPI_NAME=unset", "NUBRA_VPI_SERVER_WAIT_MS=unset",
          "LD_LIBRARY_PATH=" + mcode}},
        {"started by the server: named, waits for it",
         {"-r", "tb", "--assert-level=error", "--name=lib.tb.all"},
         {{"LD_LIBRARY_PATH", "/a:" + mcode}},
         {"arg -r", "arg tb", "arg --assert-level=error", "arg " + plugin, "arg --disp-tree=inst",
          "NUBRA_VPI_WAIT=0", "NUBRA_VPI_NAME=lib.tb.all", "NUBRA_VPI_SERVER_WAIT_MS=2000",
          "LD_LIBRARY_PATH=/a:" + mcode}},
        {"started by the server with another bound",
         {"-r", "tb", "--name=lib.tb.all"},
         {{"NUBRA_GHDL_SERVER_WAIT_MS", "50"}, {"LD_LIBRARY_PATH", "/a"}},
         {"arg -r", "arg tb", "arg " + plugin, "arg --disp-tree=inst", "NUBRA_VPI_WAIT=0",
          "NUBRA_VPI_NAME=lib.tb.all", "NUBRA_VPI_SERVER_WAIT_MS=50", "LD_LIBRARY_PATH=/a:" + mcode}},
        {"graphical: held until the server starts it",
         {"-r", "tb", "--wait", "--name=lib.tb.all"},
         {{"LD_LIBRARY_PATH", std::nullopt}},
         {"arg -r", "arg tb", "arg " + plugin, "arg --disp-tree=inst", "NUBRA_VPI_WAIT=1",
          "NUBRA_VPI_NAME=lib.tb.all", "NUBRA_VPI_SERVER_WAIT_MS=unset", "LD_LIBRARY_PATH=" + mcode}},
        {"no plug-in: the run goes on unannounced",
         {"-r", "tb", "--name=lib.tb.all"},
         {{"NUBRA_GHDL_VPI", (dir.path() / "none.so").string()}, {"LD_LIBRARY_PATH", std::nullopt}},
         {"arg -r", "arg tb", "NUBRA_VPI_WAIT=unset", "NUBRA_VPI_NAME=unset",
          "NUBRA_VPI_SERVER_WAIT_MS=unset", "LD_LIBRARY_PATH=unset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Env env = c.env;
        // Points the simulator program at the script instead of a real GHDL.
        env["NUBRA_GHDL_GHDL"] = fake.string();
        // try_emplace adds a nullopt entry only for names a case left out, so a value the case set
        // wins; the last case's LD_LIBRARY_PATH=unset shows that a nullopt entry leaves the
        // variable unset.
        for (const char* name : {"NUBRA_VPI_WAIT", "NUBRA_GHDL_VPI", "NUBRA_GHDL_SERVER_WAIT_MS"})
            env.try_emplace(name, std::nullopt);
        quarrow::testing::ChildProcess run(kSimulator.string(), c.args, env);
        EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0) << run.err();
        EXPECT_EQ(lines_of(run.out()), c.out);
    }
    // A GHDL that cannot be started.
    quarrow::testing::ChildProcess missing(kSimulator.string(), {"-r", "tb"},
                                           {{"NUBRA_GHDL_GHDL", (dir.path() / "no-ghdl").string()}});
    // 127 when GHDL cannot be started, with a standard error message that begins with the
    // program's prefix.
    EXPECT_EQ(missing.wait(std::chrono::seconds(20)), 127);
    EXPECT_EQ(missing.err().rfind("nubra-ghdl: cannot start ghdl: ", 0), 0u) << missing.err();
}

// Both forms exit with 2; only the first line of the output is compared.
TEST(NubraGhdl, RefusesAnUnknownMode) {
    quarrow::testing::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case cases[] = {
        {{}, "nubra-ghdl: usage: nubra-ghdl -a [ghdl analysis arguments] | -r [ghdl run arguments]"},
        {{"-e", "x"}, "nubra-ghdl: unknown mode '-e': expected -a or -r"},
    };
    for (const auto& c : cases) {
        // The program path comes first, since run_to_file takes argv[0] as the path.
        std::vector<std::string> command{kSimulator.string()};
        command.insert(command.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run_to_file(command, dir.path() / "out.txt"), 2);
        auto lines = lines_of(read_file(dir.path() / "out.txt"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.first_line);
    }
}

}  // namespace
