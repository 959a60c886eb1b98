// The waveform channel under load: event batches fanned out to several
// attached waveform clients (CPU per batch, bytes sent, peak outgoing queue
// depth), and the time from a visible-section change to the tile bytes at
// the client, through a loopback WebSocket.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "simulation/controller.hpp"
#include "waveform/connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarrow;
using namespace std::chrono_literals;
using tavrin::LogicalTime;
using tavrin::from_simulator::Event;
using tavrin::from_simulator::EventsUpdate;
using waveform::connection::WaveformConnection;
using waveform::connection::WaveformMessageFromQuarrow;
using waveform::connection::WaveformMessageToQuarrow;
using waveform::protocol::FrontendSignalId;

// Built on the first call with four workers and shared by both benchmarks; being a function-local
// static, the runtime lives until the program exits.
runtime::Runtime& rt() {
    static auto r = std::move(runtime::Runtime::build(4)).take();
    return *r;
}

// User plus system CPU time of the whole process, so it includes the runtime's worker threads: the
// client passes and drain coroutines count toward the per-batch CPU figure.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A simulation of `signals` bit signals with ids 1.., registered as id 1,
// whose simulator queue is kept (and never read).
struct Simulation {
    // Builds a hierarchy with one package module, derives the signal descriptors from it, and
    // wires a controller whose simulator queue is an unbounded in-process queue. It then inserts
    // the controller into `simulations`, the same object handed to every WaveformConnection
    // created from this Simulation.
    explicit Simulation(std::uint32_t signals) {
        tavrin::Module m;
        m.kind = tavrin::ModuleKind{tavrin::ModuleKind::Package{}};
        for (std::uint32_t i = 0; i < signals; ++i)
            m.signals.push_back(tavrin::Signal{"s", 1 + i, tavrin::SignalType{tavrin::SignalType::Bit{}}});
        tavrin::DesignHierarchy h;
        h.simulation_id = 1;
        h.root_modules.push_back(std::move(m));
        auto descriptors = simulation::SignalDescriptors::from_design_hierarchy(h);
        auto [tx, rx] = runtime::unbounded_queue<tavrin::MessageToSimulator>();
        to_simulator = std::move(rx);
        simulation::SimulationController::Parts parts;
        parts.simulation_id = 1;
        parts.state = simulation::SimulationState::create_shared(1, descriptors);
        parts.descriptors = descriptors;
        parts.control_clients = std::make_shared<shared::ControlClients>();
        parts.simulator = std::move(tx);
        parts.trim_wakeup = std::make_shared<simulation::TrimWakeup>();
        controller =
            std::make_shared<simulation::ControllerMutex>(std::in_place, "Controller", std::move(parts));
        shared::insert(*simulations->lock("bench"), controller);
        // Every signal as element index 0: the list that the subscription and visibility requests
        // name.
        for (std::uint32_t i = 0; i < signals; ++i) all.push_back(FrontendSignalId{1 + i, 0});
    }

    // One batch: every signal toggles once in [t0, t0 + span).
    static EventsUpdate batch(std::uint32_t signals, std::uint64_t t0, std::uint64_t span,
                              std::uint32_t per_signal) {
        // Signal s gets per_signal events spaced step = span / per_signal apart and offset by s %
        // step. Values alternate with the global step index k, so they keep toggling across
        // consecutive batches. For example, with span 1000 and per_signal 1, signal 7 of the batch
        // at t0 = 3000 changes at 3007 to (3 + 7) & 1 = 0. per_signal must lie between 1 and span,
        // since step is used as a divisor.
        EventsUpdate u;
        std::vector<Event> evs(per_signal);
        for (std::uint32_t s = 0; s < signals; ++s) {
            for (std::uint32_t i = 0; i < per_signal; ++i) {
                const std::uint64_t k = t0 / (span / per_signal) + i;
                evs[i] = Event{LogicalTime{t0 + i * (span / per_signal) + s % (span / per_signal), 0},
                               (k + s) & 1};
            }
            u.add_signal({1 + s, 0}, evs);
        }
        u.time_range = {LogicalTime{t0, 0}, LogicalTime{t0 + span, 0}};
        return u;
    }

    std::shared_ptr<shared::Simulations> simulations = std::make_shared<shared::Simulations>();
    std::shared_ptr<shared::ClientMarkers> markers = std::make_shared<shared::ClientMarkers>();
    simulation::SharedSimulationController controller;
    runtime::Receiver<tavrin::MessageToSimulator> to_simulator;
    std::vector<FrontendSignalId> all;
};

// What a client's write loop would do without a socket: serialize and count.
struct Drain {
    // Tile payload bytes for binary messages, JSON text length for the others, summed over the
    // run.
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::size_t> peak_depth{0};
    std::atomic<std::uint64_t> messages{0};
};

runtime::Task<void> drain(runtime::Receiver<WaveformMessageFromQuarrow> rx, std::shared_ptr<Drain> d) {
    while (true) {
        auto receiving = rx.receive();
        auto m = co_await std::move(receiving);
        if (!m) co_return;
        // The message just taken plus those still queued behind it.
        const std::size_t depth = rx.size() + 1;
        if (depth > d->peak_depth.load()) d->peak_depth.store(depth);
        d->bytes += m->is_binary() ? std::get<WaveformMessageFromQuarrow::TileData>(m->v).bytes.size()
                                   : m->to_json().size();
        ++d->messages;
    }
}

// The clients' request queues stay open while the benchmark runs.
std::vector<runtime::Sender<WaveformMessageToQuarrow>> senders_;

// 1,000 batches per second touching 500 signals, four clients that show all
// 500 signals at a zoom that keeps the whole run in view.
void BM_FanOut(benchmark::State& st) {
    constexpr std::uint32_t kSignals = 500;
    constexpr int kClients = 4;
    constexpr std::uint64_t kSpan = 1000;  // fs per batch
    const auto batches = static_cast<std::size_t>(st.range(0));
    Simulation sim(kSignals);
    std::vector<std::shared_ptr<Drain>> drains;
    for (int c = 0; c < kClients; ++c) {
        auto [tx, rx] =
            runtime::unbounded_queue<WaveformMessageFromQuarrow>(&waveform::connection::outgoing_weight);
        auto [in_tx, in_rx] = runtime::unbounded_queue<WaveformMessageToQuarrow>();
        auto conn = WaveformConnection::create(1, static_cast<std::uint16_t>(40000 + c), *sim.simulations,
                                               sim.markers, std::move(tx), std::move(in_rx));
        // If any client cannot be created, the benchmark is skipped before batches are built or
        // timed.
        if (!conn.ok()) {
            st.SkipWithError(conn.error().message().c_str());
            return;
        }
        (void)conn->handle_incoming_waveform_message({WaveformMessageToQuarrow::SubscribeToSignals{sim.all}});
        (void)conn->handle_incoming_waveform_message({WaveformMessageToQuarrow::VisibleSignals{sim.all}});
        (void)conn->handle_incoming_waveform_message({WaveformMessageToQuarrow::VisibleWaveformSection{
            {0, std::nullopt, batches * kSpan / 1000 + 1, 1000}}});
        // The section sent above uses a binning factor of batches * kSpan / 1000 + 1 over a
        // 1000-wide canvas. With 2000 batches that is 2001 * 1000 = 2,001,000 fs, which covers the
        // whole 2,000,000 fs run.
        drains.push_back(std::make_shared<Drain>());
        // Each client gets two detached coroutines on the shared runtime: one drains its outgoing
        // queue and the other is the connection's own loop.
        asio::co_spawn(rt().executor(), drain(std::move(rx), drains.back()), asio::detached);
        asio::co_spawn(rt().executor(), WaveformConnection::run(std::move(conn).value()), asio::detached);
        // The requests' sender stays open for the run: kept in a list.
        senders_.push_back(std::move(in_tx));
    }
    // Batches are built before timing, so the loop below measures only appending and the fan-out.
    // Batch i starts at i * kSpan, so the batches tile time with no gaps.
    std::vector<EventsUpdate> updates;
    for (std::size_t i = 0; i < batches; ++i)
        updates.push_back(Simulation::batch(kSignals, i * kSpan, kSpan, 1));
    std::this_thread::sleep_for(200ms);  // first passes over the empty store
    // Clears traffic caused by setup; `messages` is left as it is.
    for (auto& d : drains) d->bytes = 0, d->peak_depth = 0;

    double cpu = 0;
    double wall = 0;
    std::size_t first_half_peak = 0;
    for (auto _ : st) {
        const double cpu0 = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        // Paced against absolute deadlines of start + (i + 1) ms. If an append runs past its
        // millisecond, the next sleep returns at once and the schedule catches up, so the rate
        // averages 1,000 batches per second.
        for (std::size_t i = 0; i < batches; ++i) {
            // At the midpoint each client's peak so far is taken and reset to zero, so the peaks
            // read after the loop cover only the second half.
            if (i == batches / 2) {
                for (auto& d : drains) first_half_peak = std::max(first_half_peak, d->peak_depth.exchange(0));
            }
            sim.controller->lock("bench")->append_events(updates[i]);
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
        // Let the clients' last passes finish.
        std::this_thread::sleep_for(300ms);
        // Removes the 300 ms settling sleep, leaving roughly the paced loop's length.
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 0.3;
        cpu += cpu_seconds() - cpu0;
    }
    std::uint64_t bytes = 0;
    std::size_t peak = 0;
    for (auto& d : drains) bytes += d->bytes, peak = std::max(peak, d->peak_depth.load());
    // Batches over all iterations; with Iterations(1) and Arg(2000) this is 2000.
    const double total = static_cast<double>(batches * st.iterations());
    st.counters["cpu_us_per_batch"] = cpu / total * 1e6;
    st.counters["bytes_per_second"] = static_cast<double>(bytes) / wall;
    // Equal peaks in both halves: the queues do not grow with the run.
    st.counters["peak_depth_first_half"] = static_cast<double>(first_half_peak);
    st.counters["peak_depth_second_half"] = static_cast<double>(peak);
    // Drops the request senders once the counters are recorded.
    senders_.clear();
}
BENCHMARK(BM_FanOut)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client over a loopback WebSocket whose server side is a waveform
// connection with its socket tasks, attached to a simulation of 128 bit
// signals with `range(0)` events each. Each iteration changes the visible
// section and waits for the tile bytes.
void BM_SectionToTiles(benchmark::State& st) {
    constexpr std::uint32_t kSignals = 128;
    const auto per_signal = static_cast<std::uint64_t>(st.range(0));
    constexpr std::uint64_t kStep = 100;  // fs between two events of a signal
    // Kept static so the simulation outlives this call for the detached connection coroutine; a
    // later call replaces and destroys the previous one.
    static std::unique_ptr<Simulation> sim;
    sim = std::make_unique<Simulation>(kSignals);
    {
        // All 128 elements are tracked before any events are appended. The controller lock is
        // released at the end of the block.
        auto c = sim->controller->lock("bench");
        std::vector<tavrin::SignalElementId> elements;
        for (std::uint32_t s = 0; s < kSignals; ++s) elements.push_back({1 + s, 0});
        (void)c->track_signals(elements, {}, 1);
    }
    constexpr std::uint64_t kChunk = 10000;
    // Events are appended in chunks of 10,000 per signal, 100 chunks for 1,000,000. Chunk k starts
    // at k * kStep, so k = 20,000 starts at 2,000,000 fs. The last chunk is shortened by the min.
    for (std::uint64_t k = 0; k < per_signal; k += kChunk) {
        const auto n = static_cast<std::uint32_t>(std::min(kChunk, per_signal - k));
        auto u = Simulation::batch(kSignals, k * kStep, n * kStep, n);
        sim->controller->lock("bench")->append_events(u);
    }
    // 1,000,000 events * 100 fs = 100,000,000 fs, the end of the stored run.
    const std::uint64_t end = per_signal * kStep;

    // Port 0 lets the system choose a free port, which the connect call reads back through
    // local_endpoint.
    asio::ip::tcp::acceptor acceptor(rt().executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto client = rt().block_on([&]() -> runtime::Task<websocket::WebSocket> {
        asio::ip::tcp::socket s(asio::make_strand(rt().executor()));
        // The client's connect is started as a future before the accept is awaited, so both ends
        // of the handshake can make progress on the runtime.
        auto connecting = asio::co_spawn(
            rt().executor(), websocket::WebSocket::connect("127.0.0.1", acceptor.local_endpoint().port()),
            asio::use_future);
        co_await acceptor.async_accept(s, asio::use_awaitable);
        auto accepting = websocket::WebSocket::accept(std::move(s));
        auto server = co_await std::move(accepting);
        auto io = waveform::connection::start_waveform_socket_tasks(std::move(server).value(), 1);
        auto conn = WaveformConnection::create(1, 1, *sim->simulations, sim->markers, io.outgoing,
                                               std::move(io.incoming));
        io.outgoing.reset();
        asio::co_spawn(rt().executor(), WaveformConnection::run(std::move(conn).value()), asio::detached);
        co_return std::move(connecting.get()).value();
    }());
    // Times from before the write until the first binary frame arrives; text frames in between are
    // skipped. Returns -1 when a read fails or yields no message.
    auto send_and_wait_tiles = [&](std::string request) -> runtime::Task<double> {
        const auto t0 = std::chrono::steady_clock::now();
        auto writing = client.write_text(std::move(request));
        (void)co_await std::move(writing);
        while (true) {
            auto reading = client.read();
            auto r = co_await std::move(reading);
            if (!r.ok() || !r->message) co_return -1.0;
            if (r->message->binary) break;
        }
        co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // (fmt rather than std::string concatenation: g++ 12 warns falsely on the latter at -O3.)
    std::string signals;
    // Builds the JSON list of signals: s = 0 gives {"signalId":1,"elementIndex":0}, and every
    // later entry is prefixed with a comma.
    for (std::uint32_t s = 0; s < kSignals; ++s)
        signals += fmt::format(R"({}{{"signalId":{},"elementIndex":0}})", s ? "," : "", 1 + s);
    (void)rt().block_on(
        send_and_wait_tiles(fmt::format(R"({{"kind":"visibleSignals","visibleSignals":[{}]}})", signals)));

    // Whole run, a zoom into the middle, a zoom further in: every change redraws.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> sections{
        {0, end / 1000}, {end / 2, end / 100000 + 1}, {end / 4, end / 10000 + 1}};
    // With end = 1e8 fs and a 1000-wide canvas, the three sections span 100,000 * 1000 = 1e8 fs
    // from 0, then 1001 * 1000 fs from 5e7, then 10,001 * 1000 fs from 2.5e7. The first
    // visibleSignals request above is an untimed warm-up that also waits for tiles.
    std::vector<double> latencies;
    std::size_t i = 0;
    for (auto _ : st) {
        // Cycles through the three sections by iteration, so 60 iterations visit each one 20
        // times.
        const auto& [start, bf] = sections[i++ % sections.size()];
        auto s = rt().block_on(send_and_wait_tiles(fmt::format(
            R"({{"kind":"visibleWaveformSection","section":{{"startPhysical":"{}","binningFactor":"{}","canvasWidth":1000}}}})",
            start, bf)));
        // A lost connection stops the loop; the latencies recorded so far are still summarised.
        if (s < 0) {
            st.SkipWithError("connection lost");
            break;
        }
        st.SetIterationTime(s);
        latencies.push_back(s);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        // The median is the element at index size / 2.
        st.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
        // With 60 samples, 60 * 99 / 100 = 59, so p99 is the largest latency.
        st.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1e3;
    }
    // Aborts the client side of the loopback socket once the measurements are done.
    client.abort();
}
// Sixty iterations timed manually, with one million events per signal.
BENCHMARK(BM_SectionToTiles)->Arg(1'000'000)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
