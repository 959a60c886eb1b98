// Waiting on two queues at once: wait until either is ready, then take from them
// in an order that starts at a random one. Nothing is received speculatively, so
// the queue that is not chosen keeps its item.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace quarrow::runtime {

// A fair coin from a fast per-thread generator (not for secrets).
bool random_bool();

// Waits until either of two waits completes, then cancels the other. A failure of
// both (an abort reaches both) comes out as the first one's exception.
Task<void> wait_either(Task<void> a, Task<void> b);

// Index 0: from the first queue, index 1: from the second. An empty optional
// means that queue is closed and drained.
template <typename A, typename B>
using Either = std::variant<std::optional<A>, std::optional<B>>;

namespace detail {
template <std::size_t I, typename Out, typename T>
bool take_into(Receiver<T>& rx, std::optional<Out>& out) {
    if (auto item = rx.try_receive()) {
        out.emplace(std::in_place_index<I>, std::move(item));
        return true;
    }
    if (rx.is_finished()) {
        out.emplace(std::in_place_index<I>, std::nullopt);
        return true;
    }
    return false;
}
}  // namespace detail

// Takes what either queue has, first looking at one chosen at random; nothing
// when neither has an item or has ended.
template <typename A, typename B>
std::optional<Either<A, B>> try_receive_either(Receiver<A>& a, Receiver<B>& b) {
    std::optional<Either<A, B>> out;
    if (random_bool()) {
        if (!detail::take_into<0>(a, out)) detail::take_into<1>(b, out);
    } else {
        if (!detail::take_into<1>(b, out)) detail::take_into<0>(a, out);
    }
    return out;
}

// The next item of either queue, or the end of one of them. When both are ready
// the one looked at first, chosen at random on every call, wins; neither starves.
// Aborting the waiting task ends the wait and loses no item.
template <typename A, typename B>
Task<Either<A, B>> receive_either(Receiver<A>& a, Receiver<B>& b) {
    while (true) {
        if (auto got = try_receive_either(a, b)) co_return std::move(*got);
        auto race = wait_either(a.wait_ready(), b.wait_ready());
        co_await std::move(race);
    }
}

// As receive_either, but ends with nothing as soon as `stop` holds an item,
// which it leaves there for the caller. A `stop` queue that has ended without
// an item is no longer waited on.
template <typename A, typename B, typename S>
Task<std::optional<Either<A, B>>> receive_either_unless(Receiver<A>& a, Receiver<B>& b, Receiver<S>& stop) {
    while (true) {
        if (stop.size() > 0) co_return std::nullopt;
        if (auto got = try_receive_either(a, b)) co_return got;
        auto either = wait_either(a.wait_ready(), b.wait_ready());
        if (stop.is_finished()) {
            co_await std::move(either);
            continue;
        }
        auto race = wait_either(std::move(either), stop.wait_ready());
        co_await std::move(race);
    }
}

}  // namespace quarrow::runtime
