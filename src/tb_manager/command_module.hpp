// The built-in Python module nubra_tb: the collectors through which VUnit hands
// compile and run commands back to the server, and the single-command classes
// that their `take` returns.
//
// Four classes, none instantiable from Python: CompileCommands and RunCommands
// (the module's only attributes) collect records in order; CompileCommand and
// SimCommand each hold one record and reach Python only through `take`. The
// class objects are made once, on first use, and kept for the process. Every
// object's content is touched only with the interpreter lock held; a collector
// is held for exclusive use for the duration of each method call, and the server
// reads it (drain_*) only after the VUnit call that filled it has returned.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tb_manager/python.hpp"

namespace quarrow::tb_manager {

// One compiler invocation for one source file.
struct CompileCommandRecord {
    std::shared_ptr<const std::filesystem::path> source_file;
    std::string library;
    std::vector<std::string> command_line;  // program first
    std::filesystem::path compile_output_file;
};

// One simulator invocation for one testcase.
struct RunCommandRecord {
    std::shared_ptr<const std::string> testcase_name;
    std::filesystem::path output_file_name;
    bool gui = false;  // set by the simulation preparation, never by `append`
};

namespace command_module {

// The module's init function, for PyImport_AppendInittab before start-up.
_object* init_module();

// New empty collectors, for one VUnit call. Need the interpreter lock.
Result<python::Object> new_compile_commands();
Result<python::Object> new_run_commands();

// Moves every collected record out of a collector, in order, leaving it empty.
// Fails when `collector` is not of the matching class or is in use. Need the lock.
Result<std::vector<CompileCommandRecord>> drain_compile_commands(const python::Object& collector);
Result<std::vector<RunCommandRecord>> drain_run_commands(const python::Object& collector);

// The record that a CompileCommand or SimCommand object (from `take`) holds;
// null when `obj` is not of that class. Need the lock; valid while `obj` lives.
const CompileCommandRecord* compile_command_record(_object* obj);
const RunCommandRecord* sim_command_record(_object* obj);

}  // namespace command_module
}  // namespace quarrow::tb_manager
