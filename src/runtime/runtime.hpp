// The asynchronous runtime: one io_context run by one worker per logical
// processor, a blocking pool for work that must not stall the workers, and
// tasks that can be aborted at their next suspension point.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace quarrow::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T>
using Task = asio::awaitable<T>;

// A callable that may own move-only state (std::function needs copies).
class Job {
public:
    Job() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    Job(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
    void operator()() { impl_->call(); }
    explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F f) : fn(std::move(f)) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

// Threads for blocking work, started on demand up to a limit and retired when idle.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::seconds keep_alive = std::chrono::seconds(10));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(Job job);
    // Waits until every queued and running job has finished and all threads have ended.
    void join();

private:
    void worker();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<Job> jobs_;
    std::size_t max_threads_;
    std::chrono::seconds keep_alive_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
public:
    // Builds the runtime: `workers` threads (0 = one per logical processor) and a
    // blocking pool of at most 512 threads.
    static Result<std::unique_ptr<Runtime>> build(std::size_t workers = 0);
    ~Runtime();

    asio::io_context& io() noexcept { return io_; }
    Executor executor() { return io_.get_executor(); }
    BlockingPool& blocking() noexcept { return blocking_; }

    // Runs `main` on the runtime and blocks the calling thread until it ends.
    template <typename T>
    T block_on(Task<T> main) {
        std::promise<T> promise;
        auto future = promise.get_future();
        asio::co_spawn(asio::make_strand(io_), std::move(main),
                       [&promise](std::exception_ptr e, auto... value) {
                           // Chosen by T, not by the arguments: a branch that does not
                           // use them is checked (by clang) as soon as block_on<T> is.
                           if (e) {
                               promise.set_exception(e);
                           } else if constexpr (std::is_void_v<T>) {
                               promise.set_value();
                           } else {
                               promise.set_value(std::move(value)...);
                           }
                       });
        return future.get();
    }

    // Stops the workers, drops every task still pending (each ends at its suspension
    // point), and waits for the blocking pool's jobs to finish, without a time limit.
    void shutdown();

    // The runtime of this process, once built.
    static Runtime& current();

private:
    explicit Runtime(std::size_t workers);

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    BlockingPool blocking_;
    bool shut_down_ = false;
};

// The blocking pool of the current runtime.
BlockingPool& blocking_pool();

namespace detail {
// What a blocking job returns: `fn(stop_token)` when it takes one, else `fn()`.
template <typename F>
struct BlockingCall {
    static constexpr bool kStoppable = std::is_invocable_v<F&, std::stop_token>;
    using Result = typename std::conditional_t<kStoppable, std::invoke_result<F&, std::stop_token>,
                                               std::invoke_result<F&>>::type;
    static Result call(F& fn, std::stop_token stop) {
        if constexpr (kStoppable) {
            return fn(std::move(stop));
        } else {
            return fn();
        }
    }
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its result
// on the coroutine's own executor. An exception thrown by `fn` is rethrown there.
// `fn` may take a std::stop_token: aborting the awaiting task requests a stop, so
// that long work can end early; the coroutine still resumes only once `fn` returned.
template <typename F>
auto spawn_blocking(F fn) -> Task<typename detail::BlockingCall<F>::Result> {
    using R = typename detail::BlockingCall<F>::Result;
    using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto ex = co_await asio::this_coro::executor;
    using Sig = void(std::exception_ptr, V);
    auto init = [ex, fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(ex);
        auto stop = std::make_shared<std::stop_source>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
        blocking_pool().submit(
            [handler = std::move(handler), fn = std::move(fn), work = std::move(work), stop, slot]() mutable {
                std::exception_ptr error;
                std::optional<V> value;
                try {
                    if constexpr (std::is_void_v<R>) {
                        detail::BlockingCall<F>::call(fn, stop->get_token());
                        value.emplace();
                    } else {
                        value.emplace(detail::BlockingCall<F>::call(fn, stop->get_token()));
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                auto target = work.get_executor();
                asio::post(target,
                           [handler = std::move(handler), error, value = std::move(value), slot]() mutable {
                               // The operation is over: a later abort is the coroutine's own.
                               if (slot.is_connected()) slot.clear();
                               if (value) {
                                   std::move(handler)(error, std::move(*value));
                               } else {
                                   std::move(handler)(error, V{});
                               }
                           });
            });
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), Sig>(std::move(init), asio::use_awaitable);
    auto result = co_await std::move(op);
    if constexpr (!std::is_void_v<R>) co_return result;
}

// Runs `fn` on the blocking pool without waiting for it.
void spawn_blocking_detached(Job fn);

// The executor beneath any strands that `ex` is (as the executor of a task,
// from this_coro::executor). A strand made over a strand runs everything on
// the outer strand, so a task or an I/O object that needs a strand of its own
// takes it over this executor.
Executor base_executor(Executor ex);

// A running task that can be aborted: its coroutine ends with operation_aborted
// at the suspension point where it waits (or its next one).
class TaskHandle {
public:
    TaskHandle() = default;
    void abort();
    bool finished() const noexcept;
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    struct State {
        asio::strand<Executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
        explicit State(Executor ex) : strand(asio::make_strand(base_executor(std::move(ex)))) {}
    };
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

// Told the failure's text when a task ends with an exception (not by an abort).
using OnFailure = std::function<void(std::string error)>;

// Starts `task` on a strand of its own over the base executor of `ex` (never on
// a strand of a strand, so it runs beside the task that spawned it); the
// returned handle can abort it. An exception that escapes the task ends only
// that task: it is logged, then handed to `on_failure` when there is one (on
// the task's strand).
TaskHandle spawn(Executor ex, Task<void> task, const char* name = "task", OnFailure on_failure = {});

// Starts a task whose handle is not needed.
inline void spawn_detached(Executor ex, Task<void> task, const char* name = "task") {
    (void)spawn(std::move(ex), std::move(task), name);
}

}  // namespace quarrow::runtime
