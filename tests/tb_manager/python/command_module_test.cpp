// The built-in module nubra_tb as Python code sees it (classes, docs, signatures,
// refusals, append and take) and as the server reads it (drain, records).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/embedded_python.hpp"
#include "tb_manager/command_module.hpp"

namespace {

namespace py = quarrow::tb_manager::python;
namespace cm = quarrow::tb_manager::command_module;
using namespace quarrow::testing::embedded;

// Makes fresh collectors `cc` and `rc` in __main__, as the driver hands them to VUnit.
void fresh_collectors() {
    // The collectors are made under the interpreter lock. PyDict_SetItemString takes its own
    // reference, so the globals keep them alive after cc and rc go out of scope. An ASSERT here
    // returns only from the lambda.
    py::with_gil([] {
        auto cc = cm::new_compile_commands();
        auto rc = cm::new_run_commands();
        ASSERT_TRUE(cc.ok() && rc.ok());
        ASSERT_EQ(PyDict_SetItemString(main_globals(), "cc", cc->get()), 0);
        ASSERT_EQ(PyDict_SetItemString(main_globals(), "rc", rc->get()), 0);
    });
}

// PyDict_GetItemString returns a borrowed reference, or null when the name is absent, hence
// borrow.
py::Object global(const char* name) { return py::Object::borrow(PyDict_GetItemString(main_globals(), name)); }

class CommandModule : public ::testing::Test {
protected:
    // Each test gets new collectors, so no appends carry over; exec_ok returns an empty string on
    // success, as every check in this file assumes.
    void SetUp() override {
        QUARROW_REQUIRE_PYTHON();
        fresh_collectors();
        ASSERT_EQ(exec_ok("import nubra_tb\n"), "");
    }
    // The interpreter outlives the tests: leave no collector behind in __main__.
    void TearDown() override {
        EXPECT_EQ(exec_ok("for name in ('cc', 'rc', 'taken', 'one_cc', 'one_rc', 'classes', 'four'):\n"
                          "    globals().pop(name, None)\n"),
                  "");
    }
};

// vars() keeps insertion order, so the list also pins the order in which the module defines its
// classes.
TEST_F(CommandModule, ExactlyTheTwoCollectorClassesInOrder) {
    EXPECT_EQ(eval_ok("[k for k in vars(nubra_tb) if not k.startswith('__')]"),
              "['CompileCommands', 'RunCommands']");
    EXPECT_EQ(eval_ok("type(cc) is nubra_tb.CompileCommands and type(rc) is nubra_tb.RunCommands"), "True");
    // A built-in module with an empty docstring.
    EXPECT_EQ(eval_ok("nubra_tb.__doc__"), "''");
    // Being in builtin_module_names shows the module is linked into the interpreter, not loaded
    // from a file.
    EXPECT_EQ(eval_ok("'nubra_tb' in __import__('sys').builtin_module_names"), "True");
    // A second import gives the same class objects.
    EXPECT_EQ(exec_ok("import importlib, sys\n"
                      "again = importlib.import_module('nubra_tb')\n"),
              "");
    // A repeated import returns the module already cached in sys.modules, so the class objects are
    // identical.
    EXPECT_EQ(eval_ok("again.CompileCommands is nubra_tb.CompileCommands"), "True");
}

TEST_F(CommandModule, ClassNamesBasesAndDocs) {
    // The single-command classes are not attributes of the module, so one command is appended and
    // taken from each collector just to reach their types; classes maps each name to its class.
    ASSERT_EQ(
        exec_ok("cc.append('a.vhd', 'lib', ['c'], 'a.txt')\n"
                "rc.append('lib.tb.t', 'o.txt')\n"
                "one_cc = cc.take()[0]\n"
                "one_rc = rc.take()[0]\n"
                "classes = {c.__name__: c for c in (type(one_cc), type(one_rc), type(cc), type(rc))}\n"),
        "");
    struct Case {
        const char* cls;
        const char* doc;
    };
    const Case cases[] = {
        {"CompileCommand", "A single simulator compile invocation for one source file."},
        {"SimCommand", "A single simulator run invocation for one testcase."},
        {"CompileCommands", "Collects compile commands populated by VUnit during `compile()`."},
        {"RunCommands", "Collects simulation commands populated by VUnit during `prepare_run_commands`."},
    };
    for (const auto& c : cases) {
        std::string k = std::string("classes['") + c.cls + "']";
        EXPECT_EQ(eval_ok(k + ".__doc__"), std::string("'") + c.doc + "'") << c.cls;
        // Each class derives directly from object and nothing else.
        EXPECT_EQ(eval_ok(k + ".__bases__ == (object,)"), "True") << c.cls;
        EXPECT_EQ(eval_ok(k + ".__qualname__"), std::string("'") + c.cls + "'") << c.cls;
        EXPECT_EQ(eval_ok(k + ".__module__"), "'nubra_tb'") << c.cls;
    }
    // The single-command classes have no Python methods of their own.
    EXPECT_EQ(eval_ok("[m for m in ('append', 'take') if hasattr(one_cc, m) or hasattr(one_rc, m)]"), "[]");
}

TEST_F(CommandModule, MethodDocsAndTextSignatures) {
    struct Case {
        const char* method;
        const char* signature;
        const char* doc;
    };
    // A take entry with doc None means the method has no docstring, though its signature is still
    // published.
    const Case cases[] = {
        {"nubra_tb.RunCommands.append", "'($self, testcase_name, output_file_name)'",
         "'Appends a simulation command for one testcase.'"},
        {"nubra_tb.RunCommands.take", "'($self)'", "None"},
        {"nubra_tb.CompileCommands.append",
         "'($self, source_file, library, command_line, compile_output_file)'",
         "'Appends a compile command for one source file.'"},
        {"nubra_tb.CompileCommands.take", "'($self)'", "None"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval_ok(std::string(c.method) + ".__text_signature__"), c.signature) << c.method;
        EXPECT_EQ(eval_ok(std::string(c.method) + ".__doc__"), c.doc) << c.method;
    }
    // inspect turns the leading $self of the text signature into a positional-only self, shown by
    // the slash.
    EXPECT_EQ(eval_ok("str(__import__('inspect').signature(nubra_tb.CompileCommands.append))"),
              "'(self, /, source_file, library, command_line, compile_output_file)'");
}

// refusals tries four things on a class: calling it, calling __new__, subclassing it, and setting
// a class attribute; each one must raise TypeError, for every one of the four classes.
TEST_F(CommandModule, NoClassCanBeMadeExtendedOrAlteredFromPython) {
    ASSERT_EQ(exec_ok("cc.append('a.vhd', 'lib', ['c'], 'a.txt')\n"
                      "rc.append('lib.tb.t', 'o.txt')\n"
                      "four = [type(cc.take()[0]), type(rc.take()[0]), nubra_tb.CompileCommands, "
                      "nubra_tb.RunCommands]\n"
                      "def refusals(cls):\n"
                      "    out = []\n"
                      "    for attempt in (lambda: cls(), lambda: cls.__new__(cls),\n"
                      "                    lambda: type('Sub', (cls,), {}), lambda: setattr(cls, 'x', 1)):\n"
                      "        try:\n"
                      "            attempt()\n"
                      "            out.append('allowed')\n"
                      "        except TypeError as e:\n"
                      "            out.append('TypeError')\n"
                      "    return out\n"),
              "");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(eval_ok("refusals(four[" + std::to_string(i) + "])"),
                  "['TypeError', 'TypeError', 'TypeError', 'TypeError']")
            << eval_ok("four[" + std::to_string(i) + "].__name__");
    }
    auto message = py::with_gil([] {
        auto r = eval("nubra_tb.RunCommands()");
        return r.ok() ? std::string("created") : r.error().message();
    });
    // Calling the class directly must fail with this exact text.
    EXPECT_EQ(message, "TypeError: cannot create 'RunCommands' instances");
}

TEST_F(CommandModule, AppendByPositionOrKeywordThenTakeInOrder) {
    // The appends mix positional and keyword arguments, a tuple command line and an empty one;
    // take returns the commands in append order and leaves the collector empty.
    ASSERT_EQ(exec_ok("cc.append('/w/a.vhd', 'lib_a', ['/bin/sim', '-a', 'x y'], '/w/out/a.txt')\n"
                      "cc.append(compile_output_file='/w/out/b.txt', command_line=('/bin/sim', '-b'),\n"
                      "          library='lib_b', source_file='/w/b.vhd')\n"
                      "cc.append('/w/c.vhd', 'lib_c', [], compile_output_file='/w/out/c.txt')\n"
                      "rc.append('lib.tb.first', '/w/out/1.txt')\n"
                      "rc.append(output_file_name='/w/out/2.txt', testcase_name='lib.tb.second')\n"
                      "taken = cc.take()\n"),
              "");
    EXPECT_EQ(eval_ok("[type(t).__name__ for t in taken]"),
              "['CompileCommand', 'CompileCommand', 'CompileCommand']");
    EXPECT_EQ(eval_ok("cc.take()"), "[]");
    py::with_gil([] {
        auto taken = global("taken");
        ASSERT_TRUE(PyList_Check(taken.get()));
        // compile_command_record gives the C++ record behind a taken command, or null for an
        // object of another class, as the check at the end of this block shows.
        const auto* first = cm::compile_command_record(PyList_GET_ITEM(taken.get(), 0));
        const auto* second = cm::compile_command_record(PyList_GET_ITEM(taken.get(), 1));
        const auto* third = cm::compile_command_record(PyList_GET_ITEM(taken.get(), 2));
        ASSERT_TRUE(first && second && third);
        EXPECT_EQ(*first->source_file, "/w/a.vhd");
        EXPECT_EQ(first->library, "lib_a");
        // "x y" stays one element: the command line is copied item by item and never split on
        // spaces.
        EXPECT_EQ(first->command_line, (std::vector<std::string>{"/bin/sim", "-a", "x y"}));
        EXPECT_EQ(first->compile_output_file, "/w/out/a.txt");
        EXPECT_EQ(*second->source_file, "/w/b.vhd");
        EXPECT_EQ(second->library, "lib_b");
        EXPECT_EQ(second->command_line, (std::vector<std::string>{"/bin/sim", "-b"}));
        EXPECT_EQ(second->compile_output_file, "/w/out/b.txt");
        EXPECT_TRUE(third->command_line.empty());
        EXPECT_EQ(cm::sim_command_record(PyList_GET_ITEM(taken.get(), 0)), nullptr) << "wrong class accepted";

        // The server reads a collector directly, and it is empty afterwards.
        auto runs = cm::drain_run_commands(global("rc"));
        ASSERT_TRUE(runs.ok()) << runs.error().report();
        ASSERT_EQ(runs->size(), 2u);
        EXPECT_EQ(*(*runs)[0].testcase_name, "lib.tb.first");
        EXPECT_EQ((*runs)[0].output_file_name, "/w/out/1.txt");
        EXPECT_FALSE((*runs)[0].gui);
        EXPECT_EQ(*(*runs)[1].testcase_name, "lib.tb.second");
        EXPECT_EQ((*runs)[1].output_file_name, "/w/out/2.txt");
        auto again = cm::drain_run_commands(global("rc"));
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(again->empty());
    });
    // After a take, the collector collects again from empty.
    ASSERT_EQ(exec_ok("rc.append('lib.tb.third', '/w/out/3.txt')\n"), "");
    py::with_gil([] {
        // PyObject_CallMethod returns a new reference, released by the Py_DECREF below.
        auto sims = PyObject_CallMethod(global("rc").get(), "take", nullptr);
        ASSERT_NE(sims, nullptr);
        ASSERT_EQ(PyList_GET_SIZE(sims), 1);
        const auto* only = cm::sim_command_record(PyList_GET_ITEM(sims, 0));
        ASSERT_NE(only, nullptr);
        EXPECT_EQ(*only->testcase_name, "lib.tb.third");
        EXPECT_EQ(only->output_file_name, "/w/out/3.txt");
        Py_DECREF(sims);
    });
}

// Each bad call must raise a TypeError naming the argument, and none of them may append anything,
// as the final take shows. A str command line is refused as a whole even though str is a sequence;
// b'ab' is a sequence of ints, so item 0 is reported; a set is refused as not a sequence.
TEST_F(CommandModule, WrongArgumentRaisesTypeErrorNamingItAndAppendsNothing) {
    struct Case {
        const char* call;
        const char* message;
    };
    const Case cases[] = {
        {"rc.append(1, 'o.txt')", "TypeError: append() argument 'testcase_name' must be str, not int"},
        {"rc.append('t', output_file_name=None)",
         "TypeError: append() argument 'output_file_name' must be str, not NoneType"},
        {"cc.append(b'a.vhd', 'lib', ['c'], 'o.txt')",
         "TypeError: append() argument 'source_file' must be str, not bytes"},
        {"cc.append('a.vhd', 3, ['c'], 'o.txt')",
         "TypeError: append() argument 'library' must be str, not int"},
        {"cc.append('a.vhd', 'lib', '/bin/sim -a', 'o.txt')",
         "TypeError: append() argument 'command_line' must be a sequence of str, not str"},
        {"cc.append('a.vhd', 'lib', ['c', 2], 'o.txt')",
         "TypeError: append() argument 'command_line' must be a sequence of str, but item 1 is int"},
        {"cc.append('a.vhd', 'lib', b'ab', 'o.txt')",
         "TypeError: append() argument 'command_line' must be a sequence of str, but item 0 is int"},
        {"cc.append('a.vhd', 'lib', {'c'}, 'o.txt')",
         "TypeError: append() argument 'command_line' must be a sequence of str, not set"},
        {"cc.append('a.vhd', 'lib', ['c'], compile_output_file=0.5)",
         "TypeError: append() argument 'compile_output_file' must be str, not float"},
        {"cc.append('a.vhd', 'lib', ['c'])",
         "TypeError: append() missing required argument 'compile_output_file' (pos 4)"},
        {"rc.append('t', 'o.txt', extra='x')", "TypeError: append() takes at most 2 arguments (3 given)"},
    };
    for (const auto& c : cases) {
        auto message = py::with_gil([&] {
            // A failed eval yields the exception type and text joined as "Type: message".
            auto r = eval(c.call);
            return r.ok() ? std::string("accepted") : r.error().message();
        });
        EXPECT_EQ(message, c.message) << c.call;
    }
    EXPECT_EQ(eval_ok("(cc.take(), rc.take())"), "([], [])");
}

TEST_F(CommandModule, CommandLineFromAnySequenceOfStr) {
    // Words offers only __len__ and __getitem__, and that is enough for the command line to be
    // read as a sequence; a tuple works the same way.
    ASSERT_EQ(exec_ok("class Words:\n"
                      "    def __len__(self): return 2\n"
                      "    def __getitem__(self, i):\n"
                      "        if i >= 2: raise IndexError(i)\n"
                      "        return ['/bin/sim', '--std=08'][i]\n"
                      "cc.append('a.vhd', 'lib', Words(), 'o.txt')\n"
                      "cc.append('b.vhd', 'lib', ('x',), 'o2.txt')\n"),
              "");
    py::with_gil([] {
        auto records = cm::drain_compile_commands(global("cc"));
        ASSERT_TRUE(records.ok());
        ASSERT_EQ(records->size(), 2u);
        EXPECT_EQ((*records)[0].command_line, (std::vector<std::string>{"/bin/sim", "--std=08"}));
        EXPECT_EQ((*records)[1].command_line, (std::vector<std::string>{"x"}));
    });
}

// surrogateescape decodes byte 0xff as a lone surrogate, and the record must turn it back into the
// same byte in both the path and the command line.
TEST_F(CommandModule, NonUtf8FileNamesKeepTheirBytes) {
    // Python holds an undecodable file-name byte as a lone surrogate.
    ASSERT_EQ(exec_ok("name = b'/w/\\xff.vhd'.decode('utf-8', 'surrogateescape')\n"
                      "cc.append(name, 'lib', [name], name)\n"),
              "");
    py::with_gil([] {
        auto records = cm::drain_compile_commands(global("cc"));
        ASSERT_TRUE(records.ok());
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ((*records)[0].source_file->string(), "/w/\xff.vhd");
        EXPECT_EQ((*records)[0].command_line.at(0), "/w/\xff.vhd");
    });
}

// Each drain accepts only its own collector class; the other collector and a null Object are both
// refused with a message naming the expected class.
TEST_F(CommandModule, DrainRefusesTheOtherCollector) {
    py::with_gil([] {
        auto wrong = cm::drain_compile_commands(global("rc"));
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().message(), "expected a CompileCommands collector");
        auto none = cm::drain_run_commands(py::Object());
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error().message(), "expected a RunCommands collector");
    });
}

}  // namespace
