// The testbench manager: the handle that main and every connection carry, the
// requests that control connections post on its queue, and the manager task
// that decides, per workspace root, which list, compile and simulation jobs run
// when.
//
// The manager task alone owns TbManagerState; nothing in it is locked. Jobs run
// as tasks of their own and reach the manager only by ending: each job's task
// sends one JobEnded notice (its id, and the text of an exception that escaped
// it) on the state's internal queue. A job the manager has already dropped (a
// clear, or a compile that displaced a list job) is no longer in its records, so
// its late notice is ignored and never takes a newer job's follow-up.
//
// Scheduling per workspace root (roots compare by their "/"-separated
// components; see workspace_key): at most one list or compile job runs; a
// request for a busy root becomes the running job's single follow-up, merged
// with any follow-up already waiting; a compile request cancels a running list
// job; a simulation request waits while a list or compile job of its root runs
// or waits, and otherwise starts at once beside any other simulation run; a
// clear cancels and drops everything of the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shared/context.hpp"
#include "tb_manager/job.hpp"

namespace quarrow::tb_manager {

using control::protocol::SharedString;
using control::protocol::SimulationRequest;

// The requests, as the control channel reads them (a posted simulation list is never empty).
using shared::TbManagerMessage;
using ListTestbenches = control::protocol::ControlMessageToQuarrow::ListTestbenches;
using CompileTestbenches = control::protocol::ControlMessageToQuarrow::CompileTestbenches;
using SimulateTestbenches = control::protocol::ControlMessageToQuarrow::SimulateTestbenches;
using ClearTestbenchConfig = control::protocol::ControlMessageToQuarrow::ClearTestbenchConfig;

using RunPermits = std::shared_ptr<runtime::Semaphore>;

// How the manager starts its jobs: each function makes the job's task body,
// which the manager then runs as a task of its own. Tests put stand-in jobs here.
struct JobLauncher {
    std::function<runtime::Task<void>(JobContext)> list;
    std::function<runtime::Task<void>(JobContext)> compile;
    std::function<runtime::Task<void>(std::vector<SimulationRequest>, JobContext, RunPermits)> simulate;

    // The list job, the compile job and the simulation run.
    static JobLauncher real();
};

// What the manager task is built from.
struct ManagerSetup {
    using VunitClass = std::function<runtime::Task<Result<SharedVunitHandle>>()>;
    // Obtains the VUnit handle once, at the start; a failure ends the manager.
    VunitClass vunit_class;
    JobLauncher jobs;
    // Permits of run_permits; 0 asks the system for its processor count.
    std::size_t run_permits = 0;

    static ManagerSetup real();
};

class TbManager {
public:
    // Creates the shared records and starts the testbench manager task on `ex`;
    // the context's sending end posts to it (shared::post_tb_request).
    static shared::Context create(runtime::Executor ex);
    static shared::Context create(runtime::Executor ex, ManagerSetup setup);
};

// The identity of a workspace root: its "/"-separated components, with empty
// components (repeated and trailing "/") and "." components after the first
// dropped, a leading "/" kept. Components compare byte for byte.
std::string workspace_key(std::string_view root);

// One workspace's request, as the manager keeps it: the request as posted.
// Kinds order the variants: Clear 0, List 1, Compile 2, Simulate 3.
struct TbRequest {
    using Clear = ClearTestbenchConfig;
    using List = ListTestbenches;
    using Compile = CompileTestbenches;
    using Simulate = SimulateTestbenches;
    TbManagerMessage v;

    // The root as the request that this one stems from spelled it; it travels
    // with the request through merges, so every message keeps a client's text.
    const SharedString& workspace_root() const noexcept {
        return std::visit([](const auto& r) -> const SharedString& { return r.workspace_root; }, v);
    }
    SharedString& workspace_root() noexcept {
        return std::visit([](auto& r) -> SharedString& { return r.workspace_root; }, v);
    }

    // The kinds, in the order of the variants.
    enum Kind : std::size_t { kClear, kList, kCompile, kSimulate };
    Kind kind() const noexcept { return static_cast<Kind>(v.index()); }

    // Merges `incoming` into `stored` (neither a Clear). Two simulation requests
    // join their lists: an equal pattern ORs its GUI flag, a new one is appended;
    // the stored root and configuration stay. Otherwise the greater kind wins,
    // and of equal kinds the stored one stays.
    static void merge(TbRequest& stored, TbRequest incoming);
};

enum class JobKind : std::uint8_t { List, Compile, Simulation };

// The end of a job's task; `panic` holds the text of an exception that escaped it.
struct JobEnded {
    std::uint64_t id = 0;
    JobKind kind = JobKind::List;
    std::optional<std::string> panic;
};

// All testbench scheduling state; used by the manager task alone.
class TbManagerState {
public:
    TbManagerState(runtime::Executor ex, std::shared_ptr<shared::ControlClients> control_clients,
                   SharedVunitHandle vunit, std::size_t run_permits, JobLauncher jobs);
    TbManagerState(const TbManagerState&) = delete;
    TbManagerState& operator=(const TbManagerState&) = delete;

    void handle_request(TbRequest request);
    void enqueue(std::string key, TbRequest request);
    void start_pending();
    void clear_workspace(const std::string& key);

    // Takes the job ends that have arrived and handles the first by the order
    // compile, list, simulation (logging a panic, dispatching a follow-up).
    // Stale notices are dropped. False when there was none to handle.
    bool handle_one_ended();
    // Completes once a job end has arrived; takes nothing.
    runtime::Task<void> wait_ended();

    // The state in one line, for tests and diagnostics: per root key, in key
    // order, the running list or compile job with its follow-up, the number of
    // simulation runs and whether the workspace record exists; then the pending
    // queue.
    std::string describe() const;
    const RunPermits& run_permits() const noexcept { return run_permits_; }

private:
    struct RunningJob {
        std::uint64_t id = 0;
        SharedString workspace_root;         // as the job's own request spelled it
        std::optional<TbRequest> follow_up;  // never a Clear
        runtime::CancellationToken token;
        runtime::TaskHandle handle;

        void set_follow_up(TbRequest request);
        std::optional<TbRequest> take_follow_up();
    };
    struct RunningSimulation {
        std::uint64_t id = 0;
        std::string key;
        runtime::CancellationToken token;
        runtime::TaskHandle handle;
    };

    std::shared_ptr<WorkspaceShared> workspace(const std::string& key);
    JobContext context_for(const std::string& key, const TbRequest& request,
                           runtime::CancellationToken& token);
    RunningJob spawn_job(JobKind kind, const std::string& key, const TbRequest& request);
    void spawn_simulation(const std::string& key, TbRequest request);
    runtime::TaskHandle spawn_tracked(runtime::Task<void> job, std::uint64_t id, JobKind kind);
    void finish(JobEnded ended);

    runtime::Executor ex_;
    std::deque<std::pair<std::string, TbRequest>> pending_;
    std::vector<RunningSimulation> running_simulations_;
    SharedVunitHandle vunit_;
    std::shared_ptr<shared::ControlClients> control_clients_;
    RunPermits run_permits_;
    std::map<std::string, std::shared_ptr<WorkspaceShared>> workspaces_;
    std::map<std::string, RunningJob> list_jobs_;
    std::map<std::string, RunningJob> compile_jobs_;

    JobLauncher jobs_;
    std::uint64_t next_id_ = 1;
    runtime::Sender<JobEnded> ended_tx_;
    runtime::Receiver<JobEnded> ended_rx_;
    std::vector<JobEnded> arrived_;  // ends taken off the queue, not yet handled
};

// The manager task: builds its state (obtaining the VUnit handle), then handles
// job ends and requests until the request queue closes.
runtime::Task<void> run(std::shared_ptr<shared::ControlClients> control_clients,
                        runtime::Receiver<TbManagerMessage> requests, ManagerSetup setup);

}  // namespace quarrow::tb_manager
