// Starts the stand-in simulator program and talks to it over a socket with a
// minimal WebSocket client, as the server's simulator link will.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/src/announcement.hpp"
#include "tavrin/src/codec.hpp"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace from_simulator;
using Bytes = std::vector<std::uint8_t>;

// The peer binary sits under the build directory that QUARROW_BINARY_DIR names when this test is
// compiled.
const fs::path kPeer = fs::path(QUARROW_BINARY_DIR) / "tools/simulator_peer/simulator_peer";

// The peer program with its standard output on a pipe.
class PeerProcess {
public:
    // Spawns kPeer with `args`, and puts the peer path in front as argv[0]. The child's standard
    // output goes to a pipe, and the parent keeps the read end in out_. Throws std::runtime_error
    // if the pipe or the spawn fails.
    PeerProcess(const fs::path& tmpdir, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, the pipe's write end becomes descriptor 1 and the read end is closed, so
        // only the parent reads the output.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> env_store;
        // Copies every environment entry except TMPDIR, then adds TMPDIR set to the test's
        // directory. This puts the peer's announcement marker under tmpdir, where the first test
        // looks for it at tmp_/"tavrin".
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_store.emplace_back(*e);
        env_store.push_back("TMPDIR=" + tmpdir.string());
        std::vector<char*> env;
        // env and argv point into env_store and args. Both are locals that outlive the posix_spawn
        // call, so the pointers stay valid.
        for (auto& s : env_store) env.push_back(s.data());
        env.push_back(nullptr);
        args.insert(args.begin(), kPeer.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kPeer.c_str(), &fa, nullptr, argv.data(), env.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // Kills and reaps the peer unless wait() already reaped it; wait() sets pid_ to -1 when it
    // does.
    ~PeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The next line of its standard output, or nothing at the end or after `timeout`.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 5000ms) {
        // One deadline covers every poll round, so the whole call waits at most `timeout`.
        // Complete lines already in buf_ are returned before any new read, and each returned line
        // is also kept in lines_.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines_.push_back(l);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A poll timeout or interruption loops back, and the deadline check above then decides
            // whether to stop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::read(out_, tmp, sizeof tmp);
            // Zero means every writer has closed, which is normal once the peer exits. Bytes after
            // the last newline stay in buf_ and are never returned.
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one starts with `prefix`.
    std::optional<std::string> line_starting(std::string_view prefix,
                                             std::chrono::milliseconds timeout = 5000ms) {
        // Each inner line() call gets only the time left before the shared deadline. Skipped lines
        // are still recorded in lines_.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!l) return std::nullopt;
            // rfind with position 0 only matches at the start, so this tests whether the line
            // begins with `prefix`.
            if (l->rfind(prefix, 0) == 0) return l;
        }
        return std::nullopt;
    }

    // The exit status, waiting up to `timeout`; nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds timeout = 5000ms) {
        // Checks waitpid without blocking every 10 ms until the deadline.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // Setting pid_ to -1 stops the destructor from killing or reaping a child that is
                // already gone.
                pid_ = -1;
                // Drains the rest of the output into lines_, waiting up to 200 ms per line, so
                // lines() after wait() includes the final lines such as "script passed".
                while (line(200ms)) {
                }
                // A normal exit gives its code, and a death by signal gives 128 plus the signal
                // number. For example, SIGKILL (9) gives 137.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
    // Every line that line() has returned, in order, including lines skipped by line_starting().
    std::vector<std::string> lines_;
};

// Just enough of a WebSocket client: handshake, masked frames out, frames in.
class WsClient {
public:
    // Connects to the loopback address on `port` and sends an HTTP upgrade request with a fixed
    // key. Accepts the answer only if its status line starts with "HTTP/1.1 101"; the other
    // response headers are not checked.
    explicit WsClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        write_all(req.data(), req.size());
        std::string resp;
        // Reading one byte at a time stops exactly at the blank line that ends the headers. Any
        // frame the peer sends right after the handshake, such as the hierarchy, stays in the
        // socket for receive().
        while (resp.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (!read_exact(&c, 1, 5000ms)) throw std::runtime_error("handshake");
            resp += c;
        }
        if (resp.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + resp);
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Builds one unfragmented frame: the FIN bit plus `opcode`, then the length with the mask bit
    // set. Lengths under 126 fit in 7 bits; lengths under 65536 use 126 and two big-endian bytes.
    // For example, 300 bytes gives 0xFE 0x01 0x2C. Longer payloads use 127 and eight bytes.
    void send(std::uint8_t opcode, const Bytes& payload) {
        Bytes f{static_cast<std::uint8_t>(0x80 | opcode)};
        const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        if (payload.size() < 126) {
            f.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        } else if (payload.size() < 65536) {
            f.push_back(0x80 | 126);
            f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
            f.push_back(static_cast<std::uint8_t>(payload.size()));
        } else {
            f.push_back(0x80 | 127);
            for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
        }
        f.insert(f.end(), mask, mask + 4);
        // Each payload byte is XORed with mask[i % 4] using the fixed four-byte mask written just
        // before it.
        for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
        write_all(f.data(), f.size());
    }
    // Opcode 2 is a binary frame, which carries the codec's encoding of the command.
    void send(const MessageToSimulator& m) { send(2, encode(m)); }

    // The closing handshake from this side: a close frame, the answer, then the end of TCP.
    void close() {
        send(8, {0x03, 0xe8});
        while (auto f = receive(2000ms))
            if (f->opcode == 8) break;
        ::close(fd_);
        fd_ = -1;
    }
    // Answers the other side's close frame and ends the TCP connection.
    void answer_close() {
        // Used after the peer has already sent its close, so nothing more is read before the
        // socket closes.
        send(8, {0x03, 0xe8});
        ::close(fd_);
        fd_ = -1;
    }

    struct Frame {
        std::uint8_t opcode;
        Bytes payload;
    };
    // The next data or close frame; nothing on timeout or end of stream.
    std::optional<Frame> receive(std::chrono::milliseconds timeout = 5000ms) {
        for (;;) {
            std::uint8_t h[2];
            if (!read_exact(h, 2, timeout)) return std::nullopt;
            std::uint64_t len = h[1] & 0x7f;
            if (len == 126 || len == 127) {
                std::uint8_t ext[8];
                std::size_t n = len == 126 ? 2 : 8;
                if (!read_exact(ext, n, timeout)) return std::nullopt;
                len = 0;
                for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
            }
            // The opcode is the low four bits of the first header byte.
            Frame f{static_cast<std::uint8_t>(h[0] & 0x0f), Bytes(len)};
            if (len && !read_exact(f.payload.data(), len, timeout)) return std::nullopt;
            // Ping and pong frames are dropped without a reply, and the loop reads the next frame.
            if (f.opcode == 9 || f.opcode == 10) continue;  // ping, pong
            return f;
        }
    }
    // Only a binary frame is decoded; a text or close frame, a timeout, or end of stream gives
    // nothing. A decode error is also reported as a failed expectation before nothing is returned.
    std::optional<MessageFromSimulator> message(std::chrono::milliseconds timeout = 5000ms) {
        auto f = receive(timeout);
        if (!f || f->opcode != 2) return std::nullopt;
        auto m = decode_message_from_simulator(f->payload);
        EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
        if (!m.ok()) return std::nullopt;
        return std::move(m).value();
    }

private:
    // Keeps writing after partial writes. Throws if write reports an error or writes zero bytes.
    void write_all(const void* p, std::size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n) {
            ssize_t w = ::write(fd_, c, n);
            if (w <= 0) throw std::runtime_error("write");
            c += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    // Each poll waits up to the full `timeout`, so a slow trickle of bytes can take longer than
    // `timeout` in total. Returns false on timeout, error or end of stream.
    bool read_exact(void* p, std::size_t n, std::chrono::milliseconds timeout) {
        char* c = static_cast<char*>(p);
        while (n) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>(timeout.count())) <= 0) return false;
            ssize_t r = ::read(fd_, c, n);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    // Set to -1 after close() or answer_close(), so the destructor does not close the descriptor
    // twice.
    int fd_ = -1;
};

// Each test gets its own temporary directory, named from the process id and the test name. The
// peer's TMPDIR points there.
class SimulatorPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A build without the peer must not pass for one that tested it.
        ASSERT_TRUE(fs::exists(kPeer)) << "simulator_peer is not built: " << kPeer;
        tmp_ = fs::temp_directory_path() / ("h2peer-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes any leftover directory of the same name, so old markers cannot satisfy the
        // checks.
        fs::remove_all(tmp_);
        fs::create_directories(tmp_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing if removal fails.
        fs::remove_all(tmp_, ec);
    }

    // Starts the peer and reads its "port", "id" and "announce" lines.
    std::unique_ptr<PeerProcess> start(std::vector<std::string> args) {
        // With --print-port the peer's first output line is "port N". Only that line is read here;
        // each test reads the id and announce lines itself.
        args.push_back("--print-port");
        auto p = std::make_unique<PeerProcess>(tmp_, args);
        auto port_line = p->line();
        EXPECT_TRUE(port_line && port_line->rfind("port ", 0) == 0) << port_line.value_or("(none)");
        // substr(5) skips "port ". If no port line arrived, port_ stays 0, and tests that need the
        // port check for that.
        if (port_line) port_ = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
        return p;
    }

    fs::path tmp_;
    std::uint16_t port_ = 0;
};

// Counts signals in every module and, recursively, in all its submodules.
std::size_t count_signals(const std::vector<Module>& modules) {
    std::size_t n = 0;
    for (const Module& m : modules) n += m.signals.size() + count_signals(m.submodules);
    return n;
}

TEST_F(SimulatorPeer, AnnouncesSendsHierarchyAndObeysCommands) {
    // --id 0x2a is 42. The id line prints it as 14 zero-padded hex digits, and the marker file
    // name is built from the port and 42.
    auto peer = start({"--id", "0x2a", "--once", "--batch-interval-ms", "0", "--steps-per-batch", "4",
                       "--report-every", "3", "--lifetime", "30"});
    ASSERT_NE(port_, 0);
    EXPECT_EQ(peer->line(), "id 0000000000002a");
    const fs::path marker = tmp_ / "tavrin" / marker_file_name(port_, 42);
    EXPECT_EQ(peer->line(), "announce " + marker.string());
    EXPECT_TRUE(fs::exists(marker));

    WsClient ws(port_);
    auto first = ws.message();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->index(), design_hierarchy_tag);
    const auto& h = std::get<DesignHierarchy>(*first);
    EXPECT_EQ(h.simulation_id, 42u);
    EXPECT_EQ(count_signals(h.root_modules), 15u);

    // Tracking while idle sends the current values at once.
    ws.send(to_simulator::TrackSignals{{{1, 0}, {3, 0}, {6, 7}, {9, 0}, {99, 0}}});
    auto now = ws.message();
    ASSERT_TRUE(now && now->index() == events_tag);
    {
        const auto& u = std::get<EventsUpdate>(*now);
        ASSERT_EQ(u.signals.size(), 3u);  // unsupported 9 and unknown 99 are not tracked
        EXPECT_EQ(u.signals[0].element_id, (SignalElementId{1, 0}));
        EXPECT_EQ(u.signals[2].element_id, (SignalElementId{6, 7}));
        EXPECT_EQ(u.events.size(), 3u);
    }
    // The peer logs each received command as a "recv " line with its debug text, including the ids
    // it did not track.
    EXPECT_THAT(peer->line_starting("recv "),
                ::testing::Optional(::testing::HasSubstr(
                    "TrackSignals([SignalElementId(1[0]), SignalElementId(3[0]), SignalElementId(6[7]), "
                    "SignalElementId(9[0]), SignalElementId(99[0])])")));

    // Run for 8 steps: Started, two batches of 4 steps, Paused.
    ws.send(to_simulator::Run{to_simulator::RunTime::for_time(8'000'000)});
    auto started = ws.message();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->index(), 0u);
    std::vector<EventsUpdate> batches;
    for (;;) {
        auto m = ws.message();
        ASSERT_TRUE(m);
        if (m->index() != events_tag) {
            EXPECT_EQ(m->index(), 1u) << debug_text(*m);  // SimulationPaused
            break;
        }
        batches.push_back(std::get<EventsUpdate>(*m));
    }
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].time_range, (TimeRange{{0, 0}, {3'000'000, 0}}));
    EXPECT_EQ(batches[1].time_range, (TimeRange{{3'000'000, 0}, {7'000'000, 0}}));
    // The clock toggles every step; the 32-bit counter counts by 7.
    std::vector<Event> clk, count;
    std::size_t reports = 0;
    for (const auto& b : batches) {
        for (const auto& s : b.signals) {
            auto ev = b.events_of(s);
            if (s.element_id == SignalElementId{1, 0}) clk.insert(clk.end(), ev.begin(), ev.end());
            if (s.element_id == SignalElementId{3, 0}) count.insert(count.end(), ev.begin(), ev.end());
            EXPECT_NE(s.element_id.signal, 2u);  // never tracked
        }
        reports += b.reports.size();
    }
    // Step 0's clock value already came in the idle update, so the run adds 7 clock events.
    ASSERT_EQ(clk.size(), 7u);  // steps 1..7; step 0 was sent while idle
    EXPECT_EQ(clk[0], (Event{{1'000'000, 0}, 1}));
    EXPECT_EQ(clk[1], (Event{{2'000'000, 0}, 0}));
    ASSERT_EQ(count.size(), 7u);
    // The last count event is at step 7: 7 steps of 7 give 49.
    EXPECT_EQ(count[6], (Event{{7'000'000, 0}, 49}));
    // With --report-every 3, steps 0, 3 and 6 each give one report.
    EXPECT_EQ(reports, 3u);  // steps 0, 3 and 6

    // Untracks the clock, then resumes with no time limit; index 2 answers the resume.
    ws.send(to_simulator::UntrackSignals{{{1, 0}}});
    ws.send(to_simulator::Run{});
    auto resumed = ws.message();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->index(), 2u);
    auto more = ws.message();
    ASSERT_TRUE(more && more->index() == events_tag);
    for (const auto& s : std::get<EventsUpdate>(*more).signals)
        EXPECT_NE(s.element_id, (SignalElementId{1, 0}));
    ws.send(to_simulator::Stop{});
    for (;;) {
        auto m = ws.message();
        ASSERT_TRUE(m);
        if (m->index() == 3) break;  // SimulationStopped, after the batches already on their way
        ASSERT_EQ(m->index(), events_tag) << debug_text(*m);
    }
    // Because the peer was started with --once, closing the connection ends it. It must exit with
    // 0 and remove its marker file.
    ws.close();
    EXPECT_EQ(peer->wait(), 0);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SimulatorPeer, ScriptExpectationsDecideTheExitStatus) {
    const fs::path script = tmp_ / "ok.script";
    // The script sends a raw byte 06, expects the TrackSignals bytes 03 01 05 00 within 3000 ms,
    // expects a command whose debug text is Pause, sends one event batch and then closes.
    std::ofstream(script) << "# a fault test\n"
                             "send-hex 06\n"
                             "send started\n"
                             "expect 03 01 05 00 within 3000\n"
                             "expect-debug Pause\n"
                             "send events 0 10 3:0@10=1\n"
                             "close\n";
    auto peer = start({"--script", script.string(), "--lifetime", "20"});
    WsClient ws(port_);
    auto f = ws.receive();
    ASSERT_TRUE(f);
    // The raw frame is read with receive(), not message(), because its byte is not decoded as a
    // message here.
    EXPECT_EQ(f->payload, Bytes{0x06});
    EXPECT_EQ(ws.message()->index(), 0u);
    ws.send(to_simulator::TrackSignals{{{5, 0}}});
    ws.send(to_simulator::Pause{});
    auto events = ws.message();
    ASSERT_TRUE(events);
    EXPECT_EQ(
        debug_text(*events),
        "Events(EventsUpdate { time_range: (0 fs, 0 \u03B4)..(10 fs, 0 \u03B4), signals: [SignalEvents { "
        "element_id: SignalElementId(3[0]), events: [Event { time: (10 fs, 0 \u03B4), value: RawValue(1) }] "
        "}], reports: [] })");
    // The script's close makes the peer send a close frame first, so this side only answers it.
    auto close = ws.receive();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 8);
    ws.answer_close();
    EXPECT_EQ(peer->wait(), 0);
    EXPECT_THAT(peer->lines(), ::testing::Contains("recv 03010500 TrackSignals([SignalElementId(5[0])])"));
    EXPECT_THAT(peer->lines(), ::testing::Contains("script passed"));
}

TEST_F(SimulatorPeer, FailedExpectationGivesStatusOne) {
    const fs::path script = tmp_ / "fail.script";
    // The connection sends Stop where the script's first line expects byte 01. The expectation
    // fails, so the peer exits with 1 and prints a FAIL line naming the script line.
    std::ofstream(script) << "expect 01 within 2000\n"
                             "send stopped\n";
    auto peer = start({"--script", script.string(), "--lifetime", "20"});
    WsClient ws(port_);
    ws.send(to_simulator::Stop{});
    EXPECT_EQ(peer->wait(), 1);
    EXPECT_THAT(peer->lines(),
                ::testing::Contains(::testing::StartsWith("FAIL line 1: expect 01 within 2000")));
}

TEST_F(SimulatorPeer, UndecodableCommandsArePrintedAndSkipped) {
    const fs::path script = tmp_ / "bad.script";
    std::ofstream(script) << "expect 07\n"
                             "expect-any\n"
                             "drop\n";
    auto peer = start({"--script", script.string(), "--lifetime", "20"});
    WsClient ws(port_);
    // A binary frame with tag 07 does not decode and is printed with the error. A text frame
    // (opcode 1) is printed as recv-text. The script's drop then ends TCP without a close frame.
    ws.send(2, {0x07});
    ws.send(1, {'h', 'i'});
    EXPECT_EQ(peer->wait(), 0);
    EXPECT_THAT(peer->lines(),
                ::testing::Contains("recv 07 decode-error invalid value at byte 0: message tag"));
    EXPECT_THAT(peer->lines(), ::testing::Contains("recv-text hi"));
    EXPECT_FALSE(ws.receive(1000ms).has_value());  // dropped without a close frame
}

TEST_F(SimulatorPeer, ScriptCanHandOverToTheSimulator) {
    const fs::path script = tmp_ / "serve.script";
    std::ofstream(script) << "send report 5.1 Error boom \"here\"\n"
                             "send hierarchy\n"
                             "serve\n";
    // The script sends a report and the hierarchy, then hands over with serve. After that the peer
    // answers Run like the simulator. --hierarchy-id 77 replaces the announced id 5 in the
    // hierarchy message.
    auto peer = start({"--script", script.string(), "--id", "5", "--hierarchy-id", "77", "--lifetime", "20",
                       "--batch-interval-ms", "0", "--report-every", "0"});
    WsClient ws(port_);
    auto report = ws.message();
    ASSERT_TRUE(report && report->index() == events_tag);
    // The report line's "5.1" becomes time (5 fs, 1 δ), "Error" the severity, and the quoted text
    // the message. File, line and column are the script defaults shown.
    EXPECT_EQ(debug_text(std::get<EventsUpdate>(*report).reports.at(0)),
              "Report { time: (5 fs, 1 \u03B4), message: \"boom \\\"here\\\"\", severity: Error, file: "
              "\"script.vhd\", line: 1, column: 1 }");
    auto h = ws.message();
    ASSERT_TRUE(h && h->index() == design_hierarchy_tag);
    EXPECT_EQ(std::get<DesignHierarchy>(*h).simulation_id, 77u);  // differs from the announced id 5
    ws.send(to_simulator::Run{to_simulator::RunTime::for_time(1'000'000)});
    EXPECT_EQ(ws.message()->index(), 0u);  // SimulationStarted
    EXPECT_EQ(ws.message()->index(), events_tag);
    EXPECT_EQ(ws.message()->index(), 1u);  // SimulationPaused after the one step
    ws.close();
    EXPECT_EQ(peer->wait(), 0);
    // After exit the peer's marker is gone, so the tavrin folder is empty.
    EXPECT_TRUE(fs::is_empty(tmp_ / "tavrin"));
}

TEST_F(SimulatorPeer, SigtermRemovesTheAnnouncement) {
    auto peer = start({"--id", "7"});
    // Skips the id line; start() has already consumed the port line.
    peer->line();
    auto announce = peer->line();
    ASSERT_TRUE(announce && announce->rfind("announce ", 0) == 0);
    fs::path marker = announce->substr(9);
    EXPECT_TRUE(fs::exists(marker));
    peer->signal(SIGTERM);
    // SIGTERM gives exit status 0 and still removes the announcement marker.
    EXPECT_EQ(peer->wait(), 0);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SimulatorPeer, HierarchyFromJson) {
    const fs::path json = tmp_ / "h.json";
    std::ofstream(json) << R"({"simulation_id": 9, "name": null, "start_time": 0.5, "root_modules": [
        {"name": "top", "kind": {"DesignEntity": {"entity": "top", "architecture": "rtl"}},
         "submodules": [{"name": null, "kind": "Package", "submodules": [], "signals": []}],
         "signals": [
           {"name": "v", "id": 4, "typ": {"Array": {"left": 3, "right": 0, "direction": "Downto",
                                                   "element_count": 4, "element_type": "Logic"}}},
           {"name": "r", "id": 5, "typ": {"Real": {"min": null, "max": 1.5, "direction": "To"}}}]}]})";
    // The JSON's simulation_id 9 is what the hierarchy carries, while --id 3 is given on the
    // command line.
    auto peer = start({"--hierarchy", json.string(), "--id", "3", "--once", "--lifetime", "20"});
    WsClient ws(port_);
    auto m = ws.message();
    ASSERT_TRUE(m && m->index() == design_hierarchy_tag);
    const auto& h = std::get<DesignHierarchy>(*m);
    EXPECT_EQ(h.simulation_id, 9u);
    EXPECT_FALSE(h.name);
    EXPECT_EQ(h.start_time, 0.5);
    ASSERT_EQ(h.root_modules.size(), 1u);
    ASSERT_EQ(h.root_modules[0].signals.size(), 2u);
    EXPECT_EQ(h.root_modules[0].submodules.size(), 1u);
    // Signal 4 is an array from 3 down to 0, so elements 0 and 3 exist and element 4 does not; two
    // signals are tracked.
    ws.send(to_simulator::TrackSignals{{{4, 0}, {4, 3}, {4, 4}}});
    auto now = ws.message();
    ASSERT_TRUE(now && now->index() == events_tag);
    EXPECT_EQ(std::get<EventsUpdate>(*now).signals.size(), 2u);  // element 4 does not exist
    ws.close();
    EXPECT_EQ(peer->wait(), 0);
}

TEST_F(SimulatorPeer, BadScriptIsAUsageError) {
    const fs::path script = tmp_ / "bad.script";
    std::ofstream(script) << "sleep 10\nfrobnicate\n";
    // PeerProcess is used directly without --print-port. The peer rejects the script before it
    // would serve, and status 2 marks a usage error.
    PeerProcess p(tmp_, {"--script", script.string()});
    EXPECT_EQ(p.wait(), 2);
}

}  // namespace
}  // namespace tavrin
