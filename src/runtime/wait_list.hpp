// Parked asynchronous waiters of one synchronisation state: each is completed on
// the executor it was started from, and each can be taken out again by id when its
// own operation is cancelled (a task that is aborted while it waits).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace quarrow::runtime::detail {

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

    // Erases `handler`, remembers the executor it runs on and returns both, so that
    // the caller can complete at once or park it.
    template <typename H>
    static Waiter make(H&& handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        return Waiter{Handler(std::forward<H>(handler)), std::move(ex)};
    }

    // Parks `w` at the back. When its operation is cancelled, `cancel(id)` is called
    // (from the canceller's thread, no lock held); it should call `remove` under the
    // owner's lock and abort what it got back.
    template <typename Cancel>
    std::uint64_t park(Waiter w, Cancel cancel) {
        std::uint64_t id = next_id_++;
        // The type-erased handler installs its own cancellation state in the
        // caller's slot: ours must go into the slot it exposes in turn.
        auto slot = boost::asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) {
            slot.assign([cancel = std::move(cancel), id](boost::asio::cancellation_type) mutable { cancel(id); });
        }
        entries_.emplace_back(id, std::move(w));
        return id;
    }

    // The usual `cancel` for park: takes the waiter out of `owner.*list` under
    // `owner.*mutex` and ends its wait with operation_aborted. Holds the owner weakly.
    template <typename Owner>
    static auto remover(const std::shared_ptr<Owner>& owner, std::mutex Owner::*mutex, WaitList Owner::*list) {
        return [weak = std::weak_ptr<Owner>(owner), mutex, list](std::uint64_t id) {
            auto o = weak.lock();
            if (!o) return;
            std::unique_lock lock((*o).*mutex);
            auto w = ((*o).*list).remove(id);
            lock.unlock();
            if (w) abort(std::move(*w));
        };
    }

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    std::optional<Waiter> pop_front() {
        if (entries_.empty()) return std::nullopt;
        Waiter w = std::move(entries_.front().second);
        entries_.pop_front();
        // The cancellation handler stays assigned: it finds no entry and does nothing.
        return w;
    }
    std::optional<Waiter> remove(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == id) {
                Waiter w = std::move(it->second);
                entries_.erase(it);
                return w;
            }
        }
        return std::nullopt;
    }
    std::vector<Waiter> take_all() {
        std::vector<Waiter> out;
        out.reserve(entries_.size());
        for (auto& e : entries_) out.push_back(std::move(e.second));
        entries_.clear();
        return out;
    }

    // Runs the waiter's handler on its executor. Call without the owner's lock held.
    static void complete(Waiter w, boost::system::error_code ec, Args... args) {
        auto ex = w.executor;
        boost::asio::post(ex, [h = std::move(w.handler), ec, tuple = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&... a) { std::move(h)(ec, std::move(a)...); }, tuple);
        });
    }
    // Ends the wait with operation_aborted and default values.
    static void abort(Waiter w) { complete(std::move(w), boost::asio::error::operation_aborted, Args{}...); }

private:
    std::list<std::pair<std::uint64_t, Waiter>> entries_;
    std::uint64_t next_id_ = 0;
};

}  // namespace quarrow::runtime::detail
