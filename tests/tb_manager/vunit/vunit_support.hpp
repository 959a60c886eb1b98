// Helpers of the VUnit driver tests: a runtime to run the job-level operations
// on, Python text as strings, and errors as one line of their chain.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"
#include "support/embedded_python.hpp"

namespace quarrow::testing::vunit_driver {

namespace py = quarrow::tb_manager::python;

// Runs the driver's tasks to their end on a small runtime of its own.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUARROW_REQUIRE_PYTHON();
        runtime_ = quarrow::runtime::Runtime::build(2).take();
    }
    void TearDown() override { runtime_.reset(); }

    template <typename T>
    T block_on(quarrow::runtime::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    std::unique_ptr<quarrow::runtime::Runtime> runtime_;
};

// The messages of `error` from `skip` on, joined by " | ".
inline std::string chain_text(const quarrow::Error& error, std::size_t skip = 0) {
    std::string out;
    for (std::size_t i = skip; i < error.chain().size(); ++i) {
        if (!out.empty()) out += " | ";
        out += error.chain()[i];
    }
    return out;
}

// The value of a Python expression that gives a str, or "<error> ..." (takes the lock).
inline std::string eval_text(const std::string& expression) {
    return py::with_gil([&]() -> std::string {
        PyObject* value = PyRun_String(expression.c_str(), Py_eval_input, embedded::main_globals(),
                                       embedded::main_globals());
        if (!value) return "<error> " + py::take_python_error().message();
        const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
        std::string out = text ? text : "<not a str>";
        Py_DECREF(value);
        return out;
    });
}

// The fake VUnit's recorded calls, one repr per line.
inline std::string fake_calls() { return eval_text("''.join(repr(c) + '\\n' for c in vunit.calls)"); }

// Runs `f` with the interpreter lock held.
template <typename F>
decltype(auto) with_python(F&& f) {
    return py::with_gil(std::forward<F>(f));
}

// A Python expression's value (lock held by the caller); empty on failure.
inline py::Object eval_object(const std::string& expression) {
    PyObject* value =
        PyRun_String(expression.c_str(), Py_eval_input, embedded::main_globals(), embedded::main_globals());
    if (!value) PyErr_Clear();
    return py::Object::steal(value);
}

}  // namespace quarrow::testing::vunit_driver
