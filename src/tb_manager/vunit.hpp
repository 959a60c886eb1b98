// The VUnit driver: how the testbench jobs use VUnit in the embedded
// interpreter. The VUnit class is looked up once; every job sets up its own
// VUnit object from the workspace's testbench configuration and then asks it
// for testcases, compile commands and run commands, and reports results back.
//
// Two layers. The calls in `vunit::locked` are single VUnit calls with their
// result checks and error context texts; each needs the interpreter lock held by
// its caller. The operations directly in `vunit` are what the jobs call from
// their tasks: each runs one or more locked calls inside one
// python::run_blocking_with_gil, so a job never holds the lock across a wait,
// and wraps failures in the TbManagerError variant of its step.
//
// A VunitHandle is made once and only read afterwards. A VUnit object belongs to
// one job; it may be dropped without the lock (python::Object queues the
// release). Python.h stays out of this header.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "control/protocol/from_quarrow.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "runtime/runtime.hpp"
#include "tb_manager/command_module.hpp"
#include "tb_manager/config.hpp"
#include "tb_manager/errors.hpp"
#include "tb_manager/python.hpp"

namespace quarrow::tb_manager {

using control::protocol::SimulationRequest;
using control::protocol::TestcaseInfo;

// The VUnit class and the simulator executable that VUnit is told to use.
struct VunitHandle {
    std::filesystem::path simulator_path;  // PROGRAM_DIR/bin/nubra-ghdl; not checked for existence
    python::Object class_object;           // vunit.VUnit
};
using SharedVunitHandle = std::shared_ptr<const VunitHandle>;

// One job's VUnit object, shared by the steps of a compile job or simulation run.
using SharedVunit = std::shared_ptr<const python::Object>;

// What a compile job needs from VUnit before it starts compiling.
struct CompilePreparation {
    std::vector<TestcaseInfo> testcases;        // in discovery order
    SharedVunit vunit;                          // kept for marking files and the run commands
    std::deque<CompileCommandRecord> commands;  // in VUnit's compile order
};

namespace vunit {

// The simulator executable that VUnit is told to use, beside a program in `program_dir`.
std::filesystem::path simulator_path_for(const std::filesystem::path& program_dir);

// Single VUnit calls. Every one needs the interpreter lock; a failure is the
// Python exception under the context text of the failing step (some steps pass
// the exception on unchanged).
namespace locked {

// Imports `vunit` and looks up its class `VUnit`; the simulator path comes from
// the running program's directory.
Result<VunitHandle> vunit_class();

// A new VUnit object for the workspace at `workspace_root`, with its libraries,
// source files and simulator options from `config`. Nothing is kept on failure.
Result<python::Object> setup_vunit(const VunitHandle& handle, const std::filesystem::path& workspace_root,
                                   const TestbenchConfig& config);

// Every testcase that VUnit finds, in its order.
Result<std::vector<TestcaseInfo>> prepare_test_list(const python::Object& vunit);

// The compile commands of the files that need compiling, in compile order.
Result<std::vector<CompileCommandRecord>> prepare_compile_commands(const python::Object& vunit);

// The run commands of the testcases that match `patterns` (gui not set).
Result<std::vector<RunCommandRecord>> prepare_run_commands(const python::Object& vunit,
                                                           const std::vector<std::string>& patterns);

// The simulator command line of one testcase, program first; nullopt when VUnit
// has none for it (not an error).
Result<std::optional<std::vector<std::string>>> start_run_command(const python::Object& vunit,
                                                                  const std::string& testcase_name);

// Reports one testcase's result; VUnit's answer.
Result<bool> finish_run_command(const python::Object& vunit, const std::string& testcase_name, bool passed);

// Ends a simulation run; VUnit's verdict on it.
Result<bool> finalize_run_commands(const python::Object& vunit);

// Breaks off a simulation run.
Result<void> abort_run_commands(const python::Object& vunit);

// Tells VUnit that a source file compiled, so it is not compiled again until it changes.
Result<void> mark_source_file_compiled(const python::Object& vunit, const std::filesystem::path& source_file);

}  // namespace locked

// Job-level operations, each one blocking section under the interpreter lock.
// A failure wrapped in a TbManagerError is that error's into_error(), so that
// diagnostic_from_error finds it; the variant is given for each.

// Obtains the handle once, at the manager's start. The locked call's error, unchanged.
runtime::Task<Result<SharedVunitHandle>> vunit_class();

// Loads the configuration, sets up a VUnit object and lists its testcases; the
// object is released before returning. ConfigLoad, VunitSetup or TestDiscovery.
runtime::Task<Result<std::vector<TestcaseInfo>>> discover_testcases(SharedVunitHandle handle,
                                                                    std::filesystem::path workspace_root,
                                                                    std::filesystem::path config_path);

// The same steps, then the compile commands; the VUnit object is kept in the
// result. ConfigLoad, VunitSetup, TestDiscovery or Compile.
runtime::Task<Result<CompilePreparation>> prepare_compilation(SharedVunitHandle handle,
                                                              std::filesystem::path workspace_root,
                                                              std::filesystem::path config_path);

// The locked call's error, unchanged (no TbManagerError).
runtime::Task<Result<void>> mark_source_file_compiled(SharedVunit vunit, std::filesystem::path source_file);

// The run commands for the requests: their patterns sorted and without repeats
// go to VUnit; afterwards a command whose testcase name equals the pattern of a
// GUI-mode request exactly is marked gui. Sim.
runtime::Task<Result<std::deque<RunCommandRecord>>> prepare_simulation(
    SharedVunit vunit, std::vector<SimulationRequest> requests);

// One testcase's command line, or nullopt when VUnit has none. Sim.
runtime::Task<Result<std::optional<std::vector<std::string>>>> start_run_command(SharedVunit vunit,
                                                                                 std::string testcase_name);

// Reports one ended testcase. SimFinish.
runtime::Task<Result<bool>> finish_run_command(SharedVunit vunit, std::string testcase_name, bool passed);

// Ends a simulation run. SimFinish.
runtime::Task<Result<bool>> finalize_run_commands(SharedVunit vunit);

// Breaks off a simulation run; a failure is discarded (nothing is logged).
runtime::Task<void> abort_run_commands(SharedVunit vunit);

// The pattern list that prepare_simulation hands to VUnit: sorted byte-wise, without repeats.
std::vector<std::string> simulation_patterns(const std::vector<SimulationRequest>& requests);

// Marks gui on every command whose testcase name equals a GUI-mode request's pattern.
void mark_gui_commands(std::deque<RunCommandRecord>& commands,
                       const std::vector<SimulationRequest>& requests);

}  // namespace vunit
}  // namespace quarrow::tb_manager
