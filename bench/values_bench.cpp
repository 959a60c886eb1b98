// Marker values: from a marker change in the selected-values bucket to the
// gotSelectedValues message in the outgoing queue, for N visible signals
// (all subscribed), warm and right after the shards were offloaded.
//
// Signals alternate 32-bit integers and bits, about 5,000 events each over
// 1 ms of simulated time (some with several delta cycles). Every iteration
// moves the marker to another random time. Arguments: N, offloaded (0/1).
#include <benchmark/benchmark.h>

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

void BM_MarkerValues(benchmark::State& state) {
    const auto signals = static_cast<std::uint32_t>(state.range(0));
    const bool offloaded = state.range(1) != 0;
    FakeSimulation& sim = simulation(signals);
    auto runtime = std::move(quarrow::runtime::Runtime::build(4)).take();

    std::vector<FrontendSignalId> ids;
    for (std::uint32_t id = 1; id <= signals; ++id) ids.push_back({id, 0});
    auto bucket = std::make_shared<SelectedValuesUpdateBucket>();
    auto [tx, rx] = quarrow::runtime::unbounded_queue<WaveformMessageFromQuarrow>();
    bucket->set_visible_signals(ids);
    bucket->add_signals(ids);
    bucket->set_simulation_time(sim.time());
    auto task = SelectedValuesManager::spawn(runtime->executor(), SelectedValuesManager(sim.state), bucket, tx);

    const auto wait_message = [&rx]() {
        while (true) {
            if (auto m = rx.try_receive()) return std::move(*m);
            std::this_thread::yield();
        }
    };
    wait_message();  // visible values
    wait_message();  // follow-up (empty: every subscribed signal is visible)

    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::uint64_t> times(0, kEnd);
    std::size_t values = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (offloaded) sim.state->lock("values_bench")->trim_trees();
        const tavrin::LogicalTime marker{times(rng), 0};
        state.ResumeTiming();

        bucket->set_marker_time(marker);
        auto message = wait_message();

        state.PauseTiming();
        values += std::get<WaveformMessageFromQuarrow::GotSelectedValues>(message.v).values.size();
        wait_message();  // the follow-up, before the next marker
        state.ResumeTiming();
    }
    state.counters["values"] = benchmark::Counter(static_cast<double>(values) / static_cast<double>(state.iterations()));
    task.abort();
    runtime->shutdown();
}

BENCHMARK(BM_MarkerValues)
    ->ArgsProduct({{10, 100, 1000}, {0, 1}})
    ->ArgNames({"signals", "offloaded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
