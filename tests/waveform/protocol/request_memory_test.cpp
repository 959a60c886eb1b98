// Memory taken while reading waveform requests: a megabyte-sized member that
// the request ignores costs nothing, and the largest real request (every
// signal of a design made visible) costs about the size of its text.
#include <gtest/gtest.h>

#include <string>

#include "support/allocation_meter.hpp"
#include "support/json_text.hpp"
#include "waveform/protocol/to_quarrow.hpp"

namespace {

using quarrow::testing::AllocationMeter;
using Msg = quarrow::waveform::protocol::WaveformMessageToQuarrow;

TEST(RequestMemory, IgnoredMembersCostNothingAndListsAboutTheirText) {
    const std::string zeros = quarrow::testing::repeated("0", 1 << 20);
    std::string signals;
    for (std::uint32_t i = 1; i <= 50'000; ++i)
        signals += (i > 1 ? std::string(",") : std::string()) + R"({"signalId":)" + std::to_string(i) +
                   R"(,"elementIndex":)" + std::to_string(i % 64) + "}";
    struct Case {
        std::string text;
        std::size_t variant;
        std::size_t bound;  // bytes held above the start, at most
    };
    const Case cases[] = {
        {R"({"kind":"init","simulationId":5,"x":[)" + zeros + "]}", 0, 64 * 1024},
        {std::string(R"({"x":")") + std::string(2 << 20, 'a') + R"(","kind":"init","simulationId":5})", 0,
         64 * 1024},
        {R"({"kind":"visibleSignals","visibleSignals":[)" + signals + "]}", 2, 0},
        {R"({"kind":"subscribeToSignals","signals":[{"signalId":14,"x":[)" + zeros + "]}]}", 3, 64 * 1024},
    };
    for (const auto& c : cases) {
        const std::size_t bound = c.bound ? c.bound : 2 * c.text.size();
        AllocationMeter::PeakScope scope;
        auto request = Msg::deserialize(c.text);
        ASSERT_TRUE(request.ok()) << request.error().message();
        EXPECT_EQ(request->v.index(), c.variant);
        EXPECT_LE(scope.peak_above_start(), bound) << c.text.substr(0, 60);
    }
}

}  // namespace
