// Tasks whose end is observed: a join handle that tells a normal end from an
// escaped exception ("panic") or an abort, and a task set whose results are
// taken in the order in which its tasks end and which aborts every task it still
// holds when it is dropped.
//
// A spawned task runs on a strand of its own (like runtime::spawn). Its end is
// recorded once, in a shared state guarded by that state's std::mutex, which is
// held only to store or take the outcome and is never held while a waiter runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"

namespace quarrow::runtime {

// How a task ended: with its value, with an exception that escaped it, or
// aborted through its handle or its set.
template <typename T>
class TaskOutcome {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    enum class Kind { Completed, Panicked, Aborted };

    TaskOutcome() : kind_(Kind::Aborted) {}
    static TaskOutcome completed(Value v) { return TaskOutcome(Kind::Completed, std::move(v), {}); }
    static TaskOutcome panicked(std::string text) {
        return TaskOutcome(Kind::Panicked, std::nullopt, std::move(text));
    }
    static TaskOutcome aborted() { return TaskOutcome(); }

    Kind kind() const noexcept { return kind_; }
    bool is_completed() const noexcept { return kind_ == Kind::Completed; }
    bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
    bool is_aborted() const noexcept { return kind_ == Kind::Aborted; }
    // The task's value; only after a normal end.
    Value& value() & { return *value_; }
    Value&& value() && { return std::move(*value_); }
    // The text of the exception that escaped the task; only after a panic.
    const std::string& panic_text() const noexcept { return panic_; }

private:
    TaskOutcome(Kind k, std::optional<Value> v, std::string p)
        : kind_(k), value_(std::move(v)), panic_(std::move(p)) {}
    Kind kind_;
    std::optional<Value> value_;
    std::string panic_;
};

namespace detail {

// The text of an exception that escaped a task.
std::string describe_exception(std::exception_ptr e);
bool is_operation_aborted(std::exception_ptr e);

// The abort side of one spawned task.
struct AbortState {
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> abort_requested{false};
    std::atomic<bool> finished{false};
    explicit AbortState(Executor ex) : strand(asio::make_strand(base_executor(std::move(ex)))) {}
    void abort(const std::shared_ptr<AbortState>& self) {
        abort_requested.store(true);
        asio::post(self->strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
    }
};

template <typename T>
TaskOutcome<T> outcome_of(const AbortState& abort, std::exception_ptr e, typename TaskOutcome<T>::Value v) {
    if (!e) return TaskOutcome<T>::completed(std::move(v));
    if (abort.abort_requested.load() && is_operation_aborted(e)) return TaskOutcome<T>::aborted();
    return TaskOutcome<T>::panicked(describe_exception(e));
}

// Starts `task` on its own strand (over the base executor); `on_end` gets the outcome exactly once, on
// that strand (or, when the runtime drops the task unfinished, never).
template <typename T, typename OnEnd>
std::shared_ptr<AbortState> start(Executor ex, Task<T> task, OnEnd on_end) {
    auto abort = std::make_shared<AbortState>(std::move(ex));
    auto done = [abort, on_end = std::move(on_end)](std::exception_ptr e, auto... value) mutable {
        abort->finished.store(true);
        // Chosen by T, not by the arguments: a branch that does not use them is
        // checked (by clang) as soon as start<T> is, so it must be valid for this T.
        if constexpr (std::is_void_v<T>) {
            on_end(outcome_of<T>(*abort, e, std::monostate{}));
        } else {
            on_end(outcome_of<T>(*abort, e, std::move(value)...));
        }
    };
    // Started from a handler of its own, never inside the spawning task (see spawn).
    asio::post(abort->strand, [abort, task = std::move(task), done = std::move(done)]() mutable {
        asio::co_spawn(abort->strand, std::move(task),
                       asio::bind_cancellation_slot(abort->signal.slot(), std::move(done)));
    });
    return abort;
}

}  // namespace detail

// The handle of one task started with spawn_joinable. Dropping the handle lets the
// task run on; abort() ends it at its next suspension point.
template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;

    void abort() {
        if (abort_) abort_->abort(abort_);
    }
    bool is_finished() const noexcept { return abort_ && abort_->finished.load(); }
    explicit operator bool() const noexcept { return static_cast<bool>(abort_); }

    // Waits for the task's end and takes its outcome; call once. Aborting the
    // waiting task ends the wait (the joined task runs on).
    Task<TaskOutcome<T>> join() {
        auto result = result_;
        auto init = [result](auto handler) {
            auto w = Result::Waiters::make(std::move(handler));
            std::unique_lock lock(result->mutex);
            if (result->outcome) {
                auto o = std::move(*result->outcome);
                result->outcome.reset();
                lock.unlock();
                Result::Waiters::complete(std::move(w), {}, std::move(o));
                return;
            }
            result->waiters.park(std::move(w),
                                 Result::Waiters::remover(result, &Result::mutex, &Result::waiters));
        };
        auto op = asio::async_initiate<decltype(asio::use_awaitable), typename Result::Waiters::Signature>(
            std::move(init), asio::use_awaitable);
        co_return co_await std::move(op);
    }

    template <typename U>
    friend JoinHandle<U> spawn_joinable(Executor ex, Task<U> task);

private:
    struct Result {
        using Waiters = detail::WaitList<TaskOutcome<T>>;
        std::mutex mutex;
        std::optional<TaskOutcome<T>> outcome;
        Waiters waiters;
    };
    std::shared_ptr<Result> result_;
    std::shared_ptr<detail::AbortState> abort_;
};

// Starts `task` on a strand of its own over `ex` and returns its join handle.
template <typename T>
JoinHandle<T> spawn_joinable(Executor ex, Task<T> task) {
    using Result = typename JoinHandle<T>::Result;
    JoinHandle<T> handle;
    handle.result_ = std::make_shared<Result>();
    handle.abort_ =
        detail::start<T>(std::move(ex), std::move(task), [result = handle.result_](TaskOutcome<T> o) {
            std::unique_lock lock(result->mutex);
            if (auto w = result->waiters.pop_front()) {
                lock.unlock();
                Result::Waiters::complete(std::move(*w), {}, std::move(o));
                return;
            }
            result->outcome = std::move(o);
        });
    return handle;
}

// A set of tasks whose outcomes are taken in the order in which the tasks end.
// Dropping the set aborts every task it still holds; their outcomes are lost.
// One owner uses the set (spawn and join_next are not for concurrent callers).
template <typename T>
class JoinSet {
public:
    using Id = std::uint64_t;

    JoinSet() : shared_(std::make_shared<Shared>()) {}
    JoinSet(JoinSet&&) noexcept = default;
    JoinSet& operator=(JoinSet&& o) noexcept {
        if (this != &o) {
            abort_all();
            shared_ = std::move(o.shared_);
            running_ = std::move(o.running_);
            next_id_ = o.next_id_;
        }
        return *this;
    }
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;
    ~JoinSet() { abort_all(); }

    // Starts `task` in the set; the id comes back with its outcome.
    Id spawn(Executor ex, Task<T> task) {
        Id id = next_id_++;
        std::weak_ptr<Shared> weak = shared_;
        auto abort = detail::start<T>(std::move(ex), std::move(task), [weak, id](TaskOutcome<T> o) {
            if (auto s = weak.lock()) s->finish(id, std::move(o));
        });
        running_.emplace(id, std::move(abort));
        return id;
    }

    // Tasks started and not yet taken by join_next.
    std::size_t size() const noexcept { return running_.size(); }
    bool empty() const noexcept { return running_.empty(); }

    // Aborts every task still in the set; their outcomes (aborted, or what they
    // reached first) still come out of join_next.
    void abort_all() {
        for (auto& [id, a] : running_) a->abort(a);
    }
    void abort(Id id) {
        if (auto it = running_.find(id); it != running_.end()) it->second->abort(it->second);
    }

    // The next task to end and its outcome, or nothing when the set is empty.
    // Aborting the waiting task ends the wait; no outcome is lost by it.
    Task<std::optional<std::pair<Id, TaskOutcome<T>>>> join_next() {
        while (true) {
            if (auto r = try_join_next()) co_return r;
            if (running_.empty()) co_return std::nullopt;
            auto ready = wait_ready();
            co_await std::move(ready);
        }
    }

    // The outcome of a task that has already ended, without waiting.
    std::optional<std::pair<Id, TaskOutcome<T>>> try_join_next() {
        std::unique_lock lock(shared_->mutex);
        if (shared_->ended.empty()) return std::nullopt;
        auto entry = std::move(shared_->ended.front());
        shared_->ended.pop_front();
        lock.unlock();
        running_.erase(entry.first);
        return entry;
    }

    // Completes once an outcome is waiting to be taken; takes nothing, so that it
    // can be raced against other waits (see runtime::wait_either). With no task
    // in the set it waits until one is spawned and ends.
    Task<void> wait_ready() {
        auto shared = shared_;
        auto init = [shared](auto handler) {
            auto w = Shared::Waiters::make(std::move(handler));
            std::unique_lock lock(shared->mutex);
            if (!shared->ended.empty()) {
                lock.unlock();
                Shared::Waiters::complete(std::move(w), {});
                return;
            }
            shared->waiters.park(std::move(w),
                                 Shared::Waiters::remover(shared, &Shared::mutex, &Shared::waiters));
        };
        auto op = asio::async_initiate<decltype(asio::use_awaitable), typename Shared::Waiters::Signature>(
            std::move(init), asio::use_awaitable);
        co_await std::move(op);
    }

private:
    // Outcomes in order of ending; parked readiness waits are woken by each.
    struct Shared {
        using Waiters = detail::WaitList<>;
        std::mutex mutex;
        std::deque<std::pair<Id, TaskOutcome<T>>> ended;
        Waiters waiters;
        void finish(Id id, TaskOutcome<T> o) {
            std::unique_lock lock(mutex);
            ended.emplace_back(id, std::move(o));
            auto woken = waiters.take_all();
            lock.unlock();
            for (auto& w : woken) Waiters::complete(std::move(w), {});
        }
    };

    std::shared_ptr<Shared> shared_;
    std::unordered_map<Id, std::shared_ptr<detail::AbortState>> running_;
    Id next_id_ = 0;
};

}  // namespace quarrow::runtime
