// The state that every job of one workspace root shares: the workspace's
// cancellation token and the asynchronous locks that keep its jobs apart.
//
// One record per workspace root, held by the testbench manager and by each job of
// that root (shared ownership; the record lives until the last holder lets go).
// `token` and the three kinds of lock are safe to use from any task. The map of
// testcase locks sits behind a short synchronous lock, held only to look a name up
// or insert it, never across a wait; an entry, once made, stays for the record's life.
//
// Lock rules of the jobs: a per-testcase job takes its testcase lock before its run
// permit; no task holds the job lock and the finalize lock together. None of the
// lock waits watches the token: aborting the waiting task is what ends them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "parkmeter/metered_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quarrow::tb_manager {

class WorkspaceShared {
public:
    using Guard = runtime::AsyncMutex::Guard;

    // A record with a token that is not cancelled, both locks free and no testcase locks.
    static std::shared_ptr<WorkspaceShared> create();
    WorkspaceShared();

    // Every job of the root gets a child of it; cancelling it cancels them all.
    runtime::CancellationToken token;

    // Held by a list job, a compile job and the compile stage of a simulation run.
    runtime::Task<Guard> job_lock();
    // Held by a per-testcase job until the run is done with that testcase, so one
    // testcase of the workspace never runs twice at once. The guard keeps the
    // testcase's mutex alive on its own.
    runtime::Task<Guard> testcase_lock(std::string testcase_name);
    // Held by a simulation run around its finalize step.
    runtime::Task<Guard> finalize_lock();

    // The number of testcase names that have a lock (for tests and diagnostics).
    std::size_t testcase_lock_count();

private:
    using TestcaseLocks = std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>>;

    runtime::AsyncMutex job_lock_;
    parkmeter::MeteredMutex<TestcaseLocks> testcase_locks_;
    runtime::AsyncMutex finalize_lock_;
};

}  // namespace quarrow::tb_manager
