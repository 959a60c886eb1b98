// The VUnit driver: each VUnit call by name with positional arguments, the
// checks on its result and the context text of its failure, and the job-level
// operations that bundle them under one hold of the interpreter lock.
#define PY_SSIZE_T_CLEAN
#include "tb_manager/vunit.hpp"

#include <Python.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "telemetry/log.hpp"

namespace quarrow::tb_manager::vunit {

namespace fs = std::filesystem;
using python::Object;

namespace {

// Target name under which the debug lines of setup_vunit are logged.
constexpr std::string_view kLogTarget = "quarrow::tb_manager::vunit";

// The pending Python exception under `context`.
Error python_error(std::string context) { return python::take_python_error().context(std::move(context)); }

// A failure that Python did not raise, shaped like one that it did.
Error type_error(std::string text, std::string context) {
    // The "TypeError: " prefix makes the text read like a raised Python TypeError, for example
    // "TypeError: expected bool, not int" under its context.
    return Error("TypeError: " + std::move(text)).context(std::move(context));
}

// A str from UTF-8 text (names, patterns, options).
Object str(std::string_view text) {
    // Null with a Python exception set when the text is not valid UTF-8 or allocation fails; every
    // caller checks for null.
    return Object::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A str from a path, in the file-system encoding, so that any bytes come back unchanged.
Object path_str(const fs::path& path) {
    // On POSIX the native form is the raw byte string, which is decoded with the file-system
    // encoding; os_text reverses this.
    const std::string& bytes = path.native();
    return Object::steal(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// A str's bytes in the file-system encoding (paths, command-line words).
std::optional<std::string> os_text(PyObject* obj) {
    // Null from the encoder means a Python exception is set, which callers collect through
    // python_error.
    Object bytes = Object::steal(PyUnicode_EncodeFSDefault(obj));
    if (!bytes) return std::nullopt;
    return std::string(PyBytes_AS_STRING(bytes.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// A str's UTF-8 text.
std::optional<std::string> utf8_text(PyObject* obj) {
    Py_ssize_t size = 0;
    // The returned buffer is owned by the str object and is copied at once, so the text outlives
    // obj.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// repr() or str() of an object as UTF-8 text.
Result<std::string> rendered(PyObject* obj, PyObject* (*render)(PyObject*)) {
    // A null result from repr() or str() leaves a Python exception set, which is taken as the
    // failure; a UTF-8 failure is handled the same way.
    Object text = Object::steal(render(obj));
    if (!text) return fail(python::take_python_error());
    auto out = utf8_text(text.get());
    if (!out) return fail(python::take_python_error());
    return std::move(*out);
}

// A Python list of the given texts, each made by `make`.
template <typename Range, typename Make>
Object list_of(const Range& items, Make make) {
    // Any failure returns an empty Object with the Python exception still set, so callers report
    // it through python_error.
    Object list = Object::steal(PyList_New(0));
    if (!list) return {};
    for (const auto& item : items) {
        Object value = make(item);
        if (!value || PyList_Append(list.get(), value.get()) < 0) return {};
    }
    return list;
}

// Calls the method `name` of `receiver` with positional arguments only, as a
// method call on the object. Null with the Python exception set on failure.
Object call_method(PyObject* receiver, const char* name, std::initializer_list<PyObject*> args = {}) {
    // A null receiver becomes a Python ValueError instead of a crash, which is how calls on a job
    // without a VUnit object fail.
    if (!receiver) {
        PyErr_Format(PyExc_ValueError, "no object to call %s on", name);
        return {};
    }
    // Interned so that repeated lookups of the same method name share one str.
    Object method_name = Object::steal(PyUnicode_InternFromString(name));
    if (!method_name) return {};
    // Slot 0 holds the receiver; the arguments follow.
    std::array<PyObject*, 4> argv{};
    argv[0] = receiver;
    std::size_t n = 1;
    for (PyObject* a : args) argv[n++] = a;
    // With args[0] as the receiver and n counting it, this is equivalent to receiver.name(*args).
    return Object::steal(PyObject_VectorcallMethod(method_name.get(), argv.data(), n, nullptr));
}

// A sequence of str except a str itself, converted item by item by `convert`.
// Fails with `context` on the first thing that does not fit.
template <typename Convert>
Result<std::vector<std::string>> strings_of(PyObject* obj, const std::string& context, Convert convert) {
    // A str is itself a sequence of str, so it is rejected first; otherwise a single word would be
    // split into characters.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        return fail(
            type_error(fmt::format("expected a sequence of str, not {}", Py_TYPE(obj)->tp_name), context));
    }
    // PySequence_Fast yields a list or tuple whose items can be indexed directly; they stay
    // borrowed from `fast` for as long as it lives.
    Object fast = Object::steal(PySequence_Fast(obj, "expected a sequence of str"));
    if (!fast) return fail(python_error(context));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);  // borrowed
        if (!PyUnicode_Check(item)) {
            return fail(
                type_error(fmt::format("item {} is {}, not str", i, Py_TYPE(item)->tp_name), context));
        }
        auto text = convert(item);
        // A conversion failure leaves a Python exception, which becomes the failure under the same
        // context as the type checks.
        if (!text) return fail(python_error(context));
        out.push_back(std::move(*text));
    }
    return out;
}

// Calls a method that must answer a bool.
Result<bool> bool_result(Object result, const char* context) {
    if (!result) return fail(python::take_python_error());
    // Only True and False pass; an int such as 1 or any other truthy value is rejected with a
    // TypeError-shaped failure.
    if (!PyBool_Check(result.get())) {
        return fail(
            type_error(fmt::format("expected bool, not {}", Py_TYPE(result.get())->tp_name), context));
    }
    // True and False are singletons, so an identity check with Py_True gives the value.
    return result.get() == Py_True;
}

// Calls a method whose result is discarded.
Result<void> discarded(Object result, std::string context) {
    if (!result) return fail(python_error(std::move(context)));
    return {};
}

}  // namespace

// For example "/opt/q" gives "/opt/q/bin/nubra-ghdl".
fs::path simulator_path_for(const fs::path& program_dir) { return program_dir / "bin" / "nubra-ghdl"; }

// --- single calls -----------------------------------------------------------------

namespace locked {

Result<VunitHandle> vunit_class() {
    // The simulator path is filled in before the import, but the handle is returned only when both
    // lookups succeed.
    VunitHandle handle;
    handle.simulator_path = simulator_path_for(python::program_dir());
    Object module = Object::steal(PyImport_ImportModule("vunit"));
    if (!module) return fail(python_error("import vunit"));
    handle.class_object = Object::steal(PyObject_GetAttrString(module.get(), "VUnit"));
    if (!handle.class_object) return fail(python_error("vunit.VUnit"));
    return handle;
}

Result<Object> setup_vunit(const VunitHandle& handle, const fs::path& workspace_root,
                           const TestbenchConfig& config) {
    // The argument list becomes ["--no-color", "--minimal", "--output-path", <root>/vunit_out,
    // "--nubra-ghdl", <simulator path>], and "2008" is passed to from_argv as a second positional
    // argument.
    const fs::path output_path = workspace_root / "vunit_out";
    Object argv = list_of(std::initializer_list<std::string_view>{"--no-color", "--minimal", "--output-path"},
                          [](std::string_view s) { return str(s); });
    Object output_text = path_str(output_path);
    Object flag = str("--nubra-ghdl");
    Object simulator_text = path_str(handle.simulator_path);
    Object standard = str("2008");
    // A single check covers every allocation and append above; the first failure's Python
    // exception is the one reported.
    if (!argv || !output_text || !flag || !simulator_text || !standard ||
        PyList_Append(argv.get(), output_text.get()) < 0 || PyList_Append(argv.get(), flag.get()) < 0 ||
        PyList_Append(argv.get(), simulator_text.get()) < 0) {
        return fail(python_error("VUnit.from_args"));
    }

    Object vunit = call_method(handle.class_object.get(), "from_argv", {argv.get(), standard.get()});
    if (!vunit) return fail(python_error("VUnit.from_args"));

    // The three built-in libraries are added in this order with no arguments, and the first
    // failure ends setup.
    for (const char* method : {"add_vhdl_builtins", "add_com", "add_osvvm"}) {
        QUARROW_TRY(discarded(call_method(vunit.get(), method), fmt::format("VUnit.{}", method)));
    }

    // Each configured library is added by name, and the Library object it returns receives all of
    // that library's files in one add_source_files call.
    for (const auto& [name, library] : config.libraries) {
        const std::string add_library = fmt::format("VUnit.add_library('{}')", name);
        Object name_text = str(name);
        if (!name_text) return fail(python_error(add_library));
        Object library_object = call_method(vunit.get(), "add_library", {name_text.get()});
        if (!library_object) return fail(python_error(add_library));

        Object files = list_of(library.files, path_str);
        if (!files) return fail(python_error("Library.add_source_files"));
        // The repr of the file list goes both into the debug log and into the error context, so a
        // failure names the exact paths passed.
        auto files_repr = rendered(files.get(), PyObject_Repr);
        if (!files_repr) return fail(std::move(files_repr).error().context("Library.add_source_files"));
        QLOG_DEBUG(kLogTarget, "Library.add_source_files", log::f("patterns", *files_repr));
        QUARROW_TRY(discarded(call_method(library_object.get(), "add_source_files", {files.get()}),
                              fmt::format("Library.add_source_files({})", *files_repr)));
    }

    // Each call gets its own list, so that VUnit may keep what it is given.
    struct Option {
        const char* method;
        const char* name;
    };
    // The same configured options are set under two option names, compile flags first and then
    // elaboration flags.
    for (const Option& option : {Option{"set_compile_option", "nubra-ghdl.a_flags"},
                                 Option{"set_sim_option", "nubra-ghdl.elab_flags"}}) {
        const std::string call = fmt::format("VUnit.{}", option.method);
        Object values = list_of(config.options, [](const std::string& s) { return str(s); });
        if (!values) return fail(python_error(call));
        auto values_text = rendered(values.get(), PyObject_Str);
        if (!values_text) return fail(std::move(values_text).error().context(call));
        // For example options {"-O2"} give "VUnit.set_sim_option('nubra-ghdl.elab_flags',
        // '['-O2']')" as the context.
        const std::string context = fmt::format("{}('{}', '{}')", call, option.name, *values_text);
        Object option_name = str(option.name);
        if (!option_name) return fail(python_error(context));
        QUARROW_TRY(
            discarded(call_method(vunit.get(), option.method, {option_name.get(), values.get()}), context));
    }
    return vunit;
}

Result<std::vector<TestcaseInfo>> prepare_test_list(const Object& vunit) {
    // Every testcase is read through the TestList's iteration protocol, with no assumption about
    // its concrete type.
    Object test_list = call_method(vunit.get(), "prepare_test_list");
    if (!test_list) return fail(python_error("VUnit.prepare_test_list"));
    Object iterator = Object::steal(PyObject_GetIter(test_list.get()));
    if (!iterator) return fail(python_error("iterating TestList"));

    std::vector<TestcaseInfo> out;
    while (true) {
        Object item = Object::steal(PyIter_Next(iterator.get()));
        // A null from PyIter_Next is the normal end unless an exception is pending, in which case
        // it is the failure.
        if (!item) {
            if (PyErr_Occurred()) return fail(python_error("TestList item"));
            break;
        }
        Object information = Object::steal(PyObject_GetAttrString(item.get(), "test_information"));
        if (!information) return fail(python::take_python_error());
        Object names_object = Object::steal(PyObject_GetAttrString(item.get(), "test_names"));
        if (!names_object) return fail(python::take_python_error());
        // An item may name several tests; each name yields one TestcaseInfo, so an item with three
        // names adds three entries.
        auto names = strings_of(names_object.get(), "TestList.test_names", utf8_text);
        QUARROW_TRY(names);

        for (auto& name : *names) {
            Object key = str(name);
            // The str key is looked up in test_information; a failed key conversion and a missing
            // entry both fail with the test's name in the context.
            Object test = key ? Object::steal(PyObject_GetItem(information.get(), key.get())) : Object();
            if (!test) return fail(python_error(fmt::format("test_information[{}]", name)));
            Object location = Object::steal(PyObject_GetAttrString(test.get(), "location"));
            if (!location) return fail(python::take_python_error());
            Object file_name = Object::steal(PyObject_GetAttrString(location.get(), "file_name"));
            if (!file_name) return fail(python::take_python_error());
            // file_name is passed through str() first so that path-like objects work, and it is
            // then encoded with the file-system encoding as a path.
            Object file_text = Object::steal(PyObject_Str(file_name.get()));
            std::optional<std::string> file = file_text ? os_text(file_text.get()) : std::nullopt;
            if (!file) return fail(python_error("Test.location.file_name"));
            out.push_back(TestcaseInfo{std::move(name), std::move(*file)});
        }
    }
    return out;
}

Result<std::vector<CompileCommandRecord>> prepare_compile_commands(const Object& vunit) {
    // VUnit fills the collector that the command module provides, and the records are taken out of
    // it only after the call has succeeded.
    auto collector = command_module::new_compile_commands();
    if (!collector) return fail(std::move(collector).error().context("VUnit.prepare_compile_commands"));
    QUARROW_TRY(discarded(call_method(vunit.get(), "prepare_compile_commands", {collector->get()}),
                          "VUnit.prepare_compile_commands"));
    return command_module::drain_compile_commands(*collector);
}

Result<std::vector<RunCommandRecord>> prepare_run_commands(const Object& vunit,
                                                           const std::vector<std::string>& patterns) {
    auto collector = command_module::new_run_commands();
    if (!collector) return fail(std::move(collector).error().context("VUnit.prepare_run_commands"));
    // The patterns are handed over in the order the caller supplies; prepare_simulation sorts them
    // and removes repeats beforehand.
    Object list = list_of(patterns, [](const std::string& s) { return str(s); });
    if (!list) return fail(python_error("VUnit.prepare_run_commands"));
    QUARROW_TRY(discarded(call_method(vunit.get(), "prepare_run_commands", {list.get(), collector->get()}),
                          "VUnit.prepare_run_commands"));
    return command_module::drain_run_commands(*collector);
}

Result<std::optional<std::vector<std::string>>> start_run_command(const Object& vunit,
                                                                  const std::string& testcase_name) {
    Object name = str(testcase_name);
    if (!name) return fail(python::take_python_error());
    Object result = call_method(vunit.get(), "start_run_command", {name.get()});
    if (!result) return fail(python::take_python_error());
    // None from VUnit means it has no command for this testcase; this gives an empty optional
    // rather than an error.
    if (result.get() == Py_None) return std::optional<std::vector<std::string>>();
    // The command words are encoded with the file-system encoding, so they keep their exact bytes
    // as program arguments.
    auto words = strings_of(result.get(), "VUnit.start_run_command command list", os_text);
    QUARROW_TRY(words);
    return std::optional<std::vector<std::string>>(std::move(*words));
}

Result<bool> finish_run_command(const Object& vunit, const std::string& testcase_name, bool passed) {
    Object name = str(testcase_name);
    if (!name) return fail(python::take_python_error());
    return bool_result(
        call_method(vunit.get(), "finish_run_command", {name.get(), passed ? Py_True : Py_False}),
        "VUnit.finish_run_command bool");
}

Result<bool> finalize_run_commands(const Object& vunit) {
    return bool_result(call_method(vunit.get(), "finalize_run_commands"), "VUnit.finalize_run_commands bool");
}

Result<void> abort_run_commands(const Object& vunit) {
    return discarded(call_method(vunit.get(), "abort_run_commands"), "VUnit.abort_run_commands");
}

Result<void> mark_source_file_compiled(const Object& vunit, const fs::path& source_file) {
    // The context is built before the path conversion, so every failure names the source file.
    const std::string context = fmt::format("VUnit.mark_source_file_compiled('{}')", source_file.string());
    Object path = path_str(source_file);
    if (!path) return fail(python_error(context));
    return discarded(call_method(vunit.get(), "mark_source_file_compiled", {path.get()}), context);
}

}  // namespace locked

// --- job-level operations -----------------------------------------------------------

namespace {

// The object a job holds, or an empty one (whose calls fail) when it holds none.
const Object& object_of(const SharedVunit& vunit) {
    // A job without an object gets a shared empty Object, whose calls fail through call_method's
    // ValueError.
    static const Object none;
    return vunit ? *vunit : none;
}

// Runs `operation` (which returns a Result) under the interpreter lock on the
// blocking pool; an error thrown on the way (no interpreter) becomes the failure.
template <typename F>
auto blocking(F operation) -> runtime::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // An ErrorException raised while starting or awaiting the blocking call is recorded here and
    // turned into a failed R after the handler, so callers only ever see a Result.
    std::optional<Error> thrown;
    try {
        auto running = python::run_blocking_with_gil(std::move(operation));
        co_return co_await std::move(running);
    } catch (const ErrorException& e) {
        thrown = e.error();
    }
    co_return R(fail(std::move(*thrown)));
}

// Runs `call` on the job's VUnit object under the lock. The operation's own
// reference is dropped while the lock is still held, so that a job that lets
// go of the object afterwards releases it itself.
template <typename F>
auto calling(SharedVunit vunit, F call) {
    return blocking([vunit = std::move(vunit), call = std::move(call)]() mutable {
        // Moving the capture into a local empties the lambda's copy, so this reference ends with
        // the call instead of with the lambda object.
        const SharedVunit held = std::move(vunit);
        return call(object_of(held));
    });
}

template <typename Variant>
Error wrapped(Error source) {
    return TbManagerError{Variant{std::move(source)}}.into_error();
}

// A Result's error wrapped as `Variant`; the value passes unchanged.
template <typename Variant, typename T>
Result<T> wrap(Result<T> r) {
    // A success passes through untouched; only the error side is rewrapped.
    if (r.ok()) return r;
    return fail(wrapped<Variant>(std::move(r).error()));
}

// Configuration, VUnit object and testcases: the steps that listing and
// compiling share. Needs the lock.
struct Discovered {
    Object vunit;
    std::vector<TestcaseInfo> testcases;
};
// The steps run in a fixed order (configuration, VUnit object, testcase list), and each failure is
// tagged with the variant of its step.
Result<Discovered> discover(const SharedVunitHandle& handle, const fs::path& workspace_root,
                            const fs::path& config_path) {
    // The loader's failure is already the ConfigLoad error.
    auto config = load_testbench_config(config_path, workspace_root);
    QUARROW_TRY(config);
    // A missing handle fails as VunitSetup before any Python call is made.
    if (!handle) return fail(wrapped<TbManagerError::VunitSetup>(Error("the VUnit class was not looked up")));
    auto vunit = locked::setup_vunit(*handle, workspace_root, *config);
    if (!vunit) return fail(wrapped<TbManagerError::VunitSetup>(std::move(vunit).error()));
    auto testcases = locked::prepare_test_list(*vunit);
    if (!testcases) return fail(wrapped<TbManagerError::TestDiscovery>(std::move(testcases).error()));
    return Discovered{std::move(*vunit), std::move(*testcases)};
}

}  // namespace

runtime::Task<Result<SharedVunitHandle>> vunit_class() {
    auto running = blocking([]() -> Result<SharedVunitHandle> {
        auto handle = locked::vunit_class();
        QUARROW_TRY(handle);
        // The handle is stored as const behind a shared pointer, so every job reads the same one
        // and none changes it.
        return SharedVunitHandle(std::make_shared<const VunitHandle>(std::move(*handle)));
    });
    co_return co_await std::move(running);
}

runtime::Task<Result<std::vector<TestcaseInfo>>> discover_testcases(SharedVunitHandle handle,
                                                                    fs::path workspace_root,
                                                                    fs::path config_path) {
    // The handle and paths are captured by copy because the lambda runs on the blocking pool after
    // this coroutine has suspended.
    auto running = blocking([handle, workspace_root, config_path]() -> Result<std::vector<TestcaseInfo>> {
        auto found = discover(handle, workspace_root, config_path);
        QUARROW_TRY(found);
        // The VUnit object goes here, while the lock is still held.
        return std::move(found->testcases);
    });
    co_return co_await std::move(running);
}

runtime::Task<Result<CompilePreparation>> prepare_compilation(SharedVunitHandle handle,
                                                              fs::path workspace_root, fs::path config_path) {
    auto running = blocking([handle, workspace_root, config_path]() -> Result<CompilePreparation> {
        auto found = discover(handle, workspace_root, config_path);
        QUARROW_TRY(found);
        auto commands = locked::prepare_compile_commands(found->vunit);
        if (!commands) return fail(wrapped<TbManagerError::Compile>(std::move(commands).error()));
        CompilePreparation out;
        out.testcases = std::move(found->testcases);
        // The VUnit object moves into shared ownership so that the later compile and run steps of
        // the job can all reach it.
        out.vunit = std::make_shared<const Object>(std::move(found->vunit));
        out.commands.assign(std::make_move_iterator(commands->begin()),
                            std::make_move_iterator(commands->end()));
        return out;
    });
    co_return co_await std::move(running);
}

runtime::Task<Result<void>> mark_source_file_compiled(SharedVunit vunit, fs::path source_file) {
    auto running = calling(std::move(vunit), [source_file](const Object& v) {
        return locked::mark_source_file_compiled(v, source_file);
    });
    co_return co_await std::move(running);
}

std::vector<std::string> simulation_patterns(const std::vector<SimulationRequest>& requests) {
    std::vector<std::string> patterns;
    patterns.reserve(requests.size());
    // For example requests with patterns "b", "a" and "b" give ["a", "b"]; no requests give an
    // empty list.
    for (const auto& r : requests) patterns.push_back(r.pattern);
    std::sort(patterns.begin(), patterns.end());
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    return patterns;
}

void mark_gui_commands(std::deque<RunCommandRecord>& commands,
                       const std::vector<SimulationRequest>& requests) {
    for (const auto& request : requests) {
        if (!request.gui_mode) continue;
        for (auto& command : commands) {
            // Only an exact name match counts, so a wildcard pattern in GUI mode marks no command,
            // and a command without a testcase name is skipped.
            if (command.testcase_name && *command.testcase_name == request.pattern) command.gui = true;
        }
    }
}

runtime::Task<Result<std::deque<RunCommandRecord>>> prepare_simulation(
    SharedVunit vunit, std::vector<SimulationRequest> requests) {
    // The patterns are computed before the lock is taken, and the requests are kept here for the
    // gui marking, which runs after the lock is released.
    auto running = calling(std::move(vunit), [patterns = simulation_patterns(requests)](const Object& v) {
        return locked::prepare_run_commands(v, patterns);
    });
    auto collected = co_await std::move(running);
    // A failure from prepare_run_commands is wrapped as Sim here, outside the blocking section.
    if (!collected) co_return fail(wrapped<TbManagerError::Sim>(std::move(collected).error()));
    std::deque<RunCommandRecord> commands(std::make_move_iterator(collected->begin()),
                                          std::make_move_iterator(collected->end()));
    mark_gui_commands(commands, requests);
    co_return commands;
}

runtime::Task<Result<std::optional<std::vector<std::string>>>> start_run_command(SharedVunit vunit,
                                                                                 std::string testcase_name) {
    auto running = calling(std::move(vunit), [name = std::move(testcase_name)](const Object& v) {
        // The wrapping happens inside the blocking section, so the task already returns the
        // Sim-tagged error.
        return wrap<TbManagerError::Sim>(locked::start_run_command(v, name));
    });
    co_return co_await std::move(running);
}

runtime::Task<Result<bool>> finish_run_command(SharedVunit vunit, std::string testcase_name, bool passed) {
    auto running = calling(std::move(vunit), [name = std::move(testcase_name), passed](const Object& v) {
        // Both a failed call and a non-bool answer are wrapped as SimFinish.
        return wrap<TbManagerError::SimFinish>(locked::finish_run_command(v, name, passed));
    });
    co_return co_await std::move(running);
}

runtime::Task<Result<bool>> finalize_run_commands(SharedVunit vunit) {
    auto running = calling(std::move(vunit), [](const Object& v) {
        return wrap<TbManagerError::SimFinish>(locked::finalize_run_commands(v));
    });
    co_return co_await std::move(running);
}

runtime::Task<void> abort_run_commands(SharedVunit vunit) {
    auto running = calling(std::move(vunit), [](const Object& v) { return locked::abort_run_commands(v); });
    // The run is being broken off anyway and nothing waits for this answer; the
    // jobs report problems to the front end only, never to the log, so a VUnit
    // that refuses is let be.
    const Result<void> ignored = co_await std::move(running);
    (void)ignored;
}

}  // namespace quarrow::tb_manager::vunit
