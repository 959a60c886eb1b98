// The testbench manager task: per-workspace scheduling of list, compile and
// simulation jobs, merging of requests for busy roots, clears, and the log
// events of jobs that end abnormally.
#include "tb_manager/tb_manager.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/overloaded.hpp"
#include "runtime/join.hpp"
#include "runtime/select.hpp"
#include "tb_manager/compile.hpp"
#include "tb_manager/list.hpp"
#include "tb_manager/simulate.hpp"
#include "telemetry/log.hpp"

// g++ 12 takes the frame allocation and release of an inlined Asio coroutine
// for a mismatched new/delete pair (a false positive of that version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarrow::tb_manager {

namespace {

// Log target of every event this file writes.
constexpr const char* kTarget = "quarrow::tb_manager";

// Picks the panic event text by job kind; the return after the switch covers a value outside the
// three enumerators.
const char* panic_event(JobKind kind) {
    switch (kind) {
        case JobKind::Compile:
            return "workspace compile task panicked";
        case JobKind::List:
            return "workspace list task panicked";
        case JobKind::Simulation:
            return "workspace simulation task panicked";
    }
    return "workspace task panicked";
}

// std::thread::hardware_concurrency may report 0 when the count is unknown; 1 is used then, so the
// run semaphore never starts with zero permits.
std::size_t processor_count() {
    auto n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// Runs one job and reports its end, whichever way it ends, on the manager's queue.
runtime::Task<void> tracked(runtime::Task<void> job, JobEnded notice, runtime::Sender<JobEnded> ended) {
    // The notice goes out on both paths: after a normal end `panic` stays empty, and after an
    // escaped exception it holds that exception's text.
    try {
        co_await std::move(job);
    } catch (...) {
        notice.panic = runtime::detail::describe_exception(std::current_exception());
    }
    // Fails only once the manager has gone; nobody is left to tell then.
    (void)ended.send(std::move(notice));
}

// A Clear has no configuration path, so it gets a reference to a static default value; callers
// never hold a reference into a temporary.
const SharedString& config_of(const TbRequest& r) {
    static const SharedString none;
    return std::visit(Overloaded{[](const TbRequest::Clear&) -> const SharedString& { return none; },
                                 [](const auto& x) -> const SharedString& { return x.config_path; }},
                      r.v);
}

// kNames is indexed by kind(), so it must follow the variant order Clear, List, Compile, Simulate.
// Example: a simulate request with config "c.toml" and patterns "a" and "b" (GUI) gives "simulate
// c.toml [a,b+gui]".
std::string describe_request(const TbRequest& r) {
    static constexpr const char* kNames[] = {"clear", "list", "compile", "simulate"};
    std::string out = kNames[r.kind()];
    if (const auto& config = config_of(r)) out += " " + *config;
    if (const auto* s = std::get_if<TbRequest::Simulate>(&r.v)) {
        out += " [";
        for (std::size_t i = 0; i < s->simulations.size(); ++i) {
            if (i) out += ",";
            out += s->simulations[i].pattern + (s->simulations[i].gui_mode ? "+gui" : "");
        }
        out += "]";
    }
    return out;
}

}  // namespace

// --- roots and requests ---------------------------------------------------------

std::string workspace_key(std::string_view root) {
    // Only an absolute root starts with "/". Trace of "/a//b/./c/": key "/", then "a" gives "/a",
    // the empty part is skipped, "b" gives "/a/b", "." is dropped (not first), "c" gives "/a/b/c",
    // and the trailing empty part is skipped. "./x" keeps its "." and becomes "./x"; "/./a"
    // becomes "/a"; an empty root gives "".
    std::string key;
    if (!root.empty() && root.front() == '/') key = "/";
    bool first = true;
    std::size_t pos = 0;
    // The `<=` makes one last pass for the text after the final "/"; there find returns npos, end
    // becomes size, and pos then passes size.
    while (pos <= root.size()) {
        auto end = root.find('/', pos);
        if (end == std::string_view::npos) end = root.size();
        auto part = root.substr(pos, end - pos);
        // A "." leading a relative path is a component of its own; elsewhere it is not.
        bool keep = !part.empty() && (part != "." || (first && key.empty()));
        if (keep) {
            if (!key.empty() && key.back() != '/') key += '/';
            key += part;
        }
        if (!part.empty()) first = false;
        pos = end + 1;
    }
    return key;
}

// Simulation lists are joined only when both sides are Simulate; any other pair falls to the kind
// comparison below.
void TbRequest::merge(TbRequest& stored, TbRequest incoming) {
    auto* into = std::get_if<Simulate>(&stored.v);
    auto* from = std::get_if<Simulate>(&incoming.v);
    if (into && from) {
        // Each incoming entry is looked up in the stored list, which already holds the entries
        // appended so far, so a pattern repeated in `incoming` also ends up as one entry.
        for (auto& request : from->simulations) {
            auto same =
                std::find_if(into->simulations.begin(), into->simulations.end(),
                             [&](const SimulationRequest& s) { return s.pattern == request.pattern; });
            if (same != into->simulations.end()) {
                same->gui_mode = same->gui_mode || request.gui_mode;
            } else {
                into->simulations.push_back(std::move(request));
            }
        }
        return;
    }
    // Example: stored List (1) and incoming Compile (2) make the stored request the compile, root
    // and configuration included; stored Compile and incoming List leave the stored Compile as it
    // is.
    if (stored.kind() >= incoming.kind()) return;
    stored = std::move(incoming);
}

// --- the state ------------------------------------------------------------------

void TbManagerState::RunningJob::set_follow_up(TbRequest request) {
    // The first request becomes the follow-up as is; every later one is merged into it, so a job
    // carries at most one.
    if (follow_up) {
        TbRequest::merge(*follow_up, std::move(request));
    } else {
        follow_up = std::move(request);
    }
}

// std::exchange leaves `follow_up` empty, so a second take yields nullopt.
std::optional<TbRequest> TbManagerState::RunningJob::take_follow_up() { return std::exchange(follow_up, {}); }

// The job-end queue is made here; its sending end is handed to each job's tracked wrapper, and its
// receiving end is read by the manager task alone.
TbManagerState::TbManagerState(runtime::Executor ex, std::shared_ptr<shared::ControlClients> control_clients,
                               SharedVunitHandle vunit, std::size_t run_permits, JobLauncher jobs)
    : ex_(std::move(ex)),
      vunit_(std::move(vunit)),
      control_clients_(std::move(control_clients)),
      run_permits_(std::make_shared<runtime::Semaphore>(run_permits == 0 ? processor_count() : run_permits)),
      jobs_(std::move(jobs)) {
    auto [tx, rx] = runtime::unbounded_queue<JobEnded>();
    ended_tx_ = std::move(tx);
    ended_rx_ = std::move(rx);
}

void TbManagerState::handle_request(TbRequest request) {
    // Every record is keyed by the normalized key, so two spellings of one root share jobs,
    // follow-ups and the workspace record.
    std::string key = workspace_key(*request.workspace_root());
    switch (request.kind()) {
        case TbRequest::kClear:
            clear_workspace(key);
            return;
        case TbRequest::kList:
        case TbRequest::kCompile:
            if (request.kind() == TbRequest::kCompile) {
                if (auto it = list_jobs_.find(key); it != list_jobs_.end()) {
                    // A compile publishes a testcase list of its own: the list job is moot.
                    RunningJob job = std::move(it->second);
                    list_jobs_.erase(it);
                    job.token.cancel();
                    job.handle.abort();
                    if (auto follow_up = job.take_follow_up()) {
                        // The list's waiting follow-up is kept: the compile is merged into it by
                        // merge's rules, and the result is dispatched as one request.
                        TbRequest::merge(*follow_up, std::move(request));
                        handle_request(std::move(*follow_up));
                    } else {
                        handle_request(std::move(request));
                    }
                    return;
                }
            }
            // A running compile takes the request as its follow-up. Because the branch above has
            // returned for any compile that met a list job, only a List request reaches the list
            // branch.
            if (auto it = compile_jobs_.find(key); it != compile_jobs_.end()) {
                it->second.set_follow_up(std::move(request));
            } else if (auto lit = list_jobs_.find(key); lit != list_jobs_.end()) {
                lit->second.set_follow_up(std::move(request));
            } else {
                // A free root does not start at once: the request goes to the pending queue, and
                // the caller's start_pending starts it.
                enqueue(std::move(key), std::move(request));
            }
            return;
        case TbRequest::kSimulate: {
            // A list or compile waiting in the pending queue also makes the root busy; it counts
            // even though it has not started yet.
            bool busy = list_jobs_.contains(key) || compile_jobs_.contains(key) ||
                        std::any_of(pending_.begin(), pending_.end(), [&](const auto& entry) {
                            return entry.first == key && (entry.second.kind() == TbRequest::kList ||
                                                          entry.second.kind() == TbRequest::kCompile);
                        });
            if (busy) {
                // Enqueued, the simulation is merged into any pending entry of its root and starts
                // only through start_pending.
                enqueue(std::move(key), std::move(request));
            } else {
                spawn_simulation(key, std::move(request));
            }
            return;
        }
    }
}

// The pending queue holds at most one entry per key, at the place where that key first arrived.
void TbManagerState::enqueue(std::string key, TbRequest request) {
    auto same =
        std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.first == key; });
    if (same != pending_.end()) {
        TbRequest::merge(same->second, std::move(request));
    } else {
        pending_.emplace_back(std::move(key), std::move(request));
    }
}

void TbManagerState::start_pending() {
    while (!pending_.empty()) {
        // The entry is moved out before pop_front destroys it.
        auto [key, request] = std::move(pending_.front());
        pending_.pop_front();
        // A root whose job started earlier, even in this same drain, takes the entry as a
        // follow-up rather than a second job.
        if (auto it = compile_jobs_.find(key); it != compile_jobs_.end()) {
            it->second.set_follow_up(std::move(request));
        } else if (auto lit = list_jobs_.find(key); lit != list_jobs_.end()) {
            lit->second.set_follow_up(std::move(request));
        } else if (request.kind() == TbRequest::kList) {
            // spawn_job reads `key` before emplace moves it; these two steps cannot swap places.
            auto job = spawn_job(JobKind::List, key, request);
            list_jobs_.emplace(std::move(key), std::move(job));
        } else if (request.kind() == TbRequest::kCompile) {
            auto job = spawn_job(JobKind::Compile, key, request);
            compile_jobs_.emplace(std::move(key), std::move(job));
        } else if (request.kind() == TbRequest::kSimulate) {
            spawn_simulation(key, std::move(request));
        }
    }
}

void TbManagerState::clear_workspace(const std::string& key) {
    if (auto it = workspaces_.find(key); it != workspaces_.end()) {
        // Job tokens are children of this workspace token (see context_for), so this cancel
        // reaches every job of the root, simulations included; the next request for the key gets a
        // fresh record.
        it->second->token.cancel();
        workspaces_.erase(it);
    }
    for (auto* jobs : {&compile_jobs_, &list_jobs_}) {
        if (auto it = jobs->find(key); it != jobs->end()) {
            it->second.token.cancel();
            it->second.handle.abort();
            // With its record gone, the job's later end notice no longer matches anything and
            // handle_one_ended drops it.
            jobs->erase(it);
        }
    }
    std::erase_if(running_simulations_, [&](RunningSimulation& run) {
        if (run.key != key) return false;
        run.token.cancel();
        run.handle.abort();
        return true;
    });
    std::erase_if(pending_, [&](const auto& entry) { return entry.first == key; });
}

std::shared_ptr<WorkspaceShared> TbManagerState::workspace(const std::string& key) {
    // operator[] inserts an empty slot on first use, and the record is created only then; every
    // later job of the key shares it until a clear erases it.
    auto& slot = workspaces_[key];
    if (!slot) slot = WorkspaceShared::create();
    return slot;
}

JobContext TbManagerState::context_for(const std::string& key, const TbRequest& request,
                                       runtime::CancellationToken& token) {
    auto shared = workspace(key);
    // The out-parameter gets a child of the workspace token, so the job's record and its context
    // hold the same token and either cancel path reaches the job.
    token = shared->token.child();
    // The context carries the root as the request spelled it, not the normalized key.
    return JobContext{control_clients_,  vunit_, request.workspace_root(), config_of(request),
                      std::move(shared), token};
}

runtime::TaskHandle TbManagerState::spawn_tracked(runtime::Task<void> job, std::uint64_t id, JobKind kind) {
    // The notice is built up front with the job's id and kind and an empty panic; tracked fills in
    // the panic only if an exception escapes.
    return runtime::spawn(ex_, tracked(std::move(job), JobEnded{id, kind, std::nullopt}, ended_tx_),
                          "tb_manager job");
}

TbManagerState::RunningJob TbManagerState::spawn_job(JobKind kind, const std::string& key,
                                                     const TbRequest& request) {
    RunningJob job;
    // Ids only grow and are never reused, so a stale notice cannot match a newer job of the same
    // root.
    job.id = next_id_++;
    job.workspace_root = request.workspace_root();
    auto context = context_for(key, request, job.token);
    // Any kind other than List makes a compile job.
    auto body = kind == JobKind::List ? jobs_.list(std::move(context)) : jobs_.compile(std::move(context));
    job.handle = spawn_tracked(std::move(body), job.id, kind);
    return job;
}

void TbManagerState::spawn_simulation(const std::string& key, TbRequest request) {
    RunningSimulation run;
    run.id = next_id_++;
    run.key = key;
    auto context = context_for(key, request, run.token);
    // std::get throws when the request is not a Simulate; every caller passes only Simulate
    // requests here.
    auto& simulate = std::get<TbRequest::Simulate>(request.v);
    // All simulation runs, across every workspace, share one permit semaphore.
    auto body = jobs_.simulate(std::move(simulate.simulations), std::move(context), run_permits_);
    run.handle = spawn_tracked(std::move(body), run.id, JobKind::Simulation);
    running_simulations_.push_back(std::move(run));
}

runtime::Task<void> TbManagerState::wait_ended() { return ended_rx_.wait_ready(); }

bool TbManagerState::handle_one_ended() {
    while (auto e = ended_rx_.try_receive()) arrived_.push_back(std::move(*e));
    for (JobKind kind : {JobKind::Compile, JobKind::List, JobKind::Simulation}) {
        auto it =
            std::find_if(arrived_.begin(), arrived_.end(), [&](const JobEnded& e) { return e.kind == kind; });
        while (it != arrived_.end()) {
            JobEnded ended = std::move(*it);
            it = arrived_.erase(it);
            bool known = false;
            if (kind == JobKind::Simulation) {
                known = std::any_of(running_simulations_.begin(), running_simulations_.end(),
                                    [&](const RunningSimulation& r) { return r.id == ended.id; });
            } else {
                auto& jobs = kind == JobKind::Compile ? compile_jobs_ : list_jobs_;
                known = std::any_of(jobs.begin(), jobs.end(),
                                    [&](const auto& j) { return j.second.id == ended.id; });
            }
            if (known) {
                finish(std::move(ended));
                // One end per call; the rest stay in arrived_ for the next loop pass, which
                // handles them before any new request.
                return true;
            }
            // A job dropped earlier by a clear or a compile: its end means nothing now.
            it = std::find_if(it, arrived_.end(), [&](const JobEnded& e) { return e.kind == kind; });
        }
    }
    return false;
}

void TbManagerState::finish(JobEnded ended) {
    if (ended.kind == JobKind::Simulation) {
        // finish is reached only for ids that handle_one_ended found in the records, so this
        // search always succeeds.
        auto it = std::find_if(running_simulations_.begin(), running_simulations_.end(),
                               [&](const RunningSimulation& r) { return r.id == ended.id; });
        if (ended.panic) {
            // The log names the normalized key, not the spelling the client used.
            QLOG_ERROR(kTarget, panic_event(ended.kind), log::f("workspace_root", it->key),
                       log::f("error", *ended.panic));
        }
        running_simulations_.erase(it);
        return;
    }
    auto& jobs = ended.kind == JobKind::Compile ? compile_jobs_ : list_jobs_;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const auto& j) { return j.second.id == ended.id; });
    if (ended.panic) {
        QLOG_ERROR(kTarget, panic_event(ended.kind), log::f("workspace_root", it->first),
                   log::f("error", *ended.panic));
    }
    auto follow_up = it->second.take_follow_up();
    // The root is moved out and the record erased before dispatch, so the follow-up finds its root
    // free and is enqueued, or started for a simulation.
    SharedString root = std::move(it->second.workspace_root);
    jobs.erase(it);
    if (follow_up) {
        // The follow-up is the job's sequel: it runs, and reports, under the
        // root text of the job that ended, whichever spelling it came with.
        follow_up->workspace_root() = std::move(root);
        // A list or compile follow-up only lands in the pending queue here; the run loop's
        // start_pending after this call starts it.
        handle_request(std::move(*follow_up));
    }
}

std::string TbManagerState::describe() const {
    // std::map puts the roots in key order. Example output: "/w: list{compile c.toml} ws; /x:
    // sims=2 ws | pending /y: list c.toml".
    std::map<std::string, std::string> roots;
    for (const auto& [key, job] : list_jobs_) {
        roots[key] += " list";
        if (job.follow_up) roots[key] += "{" + describe_request(*job.follow_up) + "}";
    }
    for (const auto& [key, job] : compile_jobs_) {
        roots[key] += " compile";
        if (job.follow_up) roots[key] += "{" + describe_request(*job.follow_up) + "}";
    }
    std::map<std::string, int> sims;
    for (const auto& run : running_simulations_) ++sims[run.key];
    for (const auto& [key, n] : sims) roots[key] += " sims=" + std::to_string(n);
    for (const auto& [key, shared] : workspaces_) roots[key] += " ws";
    std::string out;
    for (const auto& [key, text] : roots) out += (out.empty() ? "" : "; ") + key + ":" + text;
    for (const auto& [key, request] : pending_) out += " | pending " + key + ": " + describe_request(request);
    return out;
}

// --- the task -------------------------------------------------------------------

runtime::Task<void> run(std::shared_ptr<shared::ControlClients> control_clients,
                        runtime::Receiver<TbManagerMessage> requests, ManagerSetup setup) {
    // Jobs get strands of their own over the runtime's executor, never one over
    // this task's strand, where a job that blocks its thread would stall the
    // manager and every other job with it.
    auto own = co_await boost::asio::this_coro::executor;
    // Jobs are spawned on this base executor.
    auto ex = runtime::base_executor(own);
    // A failure by default, so `handle` holds a result even before the lookup has run.
    Result<SharedVunitHandle> handle = fail("no VUnit handle");
    // Errors thrown by the lookup, typed or standard, become the failed result and take the same
    // logged-exit path as a returned failure.
    try {
        auto lookup = setup.vunit_class();
        handle = co_await std::move(lookup);
    } catch (const ErrorException& e) {
        handle = e.error();
    } catch (const std::exception& e) {
        handle = fail(e.what());
    }
    if (!handle.ok()) {
        QLOG_ERROR(kTarget, "tb_manager init", log::f("error", handle.error().report()));
        co_return;  // dropping `requests` makes every later posting fail
    }
    // The state exists only after the handle has been obtained; no request is read before then.
    TbManagerState state(ex, std::move(control_clients), std::move(handle).value(), setup.run_permits,
                         std::move(setup.jobs));
    while (true) {
        // Job ends come before new requests, and start_pending after each end starts what the end
        // released.
        if (state.handle_one_ended()) {
            state.start_pending();
            continue;
        }
        // All queued requests are handled before one start_pending, so several posts for one root
        // merge in the pending queue first.
        if (auto message = requests.try_receive()) {
            state.handle_request(TbRequest{std::move(*message)});
            while (auto more = requests.try_receive()) state.handle_request(TbRequest{std::move(*more)});
            state.start_pending();
            continue;
        }
        // Closed: running jobs are not cancelled; they run to their end.
        if (requests.is_finished()) co_return;
        // The wait takes nothing off either queue; the loop checks both again after it wakes.
        auto either = runtime::wait_either(requests.wait_ready(), state.wait_ended());
        co_await std::move(either);
    }
}

// Binds each launcher slot to the list job, the compile job and the simulation run.
JobLauncher JobLauncher::real() {
    return JobLauncher{
        [](JobContext job) { return list::run_list_job(std::move(job)); },
        [](JobContext job) { return compile::compile_task(std::move(job)); },
        [](std::vector<SimulationRequest> simulations, JobContext job, RunPermits permits) {
            return simulate::run_simulation_task(std::move(simulations), std::move(job), std::move(permits));
        },
    };
}

ManagerSetup ManagerSetup::real() {
    // A permit count of 0 makes the state use the processor count.
    return ManagerSetup{[] { return vunit::vunit_class(); }, JobLauncher::real(), 0};
}

shared::Context TbManager::create(runtime::Executor ex) {
    return create(std::move(ex), ManagerSetup::real());
}

shared::Context TbManager::create(runtime::Executor ex, ManagerSetup setup) {
    // The returned context keeps the sending end, and the manager task owns the receiving end
    // together with the context's control clients.
    auto [tx, rx] = runtime::unbounded_queue<TbManagerMessage>();
    auto context = shared::Context::create(std::move(tx));
    runtime::spawn_detached(ex, run(context.control_clients, std::move(rx), std::move(setup)), "tb_manager");
    return context;
}

}  // namespace quarrow::tb_manager
