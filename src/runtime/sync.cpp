// Semaphore, owned permits and cancellation tokens.
#include "runtime/sync.hpp"

#include <algorithm>

namespace quarrow::runtime {

namespace asio = boost::asio;

// ---- permits ----------------------------------------------------------------

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept : state_(std::move(o.state_)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        // Gives back the permit this object already holds before taking the other's; the
        // self-check keeps a self-assignment from releasing its own permit.
        release();
        state_ = std::move(o.state_);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
    if (!state_) return;
    // state_ is moved out first, so a later release() or the destructor finds it empty and does
    // nothing.
    auto state = std::move(state_);
    state->release_one(state);
}

// Hands the permit straight to the oldest waiter instead of raising available. A try_acquire()
// that races in therefore cannot take it ahead of the queue. The completion runs after the lock is
// dropped.
void SemaphorePermit::State::release_one(const std::shared_ptr<State>& self) {
    std::unique_lock lock(mutex);
    if (auto w = waiters.pop_front()) {
        lock.unlock();
        // The permit travels inside the completion: should the completion be
        // destroyed without running (its task gone), the permit comes back.
        Waiters::complete(std::move(*w), {}, SemaphorePermit(self));
        return;
    }
    // No waiter is queued, so the permit returns to the count: for example, 2 available becomes 3.
    ++available;
}

// ---- semaphore ----------------------------------------------------------------

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphorePermit::State>()) {
    state_->available = permits;
}

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
    using State = SemaphorePermit::State;
    // The copy keeps the shared state alive for the whole wait, even if the Semaphore is destroyed
    // first.
    auto state = state_;
    auto init = [state](auto handler) {
        auto w = State::Waiters::make(std::move(handler));
        std::unique_lock lock(state->mutex);
        // Takes the fast path only when nobody is queued, so a newcomer never overtakes parked
        // waiters. Otherwise it parks the waiter with a remover built from the state, its mutex
        // and its waiter list.
        if (state->available > 0 && state->waiters.empty()) {
            --state->available;
            lock.unlock();
            State::Waiters::complete(std::move(w), {}, SemaphorePermit(state));
            return;
        }
        state->waiters.park(std::move(w), State::Waiters::remover(state, &State::mutex, &State::waiters));
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), State::Waiters::Signature>(
        std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    // Refuses whenever waiters are queued, even with permits counted, which keeps the same
    // first-come order as acquire().
    if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
    --state_->available;
    return SemaphorePermit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

// ---- cancellation tokens ----------------------------------------------------------

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { State::cancel(state_); }

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<State>();
    std::lock_guard lock(state_->mutex);
    // A child of a cancelled token starts out cancelled and is never registered.
    if (state_->cancelled) {
        child->cancelled = true;
        return CancellationToken(std::move(child));
    }
    auto& kids = state_->children;
    // Children are weak_ptr entries, so expired ones pile up. When the list reaches prune_at they
    // are swept, and the threshold becomes twice the survivors but at least 8. For example, 20
    // entries with 5 alive leave 5, and prune_at becomes 10.
    if (kids.size() >= state_->prune_at) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        state_->prune_at = std::max<std::size_t>(8, kids.size() * 2);
    }
    kids.push_back(child);
    return CancellationToken(std::move(child));
}

void CancellationToken::State::cancel(const std::shared_ptr<State>& self) {
    // Iterative over the tree, with one state's lock at a time.
    std::vector<std::shared_ptr<State>> todo{self};
    while (!todo.empty()) {
        auto s = std::move(todo.back());
        todo.pop_back();
        std::unique_lock lock(s->mutex);
        if (s->cancelled) continue;
        s->cancelled = true;
        auto waiters = s->waiters.take_all();
        auto children = std::move(s->children);
        // A moved-from vector's contents are unspecified, so it is cleared explicitly.
        s->children.clear();
        lock.unlock();
        // Waiters and children are handled only after the unlock, so completions run without this
        // state's mutex.
        for (auto& w : waiters) Waiters::complete(std::move(w), {});
        for (auto& c : children) {
            if (auto live = c.lock()) todo.push_back(std::move(live));
        }
    }
}

asio::awaitable<void> CancellationToken::cancelled() const {
    auto state = state_;
    auto init = [state](auto handler) {
        auto w = State::Waiters::make(std::move(handler));
        std::unique_lock lock(state->mutex);
        // An already cancelled token completes at once; otherwise the waiter parks until
        // State::cancel completes it.
        if (state->cancelled) {
            lock.unlock();
            State::Waiters::complete(std::move(w), {});
            return;
        }
        state->waiters.park(std::move(w), State::Waiters::remover(state, &State::mutex, &State::waiters));
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), State::Waiters::Signature>(
        std::move(init), asio::use_awaitable);
    co_await std::move(op);
}

}  // namespace quarrow::runtime
