// An unbounded multi-producer queue with one receiver and close semantics:
// - it closes when the receiver is dropped or closes it; a send then fails with "channel closed";
// - when every sender is gone (or the receiver closed it), the receiver still gets every
//   item already queued, then an empty optional.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "runtime/wait_list.hpp"

namespace quarrow::runtime {

namespace detail {

template <typename T>
class QueueState {
public:
    using Receive = WaitList<std::optional<T>>;
    using Signature = typename Receive::Signature;
    using Handler = typename Receive::Handler;
    // A waiting receiver and the executor its completion must run on.
    using Waiter = typename Receive::Waiter;
    // Weight of one queued item (its bytes, say), summed over the items waiting.
    using Weigh = std::size_t (*)(const T&);

    explicit QueueState(Weigh weigh = nullptr) : weigh_(weigh) {}

    Result<void> send(T item) {
        std::unique_lock lock(mutex_);
        if (receiver_closed_) return fail("channel closed");
        if (auto w = receiving_.pop_front()) {
            lock.unlock();
            complete(std::move(*w), {}, std::optional<T>(std::move(item)));
            return {};
        }
        if (weigh_) weight_ += weigh_(item);
        items_.push_back(std::move(item));
        wake_ready(lock);
        return {};
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::unique_lock lock(mutex_);
        if (--senders_ != 0) return;
        if (items_.empty() && !receiving_.empty()) {
            auto w = receiving_.pop_front();
            lock.unlock();
            complete(std::move(*w), {}, std::nullopt);
            return;
        }
        wake_ready(lock);
    }
    // Closes for senders; the receiver still drains what is queued.
    void close() {
        std::unique_lock lock(mutex_);
        receiver_closed_ = true;
        if (items_.empty() && !receiving_.empty()) {
            auto w = receiving_.pop_front();
            lock.unlock();
            complete(std::move(*w), {}, std::nullopt);
            return;
        }
        wake_ready(lock);
    }
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        items_.clear();
        weight_ = 0;
    }
    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return receiver_closed_ || senders_ == 0;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t weight() const {
        std::lock_guard lock(mutex_);
        return weight_;
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        if (weigh_) weight_ -= weigh_(item);
        return item;
    }

    template <typename Token>
    auto async_receive(std::shared_ptr<QueueState> self, Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [self](auto handler) {
                auto w = Receive::make(std::move(handler));
                std::unique_lock lock(self->mutex_);
                if (!self->items_.empty()) {
                    std::optional<T> item(std::move(self->items_.front()));
                    self->items_.pop_front();
                    if (self->weigh_) self->weight_ -= self->weigh_(*item);
                    lock.unlock();
                    complete(std::move(w), {}, std::move(item));
                    return;
                }
                if (self->receiver_closed_ || self->senders_ == 0) {
                    lock.unlock();
                    complete(std::move(w), {}, std::nullopt);
                    return;
                }
                // One receiver: at most one waiter is ever parked here.
                self->receiving_.park(std::move(w),
                                      Receive::remover(self, &QueueState::mutex_, &QueueState::receiving_));
            },
            token);
    }

    // Completes once an item is queued or the queue is closed, without taking
    // anything: the receiver then takes with try_receive, so that a wait on two
    // queues never leaves an item in a receive that lost the race.
    template <typename Token>
    auto async_wait_ready(std::shared_ptr<QueueState> self, Token&& token) {
        using Ready = WaitList<>;
        return boost::asio::async_initiate<Token, Ready::Signature>(
            [self](auto handler) {
                auto w = Ready::make(std::move(handler));
                std::unique_lock lock(self->mutex_);
                if (!self->items_.empty() || self->receiver_closed_ || self->senders_ == 0) {
                    lock.unlock();
                    Ready::complete(std::move(w), {});
                    return;
                }
                self->ready_.park(std::move(w),
                                  Ready::remover(self, &QueueState::mutex_, &QueueState::ready_));
            },
            token);
    }

private:
    // Wakes readiness waiters; releases `lock`.
    void wake_ready(std::unique_lock<std::mutex>& lock) {
        if (ready_.empty()) return;
        auto waiters = ready_.take_all();
        lock.unlock();
        for (auto& w : waiters) WaitList<>::complete(std::move(w), {});
    }

    static void complete(Waiter w, boost::system::error_code ec, std::optional<T> item) {
        Receive::complete(std::move(w), ec, std::move(item));
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    Receive receiving_;
    WaitList<> ready_;
    std::size_t senders_ = 0;
    bool receiver_closed_ = false;
    Weigh weigh_ = nullptr;
    std::size_t weight_ = 0;
};

}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
        if (state_) state_->add_sender();
    }
    Sender(const Sender& o) : Sender(o.state_) {}
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item; fails with "channel closed" once the receiver is gone or closed.
    Result<void> send(T item) const {
        if (!state_) return fail("channel closed");
        return state_->send(std::move(item));
    }
    bool is_closed() const { return !state_ || state_->is_closed(); }
    // The summed weight of the items waiting in the queue (0 without a weight function).
    std::size_t queued_weight() const { return state_ ? state_->weight() : 0; }
    void reset() {
        if (state_) state_->drop_sender();
        state_.reset();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }
    // Identity of the queue behind this sender (used to tell two registrations apart).
    const void* queue_id() const noexcept { return state_.get(); }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next item, or an empty optional once the queue is closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto op = state->async_receive(state, boost::asio::use_awaitable);
        co_return co_await std::move(op);
    }
    std::optional<T> try_receive() { return state_->try_receive(); }
    // Completes once an item is waiting or the queue is closed; takes nothing.
    boost::asio::awaitable<void> wait_ready() {
        auto state = state_;
        auto op = state->async_wait_ready(state, boost::asio::use_awaitable);
        co_await std::move(op);
    }
    // Closed for good: no sender left or closed by the receiver, and nothing queued.
    bool is_finished() const { return !state_ || (state_->is_closed() && state_->size() == 0); }
    // Refuses further sends; queued items can still be received.
    void close() {
        if (state_) state_->close();
    }
    std::size_t size() const { return state_ ? state_->size() : 0; }
    // The summed weight of the items waiting (0 without a weight function).
    std::size_t queued_weight() const { return state_ ? state_->weight() : 0; }
    void reset() {
        if (state_) state_->drop_receiver();
        state_.reset();
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

// `weigh`, when given, weighs each waiting item for Sender::queued_weight; it
// must give the same weight for an item when queued and when taken.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue(typename detail::QueueState<T>::Weigh weigh = nullptr) {
    auto state = std::make_shared<detail::QueueState<T>>(weigh);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quarrow::runtime
