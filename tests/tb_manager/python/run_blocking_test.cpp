// Python calls from tasks of the asynchronous runtime: off the workers, the lock
// held for the operation only, aborts that never cut a call short, references
// dropped without the lock, and standard output kept for the address line.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/embedded_python.hpp"

namespace {

namespace py = quarrow::tb_manager::python;
namespace rt = quarrow::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quarrow::testing::embedded;

// Fixture with a single-worker runtime for each test; TearDown destroys it, and the next test's
// SetUp builds a fresh one.
class RunBlockingOnRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        QUARROW_REQUIRE_PYTHON();
        // One worker: a Python call that occupied it would stop every other task.
        runtime_ = std::move(rt::Runtime::build(1)).take();
    }
    void TearDown() override { runtime_.reset(); }

    std::unique_ptr<rt::Runtime> runtime_;
};

// A timer task shares the one worker with a Python call that sleeps 150 ms while holding the lock.
// At 5 ms per tick that window allows about 30 ticks, and the check asks for only 5. A call that
// ran on the worker would leave the ticker stuck near 0.
TEST_F(RunBlockingOnRuntime, RunsOffTheWorkerWhichKeepsServingOtherTasks) {
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    // A named closure: a coroutine lambda's captures live in the closure object.
    auto ticker = [&]() -> rt::Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stop) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    auto ticking = rt::spawn(runtime_->executor(), ticker());

    // Each default is the opposite of the expected value (on_worker true, holds_lock_after -1), so
    // a field that the call or the task never wrote fails its check.
    struct Seen {
        bool on_worker = true;
        int holds_lock = 0;
        int ticks_during = 0;
        std::string value;
        int holds_lock_after = -1;
    };
    auto seen = runtime_->block_on([&]() -> rt::Task<Seen> {
        Seen s;
        auto call = py::run_blocking_with_gil([&] {
            s.on_worker = py::on_runtime_worker();
            // PyGILState_Check gives 1 when this thread holds the interpreter lock, so the body
            // runs with the lock already taken for it.
            s.holds_lock = PyGILState_Check();
            int before = ticks;
            // Holds the interpreter lock while the worker runs the timer task.
            std::this_thread::sleep_for(150ms);
            s.ticks_during = ticks - before;
            auto r = eval("'from python ' + str(6 * 7)");
            // An eval error becomes its message, so the awaited string shows the failure instead
            // of the expected text.
            return r.ok() ? r.value() : r.error().message();
        });
        // Awaiting suspends this task and frees the worker; the task resumes with the lambda's
        // return value once the call ends.
        s.value = co_await std::move(call);
        // Read after resuming: 0 means the worker thread did not keep the lock past the call.
        s.holds_lock_after = PyGILState_Check();
        co_return s;
    }());
    // The ticker captures ticks and stop by reference, so the test waits for it to finish before
    // those locals go out of scope.
    stop = true;
    while (!ticking.finished()) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(seen.on_worker);
    EXPECT_EQ(seen.holds_lock, 1);
    EXPECT_GE(seen.ticks_during, 5) << "the worker was blocked while Python ran";
    EXPECT_EQ(seen.value, "'from python 42'");
    EXPECT_EQ(seen.holds_lock_after, 0) << "the lock was held across the wait";
}

TEST_F(RunBlockingOnRuntime, ResultAndErrorsComeBackUnchanged) {
    auto results = runtime_->block_on([]() -> rt::Task<std::pair<std::string, std::string>> {
        // The three calls cover a Result built around eval's value, eval's own Result carrying a
        // Python error, and a lambda returning void whose await yields nothing.
        auto ok = py::run_blocking_with_gil([] { return quarrow::Result<std::string>(eval("len('abc')")); });
        auto good = co_await std::move(ok);
        auto bad_call = py::run_blocking_with_gil([] { return eval("int('x')"); });
        auto bad = co_await std::move(bad_call);
        auto nothing = py::run_blocking_with_gil([] { (void)eval("None"); });
        co_await std::move(nothing);
        co_return std::pair{good.ok() ? good.value() : "error", bad.ok() ? "ok" : bad.error().message()};
    }());
    EXPECT_EQ(results.first, "3");
    // The Python exception reaches the caller as its type name and text.
    EXPECT_EQ(results.second, "ValueError: invalid literal for int() with base 10: 'x'");
}

// block_on runs the task on the runtime's worker, where with_gil throws ErrorException instead of
// taking the lock; the catch block's co_return carries the message out.
TEST_F(RunBlockingOnRuntime, WithGilRefusesARuntimeWorker) {
    auto message = runtime_->block_on([]() -> rt::Task<std::string> {
        try {
            py::with_gil([] { return 0; });
        } catch (const quarrow::ErrorException& e) {
            co_return e.error().message();
        }
        co_return "ran on the worker";
    }());
    EXPECT_EQ(message, "Python called on an asynchronous runtime worker");
}

// The test waits until the call has started and then 50 ms more, so the abort lands during
// time.sleep. abort_steps shows the call ran to its end, and resumed shows the task went on past
// the await before the abort ended it at the 10 s timer.
TEST_F(RunBlockingOnRuntime, AbortDoesNotInterruptARunningCall) {
    ASSERT_EQ(exec_ok("abort_steps = []\n"), "");
    std::atomic<bool> started{false};
    std::atomic<bool> resumed{false};
    auto body = [&]() -> rt::Task<void> {
        auto call = py::run_blocking_with_gil([&] {
            started = true;
            // time.sleep gives the lock up while sleeping; the call still runs whole.
            (void)exec(
                "import time\n"
                "abort_steps.append('begin')\n"
                "time.sleep(0.2)\n"
                "abort_steps.append('end')\n");
        });
        co_await std::move(call);
        resumed = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(10s);
        co_await timer.async_wait(asio::use_awaitable);
        resumed = false;  // never reached: the abort ends the task here
    };
    auto handle = rt::spawn(runtime_->executor(), body());
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    handle.abort();
    // A 5 s bound makes a task that the abort never ends fail the assertion instead of hanging the
    // test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!handle.finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(handle.finished());
    EXPECT_EQ(eval_ok("abort_steps"), "['begin', 'end']");
    EXPECT_TRUE(resumed) << "the task ended before the Python call returned";
}

// borrow takes a new reference to the probe, and deleting the global name leaves the probe's
// lifetime resting on held; the weak reference then shows when that reference is finally released.
TEST(DeferredRelease, ReferenceDroppedWithoutTheLockIsReleasedByTheNextHolder) {
    QUARROW_REQUIRE_PYTHON();
    py::Object held = py::with_gil([] {
        EXPECT_EQ(exec("import weakref\n"
                       "class Probe: pass\n"
                       "probe = Probe()\n"
                       "probe_ref = weakref.ref(probe)\n")
                      .ok(),
                  true);
        auto obj = py::Object::borrow(PyDict_GetItemString(main_globals(), "probe"));
        PyDict_DelItemString(main_globals(), "probe");
        return obj;
    });
    // Compared against the count taken before, since releases queued earlier in this process may
    // still be pending.
    const auto before = py::pending_releases();
    held.reset();  // this thread does not hold the lock
    EXPECT_EQ(py::pending_releases(), before + 1);
    // Taking the lock releases it first, so the probe is gone by the time Python runs.
    EXPECT_EQ(eval_ok("probe_ref() is None"), "True");
    EXPECT_EQ(py::pending_releases(), 0u);
}

// sys.stdout and sys.__stdout__ are both the stderr object, so Python's print goes to descriptor
// 2.
TEST(StandardOutput, PythonOutputGoesToStandardError) {
    QUARROW_REQUIRE_PYTHON();
    EXPECT_EQ(eval_ok("__import__('sys').stdout is __import__('sys').stderr"), "True");
    EXPECT_EQ(eval_ok("__import__('sys').__stdout__ is __import__('sys').stderr"), "True");

    // Catch both descriptors while Python prints.
    quarrow::testing::TempDir dir;
    auto out_path = dir.path() / "out";
    auto err_path = dir.path() / "err";
    // Flushing the C streams first keeps earlier buffered output out of the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // The duplicates restore descriptors 1 and 2 after the capture; all four descriptors are
    // closed once the originals are back.
    int saved_out = ::dup(1);
    int saved_err = ::dup(2);
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The flush makes print's text reach the file before the descriptors are restored.
    auto printed = exec_ok(
        "print('python says hello')\n"
        "import sys\n"
        "sys.stdout.flush()\n");
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
    ASSERT_EQ(printed, "");

    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // An empty file 1 shows that Python wrote nothing to standard output.
    EXPECT_EQ(read(out_path), "");
    EXPECT_EQ(read(err_path), "python says hello\n");
}

}  // namespace
