// Decoding and encoding of simulator event batches: a simulator may send
// millions of events per second, each decoded once on arrival.
#include <benchmark/benchmark.h>

#include "tavrin/src/codec.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::from_simulator;

// `signals` elements with `per_signal` events each, times in nanosecond steps
// (femtoseconds, so 3-5 byte varints), values as a clock or a counter.
std::vector<std::uint8_t> make_batch(std::uint32_t signals, std::uint32_t per_signal) {
    EventsUpdate u;
    u.time_range = {{0, 0}, {std::uint64_t{per_signal} * 1'000'000, 0}};
    std::vector<Event> ev(per_signal);
    for (std::uint32_t s = 1; s <= signals; ++s) {
        for (std::uint32_t k = 0; k < per_signal; ++k)
            ev[k] = {{std::uint64_t{k} * 1'000'000, k % 2}, s % 2 ? (k & 1) : std::uint64_t{k} * 7};
        u.add_signal({s, 0}, ev);
    }
    return encode(MessageFromSimulator(std::move(u)));
}

void BM_DecodeEvents(benchmark::State& state) {
    auto bytes =
        make_batch(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    MessageFromSimulator m;
    for (auto _ : state) {
        auto err = decode_into(bytes, m);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeEvents)->Args({100, 10000})->Args({10000, 10});

// A fresh message each time, as the server's reader hands each one on.
void BM_DecodeEventsFresh(benchmark::State& state) {
    auto bytes = make_batch(100, 10000);
    for (auto _ : state) {
        auto m = decode_message_from_simulator(bytes);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * 100 * 10000);
}
BENCHMARK(BM_DecodeEventsFresh);

void BM_EncodeEvents(benchmark::State& state) {
    auto bytes = make_batch(100, 10000);
    auto m = decode_message_from_simulator(bytes).take();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        out.clear();
        encode_append(m, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 100 * 10000);
}
BENCHMARK(BM_EncodeEvents);

}  // namespace

BENCHMARK_MAIN();
