// Feeding and querying a simulation's state: events updates through the
// per-buffer locks and one-pass statistics, value lookups and transition
// searches, and signal type lookups by id.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "simulation/signal_descriptors.hpp"
#include "simulation/state.hpp"

namespace {

using namespace quarrow::simulation;
using quarrow::simulation::FrontendSignalId;
using tavrin::LogicalTime;
using tavrin::from_simulator::Event;
using tavrin::from_simulator::EventsUpdate;

// Builds one package module holding `signals` signals with ids 1, 1+stride, 1+2*stride and so on,
// bits at even i and full-range integers at odd i; with 1000 signals and stride 4,000,000 the last
// id is 3,996,000,001, still within 32 bits.
tavrin::DesignHierarchy design(std::uint32_t signals, std::uint32_t id_stride) {
    tavrin::Module m;
    m.kind = tavrin::ModuleKind{tavrin::ModuleKind::Package{}};
    for (std::uint32_t i = 0; i < signals; ++i) {
        const tavrin::SignalType t =
            i % 2
                ? tavrin::SignalType{tavrin::SignalType::Integer{INT64_MIN, INT64_MAX, tavrin::Direction::To}}
                : tavrin::SignalType{tavrin::SignalType::Bit{}};
        m.signals.push_back(tavrin::Signal{"s", 1 + i * id_stride, t});
    }
    tavrin::DesignHierarchy h;
    h.simulation_id = 1;
    h.root_modules.push_back(std::move(m));
    return h;
}

// One update of `signals` elements with `per_signal` events each, starting at `t0`.
EventsUpdate update(std::uint32_t signals, std::uint32_t per_signal, std::uint64_t t0) {
    EventsUpdate u;
    std::vector<Event> evs(per_signal);
    for (std::uint32_t s = 0; s < signals; ++s) {
        for (std::uint32_t i = 0; i < per_signal; ++i)
            evs[i] = Event{LogicalTime{t0 + i * 10, 0}, (i * 2654435761u) ^ s};
        u.add_signal({1 + s, 0}, evs);
    }
    // The range ends one step past the last event, where the next update's t0 begins.
    u.time_range = {LogicalTime{t0, 0}, LogicalTime{t0 + per_signal * 10, 0}};
    return u;
}

void BM_AppendEventsUpdate(benchmark::State& st) {
    const auto signals = static_cast<std::uint32_t>(st.range(0));
    const auto per_signal = static_cast<std::uint32_t>(st.range(1));
    // The descriptors hold ids 1..signals, the same ids that update() fills and the loop below
    // tracks.
    SimulationState state(1, SignalDescriptors::from_design_hierarchy(design(signals, 1)));
    for (std::uint32_t s = 0; s < signals; ++s) state.track_signal({1 + s, 0});
    std::uint64_t t0 = 0;
    for (auto _ : st) {
        // Building the update stays outside the timing, so only append_events is measured.
        st.PauseTiming();
        auto u = update(signals, per_signal, t0);
        // Advancing by the update's span keeps event times rising across iterations.
        t0 += per_signal * 10ull;
        st.ResumeTiming();
        benchmark::DoNotOptimize(state.append_events(u));
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * signals * per_signal);
}
BENCHMARK(BM_AppendEventsUpdate)->Args({16, 64})->Args({256, 16})->Args({4, 4096});

class FedState {
public:
    FedState() : state(1, SignalDescriptors::from_design_hierarchy(design(2, 1))) {
        state.track_signal({1, 0});
        state.track_signal({2, 0});
        // Appends 100 updates of 2 signals with 10,000 events each, t0 stepping by 100,000, so
        // each signal holds kEvents events over times 0 to 10,000,000.
        for (std::uint64_t t0 = 0; t0 < kEvents * 10; t0 += 100000) state.append_events(update(2, 10000, t0));
    }
    static constexpr std::uint64_t kEvents = 1'000'000;
    SimulationState state;
};

void BM_StatusBarValue(benchmark::State& st) {
    // Static, so the million-event feed is built once per process rather than on every run of this
    // benchmark.
    static FedState fed;
    // The fixed seed gives the same query times on every run.
    std::mt19937_64 rng(7);
    // Query times span the whole fed range, its end included.
    std::uniform_int_distribution<std::uint64_t> time(0, FedState::kEvents * 10);
    const FrontendSignalId element{2, 0};
    for (auto _ : st)
        benchmark::DoNotOptimize(fed.state.get_status_bar_value(element, LogicalTime{time(rng), 0}, 0));
}
BENCHMARK(BM_StatusBarValue);

void BM_FindClosestTransition(benchmark::State& st) {
    static FedState fed;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> time(0, FedState::kEvents * 10);
    const std::vector<FrontendSignalId> both{{1, 0}, {2, 0}};
    for (auto _ : st) benchmark::DoNotOptimize(fed.state.find_closest_transition(both, time(rng), false));
}
BENCHMARK(BM_FindClosestTransition);

// Dense ids use the list; ids spread over the whole 32-bit range use the map.
void BM_DescriptorLookup(benchmark::State& st) {
    const auto stride = static_cast<std::uint32_t>(st.range(0));
    const auto d = SignalDescriptors::from_design_hierarchy(design(1000, stride));
    std::uint32_t id = 1;
    for (auto _ : st) {
        benchmark::DoNotOptimize(d->get(id));
        // Walks the ids in stride steps and wraps to 1 after the last id, 1+999*stride; with
        // stride 1 it cycles through 1..1000.
        id = id + stride > 1 + 999u * stride ? 1 : id + stride;
    }
    st.SetLabel(d->is_sparse() ? "sparse" : "dense");
}
BENCHMARK(BM_DescriptorLookup)->Arg(1)->Arg(4'000'000);

}  // namespace

BENCHMARK_MAIN();
