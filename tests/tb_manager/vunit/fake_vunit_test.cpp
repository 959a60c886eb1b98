// The VUnit driver against a small fake `vunit` module written here: the calls
// it makes with their exact arguments and order, what it makes of VUnit's
// answers, and the context text and job error of every failing step.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/child_process.hpp"
#include "support/embedded_python.hpp"
#include "support/log_capture.hpp"
#include "tb_manager/diagnostic_support.hpp"
#include "tb_manager/vunit.hpp"
#include "tb_manager/vunit/vunit_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vu = quarrow::tb_manager::vunit;
using quarrow::Error;
using quarrow::Result;
using quarrow::tb_manager::SharedVunit;
using quarrow::tb_manager::SharedVunitHandle;
using quarrow::tb_manager::SimulationRequest;
using quarrow::tb_manager::TbManagerError;
using quarrow::tb_manager::TestcaseInfo;
using namespace quarrow::testing::embedded;
using namespace quarrow::testing::vunit_driver;

// Every method records its call in `calls` (collectors by class name) and then
// does what `behaviour[method]` says, or its default.
constexpr const char* kFakeVunit = R"(
import sys, types, weakref

fake_vunit = types.ModuleType('vunit')
exec('''
import weakref
calls = []
behaviour = {}
live = weakref.WeakSet()
option_lists = []
test_lists = []
compile_commands = []
run_names = []

def shown(a):
    return type(a).__name__ if type(a).__module__ == 'nubra_tb' else a

def act(name, args, default):
    calls.append((name,) + tuple(shown(a) for a in args))
    return behaviour.get(name, default)(*args)

class Location:
    def __init__(self, file_name): self.file_name = file_name
class Test:
    def __init__(self, file_name): self.location = Location(file_name)
class TestList:
    def __init__(self, tests):
        self.test_names = [n for n, _ in tests]
        self.test_information = {n: Test(f) for n, f in tests}

class Library:
    def __init__(self, name): self.name = name
    def add_source_files(self, files):
        return act('Library.add_source_files', [self.name, files], lambda n, f: None)

class VUnit:
    @classmethod
    def from_argv(cls, argv, standard):
        act('from_argv', [argv, standard], lambda a, s: None)
        obj = cls()
        live.add(obj)
        return obj
    def add_vhdl_builtins(self): return act('add_vhdl_builtins', [], lambda: None)
    def add_com(self): return act('add_com', [], lambda: None)
    def add_osvvm(self): return act('add_osvvm', [], lambda: None)
    def add_library(self, name): return act('add_library', [name], Library)
    def set_compile_option(self, name, value):
        option_lists.append(value)
        return act('set_compile_option', [name, value], lambda n, v: None)
    def set_sim_option(self, name, value):
        option_lists.append(value)
        return act('set_sim_option', [name, value], lambda n, v: None)
    def prepare_test_list(self):
        return act('prepare_test_list', [], lambda: [TestList(t) for t in test_lists])
    def prepare_compile_commands(self, collector):
        return act('prepare_compile_commands', [collector],
                   lambda c: [c.append(*command) for command in compile_commands])
    def prepare_run_commands(self, patterns, collector):
        return act('prepare_run_commands', [patterns, collector],
                   lambda p, c: [c.append(n, '/out/' + n + '.txt') for n in run_names])
    def start_run_command(self, name): return act('start_run_command', [name], lambda n: ['sim', '-r', n])
    def finish_run_command(self, name, passed): return act('finish_run_command', [name, passed], lambda n, p: p)
    def finalize_run_commands(self): return act('finalize_run_commands', [], lambda: True)
    def abort_run_commands(self): return act('abort_run_commands', [], lambda: None)
    def mark_source_file_compiled(self, path): return act('mark_source_file_compiled', [path], lambda p: None)
''', fake_vunit.__dict__)
)";

// Resets the fake: no calls, default behaviour, the given test lists.
std::string reset_fake(const std::string& test_lists = "[[('lib_a.tb.one', '/ws/tb.vhd')]]") {
    // Clears the call log, the behaviours, the recorded option lists, the compile commands and the
    // run names, then replaces the contents of `test_lists` in place with the given Python
    // expression. `live` is not cleared, so each check of `len(vunit.live)` depends on VUnit
    // objects actually being released. The default is one list holding the single test
    // `lib_a.tb.one` in `/ws/tb.vhd`, which is what the compile test expects back as its
    // testcases.
    return exec_ok(
        "import vunit\nvunit.calls.clear()\nvunit.behaviour.clear()\nvunit.option_lists.clear()\n"
        "vunit.compile_commands.clear()\nvunit.run_names.clear()\nvunit.test_lists[:] = " +
        test_lists + "\n");
}

// Each test starts from the same state: the module from `kFakeVunit` is bound as `vunit`, its log
// and behaviours are empty, a workspace and a two-option, one-library config exist, and the VUnit
// class has been looked up into `handle_`.
class FakeVunit : public DriverTest {
protected:
    // Runs once per suite. The script leaves a `fake_vunit` module object in the interpreter's
    // globals, and each `SetUp` reads that object back.
    static void SetUpTestSuite() {
        QUARROW_REQUIRE_PYTHON();
        ASSERT_EQ(exec_ok(kFakeVunit), "");
    }

    // The order matters: `vu::vunit_class()` at the end imports `vunit`, so the module must
    // already be in `sys.modules`. The class lookup test shows that lookup fails when the entry is
    // `None` or an empty module.
    void SetUp() override {
        DriverTest::SetUp();
        // The stand-in tests of this program put the real package in its place.
        ASSERT_EQ(exec_ok("import sys\nsys.modules['vunit'] = fake_vunit\n"), "");
        ASSERT_EQ(reset_fake(), "");
        // Relative file names in the config are joined onto this directory. For example, `a.vhd`
        // reaches VUnit as `<ws>/a.vhd` in the set-up call log.
        ws_ = dir_.path() / "ws";
        fs::create_directories(ws_);
        // Two options and one library with a top-level file and a nested file, so that the call
        // log shows option lists, path joining and more than one source file at once.
        config_ = write_config(
            "options = [\"--std=08\", \"-frelaxed\"]\n"
            "[libraries.lib_a]\nfiles = [\"a.vhd\", \"sub/b.vhd\"]\n");
        handle_ = block_on(vu::vunit_class()).take();
    }

    // The file name is always `testbenches.toml`, so writing again replaces the previous config at
    // the same path, and `config_` stays valid.
    fs::path write_config(const std::string& text) {
        return quarrow::testing::write_file(dir_, "testbenches.toml", text);
    }

    // Runs the list job with the fixture's handle, workspace and config, and waits for it to
    // finish.
    Result<std::vector<TestcaseInfo>> discover() {
        return block_on(vu::discover_testcases(handle_, ws_, config_));
    }

    // A prepared compile job's VUnit object.
    SharedVunit vunit_object() {
        // A failure is reported here through `EXPECT_TRUE`, and an empty `SharedVunit` is
        // returned. Callers then stop at `ASSERT_TRUE(vunit)` instead of calling into a null
        // object.
        auto prepared = block_on(vu::prepare_compilation(handle_, ws_, config_));
        EXPECT_TRUE(prepared.ok()) << prepared.error().report();
        return prepared.ok() ? prepared->vunit : SharedVunit();
    }

    // Owns the temporary directory that holds both the workspace and the config file.
    quarrow::testing::TempDir dir_;
    fs::path ws_;
    // Reassigned by the tests that write their own config, but always to the same file name.
    fs::path config_;
    // The looked-up class and simulator path. Every job in these tests receives it, except where
    // null is passed on purpose.
    SharedVunitHandle handle_;
};

// The simulator is expected at `program_dir()/bin/nubra-ghdl`. The class object must compare equal
// to `vunit.VUnit`, which means the lookup went through whatever module is bound in `sys.modules`
// at that moment.
TEST_F(FakeVunit, ClassLookupGivesTheClassAndTheSimulatorBesideTheProgram) {
    EXPECT_EQ(handle_->simulator_path, quarrow::tb_manager::python::program_dir() / "bin" / "nubra-ghdl");
    EXPECT_EQ(with_python([&] {
                  return PyObject_RichCompareBool(handle_->class_object.get(),
                                                  eval_object("vunit.VUnit").get(), Py_EQ);
              }),
              1);

    struct Case {
        std::string module;  // what `vunit` is while looking up
        std::string chain;
    };
    // Each case breaks a different step. `None` makes the import itself fail, while an empty
    // module gets through the import and fails at the attribute lookup. The chain names the step
    // that failed before `|` and the Python exception after it.
    const Case cases[] = {
        {"None", "import vunit | ModuleNotFoundError: import of vunit halted; None in sys.modules"},
        {"types.ModuleType('vunit')",
         "vunit.VUnit | AttributeError: module 'vunit' has no attribute 'VUnit'"},
    };
    for (const auto& c : cases) {
        // The installed module is saved in a Python global so that it can be put back afterwards.
        ASSERT_EQ(exec_ok("import sys, types\nsaved_vunit = sys.modules['vunit']\nsys.modules['vunit'] = " +
                          c.module),
                  "");
        auto r = block_on(vu::vunit_class());
        // The module is restored before any assertion on the result. A failing `ASSERT` then
        // returns with `vunit` intact for the remaining cases and tests.
        ASSERT_EQ(exec_ok("sys.modules['vunit'] = saved_vunit\ndel saved_vunit"), "");
        ASSERT_FALSE(r.ok()) << c.module;
        EXPECT_EQ(chain_text(r.error()), c.chain);
        // A failed class lookup is a plain error, not a job error, so it carries no
        // `TbManagerError` payload.
        EXPECT_EQ(r.error().payload<TbManagerError>(), nullptr);
    }
}

// Checks the full set-up sequence. `argv` carries an output path under the workspace and the
// simulator path, and the standard is passed as `'2008'`. Library file names are joined onto the
// workspace. The config's one option list is passed both as the compile `a_flags` and as the sim
// `elab_flags`. The test list is prepared last.
TEST_F(FakeVunit, SetUpMakesEveryCallInOrderWithItsArguments) {
    auto listed = discover();
    ASSERT_TRUE(listed.ok()) << listed.error().report();
    const std::string w = ws_.string();
    const std::string sim = handle_->simulator_path.string();
    EXPECT_EQ(fake_calls(),
              "('from_argv', ['--no-color', '--minimal', '--output-path', '" + w +
                  "/vunit_out', '--nubra-ghdl', '" + sim +
                  "'], '2008')\n"
                  "('add_vhdl_builtins',)\n('add_com',)\n('add_osvvm',)\n('add_library', 'lib_a')\n"
                  "('Library.add_source_files', 'lib_a', ['" +
                  w + "/a.vhd', '" + w + "/sub/b.vhd'])\n" +
                  "('set_compile_option', 'nubra-ghdl.a_flags', ['--std=08', '-frelaxed'])\n"
                  "('set_sim_option', 'nubra-ghdl.elab_flags', ['--std=08', '-frelaxed'])\n"
                  "('prepare_test_list',)\n");
    // Two lists, so that VUnit may keep or change one without touching the other.
    EXPECT_EQ(eval_ok("vunit.option_lists[0] is not vunit.option_lists[1]"), "True");
}

// Three configs exercise the edge cases. An empty config adds no library but still sets both
// options, each to an empty list. An empty library is still added and receives an empty file list.
// An absolute path is passed unchanged, while a relative path containing a space is joined onto
// the workspace.
TEST_F(FakeVunit, SetUpEdgeCasesOfTheConfiguration) {
    struct Case {
        std::string config;
        std::string calls;  // those between add_osvvm and prepare_test_list
    };
    const std::string w = ws_.string();
    const Case cases[] = {
        {"",
         "('set_compile_option', 'nubra-ghdl.a_flags', [])\n('set_sim_option', 'nubra-ghdl.elab_flags', "
         "[])\n"},
        {"[libraries.empty]\nfiles = []\n",
         "('add_library', 'empty')\n('Library.add_source_files', 'empty', [])\n"
         "('set_compile_option', 'nubra-ghdl.a_flags', [])\n('set_sim_option', 'nubra-ghdl.elab_flags', "
         "[])\n"},
        {"options = [\"-O2\"]\n[libraries.x]\nfiles = [\"/abs/x.vhd\", \"rel dir/y.vhd\"]\n",
         "('add_library', 'x')\n('Library.add_source_files', 'x', ['/abs/x.vhd', '" + w +
             "/rel dir/y.vhd'])\n"
             "('set_compile_option', 'nubra-ghdl.a_flags', ['-O2'])\n"
             "('set_sim_option', 'nubra-ghdl.elab_flags', ['-O2'])\n"},
    };
    for (const auto& c : cases) {
        config_ = write_config(c.config);
        ASSERT_EQ(reset_fake(), "");
        auto listed = discover();
        ASSERT_TRUE(listed.ok()) << listed.error().report();
        const std::string calls = fake_calls();
        // The checked text starts right after `('add_osvvm',)\n`, which is 15 characters long,
        // hence the `+ 15` below, and it ends just before the `prepare_test_list` entry.
        const auto start = calls.find("('add_osvvm',)\n");
        const auto end = calls.find("('prepare_test_list',)");
        ASSERT_NE(start, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(calls.substr(start + 15, end - start - 15), c.calls) << c.config;
    }
}

// Turns on debug logging for the VUnit target only. Exactly one record is expected, from
// `add_source_files`, and its `patterns` field holds the Python repr of the joined file list.
TEST_F(FakeVunit, AddSourceFilesIsLoggedWithThePythonList) {
    auto* sink = quarrow::testing::install_capture("quarrow::tb_manager::vunit=debug");
    ASSERT_TRUE(discover().ok());
    auto records = sink->take();
    // Capture is switched off again so that later tests do not collect records into this sink.
    quarrow::testing::install_capture("off");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quarrow::log::Level::Debug);
    EXPECT_EQ(records[0].target, "quarrow::tb_manager::vunit");
    EXPECT_EQ(records[0].message, "Library.add_source_files");
    EXPECT_EQ(records[0].field("patterns"),
              "['" + ws_.string() + "/a.vhd', '" + ws_.string() + "/sub/b.vhd']");
}

// Uses four lists, one of them empty. Entries come back in list order, and a name that appears
// twice with different files is kept twice. A `PurePosixPath` is rendered with `str`, so `..`
// stays in the name unnormalised.
TEST_F(FakeVunit, TestListKeepsOrderRepeatsAndRendersFileNamesWithStr) {
    ASSERT_EQ(reset_fake("[[('lib.tb1.b', '/x/tb1.vhd'), ('lib.tb1.a', '/x/tb1.vhd')], [], "
                         "[('lib.tb2.all', __import__('pathlib').PurePosixPath('/x/dir/../tb2.vhd'))], "
                         "[('lib.tb1.b', '/y/again.vhd')]]"),
              "");
    auto listed = discover();
    ASSERT_TRUE(listed.ok()) << listed.error().report();
    EXPECT_EQ(*listed, (std::vector<TestcaseInfo>{{"lib.tb1.b", "/x/tb1.vhd"},
                                                  {"lib.tb1.a", "/x/tb1.vhd"},
                                                  {"lib.tb2.all", "/x/dir/../tb2.vhd"},
                                                  {"lib.tb1.b", "/y/again.vhd"}}));
    // The list job's VUnit object does not outlive it.
    EXPECT_EQ(eval_ok("len(vunit.live)"), "0");
}

// Each tuple is passed to `collector.append(*command)` as source file, library, command line and
// output file. The result must keep both their order and their fields.
TEST_F(FakeVunit, CompilationKeepsTheVunitObjectAndTheCommandsInOrder) {
    ASSERT_EQ(
        exec_ok("vunit.compile_commands[:] = [('/ws/p.vhd', 'lib_a', ['sim', '-a', 'p.vhd'], '/o/p.txt'), "
                "('/ws/t.vhd', 'lib_b', ['sim', '-a', 't.vhd'], '/o/t.txt')]"),
        "");
    auto prepared = block_on(vu::prepare_compilation(handle_, ws_, config_));
    ASSERT_TRUE(prepared.ok()) << prepared.error().report();
    EXPECT_EQ(prepared->testcases, (std::vector<TestcaseInfo>{{"lib_a.tb.one", "/ws/tb.vhd"}}));
    ASSERT_EQ(prepared->commands.size(), 2u);
    EXPECT_EQ(*prepared->commands[0].source_file, "/ws/p.vhd");
    EXPECT_EQ(prepared->commands[0].library, "lib_a");
    EXPECT_EQ(prepared->commands[0].command_line, (std::vector<std::string>{"sim", "-a", "p.vhd"}));
    EXPECT_EQ(prepared->commands[0].compile_output_file, "/o/p.txt");
    EXPECT_EQ(*prepared->commands[1].source_file, "/ws/t.vhd");
    // Collector objects from the `nubra_tb` module are logged by type name, so this entry shows
    // the collector as `CompileCommands` rather than as an object repr.
    EXPECT_EQ(eval_ok("vunit.calls[-1]"), "('prepare_compile_commands', 'CompileCommands')");

    // The later steps reach the same object.
    EXPECT_EQ(eval_ok("len(vunit.live)"), "1");
    // Marking goes to the object kept in the prepared result, not to a new one, because `live`
    // holds only one object.
    ASSERT_TRUE(block_on(vu::mark_source_file_compiled(prepared->vunit, "/ws/p.vhd")).ok());
    EXPECT_EQ(eval_ok("vunit.calls[-1]"), "('mark_source_file_compiled', '/ws/p.vhd')");
    // Dropped here, without the lock: released the next time the lock is taken.
    prepared = Result<quarrow::tb_manager::CompilePreparation>();
    EXPECT_EQ(eval_ok("len(vunit.live)"), "0");
}

// The fake appends every name in `run_names` regardless of the patterns, so the commands always
// come back in the order b, a, c. Only the pattern list VUnit receives and the GUI marks vary
// between cases.
TEST_F(FakeVunit, SimulationPatternsAreSortedOnceAndGuiMarksExactNamesOnly) {
    auto vunit = vunit_object();
    ASSERT_TRUE(vunit);
    ASSERT_EQ(exec_ok("vunit.run_names[:] = ['lib.tb.b', 'lib.tb.a', 'lib.tb.c']"), "");
    struct Case {
        std::vector<SimulationRequest> requests;
        std::string patterns;                // as VUnit got them
        std::vector<std::string> gui_names;  // the commands marked for the front end
    };
    // In case 1, `b` is given twice and sorted into `['a', 'b']`, and its GUI flag marks nothing
    // because `b` is not the exact command name `lib.tb.b`. In case 2, the wildcard `*` with the
    // GUI flag marks nothing. In case 3, only the exact name `lib.tb.c` is marked. In case 4,
    // `lib.tb.?` sorts first but marks nothing, and the marks follow command order: b, then a.
    const Case cases[] = {
        {{{"b", false}, {"a", false}, {"b", true}}, "['a', 'b']", {}},
        {{{"*", true}}, "['*']", {}},
        {{{"lib.tb.*", false}, {"lib.tb.c", true}}, "['lib.tb.*', 'lib.tb.c']", {"lib.tb.c"}},
        {{{"lib.tb.a", true}, {"lib.tb.b", true}, {"lib.tb.?", true}},
         "['lib.tb.?', 'lib.tb.a', 'lib.tb.b']",
         {"lib.tb.b", "lib.tb.a"}},
    };
    for (const auto& c : cases) {
        auto commands = block_on(vu::prepare_simulation(vunit, c.requests));
        ASSERT_TRUE(commands.ok()) << commands.error().report();
        EXPECT_EQ(eval_ok("vunit.calls[-1]"), "('prepare_run_commands', " + c.patterns + ", 'RunCommands')");
        std::vector<std::string> names;
        std::vector<std::string> gui;
        for (const auto& command : *commands) {
            names.push_back(*command.testcase_name);
            // Each command's output file comes from the second argument the fake passes to
            // `append`, which is `/out/<name>.txt`.
            EXPECT_EQ(command.output_file_name, "/out/" + *command.testcase_name + ".txt");
            if (command.gui) gui.push_back(*command.testcase_name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"lib.tb.b", "lib.tb.a", "lib.tb.c"}));
        EXPECT_EQ(gui, c.gui_names) << c.patterns;
    }
}

// The default `start_run_command` returns `['sim', '-r', name]`, and the default
// `finish_run_command` returns its `passed` argument, so each value seen here is VUnit's own
// answer passed through unchanged.
TEST_F(FakeVunit, RunCallsPassVunitsAnswersThrough) {
    auto vunit = vunit_object();
    ASSERT_TRUE(vunit);
    auto command = block_on(vu::start_run_command(vunit, "lib.tb.x"));
    ASSERT_TRUE(command.ok()) << command.error().report();
    EXPECT_EQ(*command, (std::vector<std::string>{"sim", "-r", "lib.tb.x"}));
    // None: no command line, and no error either.
    ASSERT_EQ(exec_ok("vunit.behaviour['start_run_command'] = lambda n: None\n"
                      "vunit.behaviour['finalize_run_commands'] = lambda: False"),
              "");
    command = block_on(vu::start_run_command(vunit, "lib.tb.x"));
    ASSERT_TRUE(command.ok()) << command.error().report();
    // The outer result is a success and the optional inside it is empty, so "no command" is
    // distinct from a failure.
    EXPECT_FALSE(command->has_value());
    // A tuple is a sequence too.
    ASSERT_EQ(exec_ok("vunit.behaviour['start_run_command'] = lambda n: ('sim', 'caf\\u00e9')"), "");
    command = block_on(vu::start_run_command(vunit, "lib.tb.x"));
    ASSERT_TRUE(command.ok() && command->has_value());
    // The Python string `café` arrives as UTF-8: `é` becomes the two bytes `c3 a9`.
    EXPECT_EQ(**command, (std::vector<std::string>{"sim", "caf\xc3\xa9"}));

    for (bool passed : {true, false}) {
        auto finished = block_on(vu::finish_run_command(vunit, "lib.tb.x", passed));
        ASSERT_TRUE(finished.ok()) << finished.error().report();
        EXPECT_EQ(*finished, passed);
        EXPECT_EQ(eval_ok("vunit.calls[-1]"),
                  std::string("('finish_run_command', 'lib.tb.x', ") + (passed ? "True" : "False") + ")");
    }
    // `finalize_run_commands` was set to return `False` together with the `None` command above, so
    // a false verdict here shows the answer is passed through rather than defaulted.
    auto final_verdict = block_on(vu::finalize_run_commands(vunit));
    ASSERT_TRUE(final_verdict.ok());
    EXPECT_FALSE(*final_verdict);

    // An abort whose call fails still returns normally, and the failure is
    // dropped without a word in the log: the jobs report to the front end only.
    ASSERT_EQ(
        exec_ok(
            "def broken():\n    raise RuntimeError('gone')\nvunit.behaviour['abort_run_commands'] = broken"),
        "");
    // Captures at trace level for every target, so that any record the abort writes would show up.
    auto* sink = quarrow::testing::install_capture("trace");
    block_on(vu::abort_run_commands(vunit));
    auto records = sink->take();
    quarrow::testing::install_capture("off");
    EXPECT_EQ(eval_ok("vunit.calls[-1]"), "('abort_run_commands',)");
    // `records.front()` is evaluated only when the expectation fails, which means the records are
    // not empty.
    EXPECT_TRUE(records.empty()) << records.front().target << ": " << records.front().message;
}

// Which job-level operation a failure case runs.
enum class Op { Discover, Compile, Simulate, Start, Finish, Finalize, Mark };

// The TbManagerError variant an error carries, or -1 for none.
int variant_of(const Error& e) {
    // A null payload means the error carries no job error. Otherwise the index of the active
    // alternative is returned, and the constants below are compared against it.
    const auto* tb = e.payload<TbManagerError>();
    return tb ? static_cast<int>(tb->v.index()) : -1;
}

// Matches the `-1` that `variant_of` returns for an error without a `TbManagerError`.
constexpr int kNone = -1;
// Positions in `TbManagerError::Variant`. The static assertions at the start of the next test pin
// them, so reordering the variant breaks the build instead of silently changing what the cases
// check.
constexpr int kVunitSetup = 1;
constexpr int kTestDiscovery = 2;
constexpr int kCompile = 3;
constexpr int kSim = 5;
constexpr int kSimFinish = 7;

// Each case arms one fake method either to raise or to return a value of the wrong shape, runs one
// job, and then checks three things: which job error the job produced, the chain of causes below
// the job error's message, and that no VUnit object is left alive.
TEST_F(FakeVunit, EachFailingCallGivesItsContextAndJobError) {
    static_assert(std::is_same_v<std::variant_alternative_t<kVunitSetup, TbManagerError::Variant>,
                                 TbManagerError::VunitSetup>);
    static_assert(std::is_same_v<std::variant_alternative_t<kTestDiscovery, TbManagerError::Variant>,
                                 TbManagerError::TestDiscovery>);
    static_assert(std::is_same_v<std::variant_alternative_t<kCompile, TbManagerError::Variant>,
                                 TbManagerError::Compile>);
    static_assert(
        std::is_same_v<std::variant_alternative_t<kSim, TbManagerError::Variant>, TbManagerError::Sim>);
    static_assert(std::is_same_v<std::variant_alternative_t<kSimFinish, TbManagerError::Variant>,
                                 TbManagerError::SimFinish>);

    const std::string w = ws_.string();
    const std::string boom = "RuntimeError: boom";
    struct Case {
        std::string behaviour;  // Python statements that set up the failure
        Op op;
        int variant;
        std::string causes;  // the error's chain below the job error's own message
    };
    // `boom` accepts any arguments, so the same function can replace methods of any arity,
    // including the generator case that calls it directly.
    const std::string raise = "def boom(*a):\n    raise RuntimeError('boom')\n";
    auto fails = [&](const std::string& method) {
        return raise + "vunit.behaviour['" + method + "'] = boom\n";
    };
    auto returns = [](const std::string& method, const std::string& value) {
        return "vunit.behaviour['" + method + "'] = lambda *a: " + value + "\n";
    };
    // Set-up failures produce `VunitSetup` whether the list job or the compile job hit them.
    // Test-list failures produce `TestDiscovery` with a context naming the step that failed, such
    // as iterating, an item, `test_names`, a `test_information` key or `file_name`. The run steps
    // add no context of their own, so their chain holds only the Python error. Marking produces no
    // job error, only the call context.
    const Case cases[] = {
        {fails("from_argv"), Op::Discover, kVunitSetup, "VUnit.from_args | " + boom},
        {fails("add_vhdl_builtins"), Op::Discover, kVunitSetup, "VUnit.add_vhdl_builtins | " + boom},
        {fails("add_com"), Op::Compile, kVunitSetup, "VUnit.add_com | " + boom},
        {fails("add_osvvm"), Op::Discover, kVunitSetup, "VUnit.add_osvvm | " + boom},
        {fails("add_library"), Op::Discover, kVunitSetup, "VUnit.add_library('lib_a') | " + boom},
        {fails("Library.add_source_files"), Op::Discover, kVunitSetup,
         "Library.add_source_files(['" + w + "/a.vhd', '" + w + "/sub/b.vhd']) | " + boom},
        {fails("set_compile_option"), Op::Discover, kVunitSetup,
         "VUnit.set_compile_option('nubra-ghdl.a_flags', '['--std=08', '-frelaxed']') | " + boom},
        {fails("set_sim_option"), Op::Compile, kVunitSetup,
         "VUnit.set_sim_option('nubra-ghdl.elab_flags', '['--std=08', '-frelaxed']') | " + boom},
        {fails("prepare_test_list"), Op::Discover, kTestDiscovery, "VUnit.prepare_test_list | " + boom},
        {returns("prepare_test_list", "5"), Op::Discover, kTestDiscovery,
         "iterating TestList | TypeError: 'int' object is not iterable"},
        {raise + returns("prepare_test_list", "(boom() for _ in [1])"), Op::Compile, kTestDiscovery,
         "TestList item | " + boom},
        {returns("prepare_test_list", "[object()]"), Op::Discover, kTestDiscovery,
         "AttributeError: 'object' object has no attribute 'test_information'"},
        {returns("prepare_test_list", "[types.SimpleNamespace(test_information={})]"), Op::Discover,
         kTestDiscovery, "AttributeError: 'types.SimpleNamespace' object has no attribute 'test_names'"},
        {returns("prepare_test_list", "[types.SimpleNamespace(test_information={}, test_names='ab')]"),
         Op::Discover, kTestDiscovery,
         "TestList.test_names | TypeError: expected a sequence of str, not str"},
        {returns("prepare_test_list", "[types.SimpleNamespace(test_information={}, test_names=['a', 3])]"),
         Op::Discover, kTestDiscovery, "TestList.test_names | TypeError: item 1 is int, not str"},
        {returns("prepare_test_list", "[types.SimpleNamespace(test_information={}, test_names={'a'})]"),
         Op::Discover, kTestDiscovery,
         "TestList.test_names | TypeError: expected a sequence of str, not set"},
        {returns("prepare_test_list",
                 "[types.SimpleNamespace(test_information={}, test_names=['lib.tb.x'])]"),
         Op::Compile, kTestDiscovery, "test_information[lib.tb.x] | KeyError: 'lib.tb.x'"},
        {returns("prepare_test_list",
                 "[types.SimpleNamespace(test_information={'x': object()}, test_names=['x'])]"),
         Op::Discover, kTestDiscovery, "AttributeError: 'object' object has no attribute 'location'"},
        {returns("prepare_test_list",
                 "[types.SimpleNamespace(test_information={'x': types.SimpleNamespace(location=types."
                 "SimpleNamespace(file_name=Refuses()))}, test_names=['x'])]"),
         Op::Discover, kTestDiscovery, "Test.location.file_name | ValueError: no text"},
        {fails("prepare_compile_commands"), Op::Compile, kCompile,
         "VUnit.prepare_compile_commands | " + boom},
        {fails("prepare_run_commands"), Op::Simulate, kSim, "VUnit.prepare_run_commands | " + boom},
        {fails("start_run_command"), Op::Start, kSim, boom},
        {returns("start_run_command", "'sim -r x'"), Op::Start, kSim,
         "VUnit.start_run_command command list | TypeError: expected a sequence of str, not str"},
        {returns("start_run_command", "['sim', 1]"), Op::Start, kSim,
         "VUnit.start_run_command command list | TypeError: item 1 is int, not str"},
        {fails("finish_run_command"), Op::Finish, kSimFinish, boom},
        {returns("finish_run_command", "1"), Op::Finish, kSimFinish,
         "VUnit.finish_run_command bool | TypeError: expected bool, not int"},
        {fails("finalize_run_commands"), Op::Finalize, kSimFinish, boom},
        {returns("finalize_run_commands", "None"), Op::Finalize, kSimFinish,
         "VUnit.finalize_run_commands bool | TypeError: expected bool, not NoneType"},
        {fails("mark_source_file_compiled"), Op::Mark, kNone,
         "VUnit.mark_source_file_compiled('" + w + "/a.vhd') | " + boom},
    };
    // A file name whose text cannot be had.
    ASSERT_EQ(exec_ok("class Refuses:\n    def __str__(self):\n        raise ValueError('no text')\n"), "");
    // For the run steps an object is prepared under default behaviour, and the fake is then reset
    // again. The case therefore starts with an empty call log and only its own failure armed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The run steps need a prepared object, made before the failure is armed.
        SharedVunit vunit;
        if (c.op != Op::Discover && c.op != Op::Compile) {
            ASSERT_EQ(reset_fake(), "");
            vunit = vunit_object();
            ASSERT_TRUE(vunit);
        }
        ASSERT_EQ(reset_fake(), "");
        // The cases' Python text uses `types.SimpleNamespace` to build test lists and tests of the
        // wrong shape.
        ASSERT_EQ(exec_ok("import types\n" + c.behaviour), "");
        std::optional<Error> error;
        // Accepts a `Result` of any type and keeps only its error. A job that unexpectedly
        // succeeds leaves `error` empty, and the test stops at the `ASSERT_TRUE` below.
        auto keep = [&](auto r) {
            if (!r.ok()) error = std::move(r).error();
        };
        switch (c.op) {
            case Op::Discover:
                keep(discover());
                break;
            case Op::Compile:
                keep(block_on(vu::prepare_compilation(handle_, ws_, config_)));
                break;
            case Op::Simulate:
                keep(block_on(vu::prepare_simulation(vunit, {{"*", false}})));
                break;
            case Op::Start:
                keep(block_on(vu::start_run_command(vunit, "x")));
                break;
            case Op::Finish:
                keep(block_on(vu::finish_run_command(vunit, "x", true)));
                break;
            case Op::Finalize:
                keep(block_on(vu::finalize_run_commands(vunit)));
                break;
            case Op::Mark:
                keep(block_on(vu::mark_source_file_compiled(vunit, ws_ / "a.vhd")));
                break;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(variant_of(*error), c.variant);
        // A job error puts its own message on top of the chain.
        EXPECT_EQ(chain_text(*error, c.variant == kNone ? 0 : 1), c.causes);
        if (c.variant != kNone) {
            // The top of the chain must be the job error's own message, so the context and the
            // cause only appear below it.
            EXPECT_EQ(error->message(), error->payload<TbManagerError>()->message());
        }
        // No VUnit object outlives a failed preparation.
        vunit.reset();
        EXPECT_EQ(eval_ok("len(vunit.live)"), "0");
    }
}

// A config that cannot be read fails with `read testbench config <path>`, and `options = 3` fails
// with `parse testbench config <path>`. Both jobs stop with variant 0 before making any VUnit
// call.
TEST_F(FakeVunit, AConfigurationThatDoesNotLoadStopsBeforeVunit) {
    struct Case {
        std::optional<std::string> config;  // nullopt: no file
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "read testbench config "},
        {"options = 3\n", "parse testbench config "},
    };
    for (const auto& c : cases) {
        // Removing the file first gives the no-file case. The parse case then writes its text to
        // the same path.
        fs::remove(config_);
        if (c.config) write_config(*c.config);
        for (bool compile : {false, true}) {
            ASSERT_EQ(reset_fake(), "");
            // `.error()` is taken directly because these configs are expected never to load. Both
            // the compile job and the list job are run for each config.
            auto error = compile ? block_on(vu::prepare_compilation(handle_, ws_, config_)).error()
                                 : discover().error();
            EXPECT_EQ(variant_of(error), 0);
            EXPECT_EQ(error.message(), c.message + config_.string());
            // An empty call log shows that the config is loaded before `from_argv`.
            EXPECT_EQ(fake_calls(), "") << "VUnit was called";
        }
    }
}

}  // namespace

namespace {

// A null object for `start_run_command` gives a `Sim` job error with a `ValueError` cause. A null
// object for marking gives only the call context over the same kind of cause. Aborting a null
// object returns normally. A null handle for the list job gives `VunitSetup`, with the message
// that the class was not looked up.
TEST_F(FakeVunit, AMissingHandleOrObjectIsAnErrorNotACrash) {
    auto started = block_on(vu::start_run_command(nullptr, "x"));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(variant_of(started.error()), kSim);
    EXPECT_EQ(chain_text(started.error(), 1), "ValueError: no object to call start_run_command on");
    auto marked = block_on(vu::mark_source_file_compiled(nullptr, "/ws/a.vhd"));
    ASSERT_FALSE(marked.ok());
    EXPECT_EQ(chain_text(marked.error()),
              "VUnit.mark_source_file_compiled('/ws/a.vhd') | ValueError: no object to call "
              "mark_source_file_compiled on");
    block_on(vu::abort_run_commands(nullptr));
    auto listed = block_on(vu::discover_testcases(nullptr, ws_, config_));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(variant_of(listed.error()), kVunitSetup);
    EXPECT_EQ(chain_text(listed.error(), 1), "the VUnit class was not looked up");
}

}  // namespace
