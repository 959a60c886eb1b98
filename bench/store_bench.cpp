// Pushing events into a sharded array, shard compression included.
//
// Each benchmark pushes one signal's history of four shards' worth of events
// in batches of 1, 64 or 4096 events. Reported:
//   items_per_second  events pushed per second (closing and compressing shards included)
//   bytes_per_event   compressed bytes per event of the closed shards
// and the cost of reading an offloaded shard again (one full decode).
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "simulation/layer_tree/sharded_array.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace {

using quarrow::simulation::layer_tree::Event;
using quarrow::simulation::layer_tree::SHARD_CAPACITY;
using quarrow::simulation::layer_tree::ShardedArray;
using quarrow::signal_values::Bit;
using quarrow::signal_values::BitComposite;
using quarrow::signal_values::Logic;
using quarrow::signal_values::LogicComposite;
using RawEvent = tavrin::from_simulator::Event;

constexpr std::size_t kEvents = 4 * SHARD_CAPACITY;

// A clock of period 10 ns: one edge every 5 ns.
std::vector<RawEvent> clock_history() {
    std::vector<RawEvent> out(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) out[i] = RawEvent{{i * 5'000'000, 0}, i & 1};
    return out;
}

// A counter that counts up at every rising clock edge.
std::vector<RawEvent> counter_history() {
    std::vector<RawEvent> out(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) out[i] = RawEvent{{i * 10'000'000 + 1, 1}, i};
    return out;
}

// Random values at random times (with the odd delta cycle).
std::vector<RawEvent> random_history(std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<RawEvent> out(kEvents);
    tavrin::LogicalTime t{0, 0};
    for (std::size_t i = 0; i < kEvents; ++i) {
        if (rng() % 8 == 0) t.delta += 1;
        else t = {t.physical + 1 + rng() % 100'000, 0};
        out[i] = RawEvent{t, rng()};
    }
    return out;
}

// A 32-bit std_logic bus that takes a new random word every clock, unknown
// until reset and now and then during a bus turnaround.
std::vector<Event<LogicComposite>> logic_bus_history() {
    std::mt19937_64 rng(7);
    std::vector<Event<LogicComposite>> out(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
        const bool unknown = i < 4 || rng() % 64 == 0;
        out[i] = Event<LogicComposite>{{i * 10'000'000 + 1, 1},
                                       unknown ? LogicComposite::Unknown() : LogicComposite::Known(rng() & 0xFFFF'FFFF)};
    }
    return out;
}

std::vector<Event<BitComposite>> bit_bus_history() {
    std::vector<Event<BitComposite>> out(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) out[i] = Event<BitComposite>{{i * 10'000'000 + 1, 1}, BitComposite{i & 0xFF}};
    return out;
}

template <typename T, typename In>
void push_history(benchmark::State& state, const std::vector<In>& history) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    double bytes_per_event = 0;
    for (auto _ : state) {
        ShardedArray<T> array;
        const In* p = history.data();
        std::size_t left = history.size();
        while (left > 0) {
            const std::size_t n = left < batch ? left : batch;
            array.push(std::span<const In>(p, n));
            p += n;
            left -= n;
        }
        std::uint64_t closed_events = 0;
        for (const auto& s : array.shards())
            if (!s.is_open()) closed_events += s.count();
        bytes_per_event = closed_events == 0 ? 0.0
                                             : static_cast<double>(array.compressed_bytes()) /
                                                   static_cast<double>(closed_events);
        benchmark::DoNotOptimize(array.event_count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * history.size()));
    state.counters["bytes_per_event"] = bytes_per_event;
}

void BM_BitClock(benchmark::State& state) {
    static const auto history = clock_history();
    push_history<Bit>(state, history);
}
void BM_LogicClock(benchmark::State& state) {
    static const auto history = [] {
        auto h = clock_history();
        for (auto& e : h) e.value += 2;  // '0' and '1'
        return h;
    }();
    push_history<Logic>(state, history);
}
void BM_I64Counter(benchmark::State& state) {
    static const auto history = counter_history();
    push_history<std::int64_t>(state, history);
}
void BM_I32Counter(benchmark::State& state) {
    static const auto history = counter_history();
    push_history<std::int32_t>(state, history);
}
void BM_I64Random(benchmark::State& state) {
    static const auto history = random_history(1);
    push_history<std::int64_t>(state, history);
}
void BM_F64Random(benchmark::State& state) {
    static const auto history = random_history(2);
    push_history<double>(state, history);
}
void BM_BitCompositeByteCounter(benchmark::State& state) {
    static const auto history = bit_bus_history();
    push_history<BitComposite>(state, history);
}
void BM_LogicComposite32Bus(benchmark::State& state) {
    static const auto history = logic_bus_history();
    push_history<LogicComposite>(state, history);
}

// The first read of an offloaded shard: decompress and decode all its events.
template <typename T, typename In>
void decode_shard(benchmark::State& state, const std::vector<In>& history) {
    ShardedArray<T> array;
    array.push(history);
    const auto& shard = array.shards().front();
    for (auto _ : state) {
        shard.try_offload();
        benchmark::DoNotOptimize(shard.value_at(shard.last().time));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shard.count()));
}
void BM_DecodeBitClockShard(benchmark::State& state) {
    static const auto history = clock_history();
    decode_shard<Bit>(state, history);
}
void BM_DecodeI64RandomShard(benchmark::State& state) {
    static const auto history = random_history(1);
    decode_shard<std::int64_t>(state, history);
}
void BM_DecodeLogicComposite32BusShard(benchmark::State& state) {
    static const auto history = logic_bus_history();
    decode_shard<LogicComposite>(state, history);
}
BENCHMARK(BM_DecodeBitClockShard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeI64RandomShard)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLogicComposite32BusShard)->Unit(benchmark::kMicrosecond);

#define STORE_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)
STORE_BENCH(BM_BitClock);
STORE_BENCH(BM_LogicClock);
STORE_BENCH(BM_I64Counter);
STORE_BENCH(BM_I32Counter);
STORE_BENCH(BM_I64Random);
STORE_BENCH(BM_F64Random);
STORE_BENCH(BM_BitCompositeByteCounter);
STORE_BENCH(BM_LogicComposite32Bus);

}  // namespace

BENCHMARK_MAIN();
