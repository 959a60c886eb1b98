// The built-in Python module nubra_tb: class objects built from slot tables,
// the collectors' `append` and `take`, and the server's direct access to them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tb_manager/command_module.hpp"

#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace quarrow::tb_manager::command_module {

namespace {

// --- objects ----------------------------------------------------------------------

// A CompileCommand or SimCommand: one record, owned.
template <typename Record>
struct SingleObject {
    // Heap-allocated and owned by the object: dealloc_owned deletes it, and new_instance sets it
    // to null before filling it, so an object whose construction threw can still be freed.
    PyObject_HEAD Record* record;
};

template <typename Record>
struct Collector {
    // Set and cleared only through Hold; while true, every other Hold on this collector fails.
    bool in_use = false;
    // Records in the order append received them; take and drain swap the whole vector out at once.
    std::vector<Record> records;
};

// A CompileCommands or RunCommands collector.
template <typename Record>
struct CollectorObject {
    PyObject_HEAD Collector<Record>* state;
};

template <typename T>
void dealloc_owned(PyObject* self) {
    // The requires-expression picks the owned pointer at compile time: SingleObject has a `record`
    // member and CollectorObject does not, so collectors delete `state` instead.
    auto* obj = reinterpret_cast<T*>(self);
    if constexpr (requires(T * t) { t->record; }) {
        delete obj->record;
    } else {
        delete obj->state;
    }
    // The class is read before tp_free, because self's memory is gone afterwards, and the class
    // reference is dropped last so it outlives the call through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their class
}

// Turns an internal fault into a Python exception raised to the caller.
template <typename F>
PyObject* guarded(F&& body) noexcept {
    // Python-side failures come back from body as nullptr with the error already set; only C++
    // exceptions are caught here, so none crosses into CPython's C frames.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // PyErr_NoMemory sets MemoryError and itself returns nullptr.
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error in nubra_tb");
    }
    return nullptr;
}

// Holds a collector for exclusive use for one method call.
template <typename Record>
class Hold {
public:
    explicit Hold(Collector<Record>* c) : c_(c) {
        // A second Hold on the same collector while the first still lives fails with RuntimeError
        // instead of sharing it; callers test the Hold and return nullptr.
        if (c_->in_use) {
            c_ = nullptr;
            PyErr_SetString(PyExc_RuntimeError, "the collector is already in use");
            return;
        }
        c_->in_use = true;
    }
    ~Hold() {
        // Only a Hold that took the flag clears it, so a failed Hold leaves the first holder's
        // claim in place.
        if (c_) c_->in_use = false;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const noexcept { return c_ != nullptr; }
    Collector<Record>* operator->() const noexcept { return c_; }

private:
    Collector<Record>* c_;
};

// --- arguments --------------------------------------------------------------------

void wrong_type(const char* argument, const char* expected, PyObject* got) {
    // The message always names append(), since append's arguments are the only ones read through
    // these helpers; %.200s cuts a long type name at 200 characters.
    PyErr_Format(PyExc_TypeError, "append() argument '%s' must be %s, not %.200s", argument, expected,
                 Py_TYPE(got)->tp_name);
}

// A name: str, encoded as UTF-8.
std::optional<std::string> text_argument(PyObject* obj, const char* argument) {
    if (!PyUnicode_Check(obj)) {
        wrong_type(argument, "str", obj);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // Fails, with the Python error set, when the string cannot be encoded as UTF-8; the explicit
    // size keeps embedded NUL characters.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

// A path or a command-line word: str in the file-system encoding, so that names
// that Python holds with escaped undecodable bytes get their original bytes back.
std::optional<std::string> os_text(PyObject* obj) {
    // Expects a str and does not check: both callers test PyUnicode_Check first. The new bytes
    // object is copied into the string and released on every path.
    PyObject* bytes = PyUnicode_EncodeFSDefault(obj);
    if (!bytes) return std::nullopt;
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

std::optional<std::string> os_text_argument(PyObject* obj, const char* argument) {
    if (!PyUnicode_Check(obj)) {
        wrong_type(argument, "str", obj);
        return std::nullopt;
    }
    return os_text(obj);
}

// Any sequence of str except a str itself.
std::optional<std::vector<std::string>> words_argument(PyObject* obj, const char* argument) {
    // A str is rejected first because it is itself a sequence of str: "abc" would otherwise become
    // the three words "a", "b", "c".
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        wrong_type(argument, "a sequence of str", obj);
        return std::nullopt;
    }
    // A new reference to a list or tuple (other sequences are copied into a list), released on
    // every exit below.
    PyObject* fast = PySequence_Fast(obj, "command_line must be a sequence");
    if (!fast) return std::nullopt;
    std::vector<std::string> words;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    words.reserve(static_cast<std::size_t>(n));
    // Words keep the sequence's order; the first non-str item stops the read and names its index,
    // so ["gcc", 3] reports item 1 as int.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast, i);  // borrowed
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError,
                         "append() argument '%s' must be a sequence of str, but item %zd is %.200s", argument,
                         i, Py_TYPE(item)->tp_name);
            Py_DECREF(fast);
            return std::nullopt;
        }
        auto word = os_text(item);
        if (!word) {
            Py_DECREF(fast);
            return std::nullopt;
        }
        words.push_back(std::move(*word));
    }
    Py_DECREF(fast);
    return words;
}

// --- class objects ----------------------------------------------------------------

enum ClassIndex { kCompileCommand, kSimCommand, kCompileCommands, kRunCommands, kClassCount };

// Declared ahead because make_class_quietly calls it while its slot tables refer to the method
// tables defined further down.
PyObject* make_class(ClassIndex index);

// Python warns that a class with a bare name has no module; these classes are
// meant to carry their bare name, so the warning is kept quiet during creation
// and the module is named afterwards.
PyObject* make_class_quietly(ClassIndex index) {
    PyObject* warnings = PyImport_ImportModule("warnings");
    if (!warnings) return nullptr;
    // Does in C what `with warnings.catch_warnings(): warnings.simplefilter("ignore",
    // DeprecationWarning)` does; each step runs only when the one before succeeded, so a failure
    // falls through with its error set.
    PyObject* catcher = PyObject_CallMethod(warnings, "catch_warnings", nullptr);
    PyObject* entered = catcher ? PyObject_CallMethod(catcher, "__enter__", nullptr) : nullptr;
    PyObject* filtered =
        entered ? PyObject_CallMethod(warnings, "simplefilter", "sO", "ignore", PyExc_DeprecationWarning)
                : nullptr;
    PyObject* cls = filtered ? make_class(index) : nullptr;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Any error from the steps so far is saved before __exit__ runs, because Python code must not
    // be called with an exception pending.
    PyErr_Fetch(&type, &value, &traceback);
    if (entered) {
        PyObject* exited = PyObject_CallMethod(catcher, "__exit__", "OOO", Py_None, Py_None, Py_None);
        Py_XDECREF(exited);
        // When the earlier steps raised nothing, an error from __exit__ becomes the one reported;
        // otherwise it is discarded in favour of the earlier error.
        if (!type) PyErr_Fetch(&type, &value, &traceback);
        PyErr_Clear();
    }
    Py_XDECREF(filtered);
    Py_XDECREF(entered);
    Py_XDECREF(catcher);
    Py_DECREF(warnings);
    // The class is returned only when no step raised; even a failing __exit__ discards a class
    // that was made.
    if (cls && !type) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls);
        PyObject* module = PyUnicode_FromString("nubra_tb");
        // The class is immutable, so __module__ is written into its dict directly rather than by
        // attribute assignment; PyType_Modified then tells the type's caches that the dict
        // changed.
        if (!module || PyDict_SetItemString(t->tp_dict, "__module__", module) < 0) {
            Py_XDECREF(module);
            Py_DECREF(cls);
            return nullptr;
        }
        Py_DECREF(module);
        PyType_Modified(t);
        return cls;
    }
    // Drops a class made before a later step failed, and puts the saved error back for the caller.
    Py_XDECREF(cls);
    PyErr_Restore(type, value, traceback);
    return nullptr;
}

// Created on first use, then kept for the process. Needs the interpreter lock,
// which also serialises the creation.
PyTypeObject* class_object(ClassIndex index) {
    // Zero-initialised; a failed creation leaves its entry null, so the next call tries again.
    // Entries are never released.
    static PyObject* classes[kClassCount] = {};
    if (!classes[index]) classes[index] = make_class_quietly(index);
    return reinterpret_cast<PyTypeObject*>(classes[index]);
}

template <typename Record>
constexpr ClassIndex single_class() {
    // Any Record other than CompileCommandRecord maps to the SimCommand class.
    return std::is_same_v<Record, CompileCommandRecord> ? kCompileCommand : kSimCommand;
}
template <typename Record>
constexpr ClassIndex collector_class() {
    return std::is_same_v<Record, CompileCommandRecord> ? kCompileCommands : kRunCommands;
}

template <typename Record>
Collector<Record>* collector_of(PyObject* self) {
    // An unchecked cast: methods reach it through their own class's method table, and drain checks
    // the exact type before calling it.
    return reinterpret_cast<CollectorObject<Record>*>(self)->state;
}

// A new instance of the class `index` whose owned content (the pointer at
// `member`) is made by `make`.
template <typename T, typename Content, typename Make>
PyObject* new_instance(ClassIndex index, Content* T::*member, Make make) {
    PyTypeObject* type = class_object(index);
    if (!type) return nullptr;
    // A failed allocation returns null with the Python error already set.
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* typed = reinterpret_cast<T*>(obj);
    typed->*member = nullptr;  // deleting it in dealloc is harmless
    try {
        // If make throws (bad_alloc, for one), the half-built object is released, its null pointer
        // deleted harmlessly, and the exception goes on to guarded or make_collector.
        typed->*member = make();
    } catch (...) {
        Py_DECREF(obj);
        throw;
    }
    return obj;
}

// A new CompileCommand or SimCommand holding `record`.
template <typename Record>
PyObject* new_single(Record record) {
    // The lambda takes record by reference; it runs inside new_instance, before this function
    // returns, so the reference is still live when the record is moved to the heap.
    return new_instance(single_class<Record>(), &SingleObject<Record>::record,
                        [&] { return new Record(std::move(record)); });
}

template <typename Record>
PyObject* new_collector() {
    return new_instance(collector_class<Record>(), &CollectorObject<Record>::state,
                        [] { return new Collector<Record>(); });
}

// --- methods ----------------------------------------------------------------------

// Appends a record whose arguments have all been read: holds the collector for
// the append only, so reading an argument (which may run Python code) never
// finds it held.
template <typename Record>
PyObject* append_record(PyObject* self, Record record) {
    Hold<Record> hold(collector_of<Record>(self));
    if (!hold) return nullptr;
    // If push_back throws, Hold's destructor still clears the flag during unwinding, and guarded
    // turns the exception into a Python error.
    hold->records.push_back(std::move(record));
    Py_RETURN_NONE;
}

PyObject* run_commands_append(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Both arguments are required, positionally or by keyword; the const_cast fits the char**
        // parameter of the parsing API.
        static const char* keywords[] = {"testcase_name", "output_file_name", nullptr};
        PyObject* name = nullptr;
        PyObject* output = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:append", const_cast<char**>(keywords), &name,
                                         &output)) {
            return nullptr;
        }
        // Arguments are checked in order, so the first bad one determines the TypeError raised.
        auto testcase_name = text_argument(name, "testcase_name");
        if (!testcase_name) return nullptr;
        auto output_file = os_text_argument(output, "output_file_name");
        if (!output_file) return nullptr;

        return append_record(self,
                             RunCommandRecord{std::make_shared<const std::string>(std::move(*testcase_name)),
                                              std::filesystem::path(std::move(*output_file)), false});
    });
}

PyObject* compile_commands_append(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"source_file", "library", "command_line", "compile_output_file",
                                         nullptr};
        PyObject* source = nullptr;
        PyObject* library = nullptr;
        PyObject* command = nullptr;
        PyObject* output = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:append", const_cast<char**>(keywords), &source,
                                         &library, &command, &output)) {
            return nullptr;
        }
        // Paths and the command line go through the file-system encoding, while the library name
        // must be valid UTF-8.
        auto source_file = os_text_argument(source, "source_file");
        if (!source_file) return nullptr;
        auto library_name = text_argument(library, "library");
        if (!library_name) return nullptr;
        auto command_line = words_argument(command, "command_line");
        if (!command_line) return nullptr;
        auto output_file = os_text_argument(output, "compile_output_file");
        if (!output_file) return nullptr;

        return append_record(
            self, CompileCommandRecord{std::make_shared<const std::filesystem::path>(std::move(*source_file)),
                                       std::move(*library_name), std::move(*command_line),
                                       std::filesystem::path(std::move(*output_file))});
    });
}

template <typename Record>
PyObject* take(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        std::vector<Record> records;
        {
            Hold<Record> hold(collector_of<Record>(self));
            if (!hold) return nullptr;
            records.swap(hold->records);
        }
        // The list starts with empty slots; PyList_SET_ITEM takes over each new item's reference,
        // and releasing a partly filled list releases only the items already set.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < records.size(); ++i) {
            PyObject* item = nullptr;
            try {
                // Each record is moved into a fresh CompileCommand or SimCommand that owns it.
                item = new_single(std::move(records[i]));
            } catch (...) {
                Py_DECREF(list);
                throw;
            }
            if (!item) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    });
}

// Docstrings carry CPython's text-signature prefix: signature, "--", empty line.
PyMethodDef run_commands_methods[] = {
    {"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_commands_append)),
     METH_VARARGS | METH_KEYWORDS,
     "append($self, testcase_name, output_file_name)\n--\n\nAppends a simulation command for one testcase."},
    {"take", &take<RunCommandRecord>, METH_NOARGS, "take($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The double cast lets a three-argument function sit in a PyCFunction field; METH_KEYWORDS makes
// CPython call it with (self, args, kwargs). The all-null entry ends the table.
PyMethodDef compile_commands_methods[] = {
    {"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&compile_commands_append)),
     METH_VARARGS | METH_KEYWORDS,
     "append($self, source_file, library, command_line, compile_output_file)\n--\n\n"
     "Appends a compile command for one source file."},
    {"take", &take<CompileCommandRecord>, METH_NOARGS, "take($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No Py_tp_new and the flag below: Python code cannot create instances. Not a
// base type and immutable, so the shared class objects cannot be altered.
constexpr unsigned long kClassFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// Each spec gives the bare name, object size, item size 0, the shared flags and the slots. Slot
// tables and specs are static so they outlive the call, and the method tables they point to are
// globals.
PyObject* make_class(ClassIndex index) {
    switch (index) {
        case kCompileCommand: {
            static PyType_Slot slots[] = {
                {Py_tp_doc, const_cast<char*>("A single simulator compile invocation for one source file.")},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_owned<SingleObject<CompileCommandRecord>>)},
                {0, nullptr}};
            static PyType_Spec shape = {"CompileCommand", sizeof(SingleObject<CompileCommandRecord>), 0,
                                        kClassFlags, slots};
            return PyType_FromSpec(&shape);
        }
        case kSimCommand: {
            static PyType_Slot slots[] = {
                {Py_tp_doc, const_cast<char*>("A single simulator run invocation for one testcase.")},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_owned<SingleObject<RunCommandRecord>>)},
                {0, nullptr}};
            static PyType_Spec shape = {"SimCommand", sizeof(SingleObject<RunCommandRecord>), 0, kClassFlags,
                                        slots};
            return PyType_FromSpec(&shape);
        }
        case kCompileCommands: {
            static PyType_Slot slots[] = {
                {Py_tp_doc,
                 const_cast<char*>("Collects compile commands populated by VUnit during `compile()`.")},
                {Py_tp_dealloc,
                 reinterpret_cast<void*>(&dealloc_owned<CollectorObject<CompileCommandRecord>>)},
                {Py_tp_methods, compile_commands_methods},
                {0, nullptr}};
            static PyType_Spec shape = {"CompileCommands", sizeof(CollectorObject<CompileCommandRecord>), 0,
                                        kClassFlags, slots};
            return PyType_FromSpec(&shape);
        }
        case kRunCommands: {
            static PyType_Slot slots[] = {
                {Py_tp_doc,
                 const_cast<char*>(
                     "Collects simulation commands populated by VUnit during `prepare_run_commands`.")},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_owned<CollectorObject<RunCommandRecord>>)},
                {Py_tp_methods, run_commands_methods},
                {0, nullptr}};
            static PyType_Spec shape = {"RunCommands", sizeof(CollectorObject<RunCommandRecord>), 0,
                                        kClassFlags, slots};
            return PyType_FromSpec(&shape);
        }
        // Not a class: falls through to a SystemError.
        case kClassCount:
            break;
    }
    PyErr_SetString(PyExc_SystemError, "unknown nubra_tb class");
    return nullptr;
}

// --- the module -------------------------------------------------------------------

int exec_module(PyObject* module) {
    // Only the two collector classes become module attributes; the single-command classes reach
    // Python only as items returned by take.
    for (auto [name, index] :
         {std::pair{"CompileCommands", kCompileCommands}, std::pair{"RunCommands", kRunCommands}}) {
        auto* type = class_object(index);
        if (!type) return -1;
        // PyModule_AddObjectRef adds a reference of its own, so the process-wide class array keeps
        // its reference.
        if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    }
    return 0;
}

// Multi-phase initialisation: exec_module runs when the module object is executed, not inside
// init_module.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// With no methods and no state, the module's only content is what exec_module adds.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "nubra_tb",    // m_name
    "",            // m_doc
    0,             // m_size: no per-module state
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

template <typename Record>
Result<python::Object> make_collector() {
    // No guarded wrapper here, so C++ exceptions from new_instance are caught and turned into
    // errors directly.
    try {
        PyObject* obj = new_collector<Record>();
        // A null return means the Python error is set; it is moved into the failure.
        if (!obj) return fail(python::take_python_error());
        return python::Object::steal(obj);
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("creating a command collector"));
    }
}

template <typename Record>
Result<std::vector<Record>> drain(const python::Object& collector) {
    // Looking up the class can itself fail when its creation raises; that Python error becomes the
    // result.
    PyTypeObject* type = class_object(collector_class<Record>());
    if (!type) return fail(python::take_python_error());
    // An exact type match; the classes cannot be subclassed, and a null collector is rejected as a
    // wrong type.
    if (!collector || !Py_IS_TYPE(collector.get(), type)) {
        return failf("expected a {} collector", type->tp_name);
    }
    Hold<Record> hold(collector_of<Record>(collector.get()));
    // Fails when a method call on this collector is still under way, with the RuntimeError that
    // Hold set.
    if (!hold) return fail(python::take_python_error());
    std::vector<Record> out;
    out.swap(hold->records);
    return out;
}

template <typename Record>
const Record* record_of(PyObject* obj) {
    PyTypeObject* type = class_object(single_class<Record>());
    if (!type) {
        // A failed class creation is cleared, so the caller sees null with no Python error
        // pending, as for an object of the wrong class.
        PyErr_Clear();
        return nullptr;
    }
    if (!obj || !Py_IS_TYPE(obj, type)) return nullptr;
    return reinterpret_cast<SingleObject<Record>*>(obj)->record;
}

}  // namespace

// PyModuleDef_Init returns the definition itself as an object, and the import machinery then runs
// the exec slot.
PyObject* init_module() { return PyModuleDef_Init(&module_def); }

Result<python::Object> new_compile_commands() { return make_collector<CompileCommandRecord>(); }
Result<python::Object> new_run_commands() { return make_collector<RunCommandRecord>(); }

Result<std::vector<CompileCommandRecord>> drain_compile_commands(const python::Object& collector) {
    return drain<CompileCommandRecord>(collector);
}
Result<std::vector<RunCommandRecord>> drain_run_commands(const python::Object& collector) {
    return drain<RunCommandRecord>(collector);
}

const CompileCommandRecord* compile_command_record(PyObject* obj) {
    return record_of<CompileCommandRecord>(obj);
}
const RunCommandRecord* sim_command_record(PyObject* obj) { return record_of<RunCommandRecord>(obj); }

}  // namespace quarrow::tb_manager::command_module
