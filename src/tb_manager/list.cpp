// The testcase list job.
#include "tb_manager/list.hpp"

#include <filesystem>
#include <utility>
#include <vector>

namespace quarrow::tb_manager::list {

using control::protocol::ControlMessageFromQuarrow;

runtime::Task<void> run_list_job(JobContext job) {
    if (job.token.is_cancelled()) co_return;
    auto locking = job.workspace->job_lock();
    // The guard lives until the coroutine returns, so the workspace's job lock covers the
    // discovery and both broadcasts below.
    auto guard = co_await std::move(locking);
    // Checked again because the wait for the lock can be long, and the job may have been cancelled
    // meanwhile.
    if (job.token.is_cancelled()) co_return;

    // Both paths are built from the request's texts as they stand, without resolving them.
    auto discovering = vunit::discover_testcases(job.vunit, std::filesystem::path(*job.workspace_root),
                                                 std::filesystem::path(*job.config_path));
    auto listed = co_await std::move(discovering);
    // A job cancelled during discovery drops the result, success or failure alike, and broadcasts
    // nothing.
    if (job.token.is_cancelled()) co_return;

    std::vector<Diagnostic> diagnostics;
    std::vector<TestcaseInfo> testcases;
    if (listed.ok()) {
        testcases = std::move(listed).value();
    } else {
        // diagnostic_from_error finds a TbManagerError payload under added context, so a
        // configuration parse failure keeps its line and column range; the testcase list stays
        // empty.
        diagnostics.push_back(diagnostic_from_error(listed.error()));
    }
    // Both go out before the job lock is released (with the guard, at the end).
    job.control_clients->broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::WorkspaceDiagnostics{
        job.workspace_root, job.config_path, std::move(diagnostics)}});
    // On failure this still goes out, carrying an empty testcase list.
    job.control_clients->broadcast(ControlMessageFromQuarrow{
        ControlMessageFromQuarrow::TestcaseList{job.workspace_root, std::move(testcases)}});
}

}  // namespace quarrow::tb_manager::list
