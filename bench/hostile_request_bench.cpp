// Large and hostile waveform requests as a user meets them: the real server
// process, a stand-in simulator and plain WebSocket clients over loopback.
// Run inside a network namespace of its own (the server takes fixed ports).
// QUARROW_BENCH_SERVER names another server binary to measure (an older
// build, say); by default the one of this build.
//
//   BM_RepeatedSubscription/N  N entries naming one 70-element vector: how
//       long the server held the simulation's state lock for it (from its
//       "Lock held for too long" events), how long a second client waited for
//       a direct query meanwhile, and the size of the reply.
//   BM_LargeMessage/N          an "init" whose ignored member holds N numbers
//       (2N bytes): the server's peak memory above its baseline, and its
//       memory once the message has been dealt with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/e2e_text.hpp"
#include "support/json_text.hpp"
#include "support/plain_ws_client.hpp"
#include "support/process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quarrow::testing;

constexpr std::uint16_t kWaveformPort = 15109;
const std::string kInit7 = R"({"kind":"init","simulationId":7})";
const std::string kQuery = R"({"kind":"getGreatestDeltaAtPhysicalTime","time":"0"})";

// A server, a stand-in simulator with id 7 and a client attached to it.
struct Setup {
    TempDir tmp;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<ChildProcess> peer;

    bool start(std::string& why) {
        const char* other = std::getenv("QUARROW_BENCH_SERVER");
        if (!wait_port_closed(15108, 30s) || !wait_port_closed(kWaveformPort, 30s)) {
            why = "ports taken";
            return false;
        }
        std::map<std::string, std::optional<std::string>> env{
            {"TMPDIR", tmp.path().string()},
            {"NUBRA_QUARROW_IDLE_TIME", "60"},
            {"NUBRA_QUARROW_LOG_LEVEL", "info,quarrow::parkmeter=debug"},
            {"NO_COLOR", "1"}};
        server = std::make_unique<ChildProcess>(other ? std::string(other) : quarrow_binary(),
                                                std::vector<std::string>{}, env);
        if (!server->wait_for_stdout_line(20s)) {
            why = "no server: " + server->err();
            return false;
        }
        peer = std::make_unique<ChildProcess>(
            simulator_peer_binary(),
            std::vector<std::string>{"--id", "7", "--announce-dir", (tmp.path() / "tavrin").string(),
                                     "--print-port", "--lifetime", "600", "--report-every", "0"});
        if (!wait_out(*peer, "announce ", 10s)) {
            why = "no peer";
            return false;
        }
        return true;
    }

    std::unique_ptr<PlainWsClient> hostile;
    std::unique_ptr<PlainWsClient> bystander;

    // The server, the simulator and two attached clients; false (the
    // benchmark skipped) when one of them is missing.
    bool start_with_clients(benchmark::State& state) {
        std::string why;
        if (start(why)) {
            hostile = attached_waveform_client(kWaveformPort, kInit7);
            bystander = attached_waveform_client(kWaveformPort, kInit7);
            if (hostile && bystander) return true;
            why = "no client";
        }
        state.SkipWithError(why.c_str());
        return false;
    }

    ~Setup() {
        if (server) {
            server->terminate();
            server->wait(10s);
        }
    }
};

// Seconds of the "Lock held for too long" events of `label` logged after `from`.
double lock_seconds(const std::string& log, std::size_t from, const std::string& label) {
    const std::regex event("lock_name=" + label + " elapsed=([0-9.]+)(ns|µs|us|ms|s)");
    double total = 0;
    for (const auto& line : lines(log.substr(from))) {
        std::smatch m;
        if (!std::regex_search(line, m, event)) continue;
        const double v = std::stod(m[1]);
        const std::string unit = m[2];
        total += unit == "s" ? v : unit == "ms" ? v / 1e3 : unit == "ns" ? v / 1e9 : v / 1e6;
    }
    return total;
}

void BM_RepeatedSubscription(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Setup s;
    if (!s.start_with_clients(state)) return;
    // The vector's buffers get their first values, so that the reply has statistics.
    s.hostile->send_text(R"({"kind":"subscribeToSignals","signals":[{"signalId":14}]})");
    s.hostile->next_of_kind("simulationInformationUpdate", 10s);
    std::this_thread::sleep_for(500ms);
    while (s.hostile->next_text(100ms)) {
    }
    const std::string request =
        std::string(R"({"kind":"subscribeToSignals","signals":[)") + repeated(R"({"signalId":14})", n) + "]}";
    double held = 0, waited = 0, reply = 0;
    for (auto _ : state) {
        s.server->pump(10ms);
        const std::size_t from = s.server->err().size();
        const auto start = std::chrono::steady_clock::now();
        s.hostile->send_text(request);
        std::this_thread::sleep_for(50ms);
        auto w = s.bystander->round_trip(kQuery, "getGreatestDeltaAtPhysicalTime", 120s);
        auto answer = s.hostile->next_of_kind("simulationInformationUpdate", 120s);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (int i = 0; i < 20; ++i) s.server->pump(10ms);
        waited = w ? w->count() / 1e6 : -1;
        reply = answer ? static_cast<double>(answer->size()) : -1;
        held = lock_seconds(s.server->err(), from, "WaveformConnection::request_signal_tracking") +
               lock_seconds(s.server->err(), from,
                            "WaveformConnection::request_signal_tracking:signal_information");
    }
    state.counters["lock_held_s"] = held;
    state.counters["bystander_wait_s"] = waited;
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["reply_bytes"] = reply;
}
BENCHMARK(BM_RepeatedSubscription)
    ->Arg(2'500)
    ->Arg(10'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LargeMessage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Setup s;
    if (!s.start_with_clients(state)) return;
    std::this_thread::sleep_for(500ms);
    const auto baseline = process_memory(s.server->pid()).value();
    const std::string message =
        std::string(R"({"kind":"init","simulationId":7,"x":[)") + repeated("0", n) + "]}";
    double waited = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        s.hostile->send_text(message);
        auto w = s.bystander->round_trip(kQuery, "getGreatestDeltaAtPhysicalTime", 120s);
        // Dealt with: answered, or the connection refused.
        s.hostile->round_trip(kQuery, "getGreatestDeltaAtPhysicalTime", 60s);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        waited = w ? w->count() / 1e6 : -1;
    }
    std::this_thread::sleep_for(2s);
    const auto after = process_memory(s.server->pid()).value();
    state.counters["message_MiB"] = static_cast<double>(message.size()) / (1 << 20);
    state.counters["baseline_MiB"] = static_cast<double>(baseline.rss_kib) / 1024;
    state.counters["peak_MiB"] = static_cast<double>(after.peak_kib) / 1024;
    state.counters["rss_after_MiB"] = static_cast<double>(after.rss_kib) / 1024;
    state.counters["bystander_wait_s"] = waited;
}
BENCHMARK(BM_LargeMessage)
    ->Arg(3'500'000)
    ->Arg(8'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
