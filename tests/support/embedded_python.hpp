// The embedded interpreter for tests: one start-up per process, and helpers that
// run Python text under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "tb_manager/python.hpp"

namespace quarrow::testing::embedded {

namespace py = quarrow::tb_manager::python;

// Environment variables that an isolated interpreter must ignore.
inline constexpr const char* kForeignPath = "/nonexistent/quarrow-pythonpath-marker";

inline const quarrow::Result<void>& started() {
    static std::once_flag once;
    static quarrow::Result<void> result;
    std::call_once(once, [] {
        ::setenv("PYTHONPATH", kForeignPath, 1);
        ::setenv("PYTHONHOME", "/nonexistent/quarrow-pythonhome-marker", 1);
        result = quarrow::vunit::initialize_python();
    });
    return result;
}

#define QUARROW_REQUIRE_PYTHON()                                                 \
    do {                                                                         \
        const auto& quarrow_started_ = ::quarrow::testing::embedded::started();  \
        ASSERT_TRUE(quarrow_started_.ok()) << quarrow_started_.error().report(); \
    } while (0)

inline PyObject* main_globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

// Evaluates one expression (lock held by the caller) and returns repr() of the result.
inline quarrow::Result<std::string> eval(const std::string& expression) {
    PyObject* value = PyRun_String(expression.c_str(), Py_eval_input, main_globals(), main_globals());
    if (!value) return quarrow::fail(py::take_python_error());
    PyObject* repr = PyObject_Repr(value);
    Py_DECREF(value);
    if (!repr) return quarrow::fail(py::take_python_error());
    std::string out = PyUnicode_AsUTF8(repr);
    Py_DECREF(repr);
    return out;
}

// Runs statements in __main__ (lock held by the caller).
inline quarrow::Result<void> exec(const std::string& statements) {
    PyObject* value = PyRun_String(statements.c_str(), Py_file_input, main_globals(), main_globals());
    if (!value) return quarrow::fail(py::take_python_error());
    Py_DECREF(value);
    return {};
}

// The same, taking the lock; a Python error becomes the returned text / thrown error.
inline std::string eval_ok(const std::string& expression) {
    return py::with_gil([&] {
        auto r = eval(expression);
        return r.ok() ? std::move(r).value() : "<error> " + r.error().message();
    });
}
inline std::string exec_ok(const std::string& statements) {
    return py::with_gil([&] {
        auto r = exec(statements);
        return r.ok() ? std::string() : r.error().message();
    });
}

}  // namespace quarrow::testing::embedded
