// The simulation run: compiles the workspace as a compile job does, then runs
// the selected testcases side by side, each in a simulator process of its own,
// reports every result to VUnit and finalizes the run. Problems reach the
// control clients as "workspaceDiagnostics"; a run where everything passed
// sends nothing after its compile stage.
//
// The testcase runs: before each job starts, its testcase is registered with
// its output file in ControlClients (so that the simulator, once connected, can
// be matched to it). A job takes its testcase's lock, then a run permit, asks
// VUnit for the command line and runs the simulator; its result carries the
// still-held testcase lock back to the run, which lets it go once it has told
// VUnit. Dropping the job set aborts every job still running (their simulators
// are killed).
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/join.hpp"
#include "runtime/runtime.hpp"
#include "tb_manager/job.hpp"
#include "tb_manager/tb_manager.hpp"

namespace quarrow::tb_manager::simulate {

// --- the run ---

runtime::Task<void> run_simulation_task(std::vector<SimulationRequest> simulations, JobContext job,
                                        RunPermits run_permits);

// The requests' patterns in request order, repeats kept.
std::vector<std::string> request_patterns(const std::vector<SimulationRequest>& simulations);

// Broadcasts "workspaceDiagnostics" with `diagnostics`.
void send_diagnostics(shared::ControlClients& clients, const SharedString& workspace_root,
                      const SharedString& config_path, std::vector<Diagnostic> diagnostics);
// Broadcasts "workspaceDiagnostics" with the one diagnostic of `error`.
void send_error_diagnostic(shared::ControlClients& clients, const SharedString& workspace_root,
                           const SharedString& config_path, const Error& error);

// --- the testcase runs ---

struct Completed {
    bool passed = false;  // exit code 0
};
struct NotStarted {};  // VUnit gave no command line
struct Cancelled {};
struct Failed {
    Error error;
};
using TestcaseOutcome = std::variant<Completed, NotStarted, Cancelled, Failed>;

struct TestcaseRun {
    SharedString testcase_name;
    WorkspaceShared::Guard lock_guard;  // the testcase's lock, still held
    TestcaseOutcome outcome;
};
using TestcaseJobs = runtime::JoinSet<TestcaseRun>;

// Registers and starts one job per run command, in queue order. Nothing when the
// token is found cancelled before a job starts: the jobs started so far are
// aborted (the caller tells VUnit).
std::optional<TestcaseJobs> start_testcases(runtime::Executor ex, SharedVunit vunit,
                                            std::shared_ptr<WorkspaceShared> workspace,
                                            const runtime::CancellationToken& token, RunPermits run_permits,
                                            shared::ControlClients& clients,
                                            std::deque<RunCommandRecord> commands);

runtime::Task<TestcaseRun> run_testcase(std::filesystem::path output_file_name,
                                        std::shared_ptr<WorkspaceShared> workspace,
                                        SharedString testcase_name, runtime::CancellationToken token,
                                        RunPermits run_permits, SharedVunit vunit, bool gui);

// VUnit's command line, then "--wait" in GUI mode, then "--name=" and the testcase name.
std::vector<std::string> simulator_command_line(std::vector<std::string> vunit_command,
                                                const std::string& testcase_name, bool gui);

}  // namespace quarrow::tb_manager::simulate
