// Tile generation: full rebuilds of a 2,000-bin view and one scrolled-in tile
// for N signals of mixed value types with M events each, at several zooms,
// warm and right after the shards were offloaded.
//
// Signals cycle through i32, f64, Bit, Logic, i64, an 8-bit bit vector shown
// unsigned and an 8-bit std_ulogic vector shown as binary digits. Events come
// every 1 ps, every 16th one a delta cycle later at the same time. Arguments:
// N, M, zoom (0: bf 1, 1: 100, 2: 10^4, 3: 10^6, 4: the whole run, 5: 150,000),
// offloaded (0/1). The view starts in the middle of the run (at 0 for the
// whole run). Reported counters:
//   p50_ms, p99_ms     per-pass wall time over the iterations
//   cpu_p50_ms         per-pass CPU time of the whole process (all workers)
//                      divided by the worker count: the wall time the pass
//                      would take on otherwise idle cores; steadier than
//                      wall time on a loaded machine
//   max_job_ms         longest single job of an untimed pass: the longest a buffer lock is held
//   tiles, bytes_per_tile   tiles per pass and payload bytes per tile
//   checksum           a 24-bit hash of the last pass's payload, to compare
//                      the bytes that two builds of the generator produce
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "simulation/waveform_buffer.hpp"
#include "waveform/tile/tile_ranges.hpp"
#include "waveform/tile_generation.hpp"

namespace {

using quarrow::signal_values::ArrayRepresentation;
using quarrow::signal_values::ValueKind;
using quarrow::simulation::BufferHandle;
using quarrow::simulation::WaveformBuffer;
namespace tg = quarrow::waveform::tile_generation;
namespace tile = quarrow::waveform::tile;
using RawEvent = tavrin::from_simulator::Event;

constexpr std::uint64_t kStep = 1000;  // fs between events
constexpr std::uint64_t kCanvas = 2000;
constexpr std::size_t kBatch = 65536;
constexpr std::uint32_t kVectorWidth = 8;

constexpr ValueKind kKinds[] = {ValueKind::I32,           ValueKind::F64, ValueKind::Bit,
                                ValueKind::Logic,         ValueKind::I64, ValueKind::BitComposite,
                                ValueKind::LogicComposite};

tavrin::LogicalTime time_of(std::uint64_t n) { return {(n - n / 16) * kStep, n % 16 == 15 ? 1u : 0u}; }

std::uint64_t raw_of(ValueKind kind, std::uint64_t n, std::uint64_t salt) {
    const std::uint64_t h = (n * 0x9E3779B97F4A7C15ull + salt) >> 40;
    switch (kind) {
        case ValueKind::Bit:
            return n & 1;
        case ValueKind::Logic:
            return h % 9;
        case ValueKind::F64:
            return std::bit_cast<std::uint64_t>(double(h % 100000) * 0.125);
        default:
            return h % 1000000;
    }
}

BufferHandle make_buffer(std::size_t i, std::uint64_t m) {
    const ValueKind kind = kKinds[i % std::size(kKinds)];
    std::vector<RawEvent> batch;
    batch.reserve(kBatch);
    if (kind != ValueKind::BitComposite && kind != ValueKind::LogicComposite) {
        auto b = WaveformBuffer::plain(kind, tavrin::SignalElementId{static_cast<std::uint32_t>(i + 1), 0});
        for (std::uint64_t first = 0; first < m; first += kBatch) {
            batch.clear();
            for (std::uint64_t n = first; n < std::min(m, first + kBatch); ++n)
                batch.push_back({time_of(n), raw_of(kind, n, i)});
            b.append_events(batch);
        }
        return std::make_shared<quarrow::parkmeter::MeteredMutex<WaveformBuffer>>(std::move(b), "bench");
    }
    // Vectors: an 8-bit counter, element by element.
    auto b = WaveformBuffer::composite(kind, static_cast<std::uint32_t>(i + 1), kVectorWidth);
    std::vector<std::vector<RawEvent>> per(kVectorWidth);
    for (std::uint64_t first = 0; first < m; first += kBatch) {
        for (auto& p : per) p.clear();
        for (std::uint64_t n = first; n < std::min(m, first + kBatch); ++n) {
            const std::uint64_t v = (n + i) & 0xFF;
            const std::uint64_t prev = (n == 0) ? ~v : ((n - 1 + i) & 0xFF);
            for (std::uint32_t e = 0; e < kVectorWidth; ++e) {
                const std::uint64_t bit = (v >> (kVectorWidth - 1 - e)) & 1;
                if (n == 0 || bit != ((prev >> (kVectorWidth - 1 - e)) & 1))
                    per[e].push_back({time_of(n), kind == ValueKind::LogicComposite ? 2 + bit : bit});
            }
        }
        std::vector<quarrow::simulation::ElementEvents> entries;
        for (std::uint32_t e = 0; e < kVectorWidth; ++e)
            if (!per[e].empty()) entries.push_back({e, per[e]});
        b.append_composite_events(entries);
    }
    b.change_representation(kind == ValueKind::BitComposite ? ArrayRepresentation::Unsigned
                                                            : ArrayRepresentation::Binary);
    return std::make_shared<quarrow::parkmeter::MeteredMutex<WaveformBuffer>>(std::move(b), "bench");
}

// Built once per (N, M) and kept: building is far slower than what is measured.
const std::vector<BufferHandle>& buffers(std::size_t n, std::uint64_t m) {
    static std::map<std::pair<std::size_t, std::uint64_t>, std::vector<BufferHandle>> cache;
    auto& v = cache[{n, m}];
    if (v.empty()) {
        // Only one large set lives at a time.
        for (auto it = cache.begin(); it != cache.end();) {
            if (it->first != std::pair{n, m})
                it = cache.erase(it);
            else
                ++it;
        }
        v.resize(n);
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { v[i] = make_buffer(i, m); });
    }
    return v;
}

std::uint64_t run_end(std::uint64_t m) { return time_of(m - 1).physical; }

std::uint64_t binning_factor(int zoom, std::uint64_t m) {
    switch (zoom) {
        case 0:
            return 1;
        case 1:
            return 100;
        case 2:
            return 10'000;
        case 3:
            return 1'000'000;
        case 4:
            return std::max<std::uint64_t>(1, run_end(m) / kCanvas + 1);
        default:
            return 150'000;
    }
}

std::vector<tg::SignalTileJob> jobs_for(const std::vector<BufferHandle>& bufs,
                                        std::vector<tile::TileRange> ranges) {
    auto shared = std::make_shared<const std::vector<tile::TileRange>>(std::move(ranges));
    std::vector<tg::SignalTileJob> jobs;
    for (std::size_t i = 0; i < bufs.size(); ++i)
        jobs.push_back({std::nullopt, bufs[i], shared, {static_cast<std::uint32_t>(i + 1), 0}});
    return jobs;
}

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void offload(const std::vector<BufferHandle>& bufs) {
    for (const auto& b : bufs) {
        auto g = b->lock("bench offload");
        g->trim();
    }
}

double max_job_ms(const std::vector<tg::SignalTileJob>& jobs, const tg::TileGenerationContext& context) {
    std::mutex m;
    double worst = 0;
    tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tg::generate_covered_tiles(jobs[i], context));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard lock(m);
        worst = std::max(worst, ms);
    });
    return worst;
}

void run(benchmark::State& state, bool one_tile) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto m = static_cast<std::uint64_t>(state.range(1));
    const int zoom = static_cast<int>(state.range(2));
    const bool offloaded = state.range(3) != 0;
    const auto& bufs = buffers(n, m);
    const std::uint64_t bf = binning_factor(zoom, m);
    const std::uint64_t end = run_end(m);
    const tavrin::LogicalTime now{end, 0};
    const std::uint64_t start = zoom == 4 ? 0 : end / 2;
    const tile::RangeInputs in{{}, 1, end, {}};
    auto ranges = tile::get_tile_ranges(start, bf, kCanvas, in);
    if (one_tile && ranges.size() > 1) ranges.erase(ranges.begin(), ranges.end() - 1);
    const auto jobs = jobs_for(bufs, ranges);
    const tg::TileGenerationContext context{bf, 1, now};

    // Warm: one untimed pass first decodes what earlier runs left offloaded.
    if (!offloaded) benchmark::DoNotOptimize(tg::generate_tiles(jobs, context));

    std::vector<double> ms;
    std::vector<double> cpu;
    const double workers = double(tbb::this_task_arena::max_concurrency());
    double bytes = 0;
    std::string last;
    double tiles = 0;
    for (auto _ : state) {
        if (offloaded) {
            state.PauseTiming();
            offload(bufs);
            state.ResumeTiming();
        }
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_ms();
        auto result = tg::generate_tiles(jobs, context);
        cpu.push_back((process_cpu_ms() - c0) / workers);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!result.ok()) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
        bytes = double(result.value().bytes.size());
        last.swap(result.value().bytes);
        tiles = 0;
        for (const auto& s : result.value().signals) tiles += double(s.tiles.size());
        benchmark::DoNotOptimize(result);
    }
    std::sort(ms.begin(), ms.end());
    const auto pct = [&](double p) {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(p * double(ms.size())))];
    };
    state.counters["p50_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    std::sort(cpu.begin(), cpu.end());
    state.counters["cpu_p50_ms"] = cpu.empty() ? 0.0 : cpu[cpu.size() / 2];
    state.counters["tiles"] = tiles;
    std::uint64_t checksum = 0;
    for (const std::uint8_t byte : last) checksum = (checksum ^ byte) * 0x100000001B3ull;
    state.counters["checksum"] = double(checksum >> 40);
    state.counters["bytes_per_tile"] = tiles > 0 ? bytes / tiles : 0;
    if (offloaded) offload(bufs);
    state.counters["max_job_ms"] = max_job_ms(jobs, context);
}

// one_tile 0: a full rebuild of the view; 1: only the tile scrolled in at its end.
void BM_Tiles(benchmark::State& state) { run(state, state.range(4) != 0); }

// N x M sets, smallest first so that each set is built once; 128 x 10^7 does
// not fit this machine's memory and build time, 16 x 10^7 stands for it.
void sizes(benchmark::internal::Benchmark* b) {
    const std::vector<std::pair<long, long>> sets = {{1, 10'000},     {16, 10'000},    {128, 10'000},
                                                     {1, 1'000'000},  {16, 1'000'000}, {128, 1'000'000},
                                                     {1, 10'000'000}, {16, 10'000'000}};
    for (const auto& [n, m] : sets) {
        for (long zoom = 0; zoom < 6; ++zoom) {
            b->Args({n, m, zoom, 0, 0});
            b->Args({n, m, zoom, 0, 1});
            if ((n == 128 || m == 10'000'000) && (zoom == 1 || zoom == 3 || zoom == 4)) {
                b->Args({n, m, zoom, 1, 0});
                b->Args({n, m, zoom, 1, 1});
            }
        }
    }
}

}  // namespace

BENCHMARK(BM_Tiles)
    ->Apply(sizes)
    ->ArgNames({"N", "M", "zoom", "offloaded", "one_tile"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3)
    ->UseRealTime();

BENCHMARK_MAIN();
