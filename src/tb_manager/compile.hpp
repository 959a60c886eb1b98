// The compile job: prepares VUnit for a workspace, runs its compile commands one
// at a time as subprocesses, stops at the first that fails, and sends every
// control client the diagnostics, the testcase list and the compile result. The
// same steps are the first stage of a simulation run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "tb_manager/job.hpp"

namespace quarrow::tb_manager::compile {

// What a successful compilation leaves for a simulation run.
struct Compiled {
    SharedVunit vunit;
    std::vector<TestcaseInfo> testcases;
};

// The task of a compile request: the compilation, without patterns.
runtime::Task<void> compile_task(JobContext job);

// Holds the workspace's job lock throughout and publishes exactly once unless
// cancelled (before or after the lock is taken, before each command, or while a
// compiler runs: then nothing is sent and a running compiler is killed).
// `simulation_patterns` only travels into "testbenchCompileFinished". The result
// is present only when every command succeeded and was marked compiled.
runtime::Task<std::optional<Compiled>> run_compile_job(
    std::optional<std::vector<std::string>> simulation_patterns, JobContext job);

// Sends "workspaceDiagnostics", "testcaseList" and "testbenchCompileFinished",
// in this order; success is an empty diagnostics list.
void publish_compile_result(shared::ControlClients& clients, const SharedString& workspace_root,
                            const SharedString& config_path, std::vector<Diagnostic> diagnostics,
                            const std::vector<TestcaseInfo>& testcases,
                            const std::optional<std::vector<std::string>>& simulation_patterns);

}  // namespace quarrow::tb_manager::compile
