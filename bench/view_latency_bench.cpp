// How long a waveform client waits for its picture, measured from outside: the
// real server process, a simulator peer that feeds 64 bit signals and 64
// integer signals of a million events each, and a plain WebSocket client over
// loopback that shows all 128 on a canvas of 1,920 bins. Each iteration is one
// request, from the moment it is sent to the moment its "tileData" frame has
// arrived; p50 and p99 of the iterations are reported as counters, with the
// payload's size and checksum (equal checksums: the same tiles).
//
// The server runs with the lock-hold trace on: `longest_hold_ms` is the longest
// lock hold the server reported while the benchmark ran (its log is parsed).
//
// The server uses the fixed front-end ports: run this program in a network
// namespace of its own when anything else may use them, for example
//   unshare -n sh -c 'ip link set lo up && bench/view_latency_bench'
// Build it as Release (-DCMAKE_BUILD_TYPE=Release). To compare two builds
// side by side with the same client and peer, name the other build's server
// in QUARROW_SERVER_BINARY and alternate the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "support/child_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using quarrow::testing::ChildProcess;
using quarrow::testing::TempDir;

constexpr std::uint64_t kSimulationId = 5;
constexpr std::uint64_t kStepFs = 400;
constexpr std::uint64_t kSteps = 1'000'000;
constexpr std::uint64_t kRunFs = kStepFs * kSteps;
constexpr std::uint64_t kCanvas = 1920;
constexpr std::uint64_t kTile = 255;
constexpr int kSignalsOfEachKind = 64;

// A duration text of the server's log ("1.5ms", "15.2µs", "2s") in milliseconds.
double duration_ms(const std::string& number, const std::string& unit) {
    const double v = std::strtod(number.c_str(), nullptr);
    if (unit == "ns") return v / 1e6;
    if (unit == "µs") return v / 1e3;
    if (unit == "ms") return v;
    return v * 1e3;
}

// The server and the peer with their output read on a thread of its own (a
// full pipe would stop the server), the lock holds taken from the log.
class Processes {
public:
    Processes() {
        std::string why;
        server_ = quarrow::testing::start_own_server(tmp_, "100000", "info,quarrow::parkmeter=trace", why);
        if (!server_) throw std::runtime_error("no server: " + why);
        peer_ = std::make_unique<ChildProcess>(
            quarrow::testing::simulator_peer_binary(),
            std::vector<std::string>{"--id", std::to_string(kSimulationId), "--announce-dir",
                                     (tmp_.path() / "tavrin").string(), "--extra-signals",
                                     std::to_string(kSignalsOfEachKind), "--extra-integer-signals",
                                     std::to_string(kSignalsOfEachKind), "--load", "--step-fs",
                                     std::to_string(kStepFs), "--report-every", "0"});
        pump_ = std::thread([this] { pump(); });
    }
    ~Processes() {
        stop_ = true;
        pump_.join();
        peer_->terminate();
        server_->terminate();
        server_->wait(10s);
    }

    bool peer_said(const std::string& text) {
        std::lock_guard lock(mutex_);
        return peer_->out().find(text) != std::string::npos;
    }
    bool wait_peer(const std::string& text, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!peer_said(text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // The longest hold since the last reset, and its lock site.
    std::pair<double, std::string> take_longest_hold() {
        std::lock_guard lock(mutex_);
        auto r = longest_;
        longest_ = {0.0, ""};
        return r;
    }

private:
    void pump() {
        static const std::regex hold(
            R"(Lock held.*lock_name\W+([A-Za-z_:]+).*elapsed\W+([0-9.]+)(ns|µs|ms|s))");
        while (!stop_) {
            std::lock_guard lock(mutex_);
            server_->pump(0ms);
            peer_->pump(0ms);
            const std::string& err = server_->err();
            std::size_t end = err.rfind('\n');
            if (end == std::string::npos || end < parsed_) continue;
            for (std::size_t at = parsed_; at < end;) {
                const std::size_t nl = err.find('\n', at);
                const std::string line = err.substr(at, nl - at);
                std::smatch m;
                if (line.find("Lock held") != std::string::npos && std::regex_search(line, m, hold)) {
                    const double ms = duration_ms(m[2], m[3]);
                    if (ms > longest_.first) longest_ = {ms, m[1]};
                }
                at = nl + 1;
            }
            parsed_ = end + 1;
            mutex_.unlock();
            std::this_thread::sleep_for(2ms);
            mutex_.lock();
        }
    }

    TempDir tmp_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> peer_;
    std::mutex mutex_;
    std::size_t parsed_ = 0;
    std::pair<double, std::string> longest_{0.0, ""};
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// A plain synchronous WebSocket client.
class Client {
public:
    explicit Client(std::uint16_t port) : ws_(io_) {
        tcp::resolver resolver(io_);
        asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.handshake("127.0.0.1", "/");
    }
    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }
    // The next message; binary or text.
    std::pair<bool, std::string> read() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return {ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }
    tcp::socket& socket() { return ws_.next_layer(); }

private:
    asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_;
};

std::string section(std::uint64_t start, std::uint64_t factor, std::uint64_t width) {
    return fmt::format(
        R"({{"kind":"visibleWaveformSection","section":{{"startPhysical":"{}","binningFactor":"{}","canvasWidth":{}}}}})",
        start, factor, width);
}

std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

// Everything set up once: 128 signals of a million events each, stored by the
// server, and a waveform client that shows them all.
struct Session {
    Processes processes;
    std::unique_ptr<Client> waveform;

    Session() {
        if (!processes.wait_peer("connected", 30s))
            throw std::runtime_error("the server did not connect the peer");
        std::string signals = "[";
        for (int i = 0; i < kSignalsOfEachKind; ++i) {
            signals +=
                fmt::format(R"({}{{"signalId":{},"elementIndex":0}},{{"signalId":{},"elementIndex":0}})",
                            i ? "," : "", 1001 + i, 3001 + i);
        }
        signals += "]";
        // The simulation is registered a moment after the peer sees its connection.
        for (int attempt = 0;; ++attempt) {
            try {
                waveform = std::make_unique<Client>(15109);
                waveform->send(fmt::format(R"({{"kind":"init","simulationId":{}}})", kSimulationId));
                waveform->send(R"({"kind":"subscribeToSignals","signals":)" + signals + "}");
                waveform->send(R"({"kind":"visibleSignals","visibleSignals":)" + signals + "}");
                (void)request(section(0, 1, 1), 1);
                break;
            } catch (const std::exception&) {
                if (attempt > 100) throw;
                std::this_thread::sleep_for(100ms);
            }
        }
        if (!processes.wait_peer("TrackSignals", 30s)) throw std::runtime_error("no signal was tracked");
        Client control(15108);
        control.send(fmt::format(R"({{"kind":"startSimulation","simulationId":{},"runTime":"{}"}})",
                                 kSimulationId, kRunFs));
        // The run is stored when the server reports its last step's time;
        // after that, each request gets exactly one pass.
        const std::string last_step = fmt::format(R"("{}")", kRunFs - kStepFs);
        for (;;) {
            auto [binary, data] = waveform->read();
            if (!binary && data.find(last_step) != std::string::npos) break;
        }
        std::this_thread::sleep_for(1s);
        (void)request(section(0, 3, 1), 3);
    }

    // Sends a request for `factor` per bin and waits for its tiles: the
    // payload of the first pass at that factor (passes drawn before it, for
    // earlier requests or updates, are passed over).
    std::string request(const std::string& text, std::uint64_t factor) {
        const std::string mark = fmt::format(R"("binningFactor":"{}")", factor);
        waveform->send(text);
        bool ours = false;
        for (;;) {
            auto [binary, data] = waveform->read();
            if (binary && ours) return data;
            if (!binary && data.rfind(R"({"kind":"newTilesMetaData")", 0) == 0)
                ours = data.find(mark) != std::string::npos;
        }
    }
};

Session* g_session = nullptr;
Session& session() {
    if (!g_session) g_session = new Session();  // ends with the process, with its children
    return *g_session;
}

void report(benchmark::State& state, std::vector<double> ms, const std::string& payload) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
    state.counters["checksum"] = static_cast<double>(fnv1a(payload));
    const auto [longest, site] = session().processes.take_longest_hold();
    state.counters["longest_hold_ms"] = longest;
    state.SetLabel("longest hold at " + site);
}

// A view of `factor` per bin from time 0, built from nothing: before each
// timed request the client looks at one bin elsewhere.
void BM_FullRebuild(benchmark::State& state) {
    Session& s = session();
    const auto factor = static_cast<std::uint64_t>(state.range(0));
    const bool offloaded = state.range(1) != 0;
    std::vector<double> ms;
    std::string payload;
    (void)s.processes.take_longest_hold();
    for (auto _ : state) {
        (void)s.request(section(0, 1, 1), 1);
        // The trimming pass follows the view's pass within about 200 ms; the
        // long period is 2 s.
        if (offloaded) std::this_thread::sleep_for(2500ms);
        const auto t0 = std::chrono::steady_clock::now();
        payload = s.request(section(0, factor, kCanvas), factor);
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(d.count());
        ms.push_back(d.count() * 1e3);
    }
    report(state, std::move(ms), payload);
}
BENCHMARK(BM_FullRebuild)
    ->ArgNames({"factor", "offloaded"})
    ->Args({100'000, 0})
    ->Args({10'000'000, 0})
    ->Args({(kRunFs + kCanvas - 1) / kCanvas, 0})
    ->Args({2'345'678, 0})
    ->Args({(kRunFs + kCanvas - 1) / kCanvas, 1})
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A scroll by one tile at 10^5 per bin: one tile comes in, one goes.
void BM_ScrollOneTile(benchmark::State& state) {
    Session& s = session();
    constexpr std::uint64_t kFactor = 100'000;
    std::vector<double> ms;
    std::string payload;
    std::uint64_t k = 0;
    (void)s.processes.take_longest_hold();
    for (auto _ : state) {
        // Views inside the run, which is about 16 canvases of this zoom long.
        const std::uint64_t start = (1 + k++ % 8) * kTile * kFactor;
        (void)s.request(section(0, 1, 1), 1);
        (void)s.request(section(start, kFactor, kCanvas), kFactor);
        const auto t0 = std::chrono::steady_clock::now();
        payload = s.request(section(start + kTile * kFactor, kFactor, kCanvas), kFactor);
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(d.count());
        ms.push_back(d.count() * 1e3);
    }
    report(state, std::move(ms), payload);
}
BENCHMARK(BM_ScrollOneTile)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
