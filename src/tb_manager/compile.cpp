// The compile job.
#include "tb_manager/compile.hpp"

#include <filesystem>
#include <utility>
#include <variant>

#include "tb_manager/compile_output.hpp"
#include "tb_manager/subprocess_output.hpp"

namespace quarrow::tb_manager::compile {

using control::protocol::ControlMessageFromQuarrow;
namespace sp = subprocess_output;

namespace {

// Whether a start failure left a freshly created (truncated) output file behind.
// When it did not, the file may hold an earlier run's output, which must not be
// shown as this run's.
bool output_file_is_fresh(const Error& start_failure) {
    // Only the SpawnFailed kind counts as fresh; for every other kind the caller passes no output
    // file to the parser.
    return start_failure.kind() == ErrorKind::SpawnFailed;
}

}  // namespace

void publish_compile_result(shared::ControlClients& clients, const SharedString& workspace_root,
                            const SharedString& config_path, std::vector<Diagnostic> diagnostics,
                            const std::vector<TestcaseInfo>& testcases,
                            const std::optional<std::vector<std::string>>& simulation_patterns) {
    // The diagnostics are copied into this first message because they are moved into the third.
    clients.broadcast(ControlMessageFromQuarrow{
        ControlMessageFromQuarrow::WorkspaceDiagnostics{workspace_root, config_path, diagnostics}});
    clients.broadcast(
        ControlMessageFromQuarrow{ControlMessageFromQuarrow::TestcaseList{workspace_root, testcases}});
    // Computed before the move below; a run with no diagnostics counts as a success.
    bool success = diagnostics.empty();
    clients.broadcast(ControlMessageFromQuarrow{ControlMessageFromQuarrow::TestbenchCompileFinished{
        workspace_root, config_path, success, std::move(diagnostics), simulation_patterns}});
}

runtime::Task<std::optional<Compiled>> run_compile_job(
    std::optional<std::vector<std::string>> simulation_patterns, JobContext job) {
    // The workspace lock is awaited first, and cancellation is checked only after it is granted,
    // so a job cancelled while waiting ends without publishing anything.
    auto locking = job.workspace->job_lock();
    auto guard = co_await std::move(locking);
    if (job.token.is_cancelled()) co_return std::nullopt;

    // Captures by reference; it is only called inside this coroutine, whose frame holds everything
    // it uses.
    auto publish = [&](std::vector<Diagnostic> diagnostics, const std::vector<TestcaseInfo>& testcases) {
        publish_compile_result(*job.control_clients, job.workspace_root, job.config_path,
                               std::move(diagnostics), testcases, simulation_patterns);
    };

    auto preparing = vunit::prepare_compilation(job.vunit, std::filesystem::path(*job.workspace_root),
                                                std::filesystem::path(*job.config_path));
    auto prepared = co_await std::move(preparing);
    if (!prepared.ok()) {
        // A failed preparation is reported as one diagnostic with an empty testcase list.
        publish({diagnostic_from_error(prepared.error())}, {});
        co_return std::nullopt;
    }
    CompilePreparation preparation = std::move(prepared).value();

    // Commands run one at a time, in order; cancellation is checked before each one, and any
    // failure publishes its diagnostics and ends the job without running the rest.
    while (!preparation.commands.empty()) {
        CompileCommandRecord command = std::move(preparation.commands.front());
        preparation.commands.pop_front();
        if (job.token.is_cancelled()) co_return std::nullopt;
        // The source path as a shared string, attached to diagnostics from this command.
        SharedString source = std::make_shared<const std::string>(command.source_file->string());

        auto child = sp::spawn_with_output(command.command_line, command.compile_output_file);
        if (!child.ok()) {
            std::optional<std::filesystem::path> output;
            // Without a fresh file the parser gets no output path, so an earlier run's output is
            // never read as this run's.
            if (output_file_is_fresh(child.error())) output = command.compile_output_file;
            publish(compile_output::parse_compile_output(output, std::move(child).error(), source),
                    preparation.testcases);
            co_return std::nullopt;
        }
        auto waiting = sp::wait_for_compile_subprocess(std::move(child).value(), job.token);
        auto outcome = co_await std::move(waiting);
        // A cancelled wait ends the job without publishing a result.
        if (std::holds_alternative<sp::Cancelled>(outcome)) co_return std::nullopt;
        auto& compiled = std::get<Result<void>>(outcome);
        if (!compiled.ok()) {
            publish(compile_output::parse_compile_output(command.compile_output_file,
                                                         std::move(compiled).error(), source),
                    preparation.testcases);
            co_return std::nullopt;
        }

        // A source file is marked compiled only after its compiler process succeeded; a failed
        // mark is reported and stops the remaining commands.
        auto marking = vunit::mark_source_file_compiled(preparation.vunit, *command.source_file);
        auto marked = co_await std::move(marking);
        if (!marked.ok()) {
            publish({diagnostic_from_error(marked.error())}, preparation.testcases);
            co_return std::nullopt;
        }
    }
    // Empty diagnostics, so the finished message reports success together with the prepared
    // testcases.
    publish({}, preparation.testcases);
    co_return Compiled{std::move(preparation.vunit), std::move(preparation.testcases)};
}

runtime::Task<void> compile_task(JobContext job) {
    if (job.token.is_cancelled()) co_return;
    // Runs the job without simulation patterns and discards its result; only its published
    // messages remain.
    auto compiling = run_compile_job(std::nullopt, std::move(job));
    (void)co_await std::move(compiling);
}

}  // namespace quarrow::tb_manager::compile
