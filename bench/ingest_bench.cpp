// Events per second stored from one simulator socket. A stand-in simulator
// (its own thread and io_context) announces itself, serves the simulator
// protocol on a loopback WebSocket and, once asked to track its signals,
// writes prebuilt event frames as fast as the socket takes them. The server
// side is the server's own discovery, connection tasks, controller and
// store, on a runtime with one worker per logical processor as in the server
// process; the clock runs from the first frame written to the moment the
// last frame's events are stored.
//
// The design: 16 bits, 16 integers and a 32-element std_logic vector; every
// signal is tracked as a whole (the vector as one composite and its 32
// elements), 16,384 element events per frame.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "live_support.hpp"
#include "runtime/runtime.hpp"
#include "shared/simulations.hpp"
#include "simulation/controller.hpp"
#include "simulator/discovery.hpp"
#include "tavrin/src/announcement.hpp"
#include "tavrin/src/codec.hpp"
#include "tb_manager/tb_manager.hpp"
#include "ws_transport/ws_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::LogicalTime;
using tavrin::from_simulator::Event;
using tavrin::from_simulator::EventsUpdate;

constexpr std::uint32_t kBits = 16;
constexpr std::uint32_t kIntegers = 16;
constexpr std::uint32_t kVectorWidth = 32;
constexpr std::uint32_t kElements = kBits + kIntegers + kVectorWidth;
constexpr std::uint32_t kEventsPerFrame = 16384;
constexpr std::uint32_t kStepsPerFrame = kEventsPerFrame / kElements;  // every element changes every step
constexpr std::uint64_t kStepFs = 1'000'000;
// Signal ids: bits 1..16, integers 17..32, the vector 33.
constexpr std::uint32_t kVectorId = kBits + kIntegers + 1;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

tavrin::DesignHierarchy hierarchy(tavrin::SimulationId id) {
    tavrin::Module m;
    m.name = "tb";
    m.kind = tavrin::ModuleKind{tavrin::ModuleKind::DesignEntity{"tb", "sim"}};
    std::uint32_t next = 1;
    for (std::uint32_t i = 0; i < kBits; ++i)
        m.signals.push_back({fmt::format("b{}", i), next++, tavrin::SignalType{tavrin::SignalType::Bit{}}});
    for (std::uint32_t i = 0; i < kIntegers; ++i)
        m.signals.push_back({fmt::format("n{}", i), next++,
                             tavrin::SignalType{tavrin::SignalType::Integer{-2147483648LL, 2147483647LL}}});
    tavrin::SignalType::Array vector;
    vector.left = kVectorWidth - 1;
    vector.right = 0;
    vector.direction = tavrin::Direction::Downto;
    vector.element_count = kVectorWidth;
    vector.element_type = tavrin::SignalType{tavrin::SignalType::Logic{}};
    m.signals.push_back({"v", next++, tavrin::SignalType{std::move(vector)}});
    tavrin::DesignHierarchy h;
    h.simulation_id = id;
    h.name = "ingest";
    h.root_modules.push_back(std::move(m));
    return h;
}

// Frame f covers steps [f * kStepsPerFrame, (f + 1) * kStepsPerFrame): bits
// toggle, integers count, the vector counts in binary ('0' = 2, '1' = 3).
std::vector<std::uint8_t> frame(std::uint64_t f) {
    EventsUpdate u;
    const std::uint64_t s0 = f * kStepsPerFrame;
    std::vector<Event> changes(kStepsPerFrame);
    auto time_of = [](std::uint64_t step) { return LogicalTime{step * kStepFs, 0}; };
    for (std::uint32_t e = 0; e < kElements; ++e) {
        for (std::uint32_t i = 0; i < kStepsPerFrame; ++i) {
            const std::uint64_t step = s0 + i;
            std::uint64_t value = 0;
            if (e < kBits)
                value = (step + e) & 1;
            else if (e < kBits + kIntegers)
                value = static_cast<std::uint32_t>(step * (e + 1));
            else
                value = 2 + ((step >> (e - kBits - kIntegers)) & 1);
            changes[i] = Event{time_of(step), value};
        }
        const tavrin::SignalElementId id = e < kBits + kIntegers
                                               ? tavrin::SignalElementId{1 + e, 0}
                                               : tavrin::SignalElementId{kVectorId, e - kBits - kIntegers};
        u.add_signal(id, changes);
    }
    u.time_range = {time_of(s0), time_of(s0 + kStepsPerFrame)};
    return tavrin::encode(tavrin::MessageFromSimulator{std::move(u)});
}

// The stand-in simulator: sends the hierarchy, waits for the tracking
// request, then writes every frame back to back.
class Sender {
public:
    Sender(const fs::path& marker_dir, tavrin::SimulationId id,
           const std::vector<std::vector<std::uint8_t>>* frames)
        : listener_(io_.get_executor(), 0), frames_(frames) {
        marker_ = tavrin::marker_file_path(marker_dir, listener_.port(), id);
        asio::co_spawn(io_, serve(id), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        std::ofstream(marker_) << "";
    }
    ~Sender() {
        io_.stop();
        thread_.join();
        std::error_code ec;
        fs::remove(marker_, ec);
    }
    // Steady-clock time of the first frame's write, once frames are flowing.
    std::atomic<std::int64_t> started{0};
    std::atomic<bool> failed{false};

private:
    asio::awaitable<void> serve(tavrin::SimulationId id) {
        std::shared_ptr<ws_transport::WsConnection> conn = co_await listener_.accept();
        const auto h = tavrin::encode(tavrin::MessageFromSimulator{hierarchy(id)});
        if (!co_await conn->write_binary(h)) {
            failed = true;
            co_return;
        }
        auto request = co_await conn->read();  // TrackSignals
        if (!request) {
            failed = true;
            co_return;
        }
        started = std::chrono::steady_clock::now().time_since_epoch().count();
        for (const auto& f : *frames_) {
            if (!co_await conn->write_binary(f)) {
                failed = true;
                co_return;
            }
        }
        // The server keeps reading until the socket closes.
        (void)co_await conn->read();
    }

    asio::io_context io_;
    ws_transport::WsListener listener_;
    const std::vector<std::vector<std::uint8_t>>* frames_;
    fs::path marker_;
    std::thread thread_;
};

// Arguments: frames per run; whether the signals are tracked (1) or the
// simulator is asked for an element that has no store (0: the link's own
// ceiling, every batch read, decoded and handled, nothing stored).
void BM_SocketIngest(benchmark::State& state) {
    const auto frame_count = static_cast<std::uint64_t>(state.range(0));
    const bool tracked = state.range(1) != 0;
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(frame_count);
    for (std::uint64_t f = 0; f < frame_count; ++f) frames.push_back(frame(f));
    const LogicalTime end{frame_count * kStepsPerFrame * kStepFs, 0};

    const fs::path root = fs::temp_directory_path() / fmt::format("quarrow-ingest-bench-{}", ::getpid());
    fs::create_directories(root / "tavrin");
    auto runtime = quarrow::runtime::Runtime::build(std::thread::hardware_concurrency()).value();
    auto tb = quarrow::tb_manager::TbManager::create(runtime->executor());
    auto discovery = quarrow::simulator::start_discovery(tb, root / "tavrin", 5s);

    tavrin::SimulationId id = 0x200;
    double cpu = 0, wall = 0;
    std::uint64_t stored = 0;
    for (auto _ : state) {
        ++id;
        Sender sender(root / "tavrin", id, &frames);
        quarrow::simulation::SharedSimulationController c;
        for (int i = 0; i < 20000 && !c; ++i) {
            c = quarrow::shared::find_simulation(*tb.simulations, id, "bench");
            if (!c) std::this_thread::sleep_for(1ms);
        }
        if (!c) {
            state.SkipWithError("the simulator was not connected");
            break;
        }
        std::vector<tavrin::SignalElementId> elements;
        std::vector<std::uint32_t> composites;
        if (tracked) {
            for (std::uint32_t s = 1; s < kVectorId; ++s) elements.push_back({s, 0});
            for (std::uint32_t e = 0; e < kVectorWidth; ++e) elements.push_back({kVectorId, e});
            composites.push_back(kVectorId);
        } else {
            elements.push_back({kVectorId + 1, 0});  // not in the design: no store
        }
        const double cpu0 = cpu_seconds();
        (void)c->lock("bench")->track_signals(elements, composites, 1);
        // The controller's lock is held for each whole batch, so the end time
        // seen under it means that the last batch is stored.
        while (c->lock("bench")->get_simulation_status().second != end && !sender.failed)
            std::this_thread::sleep_for(100us);
        const auto stop = std::chrono::steady_clock::now().time_since_epoch().count();
        cpu = cpu_seconds() - cpu0;
        wall =
            std::chrono::duration<double>(std::chrono::steady_clock::duration(stop - sender.started)).count();
        state.SetIterationTime(wall);
        stored = bench_support::stored_element_events(c);
    }
    discovery->stop();
    runtime->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    const double events = static_cast<double>(frame_count) * kEventsPerFrame;
    state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * events));
    state.counters["stored_events"] = static_cast<double>(stored);
    state.counters["cores_busy"] = cpu / std::max(1e-9, wall);
    // CPU of the whole process per event of the last run: what the machine's
    // load does not change much, unlike the events per second.
    state.counters["cpu_ns_per_event"] = cpu * 1e9 / events;
}
BENCHMARK(BM_SocketIngest)
    ->Args({400, 1})
    ->Args({400, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
