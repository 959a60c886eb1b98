#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tb_manager/python.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/detail/thread_context.hpp>

#include "tb_manager/command_module.hpp"

// The standard library of the interpreter we link against. Debian installs it
// under the prefix /usr; a build for another layout passes its own values.
#define QUARROW_PY_STR2(x) #x
#define QUARROW_PY_STR(x) QUARROW_PY_STR2(x)
#ifndef QUARROW_PYTHON_PREFIX
#define QUARROW_PYTHON_PREFIX "/usr"
#endif
#ifndef QUARROW_PYTHON_STDLIB_DIR
#define QUARROW_PYTHON_STDLIB_DIR \
    QUARROW_PYTHON_PREFIX "/lib/python" QUARROW_PY_STR(PY_MAJOR_VERSION) "." QUARROW_PY_STR(PY_MINOR_VERSION)
#endif

namespace quarrow::tb_manager::python {

namespace fs = std::filesystem;

namespace {

// The standard library archive that a packaged program carries beside itself.
const std::string kStdlibArchive = fmt::format("python{}{}.zip", PY_MAJOR_VERSION, PY_MINOR_VERSION);

// A file and a directory both count; a dangling link does not.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

fs::path compute_program_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty() || !p.is_absolute()) return {};
    return p;
}

}  // namespace

const fs::path& program_path() {
    static const fs::path path = compute_program_path();
    return path;
}

const fs::path& program_dir() {
    static const fs::path dir = program_path().empty() ? fs::path() : program_path().parent_path();
    return dir;
}

fs::path system_stdlib_dir() { return fs::path(QUARROW_PYTHON_STDLIB_DIR); }
fs::path system_prefix() { return fs::path(QUARROW_PYTHON_PREFIX); }

Result<InterpreterLayout> plan_interpreter_layout(const fs::path& program_dir, const fs::path& system_stdlib,
                                                  const fs::path& system_prefix) {
    InterpreterLayout layout;
    const fs::path archive = program_dir / kStdlibArchive;
    const fs::path site_packages = program_dir / "site-packages";

    std::vector<fs::path> beside;
    for (const auto& candidate : {archive, program_dir, site_packages}) {
        // The empty path is no directory; "" / x is the relative x.
        if (!candidate.empty() && path_exists(candidate)) beside.push_back(candidate);
    }

    const bool shipped_stdlib =
        path_exists(archive) || (!program_dir.empty() && path_exists(program_dir / "os.py"));
    const bool system_stdlib_found = !system_stdlib.empty() && path_exists(system_stdlib / "os.py");

    if (shipped_stdlib || !system_stdlib_found) {
        // A packaged program, or no system library to fall back on: the
        // candidates beside the program are all there is.
        if (beside.empty()) {
            return failf("no explicit Python module search path candidates exist under `{}`",
                         program_dir.string());
        }
        layout.home = program_dir;
        layout.search_paths = std::move(beside);
        return layout;
    }

    layout.system_stdlib = true;
    layout.home = system_prefix;
    layout.search_paths.push_back(system_stdlib);
    if (auto dynload = system_stdlib / "lib-dynload"; path_exists(dynload))
        layout.search_paths.push_back(dynload);
    for (auto& p : beside) layout.search_paths.push_back(std::move(p));
    return layout;
}

namespace {

// References dropped by threads without the interpreter lock, released by the
// next GilGuard. Its own mutex is never held while Python runs.
std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;

void release_pending() {
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(g_pending_mutex);
        batch.swap(g_pending);
    }
    // A release may run Python code that drops further Objects: they are
    // released at once, since this thread holds the lock.
    for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace

GilGuard::GilGuard() {
    if (!Py_IsInitialized()) {
        throw ErrorException(Error("the Python interpreter is not running"));
    }
    state_ = static_cast<int>(PyGILState_Ensure());
    release_pending();
}

GilGuard::~GilGuard() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

Object Object::borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Object(obj);
}

void Object::reset() noexcept {
    PyObject* obj = std::exchange(obj_, nullptr);
    if (!obj) return;
    // After the interpreter is gone (process exit) there is nothing to release.
    if (!Py_IsInitialized()) return;
    if (PyGILState_Check()) {
        Py_DECREF(obj);
        return;
    }
    try {
        std::lock_guard lock(g_pending_mutex);
        g_pending.push_back(obj);
    } catch (...) {
        // Out of memory while queueing: leaking one reference beats touching
        // Python without its lock.
    }
}

std::size_t pending_releases() {
    std::lock_guard lock(g_pending_mutex);
    return g_pending.size();
}

bool on_runtime_worker() noexcept {
    // Asio marks the threads inside io_context::run; the runtime's workers are
    // the only threads here that run one.
    return boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

namespace {

// Text of a Python object via str(), replacing undecodable bytes; empty on failure.
std::string object_text(PyObject* obj) {
    if (!obj) return {};
    PyObject* s = PyObject_Str(obj);
    if (!s) {
        PyErr_Clear();
        return {};
    }
    PyObject* bytes = PyUnicode_AsEncodedString(s, "utf-8", "replace");
    Py_DECREF(s);
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

}  // namespace

Error take_python_error() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return Error("unknown Python error");
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string name = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "exception";
    // Built-in exception types carry a bare name; others "module.Name".
    std::string text = object_text(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return Error(text.empty() ? name : name + ": " + text);
}

}  // namespace quarrow::tb_manager::python

// --- interpreter start-up ---------------------------------------------------------

namespace quarrow::vunit {

namespace {

namespace fs = std::filesystem;
namespace py = quarrow::tb_manager::python;

std::atomic<bool> g_initialize_called{false};

Error status_error(const PyStatus& status, std::string context) {
    std::string message = status.err_msg && *status.err_msg
                              ? std::string(status.err_msg)
                              : std::string("unknown Python initialization error");
    return Error(fmt::format("{}: {}", context, message));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Clears the configuration on every path out of the start-up.
struct ConfigGuard {
    PyConfig config;
    ConfigGuard() {
        std::memset(&config, 0, sizeof config);
        PyConfig_InitPythonConfig(&config);
    }
    ~ConfigGuard() { PyConfig_Clear(&config); }
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;
};

Result<void> set_string(PyConfig& config, wchar_t** field, std::string_view field_name,
                        const fs::path& value) {
    const std::string bytes = value.string();
    if (has_nul(bytes)) return failf("Python config field `{}` contains an interior NUL", field_name);
    PyStatus status = PyConfig_SetBytesString(&config, field, bytes.c_str());
    if (PyStatus_Exception(status)) {
        return fail(status_error(status, fmt::format("setting Python config field `{}`", field_name)));
    }
    return {};
}

Result<void> append_search_path(PyConfig& config, const fs::path& path) {
    const std::string bytes = path.string();
    if (has_nul(bytes)) return fail("path for Python wide conversion has interior NUL");
    wchar_t* wide = Py_DecodeLocale(bytes.c_str(), nullptr);
    if (!wide) return failf("Py_DecodeLocale failed for path `{}`", bytes);
    PyStatus status = PyWideStringList_Append(&config.module_search_paths, wide);
    PyMem_RawFree(wide);
    if (PyStatus_Exception(status)) {
        return fail(status_error(status, fmt::format("appending Python module search path `{}`", bytes)));
    }
    return {};
}

// Runs with the interpreter lock held by the start-up thread.
Result<void> after_start() {
    // threading must first be imported on the main thread, or its idea of the
    // main thread is whichever worker imports it first.
    PyObject* threading = PyImport_ImportModule("threading");
    if (!threading) return fail(py::take_python_error().context("importing threading"));
    Py_DECREF(threading);

    // Ctrl-C ends the process the default way, not through a Python handler.
    PyObject* signal_module = PyImport_ImportModule("signal");
    if (!signal_module) return fail(py::take_python_error());
    PyObject* fn = PyObject_GetAttrString(signal_module, "signal");
    PyObject* sigint = fn ? PyObject_GetAttrString(signal_module, "SIGINT") : nullptr;
    PyObject* sig_dfl = sigint ? PyObject_GetAttrString(signal_module, "SIG_DFL") : nullptr;
    PyObject* result = sig_dfl ? PyObject_CallFunctionObjArgs(fn, sigint, sig_dfl, nullptr) : nullptr;
    Result<void> out;
    if (!result) out = fail(py::take_python_error());
    Py_XDECREF(result);
    Py_XDECREF(sig_dfl);
    Py_XDECREF(sigint);
    Py_XDECREF(fn);
    Py_DECREF(signal_module);
    QUARROW_TRY(out);

    // Standard output carries the server's address line and nothing else:
    // whatever Python code prints goes to standard error instead.
    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) return fail(py::take_python_error());
    PyObject* err = PyObject_GetAttrString(sys, "stderr");
    bool redirected = err && PyObject_SetAttrString(sys, "stdout", err) == 0 &&
                      PyObject_SetAttrString(sys, "__stdout__", err) == 0;
    Py_XDECREF(err);
    Py_DECREF(sys);
    if (!redirected) return fail(py::take_python_error().context("sending sys.stdout to standard error"));
    return {};
}

}  // namespace

Result<void> initialize_python() {
    // Checked first, so that a repeated call fails cleanly instead of touching
    // an interpreter that is already running.
    if (g_initialize_called.exchange(true)) return fail("Python has already been initialized");
    // Someone else started an interpreter: nubra_tb can no longer be registered.
    if (Py_IsInitialized()) return fail("Python has already been initialized");

    if (PyImport_AppendInittab("nubra_tb", &quarrow::tb_manager::command_module::init_module) != 0) {
        return fail("registering the built-in Python module nubra_tb");
    }

    const fs::path& program = py::program_path();
    const fs::path& dir = py::program_dir();
    auto layout = py::plan_interpreter_layout(dir, py::system_stdlib_dir(), py::system_prefix());
    if (!layout) return fail(std::move(layout).error());

    ConfigGuard guard;
    PyConfig& config = guard.config;
    config.isolated = 1;
    config.use_environment = 0;
    config.install_signal_handlers = 0;
    config.parse_argv = 0;

    QUARROW_TRY(set_string(config, &config.home, "home", layout->home));
    QUARROW_TRY(set_string(config, &config.program_name, "program_name", program));
    QUARROW_TRY(set_string(config, &config.executable, "executable", program));

    config.module_search_paths_set = 1;
    for (const auto& path : layout->search_paths) QUARROW_TRY(append_search_path(config, path));

    PyStatus status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) return fail(status_error(status, "Py_InitializeFromConfig"));

    auto ready = after_start();
    // From here on no thread holds the lock while idle; every call takes it
    // through PyGILState_Ensure. This thread state is never taken back.
    PyEval_SaveThread();
    return ready;
}

}  // namespace quarrow::vunit
