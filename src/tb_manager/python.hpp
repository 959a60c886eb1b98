// The embedded Python interpreter: its start-up, the program's own location
// from which its search path is derived, and the one way to call into Python
// (`run_blocking_with_gil`). Python.h stays out of this header.
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace quarrow::tb_manager::python {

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
// Re-entrant on a thread that holds the lock already. Throws ErrorException
// when the interpreter has not been started.
class GilGuard {
public:
    GilGuard();
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    int state_;
};

// Runs one synchronous operation that makes Python calls with the interpreter
// lock held, and returns its result unchanged. The lock is released when the
// operation returns or throws. Never call it while holding a MeteredMutex
// guard that Python code could need, and never across a co_await.
template <typename F>
decltype(auto) run_blocking_with_gil(F&& operation) {
    GilGuard gil;
    return std::forward<F>(operation)();
}

// The pending Python exception as an error ("TypeName: text"), clearing it.
// Needs the interpreter lock. Without a pending exception: "unknown Python error".
Error take_python_error();

}  // namespace quarrow::tb_manager::python

namespace quarrow::vunit {

// Registers the built-in module nubra_tb, configures and starts the embedded
// interpreter for the whole process, resets SIGINT to its default handling,
// imports threading on this thread and releases the interpreter lock.
// Only the first call can succeed; every later one fails with
// "Python has already been initialized".
Result<void> initialize_python();

}  // namespace quarrow::vunit
