// Reading whole layer trees: value_at latency and bins_in_range cost, each
// measured twice:
//   warm        every shard is decoded before the first query
//   offloaded   before every query a trimming pass has offloaded the closed
//               shards and compacted the open one, so the query pays for
//               decoding the shards it reads (not timed: the pass itself)
// Ingest and memory per event are in store_bench.
//
// Signals are Bit trees: a 100 MHz clock (an edge every 5 ns), or events
// spread evenly over a span. Reported counters:
//   items_per_second   queries per second
//   bins               display bins in the answer (bins_in_range)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "simulation/layer_tree/layer_tree.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace {

namespace lt = quarrow::simulation::layer_tree;
namespace sv = quarrow::signal_values;
using RawEvent = tavrin::from_simulator::Event;

constexpr std::uint64_t kEdge = 5'000'000;  // fs between clock edges
constexpr std::size_t kBatch = 4096;

enum Mode : std::int64_t { kWarm = 0, kOffloaded = 1 };

// The trimming pass of an idle store: closed shards offloaded, the open shard
// compacted. The first pass after the last push leaves the store as it is, so
// a tree just built takes two.
void offload(lt::LayerTree<sv::Bit>& tree) {
    tree.array().mark_accessed();  // a pass offloads the closed shards of a store that was read
    tree.trim();
    tree.trim();
}

// Bit trees of 10^4, 10^6 and 10^7 events spread evenly over a time span
// (several events share a femtosecond, in delta cycles, when the span is
// short), built once per (events, span) and offloaded between benchmarks.
lt::LayerTree<sv::Bit>& spread_tree(std::uint64_t events, std::uint64_t span) {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<lt::LayerTree<sv::Bit>>> trees;
    auto& slot = trees[{events, span}];
    if (!slot) {
        slot = std::make_unique<lt::LayerTree<sv::Bit>>();
        std::vector<RawEvent> batch;
        batch.reserve(kBatch);
        for (std::uint64_t next = 0; next < events; next += kBatch) {
            batch.clear();
            for (std::uint64_t i = next; i < std::min<std::uint64_t>(next + kBatch, events); ++i) {
                const auto physical =
                    static_cast<std::uint64_t>(static_cast<unsigned __int128>(i) * span / events);
                batch.push_back(RawEvent{{physical, i}, i & 1});
            }
            slot->push(std::span<const RawEvent>(batch));
        }
    }
    offload(*slot);  // what the previous benchmark decoded is given back
    return *slot;
}

// The 100 MHz clock: an edge every 5 ns.
lt::LayerTree<sv::Bit>& clock_tree(std::uint64_t events) { return spread_tree(events, events * kEdge); }

// Runs `query` once per iteration; in the offloaded mode a trimming pass
// comes before each one, outside the timing.
template <class Query>
void run_queries(benchmark::State& state, lt::LayerTree<sv::Bit>& tree, Mode mode, Query query) {
    // Warm: every shard decoded before the first query, not only those that
    // the first queries happen to touch.
    if (mode == kWarm) (void)tree.array().value_limits(0, std::numeric_limits<std::uint64_t>::max(), 0);
    for (auto _ : state) {
        if (mode == kOffloaded) {
            state.PauseTiming();
            offload(tree);
            state.ResumeTiming();
        }
        query();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(mode == kWarm ? "warm" : "offloaded");
    offload(tree);
}

// value_at at random times over the whole clock.
void BM_ValueAt(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    auto& tree = clock_tree(events);
    std::mt19937_64 rng(1);
    const std::uint64_t end = events * kEdge;
    run_queries(state, tree, static_cast<Mode>(state.range(1)),
                [&] { benchmark::DoNotOptimize(tree.value_at(rng() % end, 0, 0)); });
}
BENCHMARK(BM_ValueAt)
    ->ArgsProduct({{10'000, 1'000'000, 10'000'000}, {kWarm, kOffloaded}})
    ->Unit(benchmark::kMicrosecond);

// bins_in_range of `bins` display bins at a binning factor over a tree whose
// events fill exactly that range: every display bin holds events in each
// tree (about 5 per bin for 10^4 events, 5000 for 10^7), so the trees differ
// only in how many events lie behind each display bin. No layer divides the
// factor 208,334 (a whole run's view): each display bin reads raw events at
// its edges, besides the stored bins inside it.
void BM_BinsInRange(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const auto bins = static_cast<std::uint64_t>(state.range(1));
    const auto factor = static_cast<std::uint64_t>(state.range(2));
    const std::uint64_t span = bins * factor;
    auto& tree = spread_tree(events, span);
    std::size_t answered = 0;
    run_queries(state, tree, static_cast<Mode>(state.range(3)), [&] {
        const auto answer = tree.bins_in_range({0, span}, factor, span);
        answered = answer ? answer->bins.size() : 0;
        benchmark::DoNotOptimize(answer);
    });
    state.counters["bins"] = double(answered);
}
BENCHMARK(BM_BinsInRange)
    ->ArgsProduct({{10'000, 1'000'000, 10'000'000},
                   {255, 2040},
                   {1'000, 208'334, 1'000'000, 1'000'000'000},
                   {kWarm, kOffloaded}})
    ->Unit(benchmark::kMicrosecond);

// The 100 MHz clock trees, the range in the middle of the stored span (or
// from 0 when the range is longer): the shape a waveform client sees.
void BM_BinsInRangeClock(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const auto bins = static_cast<std::uint64_t>(state.range(1));
    const auto factor = static_cast<std::uint64_t>(state.range(2));
    auto& tree = clock_tree(events);
    const std::uint64_t span = events * kEdge;
    const std::uint64_t width = bins * factor;
    const std::uint64_t start = width >= span ? 0 : (span - width) / 2 / factor * factor;
    std::size_t answered = 0;
    run_queries(state, tree, static_cast<Mode>(state.range(3)), [&] {
        const auto answer = tree.bins_in_range({start, start + width}, factor, span);
        answered = answer ? answer->bins.size() : 0;
        benchmark::DoNotOptimize(answer);
    });
    state.counters["bins"] = double(answered);
}
BENCHMARK(BM_BinsInRangeClock)
    ->ArgsProduct({{10'000, 1'000'000, 10'000'000},
                   {255, 2040},
                   {1'000, 1'000'000, 1'000'000'000},
                   {kWarm, kOffloaded}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
