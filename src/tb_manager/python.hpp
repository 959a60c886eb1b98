// The embedded Python interpreter: its start-up, the program's own location
// from which its search path is derived, and the one way to call into Python
// (`run_blocking_with_gil`), and owned references to Python objects.
// Python.h stays out of this header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "runtime/runtime.hpp"

// Python.h's object type, declared here so that callers need not include Python.h.
struct _object;

namespace quarrow::tb_manager::python {

using PyObjectPtr = _object*;

// The running program's absolute path (/proc/self/exe), or the empty path
// when it cannot be read. Computed on first use, then fixed.
const std::filesystem::path& program_path();
// program_path() without its last component; empty when program_path() is.
const std::filesystem::path& program_dir();

// The standard library of the interpreter we are linked against, as installed
// by the system (Debian: /usr/lib/python3.11), and its installation prefix.
std::filesystem::path system_stdlib_dir();
std::filesystem::path system_prefix();

// Where the interpreter finds its modules.
struct InterpreterLayout {
    std::filesystem::path home;                       // the interpreter's home (sys.prefix)
    std::vector<std::filesystem::path> search_paths;  // sys.path, in order
    bool system_stdlib = false;                       // the system's standard library is used
};

// Works out the interpreter's home and module search path for a program in
// `program_dir`. The candidates beside the program are, in this order,
// python311.zip, the program directory itself and its site-packages; those
// that exist are used.
//
// A program shipped with its standard library (python311.zip, or os.py
// directly in the program directory) gets exactly those candidates and the
// program directory as home. Otherwise, for instance a program built in place
// on a normal install, the standard library at `system_stdlib` (and its
// lib-dynload) takes the archive's place at the front, and `system_prefix`
// becomes home so that the system's site directories are found as well.
//
// Fails with "no explicit Python module search path candidates exist under
// `DIR`" only when nothing usable is left: no candidate beside the program
// exists and the system standard library is not there either.
Result<InterpreterLayout> plan_interpreter_layout(const std::filesystem::path& program_dir,
                                                  const std::filesystem::path& system_stdlib,
                                                  const std::filesystem::path& system_prefix);

// Holds the interpreter lock (PyGILState_Ensure/Release) for its lifetime.
// Re-entrant on a thread that holds the lock already. Taking the lock first
// releases the references that were dropped by threads without it (see Object).
// Throws ErrorException when the interpreter has not been started.
class GilGuard {
public:
    GilGuard();
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    int state_;
};

// One owned reference to a Python object. It may be moved and dropped on any
// thread: dropped by a thread that does not hold the interpreter lock, the
// reference is queued and released the next time a GilGuard takes the lock.
// Copying needs the lock (it adds a reference), hence clone() instead.
class Object {
public:
    Object() = default;
    // Takes over a new reference (the result of most Python calls); null stays empty.
    static Object steal(PyObjectPtr obj) noexcept { return Object(obj); }
    // Adds a reference to a borrowed one. Needs the lock.
    static Object borrow(PyObjectPtr obj) noexcept;

    Object(Object&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Object& operator=(Object&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() { reset(); }

    Object clone() const noexcept { return borrow(obj_); }  // needs the lock
    PyObjectPtr get() const noexcept { return obj_; }
    // Gives the reference to the caller.
    PyObjectPtr release() noexcept { return std::exchange(obj_, nullptr); }
    void reset() noexcept;
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Object(PyObjectPtr obj) noexcept : obj_(obj) {}
    PyObjectPtr obj_ = nullptr;
};

// References queued by threads that dropped an Object without the lock and not
// yet released (for tests and diagnostics).
std::size_t pending_releases();

// True on a thread that is running the asynchronous runtime's tasks.
bool on_runtime_worker() noexcept;

// Runs one synchronous operation that makes Python calls with the interpreter
// lock held, on the calling thread, and returns its result unchanged. The lock
// is released when the operation returns or throws. For threads that may wait:
// the blocking pool, plain threads. On a runtime worker it refuses (throws
// ErrorException): there a wait for the lock would stall every task queued on
// that worker; tasks use run_blocking_with_gil.
template <typename F>
decltype(auto) with_gil(F&& operation) {
    if (on_runtime_worker()) throw ErrorException(Error("Python called on an asynchronous runtime worker"));
    GilGuard gil;
    return std::forward<F>(operation)();
}

// The one way for a task to call Python: the operation runs on a thread of the
// blocking pool, which takes the interpreter lock for the operation only and
// gives it back before the task resumes, so the lock is never held across a
// wait and the runtime's workers keep running other tasks meanwhile. Aborting
// the awaiting task does not interrupt an operation that has started: it runs
// to its end, and the abort takes effect when the task resumes. Python objects
// in a result that is then dropped are released later under the lock (Object).
template <typename F>
auto run_blocking_with_gil(F operation) -> runtime::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto job = [op = std::move(operation)]() mutable -> R {
        GilGuard gil;
        return op();
    };
    if constexpr (std::is_void_v<R>) {
        auto running = runtime::spawn_blocking(std::move(job));
        co_await std::move(running);
    } else {
        auto running = runtime::spawn_blocking(std::move(job));
        co_return co_await std::move(running);
    }
}

// The pending Python exception as an error ("TypeName: text"), clearing it.
// Needs the interpreter lock. Without a pending exception: "unknown Python error".
Error take_python_error();

}  // namespace quarrow::tb_manager::python

namespace quarrow::vunit {

// Registers the built-in module nubra_tb, configures and starts the embedded
// interpreter for the whole process, resets SIGINT to its default handling,
// points sys.stdout (and sys.__stdout__) at standard error, so that standard
// output keeps only the address line, imports threading on this thread and
// releases the interpreter lock.
// Only the first call can succeed; every later one fails with
// "Python has already been initialized".
Result<void> initialize_python();

}  // namespace quarrow::vunit
