// frontend_client: a command-line stand-in for the front end. It connects to the
// control or waveform endpoint, sends the messages it is given and prints every
// message it receives, one per line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/queue.hpp"
#include "tile_dump.hpp"
#include "websocket/websocket.hpp"

namespace {

namespace asio = boost::asio;
using quarrow::websocket::ControlFrame;
using quarrow::websocket::WebSocket;

// Printed to standard output by --help, and to standard error after a usage error. The default
// ports it names are the ones main picks after parsing.
const char* kUsageText = R"(usage: frontend_client [options]
  --control              connect to the control endpoint (default), port 15108
  --waveform             connect to the waveform endpoint, port 15109
  --host ADDRESS         address to connect to (default 127.0.0.1)
  --port N               port to connect to instead of the endpoint's default
  --send TEXT            send TEXT as one text message (repeatable, in order)
waveform requests, sent in the order given among the --send messages:
  --attach ID            "init" for simulation ID
  --subscribe LIST       subscribe to and show signals: ids, or ID:ELEMENT for one element
                         (e.g. 1,6,8:0)
  --section S,B,W        visible section: start time S (fs), binning factor B, W bins wide
  --marker T[,NAME]      set the marker at physical time T (fs), with an optional name
  --focus                declare this client the focused one of its simulation
  --stdin                then send each line of standard input as one text message
  --send-binary HEX      send one binary message with these hex bytes
  --ping [HEX]           send a ping frame (the next argument is its payload when it is hex)
  --pong [HEX]           send an unsolicited pong frame
  --gap-ms N             wait N ms between two sends
  --messages N           finish once N messages have been received
  --wait-ms N            after the last send, finish after N ms (with --messages:
                         give up after N ms if fewer than N messages came)
  --drop                 on finishing, drop the TCP connection instead of closing properly
  --connect-timeout-ms N time limit of connect and handshake (default 5000)
  --quiet                no status lines on standard error
  --help

Standard output: every received text message as it is, one per line; a binary
message as "binary <length> <hex bytes>". On the waveform endpoint the tile bytes
follow, decoded with the newTilesMetaData before them: one indented line per tile
and one per draw element (position, width, flags, values, label).
Standard error: "connected <local address> client_id <hex>", control frames, and how it ended.

Exit status: 0 finished as asked; 1 could not connect; 2 bad usage;
3 the connection was closed or dropped by the server before finishing;
4 --wait-ms ran out before --messages N were received.
)";

// Each outgoing item becomes one WebSocket frame through send_one. Text and Binary are data
// messages; Ping and Pong are control frames whose payload may be empty.
struct Text {
    std::string text;
};
struct Binary {
    std::string bytes;
};
struct Ping {
    std::string payload;
};
struct Pong {
    std::string payload;
};
using Outgoing = std::variant<Text, Binary, Ping, Pong>;

// Settings built by main from the command line. port keeps the control default until parsing ends,
// and port_given records that --port chose it. sends holds the --send and request options in
// command-line order.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 15108;
    bool port_given = false;
    bool waveform = false;
    std::vector<Outgoing> sends;
    bool use_stdin = false;
    std::uint64_t gap_ms = 0;
    // messages and wait_ms stay empty when their options are absent, which means no count target
    // and no final timer.
    std::optional<std::uint64_t> messages;
    std::optional<std::uint64_t> wait_ms;
    bool drop = false;
    std::uint64_t connect_timeout_ms = 5000;
    bool quiet = false;
};

// The values match the exit statuses in the usage text. finish stores one in exit_code_, and run
// returns it.
enum Exit { kDone = 0, kNoConnection = 1, kBadUsage = 2, kDropped = 3, kTooFew = 4 };

// Writes two lowercase digits per byte, high nibble first, with sep between bytes unless sep is
// '\0'. For example, bytes 0x0A 0xFF give "0a ff".
std::string to_hex(std::string_view bytes, char sep = ' ') {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && sep) out += sep;
        auto b = static_cast<unsigned char>(bytes[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Spaces, colons and commas are skipped, so "0a:ff" and "0aff" both give bytes 0x0A 0xFF. Any
// other non-hex character, or an odd number of digits, gives nullopt. An empty text gives an empty
// byte string.
std::optional<std::string> from_hex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// True only when the whole text is a decimal number that fits in 64 bits. A sign, a space,
// trailing characters or overflow make it false and leave the text unparsed.
bool parse_u64(const char* s, std::uint64_t& out) {
    std::string_view v(s);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && p == v.data() + v.size() && !v.empty();
}

// Copies the view into a std::string first, because the const char* overload measures its argument
// up to a terminating null.
bool parse_u64(std::string_view v, std::uint64_t& out) { return parse_u64(std::string(v).c_str(), out); }

// Empty parts are kept: "1,,2" gives three parts, and "" gives one empty part. The views point
// into text, so text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// "1,6,8:0" as a JSON list of signal ids; empty on a bad list.
std::optional<std::string> signal_list(std::string_view text) {
    // For example, "1,8:0" gives [{"signalId":1},{"signalId":8,"elementIndex":0}]. Signal id 0, an
    // empty item, a non-number or a second colon rejects the whole list.
    std::string out = "[";
    for (auto item : split(text, ',')) {
        auto parts = split(item, ':');
        std::uint64_t signal = 0, element = 0;
        if (parts.size() > 2 || !parse_u64(parts[0], signal) || signal == 0) return std::nullopt;
        // A size above 1 means something has already been written after the opening bracket, so a
        // separating comma is needed.
        if (out.size() > 1) out += ",";
        out += R"({"signalId":)" + std::to_string(signal);
        if (parts.size() == 2) {
            if (!parse_u64(parts[1], element)) return std::nullopt;
            out += R"(,"elementIndex":)" + std::to_string(element);
        }
        out += "}";
    }
    return out + "]";
}

// JSON string contents: quotes, backslashes and control characters escaped.
std::string json_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Everything runs on the one io_context thread. main connects, then runs read_loop and send_all
// side by side. The first one to call finish sets finished_, and each coroutine checks finished_
// after its suspensions and returns. io_.stop() in finish ends run even while other waits are
// still pending.
class Client {
public:
    Client(asio::io_context& io, Options options) : io_(io), o_(std::move(options)) {}

    // Blocks until finish or a failed connect stops io_. The stdin thread is detached rather than
    // joined, because getline may never return.
    int run() {
        asio::co_spawn(io_, main(), asio::detached);
        io_.run();
        if (stdin_thread_.joinable()) stdin_thread_.detach();  // may be blocked in a read
        return exit_code_;
    }

private:
    // Every stderr status line goes through here, so --quiet silences all of them.
    void status(const std::string& line) {
        if (!o_.quiet) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        }
    }

    asio::awaitable<void> main() {
        // Awaitables are made in statements of their own: g++ 12 may destroy temporaries
        // of a co_await expression twice.
        auto connecting =
            WebSocket::connect(o_.host, o_.port, "/", std::chrono::milliseconds(o_.connect_timeout_ms));
        // The connect step covers both the TCP connect and the handshake within
        // connect_timeout_ms. A failure is reported with the address tried and ends with exit
        // status 1.
        auto connected = co_await std::move(connecting);
        if (!connected.ok()) {
            status("could not connect to ws://" + o_.host + ":" + std::to_string(o_.port) + ": " +
                   connected.error().message());
            exit_code_ = kNoConnection;
            // Nothing else has been started yet, so stopping io_ ends run with kNoConnection.
            io_.stop();
            co_return;
        }
        ws_ = std::move(connected).value();
        ws_.set_control_callback([this](ControlFrame f, std::string_view payload) {
            // Any control frame other than ping or pong is reported as "close". The payload is
            // shown in hex.
            const char* kind = f == ControlFrame::Ping ? "ping" : f == ControlFrame::Pong ? "pong" : "close";
            status(std::string("received ") + kind + (payload.empty() ? "" : " " + to_hex(payload)));
        });
        if (auto local = ws_.local_endpoint()) {
            char id[8];
            // The client_id shown is the local port in four hex digits. For example, port 51000
            // gives "c738".
            std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(local->port()));
            status("connected " + local->address().to_string() + ":" + std::to_string(local->port()) +
                   " client_id " + id);
        }
        // The reader starts before any send, so replies that arrive while later messages are still
        // being sent get printed as they come.
        asio::co_spawn(io_, read_loop(), asio::detached);
        co_await send_all();
        // The read loop may already have finished during sending, for example on reaching
        // --messages or when the server closed.
        if (finished_) co_return;
        // The --wait-ms timer starts only after the last send, which with --stdin means after end
        // of input. finished_ is checked again afterwards because the reader may have ended the
        // run during the wait.
        if (o_.wait_ms) {
            asio::steady_timer timer(io_, std::chrono::milliseconds(*o_.wait_ms));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (finished_) co_return;
            // For example, --messages 5 --wait-ms 1000 with only 3 messages received ends with
            // kTooFew (exit 4). Without --messages, the timer running out is a normal finish.
            if (o_.messages && received_ < *o_.messages) {
                status("waited " + std::to_string(*o_.wait_ms) + " ms; received " +
                       std::to_string(received_) + " of " + std::to_string(*o_.messages) + " messages");
                co_await finish(kTooFew);
            } else {
                co_await finish(kDone);
            }
            co_return;
        }
        // read_loop tests the count only after a message arrives. So a target already met, such as
        // --messages 0, is finished here.
        if (o_.messages && received_ >= *o_.messages) co_await finish(kDone);
        // Otherwise the read loop finishes: on the N-th message, or when the server goes.
    }

    asio::awaitable<void> send_all() {
        // Command-line items are queued first, then stdin lines in the order the thread reads
        // them. The loop below runs until rx.receive yields nothing. Resetting tx drops this
        // coroutine's sender, leaving only the stdin thread's copy to keep the queue going.
        auto [tx, rx] = quarrow::runtime::unbounded_queue<Outgoing>();
        for (auto& s : o_.sends) (void)tx.send(std::move(s));
        if (o_.use_stdin) {
            stdin_thread_ = std::thread([tx = tx]() mutable {
                std::string line;
                while (std::getline(std::cin, line)) {
                    // A trailing CR is removed so CRLF input sends the same text. Empty lines are
                    // skipped, not sent.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (line.empty()) continue;
                    // Once a send into the queue fails, the thread stops reading stdin.
                    if (!tx.send(Text{line}).ok()) break;
                }
                tx.reset();
            });
        }
        tx.reset();
        bool first = true;
        while (auto item = co_await rx.receive()) {
            // The reader may have finished while this coroutine waited on the queue or the gap
            // timer. Sending then stops.
            if (finished_) co_return;
            // The gap falls only between sends. For example, three sends with --gap-ms 100 wait
            // 200 ms in all.
            if (!first && o_.gap_ms) {
                asio::steady_timer timer(io_, std::chrono::milliseconds(o_.gap_ms));
                boost::system::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (finished_) co_return;
            }
            first = false;
            auto op = send_one(std::move(*item));
            // A failed write ends the run with kDropped, unless another path already finished it.
            quarrow::Result<void> r = co_await std::move(op);
            if (!r.ok()) {
                if (!finished_) {
                    status("connection dropped while sending: " + r.error().message());
                    co_await finish(kDropped);
                }
                co_return;
            }
        }
    }

    // The payload is moved into the matching WebSocket call. The final std::get is reached only
    // when the item is none of the first three kinds, so it holds a Pong.
    asio::awaitable<quarrow::Result<void>> send_one(Outgoing item) {
        if (auto* t = std::get_if<Text>(&item)) return ws_.write_text(std::move(t->text));
        if (auto* b = std::get_if<Binary>(&item)) return ws_.write_binary(std::move(b->bytes));
        if (auto* p = std::get_if<Ping>(&item)) return ws_.ping(std::move(p->payload));
        return ws_.pong(std::move(std::get<Pong>(item).payload));
    }

    // Each data message becomes output flushed at once, so a pipe sees it as it arrives. A read
    // error and a server close both end the run with kDropped.
    asio::awaitable<void> read_loop() {
        while (!finished_) {
            auto r = co_await ws_.read();
            if (finished_) co_return;
            if (!r.ok()) {
                status("connection dropped: " + r.error().message());
                co_await finish(kDropped);
                co_return;
            }
            // A read that succeeds but carries no message is the server's close.
            if (!r->message) {
                status("connection closed by server");
                co_await finish(kDropped);
                co_return;
            }
            const auto& m = *r->message;
            // For example, the 3 bytes 01 02 03 print as "binary 3 01 02 03". On the waveform
            // endpoint, the decoded tile lines follow.
            if (m.binary) {
                std::printf("binary %zu %s\n", m.data.size(), to_hex(m.data).c_str());
                if (o_.waveform) {
                    for (const auto& line : frontend_client::describe_tiles(tile_metadata_, m.data))
                        std::printf("%s\n", line.c_str());
                }
            } else {
                // rfind at position 0 is a prefix test, so only text beginning exactly with this
                // key order and no spaces is kept. Each one replaces the previous metadata for
                // later binary messages.
                if (o_.waveform && m.data.rfind(R"({"kind":"newTilesMetaData")", 0) == 0)
                    tile_metadata_ = m.data;
                std::fwrite(m.data.data(), 1, m.data.size(), stdout);
                std::fputc('\n', stdout);
            }
            std::fflush(stdout);
            // Text and binary messages both count toward --messages. Control frames do not, since
            // they come through the callback.
            ++received_;
            if (o_.messages && received_ >= *o_.messages) {
                co_await finish(kDone);
                co_return;
            }
        }
    }

    // Only the first call has an effect, so its code wins. kDone and kTooFew close with status
    // 1000 unless --drop is given. A dropped connection is aborted. Either way, io_.stop then ends
    // run.
    asio::awaitable<void> finish(int code) {
        if (finished_) co_return;
        finished_ = true;
        exit_code_ = code;
        if (code == kDone || code == kTooFew) {
            if (o_.drop) {
                ws_.abort();
            } else {
                // A proper close, bounded in time so that a silent server cannot hold us.
                using namespace std::chrono_literals;
                asio::steady_timer guard(io_, 2s);
                guard.async_wait([ws = ws_](boost::system::error_code ec) mutable {
                    // The handler aborts only if the timer expired, which leaves ec empty.
                    // guard.cancel after the close gives it an error code, so a close that
                    // completed in time is not aborted.
                    if (!ec) ws.abort();
                });
                auto closing = ws_.close(1000);
                (void)co_await std::move(closing);
                guard.cancel();
            }
        } else {
            // kDropped means the connection already failed or the server closed it, so it is
            // aborted without a close handshake.
            ws_.abort();
        }
        io_.stop();
    }

    asio::io_context& io_;
    Options o_;
    WebSocket ws_;
    std::thread stdin_thread_;
    // The number of data messages printed, compared against --messages by both read_loop and main.
    std::uint64_t received_ = 0;
    std::string tile_metadata_;  // the latest newTilesMetaData, for the tile bytes that follow
    // Set once, by finish. All three coroutines test it after waiting so that they stop once the
    // run has ended.
    bool finished_ = false;
    int exit_code_ = kDone;
};

}  // namespace

// Options are read left to right. Request options append to o.sends in that order, so "--attach 3
// --subscribe 1" sends init before the subscription messages. usage_error exits with status 2 and
// never returns.
int main(int argc, char** argv) {
    Options o;
    auto usage_error = [](const std::string& why) {
        std::fprintf(stderr, "frontend_client: %s\n%s", why.c_str(), kUsageText);
        std::exit(kBadUsage);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            // When no value follows, usage_error exits here, so argv[++i] is never read past the
            // end.
            if (i + 1 >= argc) usage_error(a + " needs a value");
            return argv[++i];
        };
        auto number = [&]() -> std::uint64_t {
            std::uint64_t n = 0;
            const char* v = value();
            if (!parse_u64(v, n)) usage_error(a + ": not a number: " + v);
            return n;
        };
        // An optional hex payload: taken when the next argument is not an option.
        auto optional_hex = [&]() -> std::string {
            // An argument that starts with '-' is left as the next option, so "--ping --send x"
            // sends an empty ping. A non-hex word such as "--ping hello" is a usage error, not
            // skipped.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                auto bytes = from_hex(argv[i + 1]);
                if (!bytes) usage_error(a + ": not hex bytes: " + argv[i + 1]);
                ++i;
                return *bytes;
            }
            return {};
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsageText, stdout);
            return 0;
        } else if (a == "--control") {
            o.waveform = false;
        } else if (a == "--waveform") {
            o.waveform = true;
        } else if (a == "--host") {
            o.host = value();
        } else if (a == "--port") {
            auto n = number();
            // Values of 0 and above 65535 are rejected before being narrowed to 16 bits.
            if (n == 0 || n > 65535) usage_error("--port: out of range");
            o.port = static_cast<std::uint16_t>(n);
            o.port_given = true;
        } else if (a == "--send") {
            o.sends.emplace_back(Text{value()});
        } else if (a == "--attach") {
            // --attach implies the waveform endpoint and its default port. For example, "--attach
            // 7" queues {"kind":"init","simulationId":7}.
            o.waveform = true;
            o.sends.emplace_back(Text{R"({"kind":"init","simulationId":)" + std::to_string(number()) + "}"});
        } else if (a == "--subscribe") {
            auto list = signal_list(value());
            if (!list) usage_error("--subscribe: not a list of signal ids");
            // The same list is sent twice: first to subscribe, then as the visible signals.
            o.sends.emplace_back(Text{R"({"kind":"subscribeToSignals","signals":)" + *list + "}"});
            o.sends.emplace_back(Text{R"({"kind":"visibleSignals","visibleSignals":)" + *list + "}"});
        } else if (a == "--section") {
            auto parts = split(value(), ',');
            std::uint64_t start = 0, binning = 0, width = 0;
            // For example, "0,1000,800" gives startPhysical "0" and binningFactor "1000" as JSON
            // strings, and canvasWidth 800 as a number. A binning of 0, or a width above 32 bits,
            // is rejected.
            if (parts.size() != 3 || !parse_u64(parts[0], start) || !parse_u64(parts[1], binning) ||
                binning == 0 || !parse_u64(parts[2], width) || width > 0xFFFFFFFFu)
                usage_error("--section: expected START,BINNING,WIDTH");
            o.sends.emplace_back(Text{R"({"kind":"visibleWaveformSection","section":{"startPhysical":")" +
                                      std::to_string(start) + R"(","binningFactor":")" +
                                      std::to_string(binning) + R"(","canvasWidth":)" +
                                      std::to_string(width) + "}}"});
        } else if (a == "--marker") {
            // The view points into argv, which outlives it. For example, "5000,A" sends physical
            // time "5000", delta "0" and name "A". Without a comma, the name is JSON null; a
            // trailing comma gives "".
            std::string_view v = value();
            auto comma = v.find(',');
            std::uint64_t time = 0;
            if (!parse_u64(v.substr(0, comma), time)) usage_error("--marker: expected TIME[,NAME]");
            std::string name =
                comma == std::string_view::npos ? "null" : "\"" + json_escape(v.substr(comma + 1)) + "\"";
            o.sends.emplace_back(Text{R"({"kind":"setMarkerTime","time":{"physical":")" +
                                      std::to_string(time) + R"(","delta":"0"},"name":)" + name + "}"});
        } else if (a == "--focus") {
            o.sends.emplace_back(Text{R"({"kind":"setWaveformClientFocused"})"});
        } else if (a == "--send-binary") {
            auto bytes = from_hex(value());
            if (!bytes) usage_error("--send-binary: not hex bytes");
            o.sends.emplace_back(Binary{*bytes});
        } else if (a == "--ping") {
            o.sends.emplace_back(Ping{optional_hex()});
        } else if (a == "--pong") {
            o.sends.emplace_back(Pong{optional_hex()});
        } else if (a == "--stdin") {
            o.use_stdin = true;
        } else if (a == "--gap-ms") {
            o.gap_ms = number();
        } else if (a == "--messages") {
            o.messages = number();
        } else if (a == "--wait-ms") {
            o.wait_ms = number();
        } else if (a == "--drop") {
            o.drop = true;
        } else if (a == "--connect-timeout-ms") {
            o.connect_timeout_ms = number();
        } else if (a == "--quiet") {
            o.quiet = true;
        } else {
            usage_error("unknown option " + a);
        }
    }
    // The default port is chosen after all options, so --waveform or --attach anywhere on the line
    // selects 15109. An explicit --port wins in any position.
    if (!o.port_given) o.port = o.waveform ? 15109 : 15108;

    asio::io_context io;
    Client client(io, std::move(o));
    int code = client.run();
    // std::_Exit does not flush stdio buffers, so both streams are flushed here first.
    std::fflush(stdout);
    std::fflush(stderr);
    // A stdin reader may still be blocked in a read: leave without unwinding it.
    std::_Exit(code);
}
