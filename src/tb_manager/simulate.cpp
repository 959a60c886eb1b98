// The simulation run.
#include "tb_manager/simulate.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "tb_manager/compile.hpp"

// g++ 12 takes the frame allocation and release of an inlined Asio coroutine
// for a mismatched new/delete pair (a false positive of that version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarrow::tb_manager::simulate {

using control::protocol::ControlMessageFromQuarrow;

std::vector<std::string> request_patterns(const std::vector<SimulationRequest>& simulations) {
    std::vector<std::string> patterns;
    patterns.reserve(simulations.size());
    // Each request contributes its own pattern, so duplicates stay in place.
    for (const auto& s : simulations) patterns.push_back(s.pattern);
    return patterns;
}

void send_diagnostics(shared::ControlClients& clients, const SharedString& workspace_root,
                      const SharedString& config_path, std::vector<Diagnostic> diagnostics) {
    clients.broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::WorkspaceDiagnostics{
        workspace_root, config_path, std::move(diagnostics)}});
}

void send_error_diagnostic(shared::ControlClients& clients, const SharedString& workspace_root,
                           const SharedString& config_path, const Error& error) {
    // The error becomes the message's only diagnostic.
    send_diagnostics(clients, workspace_root, config_path, {diagnostic_from_error(error)});
}

namespace {

Diagnostic plain(std::string message) { return Diagnostic{std::move(message), std::nullopt, std::nullopt}; }

// What to do after one testcase's result.
enum class Next { Continue, BreakOff };

}  // namespace

runtime::Task<void> run_simulation_task(std::vector<SimulationRequest> simulations, JobContext job,
                                        RunPermits run_permits) {
    // A run cancelled before it starts does nothing at all, not even the compile.
    if (job.token.is_cancelled()) co_return;
    auto& clients = *job.control_clients;
    auto compiling = compile::run_compile_job(request_patterns(simulations), job);
    auto compiled = co_await std::move(compiling);
    // When the compile job yields nothing, the run ends here and this function sends no message of
    // its own.
    if (!compiled) co_return;
    SharedVunit vunit = std::move(compiled->vunit);
    // Only the VUnit handle is kept; the rest of the compile result is dropped before the long
    // testcase phase.
    compiled.reset();

    auto preparing = vunit::prepare_simulation(vunit, simulations);
    auto prepared = co_await std::move(preparing);
    if (!prepared.ok()) {
        send_error_diagnostic(clients, job.workspace_root, job.config_path, prepared.error());
        co_return;
    }

    auto ex = co_await boost::asio::this_coro::executor;
    auto started = start_testcases(ex, vunit, job.workspace, job.token, run_permits, clients,
                                   std::move(prepared).value());
    if (!started) {
        // start_testcases has already aborted the jobs it started; VUnit still has to be told that
        // its run commands are abandoned.
        auto aborting = vunit::abort_run_commands(vunit);
        co_await std::move(aborting);
        co_return;
    }
    TestcaseJobs jobs = std::move(*started);

    bool all_passed = true;
    while (true) {
        auto joining = jobs.join_next();
        auto next = co_await std::move(joining);
        // An empty result means every job has been joined, and the loop moves on to finalizing.
        if (!next) break;
        // The token is looked at before the result; a job that ended abnormally breaks the run off too.
        Next step =
            job.token.is_cancelled() || !next->second.is_completed() ? Next::BreakOff : Next::Continue;
        if (step == Next::Continue) {
            TestcaseRun& run = next->second.value();
            // VUnit's answer to finish_run_command, not the exit code alone, decides whether the
            // testcase counts as passed.
            if (auto* completed = std::get_if<Completed>(&run.outcome)) {
                auto finishing = vunit::finish_run_command(vunit, *run.testcase_name, completed->passed);
                auto finished = co_await std::move(finishing);
                if (!finished.ok()) {
                    send_diagnostics(clients, job.workspace_root, job.config_path,
                                     {plain("failed to finish simulation")});
                    step = Next::BreakOff;
                } else if (!finished.value()) {
                    all_passed = false;
                }
            } else if (std::holds_alternative<NotStarted>(run.outcome)) {
                // A testcase without a command line counts as a failure, and VUnit is not told
                // about it.
                all_passed = false;
            } else if (std::holds_alternative<Cancelled>(run.outcome)) {
                // A cancelled testcase breaks off the whole run, even when the token itself is not
                // cancelled.
                step = Next::BreakOff;
            } else {
                // A failed testcase sends its error and is reported to VUnit as not passed; the
                // run goes on unless that report fails.
                all_passed = false;
                send_error_diagnostic(clients, job.workspace_root, job.config_path,
                                      std::get<Failed>(run.outcome).error);
                auto finishing = vunit::finish_run_command(vunit, *run.testcase_name, false);
                auto finished = co_await std::move(finishing);
                if (!finished.ok()) step = Next::BreakOff;
            }
        }
        if (step == Next::BreakOff) {
            // The current result, with its testcase lock, goes only after VUnit has been told.
            jobs.abort_all();
            auto aborting = vunit::abort_run_commands(vunit);
            co_await std::move(aborting);
            // Returning here skips the finalize step, so a run that breaks off never sends the
            // "one or more testbenches failed" message.
            co_return;
        }
        // `next` goes here: the testcase's lock is free again.
    }

    // The finalize lock keeps this finalize step apart from other runs of the same workspace; the
    // job lock, held only during the compile stage, is no longer held here.
    auto locking = job.workspace->finalize_lock();
    auto finalize_guard = co_await std::move(locking);
    auto finalizing = vunit::finalize_run_commands(vunit);
    auto finalized = co_await std::move(finalizing);
    // The lock is released as soon as VUnit has finalized, so sending diagnostics never holds it.
    finalize_guard.release();
    if (!finalized.ok()) {
        send_error_diagnostic(clients, job.workspace_root, job.config_path, finalized.error());
    } else if (!finalized.value() || !all_passed) {
        send_diagnostics(clients, job.workspace_root, job.config_path,
                         {plain("one or more testbenches failed")});
    }
}

}  // namespace quarrow::tb_manager::simulate
