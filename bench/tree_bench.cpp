// Whole layer trees: ingest with all seventeen layers, memory per event,
// value_at latency and bins_in_range cost.
//
// Signals are a 100 MHz clock (an edge every 5 ns) for Bit and Logic, and a
// counter or a slow wave for the number types; composite trees take an 8-bit
// counter as element events. Reported counters:
//   items_per_second   events stored per second (ingest), or queries per second
//   bytes_per_event    compressed shards + open shard + stored layer bins, per event
//   bins               display bins in the answer (bins_in_range)
//   compressed_per_event, layers_per_event   the parts of bytes_per_event
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "simulation/layer_tree/composite_layer_tree.hpp"
#include "simulation/layer_tree/layer_tree.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace {

namespace lt = quarrow::simulation::layer_tree;
namespace sv = quarrow::signal_values;
using RawEvent = tavrin::from_simulator::Event;

constexpr std::uint64_t kEdge = 5'000'000;  // fs between clock edges
constexpr std::size_t kBatch = 4096;

template <class V>
std::uint64_t raw_value(std::uint64_t i) {
    if constexpr (std::is_same_v<V, sv::Bit>)
        return i & 1;
    else if constexpr (std::is_same_v<V, sv::Logic>)
        return 2 + (i & 1);
    else if constexpr (std::is_same_v<V, double>)
        return std::bit_cast<std::uint64_t>(double(i % 1000) * 0.25);
    else
        return i;
}

// Fills a batch of the signal's events from event number `first` on.
template <class V>
void fill_batch(std::vector<RawEvent>& batch, std::uint64_t first) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::uint64_t n = first + i;
        batch[i] = RawEvent{{n * kEdge, 0}, raw_value<V>(n)};
    }
}

template <class V>
void BM_Ingest(benchmark::State& state) {
    lt::LayerTree<V> tree;
    std::vector<RawEvent> batch(kBatch);
    std::uint64_t next = 0;
    for (auto _ : state) {
        fill_batch<V>(batch, next);
        tree.push(std::span<const RawEvent>(batch));
        next += kBatch;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(next));
    state.counters["bytes_per_event"] = double(tree.memory_bytes()) / double(next);
}
BENCHMARK(BM_Ingest<sv::Bit>);
BENCHMARK(BM_Ingest<sv::Logic>);
BENCHMARK(BM_Ingest<std::int32_t>);
BENCHMARK(BM_Ingest<std::int64_t>);
BENCHMARK(BM_Ingest<double>);

// An 8-bit counter given as element events: each count changes the elements
// whose bit flips, at one time, in one batch of 512 counts.
template <class V>
void BM_IngestComposite(benchmark::State& state) {
    constexpr std::uint32_t kWidth = 8;
    constexpr std::uint64_t kCounts = 512;
    lt::CompositeLayerTree<V> tree(kWidth);
    std::vector<std::vector<RawEvent>> lists(kWidth);
    std::vector<lt::ElementEvents<RawEvent>> records(kWidth);
    std::uint64_t count = 0;
    std::uint64_t element_events = 0;
    std::uint64_t composite_events = 0;
    for (auto _ : state) {
        for (auto& l : lists) l.clear();
        for (std::uint64_t c = count; c < count + kCounts; ++c) {
            const std::uint64_t changed = c == 0 ? 0xFF : (c ^ (c - 1)) & 0xFF;
            for (std::uint32_t e = 0; e < kWidth; ++e) {
                const std::uint32_t bit = kWidth - 1 - e;
                if ((changed >> bit) & 1) {
                    const std::uint64_t v = (c >> bit) & 1;
                    lists[e].push_back(
                        RawEvent{{c * kEdge, 0}, std::is_same_v<V, sv::LogicComposite> ? 2 + v : v});
                }
            }
        }
        for (std::uint32_t e = 0; e < kWidth; ++e) {
            records[e] = {e, std::span<const RawEvent>(lists[e])};
            element_events += lists[e].size();
        }
        const auto answer = tree.push(std::span<const lt::ElementEvents<RawEvent>>(records));
        composite_events += answer.size();
        count += kCounts;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(element_events));
    state.counters["composite_events"] = double(composite_events);
    state.counters["bytes_per_event"] = double(tree.memory_bytes()) / double(composite_events);
}
BENCHMARK(BM_IngestComposite<sv::BitComposite>);
BENCHMARK(BM_IngestComposite<sv::LogicComposite>);

// Memory of a whole tree after ingest, its closed shards offloaded, in parts:
// compressed shards, the open shard's decoded events, the stored layer bins.
template <class V>
void BM_MemoryPerEvent(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    double total = 0, compressed = 0, layers = 0;
    for (auto _ : state) {
        lt::LayerTree<V> tree;
        std::vector<RawEvent> batch;
        for (std::uint64_t next = 0; next < events; next += kBatch) {
            batch.resize(std::min<std::uint64_t>(kBatch, events - next));
            fill_batch<V>(batch, next);
            tree.push(std::span<const RawEvent>(batch));
        }
        tree.array().try_offload_all();
        total = double(tree.memory_bytes());
        compressed = double(tree.array().compressed_bytes());
        layers = double(tree.layers().memory_bytes());
    }
    state.counters["bytes_per_event"] = total / double(events);
    state.counters["compressed_per_event"] = compressed / double(events);
    state.counters["layers_per_event"] = layers / double(events);
}
BENCHMARK(BM_MemoryPerEvent<sv::Bit>)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerEvent<std::int64_t>)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryPerEvent<double>)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bit trees of 10^4, 10^6 and 10^7 events spread evenly over a time span
// (several events share a femtosecond, in delta cycles, when the span is
// short), built once per (events, span).
const lt::LayerTree<sv::Bit>& spread_tree(std::uint64_t events, std::uint64_t span) {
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
    return *slot;
}

// The 100 MHz clock: an edge every 5 ns.
const lt::LayerTree<sv::Bit>& clock_tree(std::uint64_t events) { return spread_tree(events, events * kEdge); }

void BM_ValueAtWarm(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const auto& tree = clock_tree(events);
    std::mt19937_64 rng(1);
    const std::uint64_t end = events * kEdge;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree.value_at(rng() % end, 0, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueAtWarm)->Arg(10'000)->Arg(1'000'000)->Arg(10'000'000);

// Every query finds its shard offloaded and decodes it first.
void BM_ValueAtAfterOffload(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const auto& tree = clock_tree(events);
    std::mt19937_64 rng(2);
    // Only closed shards offload: ask inside the first shard.
    const std::uint64_t end = std::min<std::uint64_t>(events, lt::SHARD_CAPACITY) * kEdge;
    for (auto _ : state) {
        state.PauseTiming();
        tree.array().try_offload_all();
        state.ResumeTiming();
        benchmark::DoNotOptimize(tree.value_at(rng() % end, 0, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueAtAfterOffload)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMicrosecond);

// bins_in_range of `bins` display bins at a binning factor over a tree whose
// events fill exactly that range: every display bin holds events in each
// tree (about 5 per bin for 10^4 events, 5000 for 10^7), so the trees differ
// only in how many events lie behind each display bin.
void BM_BinsInRange(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const auto bins = static_cast<std::uint64_t>(state.range(1));
    const auto factor = static_cast<std::uint64_t>(state.range(2));
    const std::uint64_t span = bins * factor;
    const auto& tree = spread_tree(events, span);
    std::size_t answered = 0;
    for (auto _ : state) {
        const auto answer = tree.bins_in_range({0, span}, factor, span);
        answered = answer ? answer->bins.size() : 0;
        benchmark::DoNotOptimize(answer);
    }
    state.counters["bins"] = double(answered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinsInRange)
    ->ArgsProduct({{10'000, 1'000'000, 10'000'000}, {255, 2040}, {1'000, 1'000'000, 1'000'000'000}})
    ->Unit(benchmark::kMicrosecond);

// The 100 MHz clock trees, the range in the middle of the stored span (or
// from 0 when the range is longer): the shape a waveform client sees.
void BM_BinsInRangeClock(benchmark::State& state) {
    const auto events = static_cast<std::uint64_t>(state.range(0));
    const auto bins = static_cast<std::uint64_t>(state.range(1));
    const auto factor = static_cast<std::uint64_t>(state.range(2));
    const auto& tree = clock_tree(events);
    const std::uint64_t span = events * kEdge;
    const std::uint64_t width = bins * factor;
    const std::uint64_t start = width >= span ? 0 : (span - width) / 2 / factor * factor;
    std::size_t answered = 0;
    for (auto _ : state) {
        const auto answer = tree.bins_in_range({start, start + width}, factor, span);
        answered = answer ? answer->bins.size() : 0;
        benchmark::DoNotOptimize(answer);
    }
    state.counters["bins"] = double(answered);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinsInRangeClock)
    ->ArgsProduct({{10'000, 1'000'000, 10'000'000}, {255, 2040}, {1'000, 1'000'000, 1'000'000'000}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
