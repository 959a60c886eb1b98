// Interpreter start-up, search path planning and calls under the interpreter lock.
// The interpreter is process-wide: every test that needs it shares one start-up.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/embedded_python.hpp"
#include "tb_manager/python.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace py = quarrow::tb_manager::python;
using namespace quarrow::testing::embedded;

// A plain function, so that TEST bodies without a fixture can use the macro.
void require_python() { QUARROW_REQUIRE_PYTHON(); }

// --- start-up ---------------------------------------------------------------------

TEST(InitializePython, StartsAndLeavesTheLockFree) {
    // After start-up, the interpreter is running and the thread that runs the tests does not hold
    // the interpreter lock.
    require_python();
    EXPECT_TRUE(Py_IsInitialized());
    EXPECT_EQ(PyGILState_Check(), 0) << "the start-up thread still holds the interpreter lock";
}

// A second start-up is refused with an error and leaves the running interpreter as it was.
TEST(InitializePython, SecondCallFails) {
    require_python();
    auto again = quarrow::vunit::initialize_python();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Python has already been initialized");
    // The running interpreter is untouched.
    EXPECT_EQ(eval_ok("1 + 1"), "2");
}

// The interpreter runs isolated and ignores the environment, so the path kForeignPath from the
// support code does not reach sys.path. SIGINT keeps its default handler, threading is already
// imported, and sys.executable is this program.
TEST(InitializePython, ConfigurationIsIsolatedAndSignalsDefault) {
    require_python();
    EXPECT_EQ(eval_ok("__import__('sys').flags.isolated"), "1");
    EXPECT_EQ(eval_ok("__import__('sys').flags.ignore_environment"), "1");
    EXPECT_EQ(eval_ok(("'" + std::string(kForeignPath) + "' in __import__('sys').path").c_str()), "False");
    EXPECT_EQ(
        eval_ok(
            "__import__('signal').getsignal(__import__('signal').SIGINT) == __import__('signal').SIG_DFL"),
        "True");
    EXPECT_EQ(eval_ok("'threading' in __import__('sys').modules"), "True");
    EXPECT_EQ(eval_ok("__import__('sys').executable"), "'" + py::program_path().string() + "'");
}

TEST(InitializePython, SearchPathIsThePlannedLayout) {
    require_python();
    // The layout is planned again with the real directories, and sys.path must begin with the
    // planned paths; for three entries the expected text is "['a', 'b', 'c']".
    auto layout =
        py::plan_interpreter_layout(py::program_dir(), py::system_stdlib_dir(), py::system_prefix());
    ASSERT_TRUE(layout.ok()) << layout.error().report();
    std::string expected = "[";
    for (std::size_t i = 0; i < layout->search_paths.size(); ++i) {
        if (i) expected += ", ";
        expected += "'" + layout->search_paths[i].string() + "'";
    }
    expected += "]";
    // site may append its own directories after ours.
    EXPECT_EQ(
        eval_ok(("__import__('sys').path[:" + std::to_string(layout->search_paths.size()) + "]").c_str()),
        expected);
    // sys.prefix is the planned home.
    EXPECT_EQ(eval_ok("__import__('sys').prefix"), "'" + layout->home.string() + "'");
    // The standard library, including compiled extension modules, is usable.
    EXPECT_EQ(eval_ok("__import__('json').dumps({'a': [1, 2]})"), "'{\"a\": [1, 2]}'");
    EXPECT_EQ(eval_ok("__import__('math').sqrt(16.0)"), "4.0");
}

TEST(InitializePython, BuiltinModuleIsImportable) {
    require_python();
    EXPECT_EQ(eval_ok("'nubra_tb' in __import__('sys').builtin_module_names"), "True");
    EXPECT_EQ(eval_ok("__import__('nubra_tb').__name__"), "'nubra_tb'");
    EXPECT_EQ(eval_ok("__import__('nubra_tb').__doc__"), "''");
}

// --- calls under the interpreter lock --------------------------------------------

TEST(RunBlockingWithGil, ExpressionsFromTwoThreads) {
    require_python();
    // Two threads each run 300 evaluations of sum(range(n)), with n = i + id, and compare the
    // result with n(n-1)/2; for n = 4 that is 0+1+2+3 = 6. The id offset makes the two threads ask
    // for different sums at the same step.
    constexpr int kCalls = 300;
    std::vector<std::string> failures[2];
    auto work = [&](int id) {
        for (int i = 0; i < kCalls; ++i) {
            auto text = py::with_gil([&] {
                auto expr = fmt::format("sum(range({}))", i + id);
                auto r = eval(expr);
                return r.ok() ? r.value() : r.error().message();
            });
            long n = i + id;
            if (text != std::to_string(n * (n - 1) / 2)) failures[id].push_back(text);
        }
    };
    std::thread a(work, 0);
    std::thread b(work, 1);
    a.join();
    b.join();
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    // Once both threads are joined, the main thread holds no interpreter lock.
    EXPECT_EQ(PyGILState_Check(), 0);
}

TEST(RunBlockingWithGil, ReentrantAndReleasedWhenTheOperationThrows) {
    require_python();
    // A nested with_gil takes the lock again on a thread that already holds it, and the inner call
    // sees it held.
    auto nested = py::with_gil([] { return py::with_gil([] { return PyGILState_Check(); }); });
    EXPECT_EQ(nested, 1);
    // An exception thrown under the lock reaches the caller, and the lock is still released, as
    // the next check shows.
    EXPECT_THROW(py::with_gil([]() -> int { throw std::runtime_error("fails under the lock"); }),
                 std::runtime_error);
    EXPECT_EQ(PyGILState_Check(), 0);
    // Another thread can take the lock afterwards.
    std::string from_other;
    std::thread t([&] { from_other = eval_ok("'still usable'"); });
    t.join();
    EXPECT_EQ(from_other, "'still usable'");
}

TEST(RunBlockingWithGil, PythonExceptionBecomesError) {
    require_python();
    // eval turns a Python exception into an Error of the form "Type: message" and clears the
    // pending exception.
    auto message = py::with_gil([] {
        auto r = eval("1 / 0");
        EXPECT_FALSE(PyErr_Occurred()) << "the exception must be cleared";
        return r.ok() ? std::string("no error") : r.error().message();
    });
    EXPECT_EQ(message, "ZeroDivisionError: division by zero");
    auto missing = py::with_gil([] {
        auto r = eval("__import__('quarrow_no_such_module')");
        return r.ok() ? std::string("no error") : r.error().message();
    });
    EXPECT_EQ(missing, "ModuleNotFoundError: No module named 'quarrow_no_such_module'");
    // With no exception pending, take_python_error still returns an error, with a fixed message.
    EXPECT_EQ(py::with_gil([] { return py::take_python_error().message(); }), "unknown Python error");
}

// --- search path planning ----------------------------------------------------------

class Layout : public ::testing::Test {
protected:
    // Each test builds its own tree under the temp directory, named by process id and test name;
    // remove_all clears anything left by an earlier run. A system standard library is marked by
    // os.py in usr/lib/python3.11, next to a lib-dynload directory.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("quarrow-python-layout-{}-{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(program_dir());
        fs::create_directories(stdlib() / "lib-dynload");
        touch(stdlib() / "os.py");
    }
    void TearDown() override { fs::remove_all(root_); }

    static void touch(const fs::path& p) { std::ofstream(p) << ""; }
    fs::path program_dir() const { return root_ / "build"; }
    fs::path stdlib() const { return root_ / "usr/lib/python3.11"; }
    fs::path prefix() const { return root_ / "usr"; }
    // The shipped archive carries the interpreter's version without a dot, for example
    // python311.zip for 3.11.
    fs::path archive() const {
        return program_dir() / fmt::format("python{}{}.zip", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    }

    fs::path root_;
};

// With a system standard library present, it comes first and the prefix becomes the home, followed
// by lib-dynload and then the program directory.
TEST_F(Layout, BuiltInPlaceUsesTheSystemLibraryFirst) {
    auto layout = py::plan_interpreter_layout(program_dir(), stdlib(), prefix());
    ASSERT_TRUE(layout.ok()) << layout.error().report();
    EXPECT_TRUE(layout->system_stdlib);
    EXPECT_EQ(layout->home, prefix());
    EXPECT_EQ(layout->search_paths,
              (std::vector<fs::path>{stdlib(), stdlib() / "lib-dynload", program_dir()}));
}

// A site-packages directory beside the program comes after the program directory.
TEST_F(Layout, SitePackagesBesideTheProgramFollowsTheProgramDirectory) {
    fs::create_directory(program_dir() / "site-packages");
    auto layout = py::plan_interpreter_layout(program_dir(), stdlib(), prefix());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->search_paths, (std::vector<fs::path>{stdlib(), stdlib() / "lib-dynload", program_dir(),
                                                           program_dir() / "site-packages"}));
}

// The archive beside the program replaces the system library entirely: home is the program
// directory and no system path is listed.
TEST_F(Layout, ShippedArchiveMakesTheProgramSelfContained) {
    touch(archive());
    fs::create_directory(program_dir() / "site-packages");
    auto layout = py::plan_interpreter_layout(program_dir(), stdlib(), prefix());
    ASSERT_TRUE(layout.ok());
    EXPECT_FALSE(layout->system_stdlib);
    EXPECT_EQ(layout->home, program_dir());
    EXPECT_EQ(layout->search_paths,
              (std::vector<fs::path>{archive(), program_dir(), program_dir() / "site-packages"}));
}

// An os.py beside the program counts as a standard library unpacked there, so the system library
// is left out even though it exists.
TEST_F(Layout, StandardLibraryUnpackedBesideTheProgramCounts) {
    touch(program_dir() / "os.py");
    auto layout = py::plan_interpreter_layout(program_dir(), stdlib(), prefix());
    ASSERT_TRUE(layout.ok());
    EXPECT_FALSE(layout->system_stdlib);
    EXPECT_EQ(layout->search_paths, (std::vector<fs::path>{program_dir()}));
}

// Without os.py in the system library, only the program directory remains, and it becomes the
// home.
TEST_F(Layout, WithoutSystemLibraryOnlyTheCandidatesBesideTheProgram) {
    fs::remove(stdlib() / "os.py");
    auto layout = py::plan_interpreter_layout(program_dir(), stdlib(), prefix());
    ASSERT_TRUE(layout.ok());
    EXPECT_FALSE(layout->system_stdlib);
    EXPECT_EQ(layout->home, program_dir());
    EXPECT_EQ(layout->search_paths, (std::vector<fs::path>{program_dir()}));
}

// A program directory that does not exist adds nothing, leaving only the system paths.
TEST_F(Layout, SystemLibraryAloneWhenNothingIsBesideTheProgram) {
    auto gone = root_ / "deleted";
    auto layout = py::plan_interpreter_layout(gone, stdlib(), prefix());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->search_paths, (std::vector<fs::path>{stdlib(), stdlib() / "lib-dynload"}));
}

// With neither location usable, planning fails and the error names the program directory; with all
// paths empty, the backticks enclose nothing.
TEST_F(Layout, NothingUsableIsAnError) {
    fs::remove(stdlib() / "os.py");
    auto gone = root_ / "deleted";
    auto layout = py::plan_interpreter_layout(gone, stdlib(), prefix());
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().message(),
              "no explicit Python module search path candidates exist under `" + gone.string() + "`");
    auto empty = py::plan_interpreter_layout(fs::path(), fs::path(), fs::path());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "no explicit Python module search path candidates exist under ``");
}

TEST(ProgramPath, IsThisRunningProgram) {
    // program_path is absolute and names an existing file, and program_dir is its parent.
    EXPECT_TRUE(py::program_path().is_absolute());
    EXPECT_TRUE(fs::is_regular_file(py::program_path()));
    EXPECT_EQ(py::program_dir(), py::program_path().parent_path());
}

}  // namespace
