// The event store as the waveform buffers use it: a layer tree (sharded array
// and seventeen layers) per element, and for a vector its composite tree.
//
// Five streams of 2,000,000 events each: a bit clock, a 32-bit counter,
// random 64-bit values, one bit toggling at random times, and a 32-element
// std_logic vector taking a random word each clock (about 16 element events
// per vector event, each stored in its element's tree and merged into the
// vector's composite tree). Reported:
//   BM_Ingest_*        items_per_second: events stored per second (vector
//                      events for the vector), all layers and shard
//                      compression included, for batches of 1, 64 or 4096
//                      events (clock cycles for the vector)
//   BM_Memory_*        after the trimming pass of an idle store, per event:
//                      bytes_per_event  what the stores report (memory_bytes)
//                      heap_per_event   heap in use that building them added
//                      fed_per_event    what they report before the pass
//   BM_DecodeShard_*   the first read of an offloaded shard (one full decode)
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "simulation/layer_tree/column_memory.hpp"
#include "simulation/layer_tree/composite_layer_tree.hpp"
#include "simulation/layer_tree/layer_tree.hpp"
#include "tavrin/src/from_simulator.hpp"

namespace {

namespace lt = quarrow::simulation::layer_tree;
namespace sv = quarrow::signal_values;
using RawEvent = tavrin::from_simulator::Event;

constexpr std::size_t kEvents = 2'000'000;
constexpr std::uint64_t kPeriod = 10'000'000;  // fs: a 100 MHz clock
constexpr std::uint32_t kWidth = 32;

// A clock: one edge every half period.
const std::vector<RawEvent>& clock_stream() {
    static const auto events = [] {
        std::vector<RawEvent> out(kEvents);
        for (std::size_t i = 0; i < kEvents; ++i) out[i] = RawEvent{{i * kPeriod / 2, 0}, i & 1};
        return out;
    }();
    return events;
}

// A 32-bit counter that counts at every rising edge, one delta cycle after it.
const std::vector<RawEvent>& counter_stream() {
    static const auto events = [] {
        std::vector<RawEvent> out(kEvents);
        for (std::size_t i = 0; i < kEvents; ++i) out[i] = RawEvent{{i * kPeriod, 1}, i & 0xFFFF'FFFF};
        return out;
    }();
    return events;
}

// A random 64-bit value at every rising edge.
const std::vector<RawEvent>& random_stream() {
    static const auto events = [] {
        std::mt19937_64 rng(1);
        std::vector<RawEvent> out(kEvents);
        for (std::size_t i = 0; i < kEvents; ++i) out[i] = RawEvent{{i * kPeriod, 1}, rng()};
        return out;
    }();
    return events;
}

// One bit that toggles after random gaps of 1 fs to about 1 ns.
const std::vector<RawEvent>& random_time_stream() {
    static const auto events = [] {
        std::mt19937_64 rng(2);
        std::vector<RawEvent> out(kEvents);
        std::uint64_t t = 0;
        for (std::size_t i = 0; i < kEvents; ++i) {
            t += 1 + rng() % (1u << 20);
            out[i] = RawEvent{{t, 0}, i & 1};
        }
        return out;
    }();
    return events;
}

template <class V>
void push_in_batches(lt::LayerTree<V>& tree, const std::vector<RawEvent>& events, std::size_t batch) {
    for (std::size_t i = 0; i < events.size(); i += batch) {
        tree.push(std::span<const RawEvent>(events.data() + i, std::min(batch, events.size() - i)));
    }
}

// The 32-element vector: its composite tree and one tree per element, fed
// as the waveform buffers feed them.
struct Vector {
    lt::CompositeLayerTree<sv::LogicComposite> composite{kWidth};
    std::vector<lt::LayerTree<sv::Logic>> elements = std::vector<lt::LayerTree<sv::Logic>>(kWidth);

    std::size_t memory_bytes() const {
        std::size_t total = composite.memory_bytes();
        for (const auto& e : elements) total += e.memory_bytes();
        return total;
    }
    void trim() {
        composite.trim();
        for (auto& e : elements) e.trim();
    }
};

// Element events of the clock cycles [from, to): a random word per cycle,
// an event for every element whose value changes ('0' is 2, '1' is 3).
class VectorSource {
public:
    void fill(std::uint64_t from, std::uint64_t to) {
        for (auto& l : lists_) l.clear();
        for (std::uint64_t c = from; c < to; ++c) {
            const std::uint64_t word = rng_() & 0xFFFF'FFFF;
            const std::uint64_t changed = c == 0 ? 0xFFFF'FFFF : word ^ last_;
            last_ = word;
            for (std::uint32_t e = 0; e < kWidth; ++e) {
                const std::uint32_t bit = kWidth - 1 - e;
                if ((changed >> bit) & 1)
                    lists_[e].push_back(RawEvent{{c * kPeriod, 1}, 2 + ((word >> bit) & 1)});
            }
        }
        records_.clear();
        for (std::uint32_t e = 0; e < kWidth; ++e)
            records_.push_back({e, std::span<const RawEvent>(lists_[e])});
    }
    // Stores the filled batch (in the element trees too, unless told not
    // to); answers the vector events stored.
    std::size_t push(Vector& v, bool elements = true) const {
        if (elements) {
            for (std::uint32_t e = 0; e < kWidth; ++e)
                v.elements[e].push(std::span<const RawEvent>(lists_[e]));
        }
        return v.composite.push(std::span<const lt::ElementEvents<RawEvent>>(records_)).size();
    }

private:
    std::mt19937_64 rng_{3};
    std::uint64_t last_ = 0;
    std::vector<std::vector<RawEvent>> lists_ = std::vector<std::vector<RawEvent>>(kWidth);
    std::vector<lt::ElementEvents<RawEvent>> records_;
};

// ---------------------------------------------------------------------------
// Ingest

template <class V>
void ingest(benchmark::State& state, const std::vector<RawEvent>& events) {
    const auto batch = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto tree = std::make_unique<lt::LayerTree<V>>();
        push_in_batches(*tree, events, batch);
        benchmark::DoNotOptimize(tree->latest());
        state.PauseTiming();
        tree.reset();  // freeing is not ingest
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}

void BM_Ingest_BitClock(benchmark::State& state) { ingest<sv::Bit>(state, clock_stream()); }
void BM_Ingest_I32Counter(benchmark::State& state) { ingest<std::int32_t>(state, counter_stream()); }
void BM_Ingest_I64Random(benchmark::State& state) { ingest<std::int64_t>(state, random_stream()); }
void BM_Ingest_BitRandomTimes(benchmark::State& state) { ingest<sv::Bit>(state, random_time_stream()); }

// Batches of `range(0)` clock cycles; generating them is not timed. With
// range(1) 1 the element trees take their events too, as the waveform buffers
// store them; with 0 only the composite tree.
void BM_Ingest_LogicVector32(benchmark::State& state) {
    const auto cycles = static_cast<std::uint64_t>(state.range(0));
    const bool elements = state.range(1) != 0;
    std::uint64_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto v = std::make_unique<Vector>();
        VectorSource source;
        state.ResumeTiming();
        for (std::uint64_t c = 0; c < kEvents; c += cycles) {
            state.PauseTiming();
            source.fill(c, std::min<std::uint64_t>(c + cycles, kEvents));
            state.ResumeTiming();
            stored += source.push(*v, elements);
        }
        state.PauseTiming();
        v.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(stored));
    state.SetLabel(elements ? "vector events, composite and element trees" : "vector events, composite tree");
}

#define INGEST_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)
INGEST_BENCH(BM_Ingest_BitClock);
INGEST_BENCH(BM_Ingest_I32Counter);
INGEST_BENCH(BM_Ingest_I64Random);
INGEST_BENCH(BM_Ingest_BitRandomTimes);
BENCHMARK(BM_Ingest_LogicVector32)->ArgsProduct({{64, 4096}, {0, 1}})->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Memory after the trimming pass

// Heap bytes in use on the main arena, mmapped blocks and the store's own
// column blocks included.
std::int64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd +
                                     quarrow::simulation::layer_tree::column_memory_use().in_use);
}

// What the thread keeps for every store (compression staging, the decode
// scratch list) is set up by a first store and not counted against the next.
void warm_up_thread() {
    static bool done = false;
    if (done) return;
    done = true;
    lt::LayerTree<sv::Bit> tree;
    push_in_batches(tree, clock_stream(), 4096);
    (void)tree.value_at(1000, 0, 0);  // decodes a whole shard
    tree.trim();
    tree.trim();
}

template <class Store, class Build>
void memory_after_trim(benchmark::State& state, Build build) {
    warm_up_thread();
    double fed = 0, reported = 0, heap = 0;
    for (auto _ : state) {
        const std::int64_t base = heap_in_use();
        std::unique_ptr<Store> store = build();
        fed = static_cast<double>(store->memory_bytes());
        store->trim();  // the pass right after the last push: the store is still in use
        store->trim();  // the next one finds it idle
        reported = static_cast<double>(store->memory_bytes());
        heap = static_cast<double>(heap_in_use() - base);
    }
    state.counters["fed_per_event"] = fed / double(kEvents);
    state.counters["bytes_per_event"] = reported / double(kEvents);
    state.counters["heap_per_event"] = heap / double(kEvents);
}

template <class V>
void tree_memory(benchmark::State& state, const std::vector<RawEvent>& events) {
    memory_after_trim<lt::LayerTree<V>>(state, [&] {
        auto tree = std::make_unique<lt::LayerTree<V>>();
        push_in_batches(*tree, events, 4096);
        return tree;
    });
}

void BM_Memory_BitClock(benchmark::State& state) { tree_memory<sv::Bit>(state, clock_stream()); }
void BM_Memory_I32Counter(benchmark::State& state) { tree_memory<std::int32_t>(state, counter_stream()); }
void BM_Memory_I64Random(benchmark::State& state) { tree_memory<std::int64_t>(state, random_stream()); }
void BM_Memory_BitRandomTimes(benchmark::State& state) { tree_memory<sv::Bit>(state, random_time_stream()); }
void BM_Memory_LogicVector32(benchmark::State& state) {
    memory_after_trim<Vector>(state, [] {
        auto v = std::make_unique<Vector>();
        VectorSource source;
        for (std::uint64_t c = 0; c < kEvents; c += 4096) {
            source.fill(c, std::min<std::uint64_t>(c + 4096, kEvents));
            source.push(*v);
        }
        return v;
    });
}

#define MEMORY_BENCH(fn) BENCHMARK(fn)->Iterations(1)->Unit(benchmark::kMillisecond)
MEMORY_BENCH(BM_Memory_BitClock);
MEMORY_BENCH(BM_Memory_I32Counter);
MEMORY_BENCH(BM_Memory_I64Random);
MEMORY_BENCH(BM_Memory_BitRandomTimes);
MEMORY_BENCH(BM_Memory_LogicVector32);

// ---------------------------------------------------------------------------
// The first read of an offloaded shard: decompress and decode all its events.

template <class V>
void decode_shard(benchmark::State& state, const std::vector<RawEvent>& events) {
    lt::ShardedArray<V> array;
    array.push(events);
    const auto& shard = array.shards().front();
    for (auto _ : state) {
        shard.try_offload();
        benchmark::DoNotOptimize(shard.value_at(shard.last().time));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shard.count()));
}
void BM_DecodeShard_BitClock(benchmark::State& state) { decode_shard<sv::Bit>(state, clock_stream()); }
void BM_DecodeShard_I64Random(benchmark::State& state) { decode_shard<std::int64_t>(state, random_stream()); }
BENCHMARK(BM_DecodeShard_BitClock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeShard_I64Random)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
