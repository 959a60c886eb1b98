// The update bucket: how the waveform connection hands work to one of its
// worker tasks. Writers edit a pending record under the bucket's mutex and
// raise its wake-up; the worker waits, takes the whole record at once (leaving
// the empty one) and works on it alone. Bursts of edits so merge into one pass.
//
// The mutex guards only the pending record and is held for one edit or one
// take; no other lock is taken while it is held. The wake-up is raised while
// the lock is still held, so an edit made after a take is always followed by a
// stored permit and seen by the next pass.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "parkmeter/metered_mutex.hpp"
#include "runtime/queue.hpp"
#include "runtime/wakeup.hpp"
#include "telemetry/log.hpp"
#include "waveform/protocol/protocol.hpp"

namespace quarrow::simulation {
class SimulationState;
}

namespace quarrow::waveform {

// What every worker task of a waveform client holds besides its bucket: the
// simulation's state and the sender of the client's outgoing queue.
using SimulationStateHandle = std::shared_ptr<parkmeter::MeteredMutex<simulation::SimulationState>>;
using OutgoingSender = runtime::Sender<protocol::WaveformMessageFromQuarrow>;

// A worker's send: once the write loop has ended the message is dropped and
// `failure_text` logged at ERROR; the worker goes on either way.
inline void send_or_log(const OutgoingSender& outgoing, protocol::WaveformMessageFromQuarrow message,
                        std::string_view log_target, std::string_view failure_text) {
    if (!outgoing.send(std::move(message)).ok()) QLOG_ERROR(log_target, failure_text);
}

// `Record` is default-constructible; its default is the empty pending record.
// The two lock-site labels are static texts ("<Bucket>::modify",
// "<Bucket>::wait_for_update").
template <typename Record>
class UpdateBucket {
public:
    UpdateBucket(std::string_view modify_label, std::string_view wait_label)
        : pending_(Record{}, std::string()), modify_label_(modify_label), wait_label_(wait_label) {}
    UpdateBucket(const UpdateBucket&) = delete;
    UpdateBucket& operator=(const UpdateBucket&) = delete;

    // Applies `edit(Record&)` and raises the wake-up, both under the lock.
    template <typename Edit>
    void modify(Edit&& edit) {
        auto guard = pending_.lock(modify_label_);
        std::forward<Edit>(edit)(*guard);
        wakeup_.raise();
    }

    // Applies `edit(Record&)` without waking the worker: it takes effect with
    // the next pass that something else starts.
    template <typename Edit>
    void modify_quietly(Edit&& edit) {
        auto guard = pending_.lock(modify_label_);
        std::forward<Edit>(edit)(*guard);
    }

    // Waits for the wake-up, then takes the whole pending record.
    boost::asio::awaitable<Record> wait_for_update() {
        auto waiting = wakeup_.wait();
        co_await std::move(waiting);
        co_return take();
    }

    // Takes the pending record now, without waiting (leaves the empty one).
    Record take() {
        auto guard = pending_.lock(wait_label_);
        return std::exchange(*guard, Record{});
    }

    // Whether edits wait to be taken.
    bool has_pending() {
        auto guard = pending_.lock(wait_label_);
        return !(*guard == Record{});
    }

    // Starts another pass of the worker without an edit.
    void raise() { wakeup_.raise(); }
    bool is_raised() const { return wakeup_.is_raised(); }

private:
    parkmeter::MeteredMutex<Record> pending_;
    runtime::Wakeup wakeup_;
    std::string_view modify_label_;
    std::string_view wait_label_;
};

// The loop of a worker task: waits for the bucket, hands the taken record to
// `pass` (a plain call, or one returning an awaitable that is awaited), and
// waits again, until the task is aborted.
template <typename Bucket, typename Pass>
boost::asio::awaitable<void> serve_bucket(std::shared_ptr<Bucket> bucket, Pass pass) {
    while (true) {
        auto waiting = bucket->wait_for_update();
        auto record = co_await std::move(waiting);
        if constexpr (std::is_void_v<std::invoke_result_t<Pass&, decltype(record)>>) {
            pass(std::move(record));
        } else {
            auto passing = pass(std::move(record));
            co_await std::move(passing);
        }
    }
}

}  // namespace quarrow::waveform
