// The bounded batch queue between emitting threads and one exporter thread.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "telemetry/otlp/otlp.hpp"

namespace quarrow::telemetry::otlp {

template <typename T>
struct BatchPipeline<T>::State {
    std::unique_ptr<Exporter<T>> exporter;
    BatchConfig config;
    std::function<void(std::uint64_t)> on_dropped;

    mutable std::mutex mutex;
    std::condition_variable wake;  // the exporter thread waits here
    std::condition_variable idle;  // flushers and shutdown wait here
    std::deque<T> queue;
    std::vector<T> notices;  // ride ahead of the queue, outside its bound
    bool stop = false;
    bool exited = false;
    bool idle_wait = false;             // nothing queued: the thread sleeps until something is
    std::uint64_t flush_requested = 0;  // generations: a flush waits until done reaches its own
    std::uint64_t flush_done = 0;
    bool last_flush_ok = false;
    Deadline flush_deadline = Deadline::max();
    std::uint64_t dropped_unreported = 0;
    PipelineStats stats;
    std::thread thread;

    // Drops from the front (the oldest) until the queue fits.
    void trim_locked() {
        while (queue.size() > config.max_queue_size) {
            queue.pop_front();
            ++stats.dropped;
            ++dropped_unreported;
        }
    }

    void finish_flush_locked(std::uint64_t generation, bool ok) {
        if (generation > flush_done) {
            flush_done = generation;
            last_flush_ok = ok;
        }
        idle.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex);
        auto next_due = std::chrono::steady_clock::now() + config.schedule_delay;
        bool backing_off = false;  // after a transient failure, wait a full delay before trying again
        while (true) {
            wake.wait_until(lock, next_due, [&] {
                return stop || flush_requested > flush_done ||
                       (!backing_off && queue.size() >= config.max_export_batch_size) ||
                       (idle_wait && !(queue.empty() && notices.empty()));
            });
            if (stop) break;
            const auto now = std::chrono::steady_clock::now();
            if (idle_wait && !(queue.empty() && notices.empty())) {
                // The first record after a quiet spell starts the delay.
                idle_wait = false;
                next_due = now + config.schedule_delay;
            }
            const bool flushing = flush_requested > flush_done;
            const bool due = now >= next_due;
            if (!flushing && !due && (backing_off || queue.size() < config.max_export_batch_size)) continue;

            const std::uint64_t generation = flush_requested;
            if (queue.empty() && notices.empty()) {
                if (flushing) finish_flush_locked(generation, true);
                // Sleep until a record arrives (the hour is only a safety net).
                idle_wait = true;
                next_due = now + std::chrono::hours(1);
                backing_off = false;
            } else if (flushing && now >= flush_deadline) {
                finish_flush_locked(generation, false);
            } else {
                const Deadline deadline = flushing ? flush_deadline : Deadline::max();
                const std::size_t taken = std::min(queue.size(), config.max_export_batch_size);
                std::vector<T> batch = std::exchange(notices, {});
                batch.insert(batch.end(), std::make_move_iterator(queue.begin()),
                             std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(taken)));
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
                const std::size_t n = batch.size();

                lock.unlock();
                auto outcome = exporter->send(batch, deadline);
                lock.lock();

                if (outcome.ok) {
                    stats.exported += n;
                    backing_off = false;
                    if (flushing && queue.empty() && notices.empty()) finish_flush_locked(generation, true);
                } else {
                    ++stats.failed_calls;
                    if (outcome.retry && !stop) {
                        // Back in front, as the oldest: a queue that overflows meanwhile drops them first.
                        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                            queue.push_front(std::move(*it));
                        trim_locked();
                        backing_off = true;
                    } else {
                        stats.failed += n;
                    }
                    // One failed call ends a flush: retrying until the deadline would only delay the exit.
                    if (flushing) finish_flush_locked(generation, false);
                }
                next_due = std::chrono::steady_clock::now() + config.schedule_delay;
            }

            if (dropped_unreported > 0 && on_dropped && !stop) {
                auto count = std::exchange(dropped_unreported, 0);
                lock.unlock();
                on_dropped(count);
                lock.lock();
            }
        }
        exited = true;
        idle.notify_all();
    }
};

template <typename T>
BatchPipeline<T>::BatchPipeline(std::unique_ptr<Exporter<T>> exporter, BatchConfig config,
                                std::function<void(std::uint64_t)> on_dropped)
    : state_(std::make_shared<State>()) {
    config.max_queue_size = std::max<std::size_t>(config.max_queue_size, 1);
    config.max_export_batch_size =
        std::clamp<std::size_t>(config.max_export_batch_size, 1, config.max_queue_size);
    config.schedule_delay = std::max(config.schedule_delay, std::chrono::milliseconds(1));
    state_->exporter = std::move(exporter);
    state_->config = config;
    state_->on_dropped = std::move(on_dropped);
    // The thread holds the state too, so that a thread left running past a
    // shutdown deadline never outlives what it uses.
    state_->thread = std::thread([s = state_] { s->run(); });
}

template <typename T>
BatchPipeline<T>::~BatchPipeline() {
    shutdown(std::chrono::steady_clock::now());
}

template <typename T>
void BatchPipeline<T>::push(T item) {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) {
        ++state_->stats.dropped;
        return;
    }
    state_->queue.push_back(std::move(item));
    state_->trim_locked();
    if (state_->queue.size() >= state_->config.max_export_batch_size || state_->idle_wait) {
        state_->wake.notify_one();
    }
}

template <typename T>
void BatchPipeline<T>::push_notice(T item) {
    std::lock_guard lock(state_->mutex);
    // A handful is plenty: each one already sums up many losses.
    constexpr std::size_t kMaxNotices = 16;
    if (state_->stop || state_->notices.size() >= kMaxNotices) return;
    state_->notices.push_back(std::move(item));
    if (state_->idle_wait) state_->wake.notify_one();
}

template <typename T>
bool BatchPipeline<T>::flush(Deadline deadline) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.exited || s.stop) return s.queue.empty() && s.notices.empty();
    const std::uint64_t generation = ++s.flush_requested;
    s.flush_deadline = deadline;
    s.wake.notify_one();
    bool done = s.idle.wait_until(lock, deadline, [&] { return s.flush_done >= generation || s.exited; });
    return done && s.flush_done >= generation && s.last_flush_ok;
}

template <typename T>
bool BatchPipeline<T>::shutdown(Deadline deadline) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.thread.joinable()) return s.exited;
    }
    flush(deadline);
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
    }
    s.wake.notify_all();
    s.exporter->cancel();
    // A cancelled call returns at once; allow it a moment even when the deadline has passed.
    auto wait_until = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    bool exited;
    {
        std::unique_lock lock(s.mutex);
        exited = s.idle.wait_until(lock, wait_until, [&] { return s.exited; });
    }
    if (exited) {
        s.thread.join();
    } else {
        s.thread.detach();
    }
    return exited;
}

template <typename T>
PipelineStats BatchPipeline<T>::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

template <typename T>
std::size_t BatchPipeline<T>::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

template class BatchPipeline<LogData>;
template class BatchPipeline<SpanData>;

}  // namespace quarrow::telemetry::otlp
