// The per-testcase jobs of a simulation run.
#include <utility>

#include "tb_manager/simulate.hpp"
#include "tb_manager/subprocess_output.hpp"

namespace quarrow::tb_manager::simulate {

namespace sp = subprocess_output;

// Takes VUnit's command words by value and appends to them, so the caller's list is consumed; for
// example {"sim", "-x"} with "lib.tb.t1" and gui true becomes {"sim", "-x", "--wait",
// "--name=lib.tb.t1"}, with "--wait" always ahead of the name option.
std::vector<std::string> simulator_command_line(std::vector<std::string> vunit_command,
                                                const std::string& testcase_name, bool gui) {
    if (gui) vunit_command.push_back("--wait");
    vunit_command.push_back("--name=" + testcase_name);
    return vunit_command;
}

std::optional<TestcaseJobs> start_testcases(runtime::Executor ex, SharedVunit vunit,
                                            std::shared_ptr<WorkspaceShared> workspace,
                                            const runtime::CancellationToken& token, RunPermits run_permits,
                                            shared::ControlClients& clients,
                                            std::deque<RunCommandRecord> commands) {
    TestcaseJobs jobs;
    // Commands are launched in the deque's order, and each job gets its own child token so that
    // cancelling the run reaches every testcase.
    for (auto& command : commands) {
        if (token.is_cancelled()) return std::nullopt;  // dropping `jobs` aborts those started
        // The launch is registered with the control clients before the job is spawned, using the
        // output file name the testcase writes to.
        clients.insert_launched_simulation(*command.testcase_name, command.output_file_name.string());
        jobs.spawn(ex, run_testcase(std::move(command.output_file_name), workspace, command.testcase_name,
                                    token.child(), run_permits, vunit, command.gui));
    }
    return jobs;
}

runtime::Task<TestcaseRun> run_testcase(std::filesystem::path output_file_name,
                                        std::shared_ptr<WorkspaceShared> workspace,
                                        SharedString testcase_name, runtime::CancellationToken token,
                                        RunPermits run_permits, SharedVunit vunit, bool gui) {
    // The per-testcase lock is awaited before the cancellation check, so every returned run
    // carries its guard, and the outcome starts as Cancelled so that an early return reports
    // cancellation.
    auto locking = workspace->testcase_lock(*testcase_name);
    auto guard = co_await std::move(locking);
    TestcaseRun run{testcase_name, std::move(guard), Cancelled{}};
    if (token.is_cancelled()) co_return run;

    // The permit bounds how many simulations run at once; it is held as a local until the
    // coroutine returns, covering the whole subprocess wait.
    auto acquiring = run_permits->acquire();
    auto permit = co_await std::move(acquiring);

    auto asking = vunit::start_run_command(vunit, *testcase_name);
    auto command = co_await std::move(asking);
    if (!command.ok()) {
        run.outcome = Failed{std::move(command).error()};
        co_return run;
    }
    // VUnit answered None for this testcase, which is not an error, so the run is reported as not
    // started.
    if (!command->has_value()) {
        run.outcome = NotStarted{};
        co_return run;
    }
    // The outer dereference opens the Result and the inner one opens the optional checked just
    // above.
    auto line = simulator_command_line(std::move(**command), *testcase_name, gui);

    auto child = sp::spawn_with_output(line, output_file_name);
    if (!child.ok()) {
        run.outcome =
            Failed{TbManagerError{TbManagerError::SimTestcase{testcase_name, std::move(child).error()}}
                       .into_error()};
        co_return run;
    }
    // The wait observes the token, so a cancellation ends it with sp::Cancelled instead of a pass
    // or fail value.
    auto waiting = sp::wait_for_simulation_subprocess(std::move(child).value(), token);
    auto outcome = co_await std::move(waiting);
    if (std::holds_alternative<sp::Cancelled>(outcome)) {
        run.outcome = Cancelled{};
    } else if (auto& passed = std::get<Result<bool>>(outcome); passed.ok()) {
        run.outcome = Completed{passed.value()};
    } else {
        run.outcome =
            Failed{TbManagerError{TbManagerError::SimTestcase{testcase_name, std::move(passed).error()}}
                       .into_error()};
    }
    co_return run;
}

}  // namespace quarrow::tb_manager::simulate
