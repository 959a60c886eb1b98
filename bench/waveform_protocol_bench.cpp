// Reading waveform requests and writing messages to waveform clients: a
// client may list thousands of visible signals, and every simulation update
// sends the statistics of every subscribed element.
#include <benchmark/benchmark.h>

#include <string>

#include "waveform/protocol/protocol.hpp"
#include "waveform/protocol/to_quarrow.hpp"

namespace {

using namespace quarrow::waveform::protocol;

// Builds a visibleSignals request of n elements with signal ids 1 to n and element indexes cycling
// 0 to 7; for n = 3 the list is {1,0},{2,1},{3,2}, and n of zero or less gives an empty list.
std::string visible_signals_request(std::int64_t n) {
    std::string s = R"({"kind":"visibleSignals","visibleSignals":[)";
    for (std::int64_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += R"({"signalId":)" + std::to_string(i + 1) + R"(,"elementIndex":)" + std::to_string(i % 8) + '}';
    }
    return s + "]}";
}

// Only deserialization is timed, since the text is built once before the loop.
void BM_ReadVisibleSignals(benchmark::State& state) {
    const std::string text = visible_signals_request(state.range(0));
    for (auto _ : state) {
        auto request = WaveformMessageToQuarrow::deserialize(text);
        benchmark::DoNotOptimize(request);
    }
    // Items are list elements, so items_per_second counts signals read per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadVisibleSignals)->Arg(10)->Arg(10000);

void BM_WriteSimulationInformationUpdate(benchmark::State& state) {
    WaveformMessageFromQuarrow::SimulationInformationUpdate update;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        SignalInformation s;
        s.element = FrontendSignalId{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i % 8)};
        // Limits vary with the index: element i = 4 gets minimum -4 as an integer and maximum 2.0
        // as a number.
        s.value_limits = MinMax{NumericValueJavascript::integer(-i), NumericValueJavascript::number(0.5 * i)};
        s.first_timestamp = 1000;
        s.latest_timestamp = 1'000'000'000 + i;
        s.number_tracked_values = 12345;
        update.signals.push_back(s);
    }
    const WaveformMessageFromQuarrow message{std::move(update)};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = message.to_json();
        // The message is the same in every iteration, so the size of the last text stands for each
        // one in SetBytesProcessed.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSimulationInformationUpdate)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
