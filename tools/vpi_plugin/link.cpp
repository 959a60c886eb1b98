// The VPI plug-in's link thread: accepts the server's connection, sends the
// hierarchy and the queued messages, and turns commands into run state.
#include "link.hpp"

#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/src/codec.hpp"
#include "ws_transport/ws_transport.hpp"

namespace nubra_vpi {

namespace asio = boost::asio;
using namespace tavrin;

namespace {
// Queued messages beyond which the simulation thread waits for the peer.
constexpr std::size_t kQueueLimit = 256;
// Change logs kept for the simulation thread to reuse: enough for the batches
// that the link thread typically has in hand, so that the simulation thread
// rarely takes fresh memory (and its page faults) for a batch.
constexpr std::size_t kSpareLogs = 8;
}  // namespace

// Holds the asio state that only the link thread touches. The timer serves as a wake-up: the
// writer waits on it with an endless expiry, and other code cancels it.
struct Link::Impl {
    asio::io_context io;
    std::unique_ptr<ws_transport::WsListener> listener;
    asio::steady_timer wake{io};
    // Records a cancel that came while the writer was not waiting, so that the writer does not
    // then sleep past queued work.
    bool wake_pending = false;  // link thread only

    asio::awaitable<void> accept_loop(Link& link);
    asio::awaitable<void> serve(Link& link, std::shared_ptr<ws_transport::WsConnection> conn);
    asio::awaitable<void> read_loop(Link& link, std::shared_ptr<ws_transport::WsConnection> conn,
                                    std::shared_ptr<bool> open);
};

// The listener's actual port is read back into port_. The hierarchy is encoded once, and every
// peer's greeting starts with it. The thread starts last, once everything it uses exists.
Link::Link(const DesignHierarchy& hierarchy, bool start_paused)
    : impl_(std::make_unique<Impl>()),
      state_(start_paused ? State::Waiting : State::Running),
      recorder_(hierarchy) {
    impl_->listener = std::make_unique<ws_transport::WsListener>(impl_->io.get_executor(), 0);
    port_ = impl_->listener->port();
    const MessageFromSimulator first(hierarchy);
    hierarchy_frame_ = encode(first);
    asio::co_spawn(impl_->io, impl_->accept_loop(*this), asio::detached);
    thread_ = std::thread([this] { impl_->io.run(); });
}

// Stopping the context makes run() return on the link thread, so that the join completes.
Link::~Link() {
    impl_->io.stop();
    if (thread_.joinable()) thread_.join();
}

// The loop ends when an accept throws, and with it all accepting.
asio::awaitable<void> Link::Impl::accept_loop(Link& link) {
    for (;;) {
        auto accepting = listener->accept();
        std::shared_ptr<ws_transport::WsConnection> conn;
        try {
            conn = co_await std::move(accepting);
        } catch (const std::exception&) {
            co_return;
        }
        // One peer at a time: a second server waits until the first leaves.
        auto serving = serve(link, std::move(conn));
        // Awaiting serve before the next accept keeps the link to one peer at a time.
        co_await std::move(serving);
    }
}

asio::awaitable<void> Link::Impl::serve(Link& link, std::shared_ptr<ws_transport::WsConnection> conn) {
    std::vector<std::vector<std::uint8_t>> greeting;
    greeting.push_back(link.hierarchy_frame_);
    {
        // Resets the per-connection state: messages queued for an earlier peer are dropped, and
        // reset_tracking_ tells the simulation thread at its next step to drop the old peer's
        // tracking.
        std::lock_guard lock(link.mutex_);
        link.connected_ = true;
        link.greeted_ = false;
        link.out_.clear();
        link.reset_tracking_ = true;
        link.track_.clear();
        link.untrack_.clear();
        // A peer that comes while the run goes on learns its state at once.
        if (link.state_ == State::Running || link.state_ == State::Paused)
            greeting.push_back(encode(MessageFromSimulator(from_simulator::SimulationStarted{})));
        if (link.state_ == State::Paused && link.pause_announced_)
            greeting.push_back(encode(MessageFromSimulator(from_simulator::SimulationPaused{})));
        // Setting changed_ and attention, then notifying outside the lock, wakes a simulation
        // thread blocked in wait_for_change or wait_for_peer.
        link.changed_ = true;
        link.raise_attention_locked();
    }
    link.changed_cv_.notify_all();

    // The read loop sets this flag false when the connection's reads end; serve polls it to stop
    // writing.
    auto open = std::make_shared<bool>(true);
    asio::co_spawn(io, read_loop(link, conn, open), asio::detached);
    bool ok = true;
    for (auto& frame : greeting) {
        auto writing = conn->write_binary(frame);
        ok = ok && co_await std::move(writing);
    }
    {
        std::lock_guard lock(link.mutex_);
        // greeted_ is true only when every greeting frame was written, which is what wait_for_peer
        // waits for.
        link.greeted_ = ok;
    }
    link.changed_cv_.notify_all();
    // Batches are recorded and encoded here, into storage kept from one batch
    // to the next.
    RawBatch recorded;
    MessageFromSimulator events{from_simulator::EventsUpdate{}};
    std::vector<std::uint8_t> encoded;
    while (ok && *open) {
        Link::Outgoing item;
        bool have = false;
        bool ended = false;
        {
            std::lock_guard lock(link.mutex_);
            if (!link.out_.empty()) {
                item = std::move(link.out_.front());
                link.out_.pop_front();
                // in_flight_ stays true until the item's write finishes, and drained_cv_ is
                // notified afterwards.
                link.in_flight_ = true;
                have = true;
            } else {
                ended = link.state_ == State::Ended;
            }
        }
        if (have) {
            std::span<const std::uint8_t> bytes = item.frame;
            bool write = true;
            if (item.batch) {
                // take fills recorded from the batch; false means there is nothing to send, so no
                // frame is written.
                write = link.recorder_.take(*item.batch, recorded);
                {
                    // The log goes back for reuse at once.
                    std::lock_guard lock(link.mutex_);
                    // At most kSpareLogs are kept; any other log is freed with the item.
                    if (link.spare_logs_.size() < kSpareLogs) {
                        item.batch->log.clear();
                        link.spare_logs_.push_back(std::move(item.batch->log));
                    }
                }
                if (write) {
                    build_events_update(recorded, std::get<from_simulator::EventsUpdate>(events));
                    encoded.clear();
                    encode_append(events, encoded);
                    bytes = encoded;
                }
            }
            if (write) {
                auto writing = conn->write_binary(bytes);
                ok = co_await std::move(writing);
            }
            {
                std::lock_guard lock(link.mutex_);
                link.in_flight_ = false;
            }
            link.drained_cv_.notify_all();
            continue;
        }
        // Closes, with the normal WebSocket code 1000, only once the queue is empty and the run
        // has ended.
        if (ended) {
            auto closing = conn->close(1000);
            co_await std::move(closing);
            break;
        }
        // A cancel from wake_writer or read_loop ends the endless wait; a pending wake-up skips
        // the wait so that the queue is checked again.
        if (!wake_pending) {
            wake.expires_at(asio::steady_timer::time_point::max());
            auto waiting = wake.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
        }
        wake_pending = false;
    }
    // Let the reader see the end of the connection (or the close answer).
    while (*open) {
        // Each 2-second slice that expires without a cancel drops the connection; a cancel from
        // the reader ends the loop once open turns false.
        wake.expires_after(std::chrono::milliseconds(2000));
        auto waiting = wake.async_wait(asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(waiting);
        if (!ec) conn->drop();  // no answer to the close: end it here
    }
    {
        // Undoes the greeting's state. Since wait_for_room gives way when no peer is connected,
        // notifying drained_cv_ frees any sender that is blocked.
        std::lock_guard lock(link.mutex_);
        link.connected_ = false;
        link.greeted_ = false;
        link.out_.clear();
        link.reset_tracking_ = true;
        link.changed_ = true;
        link.raise_attention_locked();
    }
    link.changed_cv_.notify_all();
    link.drained_cv_.notify_all();
}

// Non-binary frames are skipped, and an undecodable command is reported and skipped without ending
// the connection.
asio::awaitable<void> Link::Impl::read_loop(Link& link, std::shared_ptr<ws_transport::WsConnection> conn,
                                            std::shared_ptr<bool> open) {
    for (;;) {
        auto reading = conn->read();
        auto frame = co_await std::move(reading);
        if (!frame) break;
        if (frame->kind != ws_transport::Frame::Kind::Binary) continue;
        MessageToSimulator message;
        if (auto err = decode_into(frame->data, message)) {
            std::cerr << "nubra-vpi: a command could not be read: " << err->message() << "\n";
            continue;
        }
        {
            std::lock_guard lock(link.mutex_);
            link.handle(message);
            link.changed_ = true;
            link.raise_attention_locked();
        }
        link.changed_cv_.notify_all();
        // Wakes the writer to check the queue again, since handle may have queued a Started or
        // Resumed notice.
        wake.cancel();  // a notice may be queued
        wake_pending = true;
    }
    *open = false;
    // Marking the end before cancelling lets both of serve's loops see it and finish.
    wake_pending = true;
    wake.cancel();
}

void Link::handle(const MessageToSimulator& message) {
    using namespace to_simulator;
    if (const auto* run = std::get_if<Run>(&message)) {
        // After a Stop or the end of the run, Run commands are ignored.
        if (stop_requested_ || state_ == State::Ended) return;
        switch (run->run_time.kind) {
            case RunTime::Kind::Unbounded:
                run_until_.reset();
                run_for_.reset();
                break;
            case RunTime::Kind::Until:
                run_until_ = run->run_time.time;
                run_for_.reset();
                break;
            // For is kept relative here; next_step turns it into run_until_.
            case RunTime::Kind::For:
                // Counted from the time the simulation thread next sees: the
                // time it last told may be old while it runs free.
                run_until_.reset();
                run_for_ = run->run_time.time;
                break;
        }
        // Started is sent only when leaving Waiting, and Resumed only when the pause had been
        // announced to the peer.
        if (state_ == State::Waiting) {
            queue_locked(encode(MessageFromSimulator(from_simulator::SimulationStarted{})));
        } else if (state_ == State::Paused && pause_announced_) {
            queue_locked(encode(MessageFromSimulator(from_simulator::SimulationResumed{})));
        }
        state_ = State::Running;
        pause_announced_ = false;
    } else if (std::holds_alternative<Pause>(message)) {
        // Pause acts only on a running simulation; next_step blocks and announces it later.
        if (state_ == State::Running) {
            state_ = State::Paused;
            pause_announced_ = false;
        }
    } else if (std::holds_alternative<Stop>(message)) {
        stop_requested_ = true;
    } else if (const auto* t = std::get_if<TrackSignals>(&message)) {
        // Track and untrack requests accumulate in order until next_step hands them over.
        track_.insert(track_.end(), t->elements.begin(), t->elements.end());
    } else if (const auto* u = std::get_if<UntrackSignals>(&message)) {
        untrack_.insert(untrack_.end(), u->elements.begin(), u->elements.end());
    }
}

// The flag is set under the mutex, and next_step clears it under the same mutex before reading the
// state.
void Link::raise_attention_locked() { attention_.store(true, std::memory_order_relaxed); }

// The simulation thread calls this with its current time to take the commands since its last call.
// A relative run becomes absolute, saturating at the top, so now 100 plus 50 gives 150. A stop
// wins over everything, and passing the target pauses. Running and Ended return the default
// action, and otherwise the step blocks.
Link::Step Link::next_step(PhysicalTime now) {
    std::lock_guard lock(mutex_);
    now_ = now;
    changed_ = false;
    attention_.store(false, std::memory_order_relaxed);
    if (run_for_) {
        run_until_ = now > UINT64_MAX - *run_for_ ? UINT64_MAX : now + *run_for_;
        run_for_.reset();
    }
    Step step;
    step.reset_tracking = reset_tracking_;
    reset_tracking_ = false;
    step.track.swap(track_);
    step.untrack.swap(untrack_);
    if (stop_requested_) {
        step.action = Action::Stop;
        return step;
    }
    // The comparison is strict, so the simulation still runs at exactly run_until_.
    if (state_ == State::Running && run_until_ && now > *run_until_) {
        state_ = State::Paused;
        run_until_.reset();
        pause_announced_ = false;
    }
    step.run_until = run_until_;
    if (state_ == State::Running || state_ == State::Ended) return step;
    step.action = Action::Block;
    if (state_ == State::Paused && !pause_announced_) {
        pause_announced_ = true;
        // Only the first blocking step after a pause carries announce_pause.
        step.announce_pause = true;
    }
    return step;
}

void Link::wait_for_change() {
    std::unique_lock lock(mutex_);
    // Returns once a command, connect or disconnect sets changed_; only next_step clears it.
    changed_cv_.wait(lock, [&] { return changed_; });
}

bool Link::wait_for_peer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns true once a peer is connected and fully greeted, false on timeout.
    return changed_cv_.wait_for(lock, timeout, [&] { return connected_ && greeted_; });
}

void Link::queue_locked(Outgoing item) {
    // Without a peer, the message is dropped; the caller holds the mutex.
    if (!connected_) return;
    out_.push_back(std::move(item));
    wake_writer();
}

void Link::wait_for_room(std::unique_lock<std::mutex>& lock) {
    // Back-pressure: blocks while kQueueLimit messages are queued, until a disconnect, a stop or
    // the writer taking messages gives way.
    drained_cv_.wait(lock, [&] { return !connected_ || stop_requested_ || out_.size() < kQueueLimit; });
}

void Link::wake_writer() {
    Impl* impl = impl_.get();
    // Posting keeps wake_pending and the timer on the link thread alone.
    asio::post(impl->io, [impl] {
        impl->wake_pending = true;
        impl->wake.cancel();
    });
}

void Link::send(const MessageFromSimulator& message) {
    // The message is encoded before the mutex is taken.
    std::vector<std::uint8_t> frame = encode(message);
    std::unique_lock lock(mutex_);
    wait_for_room(lock);
    queue_locked(std::move(frame));
}

// A spare log is taken before queuing. When connected, the batch moves into the queue and is
// replaced by an empty one; otherwise its log is cleared in place. A log without capacity receives
// the spare, so that the simulation thread reuses memory.
void Link::send(LoggedBatch& batch) {
    std::unique_lock lock(mutex_);
    wait_for_room(lock);
    ChangeLog spare;
    if (!spare_logs_.empty()) {
        spare = std::move(spare_logs_.back());
        spare_logs_.pop_back();
    }
    if (connected_) {
        queue_locked(Outgoing{{}, std::move(batch)});
        batch = LoggedBatch{};
    } else {
        batch.log.clear();
    }
    batch.reports.clear();
    if (batch.log.capacity() == 0) batch.log = std::move(spare);
}

bool Link::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// Queues the stop notice, then marks the run ended so that the writer closes after draining. Waits
// at most grace for the peer to leave.
void Link::end(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    queue_locked(encode(MessageFromSimulator(from_simulator::SimulationStopped{})));
    state_ = State::Ended;
    wake_writer();
    drained_cv_.wait_for(lock, grace, [&] { return !connected_; });
}

}  // namespace nubra_vpi
