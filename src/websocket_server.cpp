#include "websocket_server.hpp"

#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/connection.hpp"
#include "runtime/queue.hpp"
#include "telemetry/log.hpp"
#include "waveform/connection.hpp"
#include "websocket/origin.hpp"
#include "websocket/websocket.hpp"

// g++ 12 takes the frame allocation and release of an inlined Asio coroutine
// for a mismatched new/delete pair (a false positive of that version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarrow::websocket_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "quarrow::websocket_server";

struct Accepted {
    bool waveform;
    websocket::IncomingHandshake handshake;
};
struct AcceptFailed {
    bool waveform;
    std::string error;
};
// A handshake refused for its origin: a failed accept, with what the log needs.
struct Refused {
    bool waveform;
    std::string origin;
    std::string peer_address;
};
struct Closed {};
struct IdleFired {
    std::uint64_t generation;
};
// A termination signal: the server shuts down as after the idle time.
struct Signalled {
    int signal;
};
using Event = std::variant<Accepted, AcceptFailed, Refused, Closed, IdleFired, Signalled>;

Result<std::shared_ptr<tcp::acceptor>> bind(asio::any_io_executor ex, std::uint16_t port) {
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor->open(ep.protocol(), ec);
    // Lets a restarted server bind while old connections linger in TIME_WAIT;
    // on Linux it never allows two listeners on one port.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return acceptor;
}

std::string peer_address(const tcp::socket& s) {
    error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "unknown";
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Reads a connection's handshake request and hands it to the loop, or refuses it
// without the loop counting it. Runs per connection, so a slow client holds up
// no other.
runtime::Task<void> screen_handshake(tcp::socket socket, bool waveform, runtime::Sender<Event> events) {
    auto reading = websocket::IncomingHandshake::read(std::move(socket));
    auto handshake = co_await std::move(reading);
    if (auto origin = foreign_origin(handshake)) {
        std::string peer = peer_address(handshake.socket());
        auto refusing = handshake.refuse();
        co_await std::move(refusing);
        (void)events.send(Refused{waveform, std::move(*origin), std::move(peer)});
        co_return;
    }
    // A failed send only means the loop has ended; the connection closes with it.
    (void)events.send(Accepted{waveform, std::move(handshake)});
}

// Feeds one listener's connections into the loop through their screening. A
// failing accept (for example when file descriptors run out) is reported and
// retried after a short pause instead of spinning.
runtime::Task<void> accept_task(std::shared_ptr<tcp::acceptor> acceptor, bool waveform,
                                runtime::Sender<Event> events) {
    auto io = runtime::Runtime::current().executor();
    while (acceptor->is_open()) {
        error_code ec;
        tcp::socket socket(asio::make_strand(io));
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) {
            if (!events.send(AcceptFailed{waveform, ec.message()}).ok()) co_return;
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        runtime::spawn_detached(io, screen_handshake(std::move(socket), waveform, events),
                                "handshake screening");
    }
}

runtime::Task<void> connection_task(bool waveform, websocket::IncomingHandshake handshake,
                                    shared::Context shared, runtime::Sender<Event> closed) {
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Result<void> r;
    if (waveform) {
        auto handler = waveform::accept_connection(std::move(handshake), shared);
        r = co_await std::move(handler);
    } else {
        auto handler = control::accept_connection(std::move(handshake), shared);
        r = co_await std::move(handler);
    }
    if (!r.ok()) {
        QLOG_ERROR(kTarget, "error accepting connection", log::f("error", r.error().message()));
    }
    // Exactly one closed notice per connection, whatever the handler did; a failed
    // send only means the loop has already ended.
    (void)closed.send(Closed{});
}

// Sends Signalled when SIGINT, SIGTERM or SIGHUP arrives; cancelling the set
// ends the watch and gives the signals their default handling back.
std::shared_ptr<asio::signal_set> watch_signals(asio::any_io_executor ex, runtime::Sender<Event> events) {
    auto signals = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([signals, events = std::move(events)](const error_code& ec, int signal) {
        if (!ec) (void)events.send(Signalled{signal});
    });
    return signals;
}

std::chrono::steady_clock::time_point idle_deadline(std::uint64_t seconds) {
    auto now = std::chrono::steady_clock::now();
    using rep = std::chrono::steady_clock::duration::rep;
    const auto max = std::chrono::steady_clock::time_point::max();
    const rep room_ns = (max - now).count();
    if (seconds > static_cast<std::uint64_t>(room_ns / 1'000'000'000)) {
        return now + std::chrono::seconds(946'080'000);
    }
    return now + std::chrono::seconds(static_cast<rep>(seconds));
}

}  // namespace

std::optional<std::string> foreign_origin(const websocket::IncomingHandshake& handshake) {
    for (const auto& origin : handshake.origins()) {
        if (websocket::classify_origin(origin) == websocket::OriginKind::Foreign) return origin;
    }
    return std::nullopt;
}

std::string address_line() {
    return fmt::format(
        "{{\"version\": \"0.1.0\", \"controlAddress\": \"{}\", \"waveformAddress\": \"{}\"}}\n",
        kControlAddress, kWaveformAddress);
}

std::uint64_t parse_idle_time(const std::optional<std::string>& value) {
    if (!value) return kDefaultIdleSeconds;
    std::string_view s = *value;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kDefaultIdleSeconds;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kDefaultIdleSeconds;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefaultIdleSeconds;
        v = v * 10 + d;
    }
    return v;
}

namespace {
void write_address_line() {
    auto line = address_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

runtime::Task<Result<std::optional<int>>> run(shared::Context shared) {
    auto ex = co_await asio::this_coro::executor;

    // 1. Another instance already serving this user?
    {
        auto connecting =
            websocket::WebSocket::connect("127.0.0.1", kControlPort, "/", std::chrono::seconds(1));
        auto probe = co_await std::move(connecting);
        if (probe.ok()) {
            co_await probe->close_without_waiting();
            QLOG_INFO(kTarget, "another quarrow instance is already open; exiting",
                      log::f("control", kControlAddress));
            write_address_line();
            co_return std::optional<int>{};
        }
    }

    // 2-3. Bind both listeners.
    auto control = bind(ex, kControlPort);
    if (!control.ok())
        co_return std::move(control).error().context("Could not open websocket server for control");
    auto waveform = bind(ex, kWaveformPort);
    if (!waveform.ok()) {
        error_code ignored;
        control.value()->close(ignored);
        co_return std::move(waveform).error().context("Could not open websocket server for waveform");
    }

    // 4-5. Tell the front end where to connect.
    write_address_line();
    QLOG_DEBUG(kTarget, "quarrow server open", log::f("control", kControlAddress),
               log::f("waveform", kWaveformAddress));

    // 6. The loop's state.
    const char* idle_env = std::getenv("NUBRA_QUARROW_IDLE_TIME");
    const std::uint64_t idle_seconds =
        parse_idle_time(idle_env ? std::optional<std::string>(idle_env) : std::nullopt);
    auto [events_tx, events_rx] = runtime::unbounded_queue<Event>();
    std::uint32_t open_clients = 0;
    std::uint64_t idle_generation = 0;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // events_tx by name: clang 14 cannot capture a structured binding.
    auto arm = [&, &events_tx = events_tx] {
        ++idle_generation;
        timer->cancel();
        timer->expires_at(idle_deadline(idle_seconds));
        asio::co_spawn(
            ex,
            [timer, gen = idle_generation, tx = events_tx]() -> asio::awaitable<void> {
                error_code ec;
                co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) (void)tx.send(IdleFired{gen});
            },
            asio::detached);
    };
    auto disarm = [&] {
        ++idle_generation;
        timer->cancel();
    };
    arm();

    // Termination signals end the loop like the idle timer, so that the
    // shutdown takes the running compilers and simulators with it.
    auto signals = watch_signals(ex, events_tx);
    std::optional<int> ending_signal;

    // The accept loops share this loop's strand, which closes their acceptors.
    asio::co_spawn(ex, accept_task(waveform.value(), true, events_tx), asio::detached);
    asio::co_spawn(ex, accept_task(control.value(), false, events_tx), asio::detached);

    auto worker_ex = runtime::Runtime::current().executor();
    // 7. Serve until the idle timer fires.
    while (true) {
        auto event = co_await events_rx.receive();
        if (!event) break;  // cannot happen while the loop holds a sender
        if (auto* a = std::get_if<Accepted>(&*event)) {
            QLOG_INFO(kTarget, a->waveform ? "accepted waveform connection" : "accepted control connection",
                      log::f("peer_address", peer_address(a->handshake.socket())));
            ++open_clients;
            disarm();
            runtime::spawn_detached(worker_ex,
                                    connection_task(a->waveform, std::move(a->handshake), shared, events_tx),
                                    "connection");
        } else if (auto* f = std::get_if<AcceptFailed>(&*event)) {
            QLOG_ERROR(
                kTarget,
                f->waveform ? "error accepting waveform connection" : "error accepting control connection",
                log::f("error", f->error));
        } else if (auto* refused = std::get_if<Refused>(&*event)) {
            // Like a failed accept: no client counted, the idle timer untouched.
            QLOG_WARN(kTarget,
                      refused->waveform ? "refused waveform connection from another web site"
                                        : "refused control connection from another web site",
                      log::f("origin", refused->origin), log::f("peer_address", refused->peer_address));
        } else if (std::holds_alternative<Closed>(*event)) {
            if (open_clients > 0) --open_clients;
            if (open_clients == 0) arm();
        } else if (auto* i = std::get_if<IdleFired>(&*event)) {
            if (i->generation != idle_generation) continue;  // disarmed or re-armed since
            QLOG_INFO(kTarget,
                      fmt::format("no clients connected for {}s; shutting down quarrow", idle_seconds));
            break;
        } else if (auto* sig = std::get_if<Signalled>(&*event)) {
            const char* name = ::sigabbrev_np(sig->signal);
            QLOG_INFO(kTarget, fmt::format("received SIG{}; shutting down quarrow", name ? name : "?"));
            ending_signal = sig->signal;
            break;
        }
    }

    disarm();
    error_code no_signal;
    signals->cancel(no_signal);
    events_rx.reset();
    error_code ignored;
    waveform.value()->close(ignored);
    control.value()->close(ignored);
    co_return ending_signal;
}

}  // namespace quarrow::websocket_server
