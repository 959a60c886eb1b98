// Marker values: from a marker change in the selected-values bucket to the
// gotSelectedValues message in the outgoing queue, for N visible signals
// (all subscribed), warm and right after the shards were offloaded.
//
// Signals alternate 32-bit integers and bits, about 5,000 events each over
// 1 ms of simulated time (some with several delta cycles). Every iteration
// moves the marker to another random time. Arguments: N, offloaded (0/1).
//
// BM_WorkerStall measures what the pass costs the other tasks: on a runtime
// with one worker thread, the time from the marker change until a probe
// posted right behind the task's wake-up gets to run.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "simulation/state.hpp"
#include "tests/waveform/tile_manager/fake_simulation.hpp"
#include "waveform/selected_values_manager.hpp"

namespace {

using quarrow::waveform::FrontendSignalId;
using quarrow::waveform::SelectedValuesManager;
using quarrow::waveform::SelectedValuesUpdateBucket;
using quarrow::waveform::protocol::WaveformMessageFromQuarrow;
using quarrow::waveform::testing::FakeSimulation;

constexpr std::uint64_t kEnd = 1'000'000;

FakeSimulation& simulation(std::uint32_t signals) {
    static std::map<std::uint32_t, std::unique_ptr<FakeSimulation>> made;
    auto& sim = made[signals];
    if (!sim) {
        sim = std::make_unique<FakeSimulation>(signals, 7);
        sim->advance(kEnd, 200);
    }
    return *sim;
}

// A values task on `workers` worker threads, past its first two passes, over
// the benchmark's N signals; markers drawn at random.
struct ValuesTaskSetup {
    ValuesTaskSetup(const benchmark::State& state, std::size_t workers)
        : signals(static_cast<std::uint32_t>(state.range(0))),
          offloaded(state.range(1) != 0),
          sim(simulation(signals)),
          runtime(std::move(quarrow::runtime::Runtime::build(workers)).take()) {
        std::vector<FrontendSignalId> ids;
        for (std::uint32_t id = 1; id <= signals; ++id) ids.push_back({id, 0});
        auto [sender, receiver] = quarrow::runtime::unbounded_queue<WaveformMessageFromQuarrow>();
        rx = std::move(receiver);
        bucket->set_visible_signals(ids);
        bucket->add_signals(ids);
        bucket->set_simulation_time(sim.time());
        task = SelectedValuesManager::spawn(runtime->executor(), SelectedValuesManager(sim.state), bucket,
                                            sender);
        wait_message();  // visible values
        wait_message();  // follow-up (empty: every subscribed signal is visible)
    }
    ~ValuesTaskSetup() {
        quarrow::waveform::testing::abort_and_wait(*runtime, task);
        runtime->shutdown();
    }
    // Offloads the shards first when the benchmark asks for it.
    tavrin::LogicalTime next_marker() {
        if (offloaded) sim.state->lock("values_bench")->trim_trees();
        return {times(rng), 0};
    }
    WaveformMessageFromQuarrow wait_message() {
        while (true) {
            if (auto m = rx.try_receive()) return std::move(*m);
            std::this_thread::yield();
        }
    }

    const std::uint32_t signals;
    const bool offloaded;
    FakeSimulation& sim;
    std::mt19937_64 rng{11};
    std::uniform_int_distribution<std::uint64_t> times{0, kEnd};
    std::unique_ptr<quarrow::runtime::Runtime> runtime;
    std::shared_ptr<SelectedValuesUpdateBucket> bucket = std::make_shared<SelectedValuesUpdateBucket>();
    quarrow::runtime::Receiver<WaveformMessageFromQuarrow> rx;
    quarrow::runtime::TaskHandle task;
};

void BM_MarkerValues(benchmark::State& state) {
    ValuesTaskSetup setup(state, 4);
    std::size_t values = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const tavrin::LogicalTime marker = setup.next_marker();
        state.ResumeTiming();

        setup.bucket->set_marker_time(marker);
        auto message = setup.wait_message();

        state.PauseTiming();
        values += std::get<WaveformMessageFromQuarrow::GotSelectedValues>(message.v).values.size();
        setup.wait_message();  // the follow-up, before the next marker
        state.ResumeTiming();
    }
    state.counters["values"] =
        benchmark::Counter(static_cast<double>(values) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_MarkerValues)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->ArgNames({"signals", "offloaded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WorkerStall(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    ValuesTaskSetup setup(state, 1);
    for (auto _ : state) {
        const tavrin::LogicalTime marker = setup.next_marker();
        std::atomic<Clock::rep> probed{0};
        const auto start = Clock::now();
        setup.bucket->set_marker_time(marker);
        boost::asio::post(setup.runtime->executor(),
                          [&probed] { probed.store(Clock::now().time_since_epoch().count()); });
        setup.wait_message();
        setup.wait_message();  // the follow-up, before the next marker
        while (probed.load() == 0) std::this_thread::yield();
        const Clock::time_point ran{Clock::duration{probed.load()}};
        state.SetIterationTime(std::chrono::duration<double>(ran - start).count());
    }
}

BENCHMARK(BM_WorkerStall)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"signals", "offloaded"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
