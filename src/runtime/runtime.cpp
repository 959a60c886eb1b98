// The runtime: its worker threads, the blocking pool and abortable tasks.
#include "runtime/runtime.hpp"

#include "runtime/join.hpp"

#include <boost/system/system_error.hpp>

#include "telemetry/log.hpp"

namespace quarrow::runtime {

namespace {
// The runtime that current() returns; build() stores each newly built runtime here, replacing any
// earlier one.
std::atomic<Runtime*> g_runtime{nullptr};
constexpr std::size_t kMaxBlockingThreads = 512;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::seconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { join(); }

// Queues the job, then either hands it to a worker already waiting or starts a new detached thread
// if the cap allows. Jobs that find every thread busy at the cap stay in jobs_ until a worker
// loops back to the queue.
void BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
        cv_.notify_one();
        return;
    }
    if (threads_ < max_threads_) {
        // Counted under the lock before the thread exists, so a join() that runs first still waits
        // for this thread.
        ++threads_;
        std::thread([this] { worker(); }).detach();
    }
    // Otherwise the job waits for the next thread that becomes free.
}

// Drains jobs_ before it looks at stopping_, so join() lets queued jobs finish. A worker retires
// once keep_alive_ passes with no job and no stop.
void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The lock is released while the job runs, so submit() and other workers are not held
            // up.
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; one that throws ends only itself.
            }
            // Destroys the job's captured state before the lock is retaken, so those destructors
            // run without mutex_ held.
            job = Job();
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        // The predicate absorbs spurious wakeups; false means keep_alive_ elapsed with nothing to
        // do.
        bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woke) break;  // idle too long: retire
    }
    // Decremented under the lock that join()'s predicate reads threads_ with.
    --threads_;
    done_cv_.notify_all();
}

void BlockingPool::join() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
}

// The work guard stops run() from returning when no handlers are queued. Each worker calls run()
// again after a handler throws, because run() passes such exceptions out.
Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)), blocking_(kMaxBlockingThreads) {
    work_.emplace(io_.get_executor());
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this] {
            while (true) {
                try {
                    io_.run();
                    break;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the worker down with it.
                    QLOG_ERROR("quarrow::runtime", "task failed", log::f("error", e.what()));
                }
            }
        });
    }
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers) {
    if (workers == 0) {
        // hardware_concurrency() may report 0, hence the fallback to one worker.
        workers = std::thread::hardware_concurrency();
        if (workers == 0) workers = 1;
    }
    try {
        std::unique_ptr<Runtime> rt(new Runtime(workers));
        g_runtime.store(rt.get());
        return rt;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Runtime::~Runtime() {
    shutdown();
    Runtime* self = this;
    // Clears the global only if it still points here, so destroying an older runtime leaves a
    // newer one registered.
    g_runtime.compare_exchange_strong(self, nullptr);
}

// Order: drop the work guard, stop the io_context so pending handlers are not run, join the
// workers, and only then wait on the blocking pool.
void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    blocking_.join();
}

Runtime& Runtime::current() {
    auto* rt = g_runtime.load();
    if (!rt) {
        std::fputs("no runtime has been built\n", stderr);
        std::abort();
    }
    return *rt;
}

BlockingPool& blocking_pool() { return Runtime::current().blocking(); }

void spawn_blocking_detached(Job fn) { blocking_pool().submit(std::move(fn)); }

void TaskHandle::abort() {
    if (!state_) return;
    auto state = state_;
    // The signal is emitted on the task's own strand, the executor its coroutine runs on. The
    // captured copy of state keeps it alive until the post runs.
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const noexcept { return state_ && state_->finished.load(); }

// Unwraps strands of either type until neither matches. For example, a strand<any_io_executor>
// over a strand<io_context::executor_type> yields the plain io_context executor.
Executor base_executor(Executor ex) {
    while (true) {
        if (const auto* s = ex.target<asio::strand<Executor>>()) {
            Executor inner = s->get_inner_executor();
            ex = std::move(inner);
        } else if (const auto* io = ex.target<asio::strand<asio::io_context::executor_type>>()) {
            Executor inner = io->get_inner_executor();
            ex = std::move(inner);
        } else {
            return ex;
        }
    }
}

TaskHandle spawn(Executor ex, Task<void> task, const char* name, OnFailure on_failure) {
    auto state = std::make_shared<TaskHandle::State>(std::move(ex));
    // Started from a handler of its own: co_spawn alone may run the task's first
    // steps at once, on the spawning task's thread and inside its strand.
    asio::post(
        state->strand, [state, name, task = std::move(task), on_failure = std::move(on_failure)]() mutable {
            asio::co_spawn(state->strand, std::move(task),
                           asio::bind_cancellation_slot(
                               state->signal.slot(),
                               [state, name, on_failure = std::move(on_failure)](std::exception_ptr e) {
                                   // Set before the error check, so finished() turns true after
                                   // success, abort or failure alike.
                                   state->finished.store(true);
                                   // A null pointer means normal completion; operation_aborted
                                   // means an abort, which is neither logged nor reported.
                                   if (!e || detail::is_operation_aborted(e)) return;
                                   std::string error = detail::describe_exception(e);
                                   QLOG_ERROR("quarrow::runtime", "task ended with an error",
                                              log::f("task", name), log::f("error", error));
                                   if (on_failure) on_failure(std::move(error));
                               }));
        });
    return TaskHandle(std::move(state));
}

}  // namespace quarrow::runtime
