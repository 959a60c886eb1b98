// Parked asynchronous waiters of one synchronisation state: each is completed on
// the executor it was started from, and each can be taken out again by id when its
// own operation is cancelled (a task that is aborted while it waits).
//
// A parked waiter's handler owns the waiting coroutine's frame, and that frame
// usually holds the state the waiter is parked in: the two keep each other alive.
// Asio breaks such cycles for its own operations by destroying them when their
// execution context shuts down; `ParkedWaiters` does the same for ours. Every
// parked waiter is enrolled with the service of its executor's context, and at
// shutdown each one still parked is taken out of its list and destroyed without
// being completed. Lock order: an owner's mutex, then the service's.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace quarrow::runtime::detail {

// The waiters parked on one execution context, each with the step that takes it
// out of its list and destroys it.
class ParkedWaiters : public boost::asio::execution_context::service {
    struct Book {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::function<void()>> drops;
        std::uint64_t next = 0;
        bool shut_down = false;
    };

public:
    using key_type = ParkedWaiters;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaiters(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), book_(std::make_shared<Book>()) {}

    // Keeps one waiter enrolled while it lives; dropping it (the waiter was
    // completed, aborted or destroyed) takes the waiter off the book.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<Book> book, std::uint64_t key) : book_(std::move(book)), key_(key) {}
        Ticket(Ticket&& o) noexcept : book_(std::move(o.book_)), key_(o.key_) {}
        Ticket& operator=(Ticket&& o) noexcept {
            if (this != &o) {
                release();
                book_ = std::move(o.book_);
                key_ = o.key_;
            }
            return *this;
        }
        ~Ticket() { release(); }

    private:
        void release() {
            if (!book_) return;
            std::lock_guard lock(book_->mutex);
            book_->drops.erase(key_);
            book_.reset();
        }
        std::shared_ptr<Book> book_;
        std::uint64_t key_ = 0;
    };

    // Enrols a waiter parked on `executor`'s context; `drop` must take it out of
    // its list (under the list owner's lock) and destroy it with no lock held.
    static Ticket enrol(const boost::asio::any_io_executor& executor, std::function<void()> drop) {
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        auto book = boost::asio::use_service<ParkedWaiters>(context).book_;
        std::lock_guard lock(book->mutex);
        // After shutdown nothing runs on the context again: a late waiter is
        // destroyed with its list.
        if (book->shut_down) return {};
        const auto key = book->next++;
        book->drops.emplace(key, std::move(drop));
        return Ticket(std::move(book), key);
    }

private:
    void shutdown() override {
        std::unordered_map<std::uint64_t, std::function<void()>> drops;
        {
            std::lock_guard lock(book_->mutex);
            book_->shut_down = true;
            drops.swap(book_->drops);
        }
        // A dropped frame may destroy states whose waiters are on this book too:
        // those were swapped out above and find their entries already gone.
        for (auto& [key, drop] : drops) drop();
    }

    std::shared_ptr<Book> book_;
};

// Waiters whose completion is void(error_code, Args...). Not locked itself: the
// owning state guards it with its own mutex.
template <typename... Args>
class WaitList {
public:
    using Signature = void(boost::system::error_code, Args...);
    using Handler = boost::asio::any_completion_handler<Signature>;
    struct Waiter {
        Handler handler;
        boost::asio::any_io_executor executor;
    };
    // A parked waiter with its id and its enrolment on the context's book.
    struct Entry {
        std::uint64_t id;
        Waiter waiter;
        ParkedWaiters::Ticket ticket;
    };

    // Erases `handler`, remembers the executor it runs on and returns both, so that
    // the caller can complete at once or park it.
    template <typename H>
    static Waiter make(H&& handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        return Waiter{Handler(std::forward<H>(handler)), std::move(ex)};
    }

    // Parks `w` at the back. When its operation is cancelled, `remover.abort(id)` is
    // called (from the canceller's thread, no lock held); when its context shuts
    // down, `remover.drop(id)`. Both take the waiter out under the owner's lock.
    // Called with the owner's lock held.
    template <typename R>
    std::uint64_t park(Waiter w, R remover) {
        std::uint64_t id = next_id_++;
        // The type-erased handler installs its own cancellation state in the
        // caller's slot: ours must go into the slot it exposes in turn.
        auto slot = boost::asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) {
            slot.assign([remover, id](boost::asio::cancellation_type) mutable { remover.abort(id); });
        }
        auto ticket = ParkedWaiters::enrol(w.executor, [remover, id]() mutable { remover.drop(id); });
        entries_.push_back(Entry{id, std::move(w), std::move(ticket)});
        return id;
    }

    // The usual remover for park: takes the waiter out of `owner.*list` under
    // `owner.*mutex`, then ends its wait with operation_aborted (`abort`) or
    // destroys it unfinished (`drop`). Holds the owner weakly.
    template <typename Owner>
    struct Remover {
        std::weak_ptr<Owner> weak;
        std::mutex Owner::*mutex;
        WaitList Owner::*list;

        void abort(std::uint64_t id) const {
            if (auto w = take(id)) WaitList::abort(std::move(*w));
        }
        void drop(std::uint64_t id) const {
            // Keeps the owner alive until the waiter's frame is gone, and destroys
            // the frame with no lock held: it may hold the owner's last other
            // reference, or wait on this owner too.
            auto o = weak.lock();
            if (!o) return;
            std::list<Entry> gone;
            {
                std::lock_guard lock((*o).*mutex);
                ((*o).*list).extract(id, gone);
            }
        }

    private:
        std::optional<Waiter> take(std::uint64_t id) const {
            auto o = weak.lock();
            if (!o) return std::nullopt;
            std::lock_guard lock((*o).*mutex);
            return ((*o).*list).remove(id);
        }
    };
    template <typename Owner>
    static Remover<Owner> remover(const std::shared_ptr<Owner>& owner, std::mutex Owner::*mutex,
                                  WaitList Owner::*list) {
        return Remover<Owner>{std::weak_ptr<Owner>(owner), mutex, list};
    }

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    std::optional<Waiter> pop_front() {
        if (entries_.empty()) return std::nullopt;
        Waiter w = std::move(entries_.front().waiter);
        entries_.pop_front();
        // The cancellation handler stays assigned: it finds no entry and does nothing.
        return w;
    }
    std::optional<Waiter> remove(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Waiter w = std::move(it->waiter);
                entries_.erase(it);
                return w;
            }
        }
        return std::nullopt;
    }
    // Moves the entry of `id`, if still parked, to the end of `into` as it is.
    void extract(std::uint64_t id, std::list<Entry>& into) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                into.splice(into.end(), entries_, it);
                return;
            }
        }
    }
    std::vector<Waiter> take_all() {
        std::vector<Waiter> out;
        out.reserve(entries_.size());
        for (auto& e : entries_) out.push_back(std::move(e.waiter));
        entries_.clear();
        return out;
    }

    // Runs the waiter's handler on its executor. Call without the owner's lock held.
    static void complete(Waiter w, boost::system::error_code ec, Args... args) {
        auto ex = w.executor;
        boost::asio::post(
            ex, [h = std::move(w.handler), ec, tuple = std::make_tuple(std::move(args)...)]() mutable {
                std::apply([&](auto&... a) { std::move(h)(ec, std::move(a)...); }, tuple);
            });
    }
    // Ends the wait with operation_aborted and default values.
    static void abort(Waiter w) { complete(std::move(w), boost::asio::error::operation_aborted, Args{}...); }

private:
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

}  // namespace quarrow::runtime::detail
