/*
 * Runs a simulator peer over WebSocket. run_peer prepares a design hierarchy, a map from signal id
 * to type and an optional script, then listens, optionally writes an announcement marker file, and
 * spawns a Session for each accepted connection. SIGINT, SIGTERM, a lifetime timer or the end of a
 * session in once mode calls finish, which removes the marker and stops the loop. In each Session
 * a reader coroutine logs and decodes every frame and queues it on a channel. serve turns commands
 * into run-state changes and turns tracked elements into Events batches from their Generators,
 * while run_script checks the traffic against script steps. Everything runs on the one thread
 * calling io.run, so Session state is touched by one coroutine at a time.
 */
#include "peer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "model.hpp"
#include "script.hpp"
#include "tavrin/src/announcement.hpp"
#include "tavrin/src/codec.hpp"
#include "ws_transport/ws_transport.hpp"

namespace simulator_peer {

namespace asio = boost::asio;
using ws_transport::Frame;
using ws_transport::WsConnection;
using ws_transport::WsListener;
using namespace tavrin;
using namespace tavrin::from_simulator;
using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;
using std::chrono::milliseconds;

namespace {

// One line on standard output, flushed at once: tests read it through a pipe.
void out_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Prints the hex dump as one token by removing the spaces from hex_bytes' text. An empty frame
// prints as - so that every log line keeps its fields.
std::string compact_hex(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return "-";
    std::string s = hex_bytes(bytes);
    std::erase(s, ' ');
    return s;
}

// Escapes CR and LF so that a received text frame cannot split its log line.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// One item handed from the reader to the session: either a frame with its decoded message when
// decoding worked, or, once, the end of the connection with its reason.
struct Incoming {
    bool closed = false;
    Frame frame;
    std::optional<MessageToSimulator> message;  // decoded binary frame
    std::string reason;                         // why the connection closed
};

using Channel = asio::experimental::channel<void(boost::system::error_code, Incoming)>;

// State shared by every session. types points into hierarchy's signals, so hierarchy must not
// change after collect_types fills the map.
struct Shared {
    const Options& options;
    DesignHierarchy hierarchy;
    std::unordered_map<std::uint32_t, const SignalType*> types;  // by signal id
    std::vector<ScriptStep> script;
    bool has_script = false;
};

// One connection. Sessions are owned through shared_ptr: run_peer's coroutine and the reader each
// hold one, so the object outlives whichever of them finishes first.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The channel buffers up to 4096 items; when it is full, the reader waits before taking more
    // frames.
    Session(Shared& shared, std::shared_ptr<WsConnection> conn, asio::any_io_executor ex)
        : s_(shared), opt_(shared.options), conn_(std::move(conn)), ex_(ex), incoming_(ex, 4096) {}

    // 0 when every expectation held, 1 otherwise.
    asio::awaitable<int> run(bool with_script) {
        // The reader keeps the session alive for as long as it waits on the socket.
        asio::co_spawn(
            ex_, [self = shared_from_this()]() { return self->reader(); }, asio::detached);
        // Serve mode always reports 0; only a script can fail.
        int status = 0;
        if (with_script) {
            status = co_await run_script();
        } else {
            co_await serve(true);
        }
        // A close handshake starts here only if neither side has ended the connection yet; 1000 is
        // the WebSocket normal-closure code.
        if (!closed_ && !dropped_) co_await close(1000);
        co_return status;
    }

private:
    enum class RunState { Idle, Running, Paused, Stopped };

    // A tracked element. sent stays false until its first value goes out, and last holds the value
    // sent, so later batches carry only changes.
    struct Tracked {
        SignalElementId id;
        Generator gen;
        RawValue last = 0;
        bool sent = false;
    };

    // --- reading ---------------------------------------------------------------

    asio::awaitable<void> reader() {
        // Keeps its own reference to the connection while waiting on reads.
        auto conn = conn_;
        for (;;) {
            auto frame = co_await conn->read();
            Incoming in;
            // At the end of the stream it logs, queues one closed item and stops; nothing follows
            // that item on the channel.
            if (!frame) {
                in.closed = true;
                in.reason = conn->closed_reason();
                out_line("closed " + (in.reason.empty() ? std::string("connection ended") : in.reason));
                auto last = incoming_.async_send(boost::system::error_code{}, std::move(in), use_awaitable);
                co_await std::move(last);
                co_return;
            }
            if (frame->kind == Frame::Kind::Text) {
                out_line("recv-text " +
                         one_line(std::string_view(reinterpret_cast<const char*>(frame->data.data()),
                                                   frame->data.size())));
            } else {
                MessageToSimulator m;
                // A frame that fails to decode is still queued, without a message, so that a
                // script can compare its bytes.
                if (auto err = decode_into(frame->data, m)) {
                    out_line(
                        fmt::format("recv {} decode-error {}", compact_hex(frame->data), err->message()));
                } else {
                    out_line(fmt::format("recv {} {}", compact_hex(frame->data), debug_text(m)));
                    in.message = std::move(m);
                }
            }
            in.frame = std::move(*frame);
            auto pass_on = incoming_.async_send(boost::system::error_code{}, std::move(in), use_awaitable);
            co_await std::move(pass_on);
        }
    }

    // The next incoming item, or nothing when `timeout` passes first.
    asio::awaitable<std::optional<Incoming>> next(milliseconds timeout) {
        // Once the closed item has been taken nothing more can come, so this returns at once. A
        // new timer is made on each call.
        if (closed_) co_return std::nullopt;
        asio::steady_timer timer(ex_, timeout);
        // Both results are looked at: a message that arrived while the timer was
        // winning the race must not be dropped.
        auto group = asio::experimental::make_parallel_group(incoming_.async_receive(asio::deferred),
                                                             timer.async_wait(asio::deferred));
        auto waiting = group.async_wait(asio::experimental::wait_for_one(), use_awaitable);
        auto [order, receive_error, in, timer_error] = co_await std::move(waiting);
        (void)order;
        (void)timer_error;
        // When the timer wins, the receive is cancelled, and its error makes this return nothing.
        if (receive_error) co_return std::nullopt;
        // Taking the closed item marks the session closed for every later caller.
        if (in.closed) closed_ = true;
        co_return std::move(in);
    }

    // Consumes and discards whatever arrives until the closed item, within one overall deadline;
    // returns false on timeout.
    asio::awaitable<bool> wait_closed(milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) co_return false;
            auto in = co_await next(left);
            if (!in) co_return false;
        }
        co_return true;
    }

    // Sends a close frame and waits for the other side's answer; a side that
    // does not answer within two seconds is dropped.
    asio::awaitable<void> close(std::uint16_t code) {
        asio::steady_timer timer(ex_, milliseconds(2000));
        // Races sending the close frame against the timer. Index 0 means the close finished first,
        // and the other side's answer then gets its own two seconds.
        auto either = conn_->close(code) || timer.async_wait(use_awaitable);
        auto r = co_await std::move(either);
        if (r.index() == 0 && co_await wait_closed(milliseconds(2000))) co_return;
        conn_->drop();
        dropped_ = true;
    }

    // --- writing ---------------------------------------------------------------

    asio::awaitable<bool> send(const MessageFromSimulator& m) {
        // out_buf_ is reused across sends. Events batches are not logged here; send_steps logs
        // them with counts when asked.
        out_buf_.clear();
        encode_append(m, out_buf_);
        bool ok = co_await conn_->write_binary(out_buf_);
        if (m.index() != events_tag) out_line(fmt::format("sent {}", variant_name(m)));
        co_return ok;
    }

    // --- the simulator's behaviour ----------------------------------------------

    const SignalType* type_of(std::uint32_t id) const {
        auto it = s_.types.find(id);
        return it == s_.types.end() ? nullptr : it->second;
    }

    // Rejects duplicates and elements without a generator. index_ maps each id to its slot in
    // tracked_. A new entry starts unsent, so its value goes out in the next batch or through
    // send_current_values.
    bool track(SignalElementId id) {
        if (index_.contains(id)) return false;
        const SignalType* t = type_of(id.signal);
        std::optional<Generator> g = t ? generator_for(*t, id.signal, id.element) : std::nullopt;
        if (!g) {
            std::cerr << "simulator_peer: not tracking " << signal_element_id_debug(id)
                      << " (no such element, or a type without values)\n";
            return false;
        }
        index_[id] = tracked_.size();
        tracked_.push_back({id, *g, 0, false});
        return true;
    }

    // Swap-and-pop removal: the last entry moves into the freed slot and its index is updated, so
    // tracked_ stays dense but its order changes.
    void untrack(SignalElementId id) {
        auto it = index_.find(id);
        if (it == index_.end()) return;
        std::size_t i = it->second;
        index_.erase(it);
        if (i != tracked_.size() - 1) {
            tracked_[i] = tracked_.back();
            index_[tracked_[i].id] = i;
        }
        tracked_.pop_back();
    }

    // generator_for is checked first so that elements without values are skipped quietly rather
    // than logged by track.
    void track_everything() {
        for (const auto& [id, type] : s_.types) {
            std::uint32_t n = type->element_count();
            for (std::uint32_t e = 0; e < n; ++e)
                if (generator_for(*type, id, e)) track({id, e});
        }
    }

    // One batch of `steps` steps from next_step_, for the tracked elements only.
    asio::awaitable<bool> send_steps(std::uint64_t steps) {
        // Covers steps first to last inclusive, so steps must be at least 1, which serve checks.
        // Example: next_step_ 10 and steps 5 cover steps 10 to 14, and the batch ends at 14 *
        // step_fs.
        EventsUpdate& u = std::get<EventsUpdate>(batch_);
        u.signals.clear();
        u.events.clear();
        u.reports.clear();
        const std::uint64_t first = next_step_;
        const std::uint64_t last = first + steps - 1;
        LogicalTime end{last * opt_.step_fs, 0};
        for (Tracked& tr : tracked_) {
            const std::size_t start = u.events.size();
            const Delta delta = tr.gen.delta();
            for (std::uint64_t s = first; s <= last; ++s) {
                RawValue v = tr.gen.value_at(s);
                // Only changes go out, except that an element's first event is always sent.
                if (!tr.sent || v != tr.last) {
                    u.events.push_back({{s * opt_.step_fs, delta}, v});
                    tr.last = v;
                    tr.sent = true;
                }
            }
            if (u.events.size() > start) {
                // Each signal entry names its run of events in the shared events vector by start
                // and count.
                u.signals.push_back({tr.id, start, u.events.size() - start});
                // A std_logic element's events sit at delta 1, so the end of the range is raised
                // to cover them.
                if (delta > end.delta) end.delta = delta;
            }
        }
        if (opt_.report_every > 0) {
            static const char* kinds[] = {"note", "warning", "error", "failure"};
            // Reports fall on multiples of report_every, with first rounded up to the next one.
            // Example: report_every 4 and first 10 give (10 + 3) / 4 * 4 = 12, then 16, 20 and so
            // on up to last. Step 12 is k 3, a failure, because the severity and its label cycle
            // with k % 4.
            for (std::uint64_t s = (first + opt_.report_every - 1) / opt_.report_every * opt_.report_every;
                 s <= last; s += opt_.report_every) {
                std::uint64_t k = s / opt_.report_every;
                u.reports.push_back({{s * opt_.step_fs, 0},
                                     fmt::format("{} report {} at step {}", kinds[k % 4], k, s),
                                     static_cast<Severity>(k % 4),
                                     "tb.vhd",
                                     static_cast<std::uint32_t>(10 + k % 90),
                                     static_cast<std::uint32_t>(1 + k % 7)});
            }
        }
        // Time ranges chain: each one starts where the previous ended and never ends before it.
        if (end < prev_end_) end = prev_end_;
        u.time_range = {prev_end_, end};
        prev_end_ = end;
        next_step_ = last + 1;
        if (opt_.print_batches)
            out_line(fmt::format("sent Events signals={} events={} reports={} range={}", u.signals.size(),
                                 u.events.size(), u.reports.size(),
                                 logical_time_range_text(u.time_range.start, u.time_range.end)));
        co_return co_await send(batch_);
    }

    // While not running: the current values of newly tracked elements, at once.
    asio::awaitable<bool> send_current_values() {
        EventsUpdate& u = std::get<EventsUpdate>(batch_);
        u.signals.clear();
        u.events.clear();
        u.reports.clear();
        // The values shown are those of the last step sent, or of step 0 before any step. Only
        // elements not yet sent are included, each with one event.
        const std::uint64_t step = next_step_ == 0 ? 0 : next_step_ - 1;
        for (Tracked& tr : tracked_) {
            if (tr.sent) continue;
            RawValue v = tr.gen.value_at(step);
            Event e{{step * opt_.step_fs, 0}, v};
            u.add_signal(tr.id, std::span<const Event>(&e, 1));
            tr.last = v;
            tr.sent = true;
        }
        // When nothing new is tracked, no message is sent at all.
        if (u.signals.empty()) co_return true;
        LogicalTime at{step * opt_.step_fs, 0};
        if (at < prev_end_) at = prev_end_;
        u.time_range = {prev_end_, at};
        prev_end_ = at;
        co_return co_await send(batch_);
    }

    // Run-state notices. No temporary with a destructor may sit inside a
    // co_await expression (g++ 12 can destroy it twice), hence named messages.
    asio::awaitable<bool> notice(std::size_t tag) {
        // Tags: 0 started, 1 paused, 2 resumed, anything else stopped.
        MessageFromSimulator m;
        switch (tag) {
            case 0:
                m = SimulationStarted{};
                break;
            case 1:
                m = SimulationPaused{};
                break;
            case 2:
                m = SimulationResumed{};
                break;
            default:
                m = SimulationStopped{};
                break;
        }
        co_return co_await send(m);
    }

    asio::awaitable<bool> handle(const MessageToSimulator& m) {
        using namespace to_simulator;
        // A Run after Stop is refused. Each accepted Run restarts the pace clock from the current
        // step, so pacing does not try to catch up on time spent paused.
        if (const auto* run = std::get_if<Run>(&m)) {
            if (state_ == RunState::Stopped) {
                std::cerr << "simulator_peer: Run ignored, the simulation has stopped\n";
                co_return true;
            }
            bool first = state_ == RunState::Idle;
            state_ = RunState::Running;
            pace_origin_ = std::chrono::steady_clock::now();
            pace_first_step_ = next_step_;
            if (run->run_time.kind == RunTime::Kind::Unbounded) {
                target_step_.reset();
            } else {
                // A bounded run covers time / step_fs steps, at least one. Example with step_fs
                // 1000: time 2500 gives 2 steps and time 500 gives 1.
                std::uint64_t n = std::max<std::uint64_t>(1, run->run_time.time / opt_.step_fs);
                target_step_ = next_step_ + n;
            }
            // The first Run reports Started; every later one reports Resumed, even while already
            // running.
            co_return co_await notice(first ? 0 : 2);
        }
        if (std::holds_alternative<Pause>(m)) {
            if (state_ == RunState::Stopped) co_return true;
            state_ = RunState::Paused;
            co_return co_await notice(1);
        }
        // Stop always answers; with close_on_stop it also ends serve.
        if (std::holds_alternative<Stop>(m)) {
            state_ = RunState::Stopped;
            bool ok = co_await notice(3);
            if (opt_.close_on_stop) stop_serving_ = true;
            co_return ok;
        }
        if (const auto* t = std::get_if<TrackSignals>(&m)) {
            bool added = false;
            // track sits on the left of || so that it runs for every id; the other order would
            // stop tracking after the first success.
            for (SignalElementId id : t->elements) added = track(id) || added;
            // While running, new elements go out with the next batch; otherwise their values are
            // sent now.
            if (added && state_ != RunState::Running) co_return co_await send_current_values();
            co_return true;
        }
        if (const auto* t = std::get_if<UntrackSignals>(&m)) {
            // Untracking sends no reply, and an id that is not tracked is ignored.
            for (SignalElementId id : t->elements) untrack(id);
        }
        co_return true;
    }

    // Returns when the connection is gone or serving should stop.
    asio::awaitable<void> serve(bool send_hierarchy) {
        // The hierarchy goes first when asked; a script's Serve step leaves that to the script.
        if (send_hierarchy) {
            const MessageFromSimulator hierarchy(s_.hierarchy);
            if (!co_await send(hierarchy)) co_return;
        }
        if (opt_.track_all) track_everything();
        if (opt_.autorun) {
            const MessageToSimulator run = to_simulator::Run{};
            if (!co_await handle(run)) co_return;
        }
        // The end time's own step is included: end 10000 with step_fs 1000 gives end_step 11, so
        // steps 0 to 10 are sent.
        const std::optional<std::uint64_t> end_step =
            opt_.end_time_fs ? std::optional<std::uint64_t>(*opt_.end_time_fs / opt_.step_fs + 1)
                             : std::nullopt;
        while (!closed_ && !stop_serving_) {
            // Commands first, in arrival order.
            bool got = true;
            // Drains every queued command without waiting, before any batch is built, so commands
            // take effect in arrival order.
            while (got && !closed_) {
                got = false;
                Incoming in;
                bool have =
                    incoming_.try_receive([&](boost::system::error_code, Incoming v) { in = std::move(v); });
                if (have) {
                    got = true;
                    if (in.closed) {
                        closed_ = true;
                        break;
                    }
                    if (in.message && !co_await handle(*in.message)) co_return;
                }
            }
            if (closed_ || stop_serving_) break;
            // When not running, it waits up to an hour for one command and then rechecks from the
            // top.
            if (state_ != RunState::Running) {
                auto in = co_await next(milliseconds(3'600'000));
                if (in && !in->closed && in->message && !co_await handle(*in->message)) co_return;
                continue;
            }
            // At the end time the run stops and says so. Without close_on_stop the loop goes on,
            // now waiting for commands, and refuses any Run.
            if (end_step && next_step_ >= *end_step) {
                state_ = RunState::Stopped;
                if (!co_await notice(3)) co_return;
                if (opt_.close_on_stop) break;
                continue;
            }
            // Example: with steps_per_second 100, the step 50 steps into the run is due 0.5 s
            // after pace_origin_.
            if (opt_.steps_per_second > 0) {
                // A step is not sent before its time on the pace's clock; a
                // peer that falls behind sends as fast as it can.
                const auto due =
                    pace_origin_ +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(next_step_ - pace_first_step_) /
                                                      static_cast<double>(opt_.steps_per_second)));
                const auto now = std::chrono::steady_clock::now();
                // While it waits for the due time, one arriving command is still handled, and the
                // loop then rechecks everything.
                if (now < due) {
                    auto in = co_await next(std::chrono::ceil<milliseconds>(due - now));
                    if (in && !in->closed && in->message && !co_await handle(*in->message)) co_return;
                    continue;
                }
            }
            // The batch is cut at the run's target and at the end step, so it passes neither.
            std::uint64_t steps = opt_.steps_per_batch;
            if (target_step_) steps = std::min(steps, *target_step_ - next_step_);
            if (end_step) steps = std::min(steps, *end_step - next_step_);
            if (steps > 0 && !co_await send_steps(steps)) co_return;
            // A bounded run that reached its target pauses and says so.
            if (target_step_ && next_step_ >= *target_step_) {
                target_step_.reset();
                state_ = RunState::Paused;
                if (!co_await notice(1)) co_return;
                continue;
            }
            // batch_interval_ms spaces batches only when there is no pace. Otherwise serve yields
            // once, since the reader can queue frames only while serve is suspended.
            if (opt_.batch_interval_ms > 0 && opt_.steps_per_second == 0) {
                auto in = co_await next(milliseconds(opt_.batch_interval_ms));
                if (in && !in->closed && in->message && !co_await handle(*in->message)) co_return;
            } else {
                co_await asio::post(ex_, use_awaitable);  // let the reader run
            }
        }
    }

    // --- script mode ------------------------------------------------------------

    asio::awaitable<int> run_script() {
        using K = ScriptStep::Kind;
        // Steps run in order. The first failure prints FAIL and returns 1, and each step that
        // passes prints ok.
        for (const ScriptStep& step : s_.script) {
            std::string failure;
            switch (step.kind) {
                case K::SendBinary:
                    if (!co_await conn_->write_binary(step.bytes)) failure = "could not send";
                    break;
                case K::SendText:
                    if (!co_await conn_->write_text(step.text)) failure = "could not send";
                    break;
                case K::Expect:
                case K::ExpectDebug:
                // Expect needs a binary frame with exactly the given bytes, ExpectDebug a decoded
                // message whose debug text matches, and ExpectAny any item other than the close.
                case K::ExpectAny: {
                    auto in = co_await next(step.time);
                    if (!in) {
                        failure = fmt::format("nothing arrived within {} ms", step.time.count());
                    } else if (in->closed) {
                        failure = "the connection closed: " + in->reason;
                    } else if (step.kind == K::Expect &&
                               (in->frame.kind != Frame::Kind::Binary || in->frame.data != step.bytes)) {
                        failure = fmt::format("expected {}, got {}", compact_hex(step.bytes),
                                              compact_hex(in->frame.data));
                    } else if (step.kind == K::ExpectDebug) {
                        std::string got =
                            in->message ? debug_text(*in->message) : std::string("(undecodable)");
                        if (got != step.text) failure = fmt::format("expected {}, got {}", step.text, got);
                    }
                    break;
                }
                // Any item arriving within the time fails the step, the close included.
                case K::ExpectNone: {
                    auto in = co_await next(step.time);
                    if (in)
                        failure = in->closed ? "the connection closed: " + in->reason
                                             : "got " + compact_hex(in->frame.data);
                    break;
                }
                case K::ExpectClose:
                    if (!co_await wait_closed(step.time))
                        failure = fmt::format("still open after {} ms", step.time.count());
                    break;
                case K::Sleep: {
                    asio::steady_timer t(ex_, step.time);
                    co_await t.async_wait(use_awaitable);
                    break;
                }
                case K::Close:
                    co_await close(step.code);
                    break;
                case K::Drop:
                    conn_->drop();
                    dropped_ = true;
                    break;
                // Runs the normal loop without sending the hierarchy, until the connection ends or
                // a Stop arrives with close_on_stop.
                case K::Serve:
                    co_await serve(false);
                    break;
            }
            if (!failure.empty()) {
                out_line(fmt::format("FAIL line {}: {}: {}", step.line, step.source, failure));
                co_return 1;
            }
            out_line(fmt::format("ok line {}: {}", step.line, step.source));
        }
        out_line("script passed");
        co_return 0;
    }

    Shared& s_;
    const Options& opt_;
    std::shared_ptr<WsConnection> conn_;
    asio::any_io_executor ex_;
    Channel incoming_;
    // Set only when the closed item has been taken from the channel.
    bool closed_ = false;
    // Set after a drop, so run does not start a close handshake.
    bool dropped_ = false;
    bool stop_serving_ = false;
    RunState state_ = RunState::Idle;
    // The first step past a bounded run; unset for an unbounded one.
    std::optional<std::uint64_t> target_step_;
    // The first step not yet sent.
    std::uint64_t next_step_ = 0;
    // Where the pace of the current run started: its clock and its first step.
    std::chrono::steady_clock::time_point pace_origin_;
    std::uint64_t pace_first_step_ = 0;
    // The end of the last time range sent; the next range starts here.
    LogicalTime prev_end_{0, 0};
    std::vector<Tracked> tracked_;
    std::unordered_map<SignalElementId, std::size_t> index_;
    // One Events message reused for every batch, so its vectors keep their capacity between
    // batches.
    MessageFromSimulator batch_{EventsUpdate{}};
    std::vector<std::uint8_t> out_buf_;
};

// Walks the module tree depth first, and a repeated id keeps the last signal seen. The stored
// pointers point into the modules, which must outlive the map and stay in place.
void collect_types(const std::vector<Module>& modules,
                   std::unordered_map<std::uint32_t, const SignalType*>& out) {
    for (const Module& m : modules) {
        for (const Signal& s : m.signals) out[s.id] = &s.typ;
        collect_types(m.submodules, out);
    }
}

// Builds 64 bits from two draws and masks them to the id range. 0 becomes 1, because a zero
// simulation_id in a loaded hierarchy is treated as unset.
SimulationId random_id() {
    std::random_device rd;
    std::uint64_t v = (std::uint64_t{rd()} << 32) ^ rd();
    v &= kMaxSimulationId;
    return v == 0 ? 1 : v;
}

// ok reports only whether the file opened.
std::string read_file(const std::filesystem::path& p, bool& ok) {
    std::ifstream in(p, std::ios::binary);
    ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Exit status: 2 for setup failures or an exception from the loop, 3 when the lifetime ends in
// script mode, otherwise the finishing session's status or 0.
int run_peer(const Options& opt) {
    const SimulationId id = opt.id ? *opt.id : random_id();
    Shared shared{opt, {}, {}, {}, false};
    if (opt.hierarchy_json) {
        auto h = load_hierarchy_json(*opt.hierarchy_json);
        if (!h.ok()) {
            std::cerr << "simulator_peer: " << h.error().report() << "\n";
            return 2;
        }
        shared.hierarchy = std::move(h).value();
        // hierarchy_id overrides the file's id; a file whose id is 0 gets the peer's id.
        if (opt.hierarchy_id)
            shared.hierarchy.simulation_id = *opt.hierarchy_id;
        else if (shared.hierarchy.simulation_id == 0)
            shared.hierarchy.simulation_id = id;
    } else {
        shared.hierarchy = builtin_hierarchy(opt.hierarchy_id ? *opt.hierarchy_id : id, opt.extra_signals,
                                             opt.extra_integer_signals);
    }
    // Built once the hierarchy is final, because the map holds pointers into it.
    collect_types(shared.hierarchy.root_modules, shared.types);
    if (opt.script) {
        bool ok = false;
        std::string text = read_file(*opt.script, ok);
        if (!ok) {
            std::cerr << "simulator_peer: cannot read script " << opt.script->string() << "\n";
            return 2;
        }
        // The script is parsed against the hierarchy.
        auto steps = parse_script(text, shared.hierarchy);
        if (!steps.ok()) {
            std::cerr << "simulator_peer: script " << opt.script->string() << ": " << steps.error().message()
                      << "\n";
            return 2;
        }
        shared.script = std::move(steps).value();
        shared.has_script = true;
    }

    asio::io_context io;
    // Catch the signals before anything is announced, so that a signal that
    // comes early still removes the announcement.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::unique_ptr<WsListener> listener;
    try {
        listener = std::make_unique<WsListener>(io.get_executor(), opt.port);
    } catch (const std::exception& e) {
        std::cerr << "simulator_peer: cannot listen: " << e.what() << "\n";
        return 2;
    }
    // The port is read back from the listener, so the printed and announced port is the one
    // actually bound.
    const std::uint16_t port = listener->port();

    // Announce only once the port is listening, so the server never finds a dead port.
    std::filesystem::path marker;
    if (opt.announce) {
        std::filesystem::path dir = opt.announce_dir ? *opt.announce_dir : marker_directory();
        std::error_code ec;
        // A failure to create the directory is not checked here; it shows up when the marker
        // cannot be opened.
        std::filesystem::create_directories(dir, ec);
        marker = marker_file_path(dir, port, id);
        // The marker is an empty file; its path carries the port and the id.
        std::ofstream f(marker);
        if (!f) {
            std::cerr << "simulator_peer: cannot write " << marker.string() << "\n";
            return 2;
        }
    }
    // Clears the path after removing the file, so later calls do nothing.
    auto remove_marker = [&] {
        if (!marker.empty()) {
            std::error_code ec;
            std::filesystem::remove(marker, ec);
            marker.clear();
        }
    };

    if (opt.print_port) {
        out_line(fmt::format("port {}", port));
        out_line(fmt::format("id {}", simulation_id_text(id)));
        if (!marker.empty()) out_line("announce " + marker.string());
    }

    int exit_status = 0;
    // Called by the signal handler, the lifetime timer or a session in once mode. Closing the
    // listener ends the accept loop, and io.stop ends run.
    auto finish = [&](int status) {
        exit_status = status;
        remove_marker();
        listener->close();
        io.stop();
    };

    // A caught signal exits with status 0.
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        std::cerr << "simulator_peer: signal " << sig << ", exiting\n";
        finish(0);
    });

    asio::steady_timer lifetime(io);
    if (opt.lifetime_s > 0) {
        // Fractional seconds survive by going through milliseconds: 1.5 gives 1500.
        lifetime.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(opt.lifetime_s * 1000)));
        lifetime.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            out_line("lifetime over");
            finish(shared.has_script ? 3 : 0);
        });
    }

    // A script implies a single session whose end finishes the process.
    const bool once = opt.once || shared.has_script;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            bool first = true;
            for (;;) {
                std::shared_ptr<WsConnection> conn;
                try {
                    conn = co_await listener->accept();
                } catch (const std::exception&) {
                    co_return;  // listener closed
                }
                out_line("connected " + conn->remote());
                // Only the first connection runs the script; any later one accepted before finish
                // is served normally.
                const bool with_script = shared.has_script && first;
                first = false;
                auto session = std::make_shared<Session>(shared, conn, io.get_executor());
                asio::co_spawn(
                    io,
                    [session, with_script, once, &finish]() -> asio::awaitable<void> {
                        int status = co_await session->run(with_script);
                        if (once) finish(status);
                    },
                    asio::detached);
            }
        },
        asio::detached);

    try {
        // Returns once finish has stopped the loop.
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "simulator_peer: " << e.what() << "\n";
        remove_marker();
        return 2;
    }
    remove_marker();
    return exit_status;
}

}  // namespace simulator_peer
