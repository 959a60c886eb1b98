#include "simulation/waveform_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulation/state.hpp"
#include "test_support.hpp"
#include "waveform/protocol/records.hpp"

namespace quarrow::simulation {
namespace {

using signal_values::ValueKind;
using tavrin::LogicalTime;
using tavrin::SignalElementId;
using testing::events;
using testing::LogCapture;
using waveform::protocol::to_json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string limits_json(const WaveformBuffer& b) {
    auto info = b.signal_information();
    if (!info) return "<no information>";
    if (!info->value_limits) return "null";
    return to_json(*info->value_limits);
}

// --- statistics and value limits ---------------------------------------------

struct LimitsCase {
    std::string name;
    ValueKind kind;
    std::vector<std::uint64_t> raw;
    std::string expected;  // JSON of valueLimits
};

class PlainLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(PlainLimitsTest, ReportsLimitsInTheirJsonForm) {
    const auto& c = GetParam();
    auto b = WaveformBuffer::plain(c.kind, SignalElementId{3, 1});
    std::vector<tavrin::from_simulator::Event> batch;
    std::uint64_t t = 10;
    for (auto raw : c.raw) batch.push_back({LogicalTime{t++, 0}, raw});
    auto info = b.append_events(batch);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(limits_json(b), c.expected);
    EXPECT_EQ(info->number_tracked_values, c.raw.size());
    EXPECT_EQ(info->first_timestamp, 10u);
    EXPECT_EQ(info->latest_timestamp, 10u + c.raw.size() - 1);
    EXPECT_EQ(info->element, (FrontendSignalId{3, 1}));
}

std::uint64_t raw_i64(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::uint64_t raw_f64(double v) { return std::bit_cast<std::uint64_t>(v); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainLimitsTest,
    ::testing::Values(
        LimitsCase{"I64AsStrings", ValueKind::I64, {5, raw_i64(-3), 9}, R"({"min":"-3","max":"9"})"},
        LimitsCase{"I32AsPlainNumbers", ValueKind::I32, {5, raw_i64(-3), 9}, R"({"min":-3.0,"max":9.0})"},
        // The low 32 bits only: 2^32 - 1 reads as -1.
        LimitsCase{"I32ReadsLow32Bits", ValueKind::I32, {0xFFFFFFFFu, 7}, R"({"min":-1.0,"max":7.0})"},
        LimitsCase{"F64", ValueKind::F64, {raw_f64(0.5), raw_f64(-2.25)}, R"({"min":-2.25,"max":0.5})"},
        // A NaN never replaces a limit.
        LimitsCase{"F64NaNIgnored",
                   ValueKind::F64,
                   {raw_f64(1.0), raw_f64(std::nan("")), raw_f64(2.0)},
                   R"({"min":1.0,"max":2.0})"},
        LimitsCase{"BitHasNone", ValueKind::Bit, {0, 1}, "null"},
        LimitsCase{"LogicHasNone", ValueKind::Logic, {2, 3}, "null"}),
    [](const auto& info) { return info.param.name; });

// A NaN never replaces a limit, also when it ends a batch: limits that began
// at a NaN give way to the first number instead of staying NaN for good (a
// NaN range draws every tile of the signal as a flat line).
TEST(WaveformBuffer, FloatLimitsSurviveANaNAtTheEndOfABatch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::vector<double>> batches;
        std::vector<std::string> after_each;  // JSON of valueLimits
    };
    const std::vector<Case> cases = {
        {"NaN ends the first batch",
         {{1.0, 3.0, nan}, {2.0}},
         {R"({"min":1.0,"max":3.0})", R"({"min":1.0,"max":3.0})"}},
        {"a batch of NaN only, then numbers",
         {{nan}, {2.0, -1.0}, {nan}},
         {R"({"min":null,"max":null})", R"({"min":-1.0,"max":2.0})", R"({"min":-1.0,"max":2.0})"}},
        {"NaN ends a later batch",
         {{1.0}, {5.0, nan}},
         {R"({"min":1.0,"max":1.0})", R"({"min":1.0,"max":5.0})"}},
    };
    for (const auto& c : cases) {
        auto b = WaveformBuffer::plain(ValueKind::F64, SignalElementId{3, 1});
        std::uint64_t t = 10;
        for (std::size_t i = 0; i < c.batches.size(); ++i) {
            std::vector<tavrin::from_simulator::Event> batch;
            for (const double v : c.batches[i])
                batch.push_back({LogicalTime{t++, 0}, std::bit_cast<std::uint64_t>(v)});
            b.append_events(batch);
            EXPECT_EQ(limits_json(b), c.after_each[i]) << c.name << ", batch " << i;
        }
    }
}

TEST(WaveformBuffer, StatisticsGrowOverBatches) {
    auto b = WaveformBuffer::plain(ValueKind::I64, SignalElementId{1, 0});
    EXPECT_FALSE(b.signal_information().has_value());
    EXPECT_FALSE(b.append_events({}).has_value());  // an empty batch changes nothing
    b.append_events(events({{100, 0, 4}}));
    auto info = b.append_events(events({{200, 0, raw_i64(-8)}, {300, 2, 6}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(to_json(*info),
              R"({"element":{"signalId":1,"elementIndex":0},"valueLimits":{"min":"-8","max":"6"},)"
              R"("firstTimestamp":"100","latestTimestamp":"300","numberTrackedValues":3})");
}

// Events that go back in time are dropped with a warning, and the statistics
// count only what was stored.
TEST(WaveformBuffer, DropsEventsThatGoBackInTime) {
    LogCapture logs;
    auto b = WaveformBuffer::plain(ValueKind::I64, SignalElementId{1, 0});
    b.append_events(events({{100, 0, 1}, {200, 0, 2}}));
    // (150) lies before the stored (200); (300, 1) then (300, 0) goes back within the batch.
    auto info = b.append_events(events({{150, 0, 99}, {300, 1, 3}, {300, 0, 98}, {400, 0, 4}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->number_tracked_values, 4u);
    EXPECT_EQ(info->latest_timestamp, 400u);
    EXPECT_EQ(limits_json(b), R"({"min":"1","max":"4"})");
    EXPECT_EQ(b.value_text_at(300, 0, 0), "2");  // (300, 0) itself was dropped
    EXPECT_EQ(b.value_text_at(300, 1, 0), "3");
    EXPECT_EQ(b.value_text_at(300, kMax, 0), "3");
    const auto warnings = logs.messages(log::Level::Warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), "Dropped events that go back in time");

    // A batch made only of past events stores nothing.
    auto again = b.append_events(events({{50, 0, 7}}));
    EXPECT_EQ(again->number_tracked_values, 4u);
}

TEST(WaveformBuffer, EqualTimesAreKept) {
    auto b = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
    b.append_events(events({{10, 0, 1}}));
    auto info = b.append_events(events({{10, 0, 0}, {10, 0, 1}}));
    EXPECT_EQ(info->number_tracked_values, 3u);
}

// --- value texts ------------------------------------------------------------------

TEST(WaveformBuffer, BitTextsReadTheLowestByte) {
    auto b = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
    b.append_events(events({{10, 0, 0}, {20, 0, 1}, {30, 0, 7}, {40, 0, 257}}));
    EXPECT_EQ(b.value_text_at(5, 0, 0), std::nullopt);
    EXPECT_EQ(b.value_text_at(10, 0, 0), "0");
    EXPECT_EQ(b.value_text_at(25, 0, 0), "1");
    EXPECT_EQ(b.value_text_at(30, 0, 0), "0");
    EXPECT_EQ(b.value_text_at(40, 0, 0), "1");
}

TEST(WaveformBuffer, ScalarTexts) {
    auto logic = WaveformBuffer::plain(ValueKind::Logic, SignalElementId{1, 0});
    logic.append_events(events({{10, 0, 8}, {20, 0, 9}, {30, 0, 4}}));
    EXPECT_EQ(logic.value_text_at(10, 0, 0), "-");
    EXPECT_EQ(logic.value_text_at(20, 0, 0), "U");
    EXPECT_EQ(logic.value_text_at(30, 0, 0), "Z");

    auto real = WaveformBuffer::plain(ValueKind::F64, SignalElementId{1, 0});
    real.append_events(events({{10, 0, raw_f64(1.0)}, {20, 0, raw_f64(0.1)}}));
    EXPECT_EQ(real.value_text_at(10, 0, 0), "1");
    EXPECT_EQ(real.value_text_at(20, 0, 0), "0.1");

    auto i32 = WaveformBuffer::plain(ValueKind::I32, SignalElementId{1, 0});
    i32.append_events(events({{10, 0, (1ull << 32) + 1}, {20, 0, raw_i64(-5)}}));
    EXPECT_EQ(i32.value_text_at(10, 0, 0), "1");
    EXPECT_EQ(i32.value_text_at(20, 0, 0), "-5");
}

// --- composite buffers ---------------------------------------------------------------

std::vector<ElementEvents> entries(
    std::initializer_list<std::pair<std::uint32_t, const std::vector<tavrin::from_simulator::Event>*>> list) {
    std::vector<ElementEvents> out;
    for (auto& [element, evs] : list) out.push_back(ElementEvents{element, *evs});
    return out;
}

TEST(WaveformBuffer, BitCompositeMergesElementsAndFollowsTheRepresentation) {
    auto b = WaveformBuffer::composite(ValueKind::BitComposite, 7, 2);
    const auto e0 = events({{10, 0, 1}, {30, 0, 0}});
    const auto e1 = events({{20, 0, 1}});
    const auto e1_initial = events({{10, 0, 0}});
    auto info = b.append_composite_events(entries({{0, &e0}, {1, &e1_initial}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->element, (FrontendSignalId{7, std::nullopt}));
    // (10) = 0b10, (30) = 0b00.
    EXPECT_EQ(info->number_tracked_values, 2u);
    info = b.append_composite_events(entries({{1, &e1}}));
    // (20) only element 1 changes... but it lies before the stored (30): dropped.
    EXPECT_EQ(info->number_tracked_values, 2u);

    EXPECT_EQ(b.value_text_at(10, 0, 0), "10");
    EXPECT_EQ(limits_json(b), "null");  // Number shows no limits
    b.change_representation(ArrayRepresentation::Signed);
    EXPECT_EQ(b.value_text_at(10, 0, 0), "-2");
    EXPECT_EQ(limits_json(b), R"({"min":"-2","max":"0"})");
    b.change_representation(ArrayRepresentation::Unsigned);
    EXPECT_EQ(b.value_text_at(10, 0, 0), "2");
    EXPECT_EQ(limits_json(b), R"({"min":"0","max":"2"})");
}

TEST(WaveformBuffer, CompositeMergeExample) {
    auto b = WaveformBuffer::composite(ValueKind::BitComposite, 7, 2);
    const auto init = events({{0, 0, 0}});
    b.append_composite_events(entries({{0, &init}, {1, &init}}));
    const auto e0 = events({{10, 0, 1}, {30, 0, 0}});
    const auto e1 = events({{20, 0, 1}});
    auto info = b.append_composite_events(entries({{0, &e0}, {1, &e1}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->number_tracked_values, 4u);  // (0)=0, (10)=2, (20)=3, (30)=1
    EXPECT_EQ(b.value_text_at(10, 0, 0), "10");
    EXPECT_EQ(b.value_text_at(20, 0, 0), "11");
    EXPECT_EQ(b.value_text_at(30, 0, 0), "01");
}

TEST(WaveformBuffer, UnsignedLimitsAboveTheSignedRangeAreUnsignedIntegers) {
    auto b = WaveformBuffer::composite(ValueKind::BitComposite, 9, 64);
    std::vector<std::vector<tavrin::from_simulator::Event>> lists;
    // Element 0 (the most significant bit) set, all others 0, then element 0 cleared at time 20.
    for (std::uint32_t e = 0; e < 64; ++e) {
        lists.push_back(e == 0 ? events({{10, 0, 1}, {20, 0, 0}}) : events({{10, 0, e == 63 ? 1u : 0u}}));
    }
    std::vector<ElementEvents> in;
    for (std::uint32_t e = 0; e < 64; ++e) in.push_back(ElementEvents{e, lists[e]});
    b.append_composite_events(in);
    b.change_representation(ArrayRepresentation::Unsigned);
    // 2^63 + 1 and 1: the larger is above the signed range, the smaller is not.
    EXPECT_EQ(limits_json(b), R"({"min":"1","max":"9223372036854775809"})");
    auto info = b.signal_information();
    ASSERT_TRUE(info && info->value_limits);
    EXPECT_TRUE(std::holds_alternative<NumericValueJavascript::Integer>(info->value_limits->min.v));
    EXPECT_TRUE(std::holds_alternative<NumericValueJavascript::UnsignedInteger>(info->value_limits->max.v));
    b.change_representation(ArrayRepresentation::Signed);
    EXPECT_EQ(limits_json(b), R"({"min":"-9223372036854775807","max":"1"})");
}

TEST(WaveformBuffer, LogicCompositeWithOnlyUnknownValues) {
    auto b = WaveformBuffer::composite(ValueKind::LogicComposite, 4, 2);
    const auto z = events({{10, 0, 4}});    // "Z"
    const auto one = events({{10, 0, 3}});  // "1"
    b.append_composite_events(entries({{0, &z}, {1, &one}}));
    EXPECT_EQ(limits_json(b), "null");
    EXPECT_EQ(b.value_text_at(10, 0, 0), "X");
    b.change_representation(ArrayRepresentation::Signed);
    EXPECT_EQ(limits_json(b), R"({"min":"0","max":"0"})");

    // A known value later initialises all four limits.
    const auto h = events({{20, 0, 7}});  // "H"
    b.append_composite_events(entries({{0, &h}}));
    EXPECT_EQ(limits_json(b), R"({"min":"-1","max":"-1"})");
    b.change_representation(ArrayRepresentation::Unsigned);
    EXPECT_EQ(limits_json(b), R"({"min":"3","max":"3"})");
    EXPECT_EQ(b.value_text_at(20, 0, 0), "3");
}

// Entries for elements at or beyond the width are filtered before the store sees them.
TEST(WaveformBuffer, CompositeEntriesBeyondTheWidthAreFiltered) {
    LogCapture logs;
    auto b = WaveformBuffer::composite(ValueKind::BitComposite, 4, 2);
    const auto a = events({{10, 0, 1}});
    const auto c = events({{10, 0, 0}});
    const auto stray = events({{5, 0, 1}});
    auto info = b.append_composite_events(entries({{0, &a}, {2, &stray}, {1, &c}, {99, &stray}}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->number_tracked_values, 1u);
    EXPECT_EQ(info->first_timestamp, 10u);
    EXPECT_EQ(b.value_text_at(10, 0, 0), "10");
    bool warned = false;
    for (const auto& e : logs.events())
        if (e.level == log::Level::Warn &&
            e.message == "Dropped events of elements beyond the vector's width") {
            warned = true;
            EXPECT_EQ(e.field("entries"), "2");
        }
    EXPECT_TRUE(warned);
}

TEST(WaveformBuffer, MisuseAcrossKindsLogsAndChangesNothing) {
    LogCapture logs;
    auto composite = WaveformBuffer::composite(ValueKind::BitComposite, 4, 2);
    auto plain = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{4, 0});
    const auto evs = events({{10, 0, 1}});
    EXPECT_FALSE(composite.append_events(evs).has_value());
    EXPECT_FALSE(plain.append_composite_events(entries({{0, &evs}})).has_value());
    plain.change_representation(ArrayRepresentation::Signed);
    EXPECT_EQ(plain.representation(), ArrayRepresentation::Binary);
    EXPECT_EQ(composite.statistics().count, 0u);
    EXPECT_EQ(plain.statistics().count, 0u);
    EXPECT_EQ(logs.messages(log::Level::Error),
              (std::vector<std::string>{"Called scalar append function for composite buffer",
                                        "Called composite append function for scalar buffer",
                                        "Tried to change representation of non-composite signal"}));
    for (const auto& e : logs.at_least(log::Level::Error))
        EXPECT_EQ(e.target, "quarrow::simulation::waveform_buffer");
}

// --- time queries ---------------------------------------------------------------------

class TimeQueries : public ::testing::Test {
protected:
    void SetUp() override { b.append_events(events({{10, 0, 1}, {20, 0, 0}, {20, 4, 1}, {30, 0, 0}})); }
    WaveformBuffer b = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
};

TEST_F(TimeQueries, NextEventTimeAfter) {
    EXPECT_EQ(b.next_event_time_after(20, kMax), (LogicalTime{30, 0}));
    EXPECT_EQ(b.next_event_time_after(20, 0), (LogicalTime{20, 4}));
    EXPECT_EQ(b.next_event_time_after(0, 0), (LogicalTime{10, 0}));
    EXPECT_EQ(b.next_event_time_after(30, 0), std::nullopt);
}

TEST_F(TimeQueries, PreviousEventTimeBefore) {
    EXPECT_EQ(b.previous_event_time_before(20, 0), (LogicalTime{10, 0}));
    EXPECT_EQ(b.previous_event_time_before(10, 0), std::nullopt);
    EXPECT_EQ(b.previous_event_time_before(25, 0), (LogicalTime{20, 4}));
    EXPECT_EQ(b.previous_event_time_before(kMax, 0), (LogicalTime{30, 0}));
}

TEST_F(TimeQueries, GreatestDelta) {
    EXPECT_EQ(b.greatest_delta_at(20), 4u);
    EXPECT_EQ(b.greatest_delta_at(25), 0u);
    EXPECT_EQ(b.greatest_delta_at(5), 0u);
    EXPECT_EQ(b.greatest_delta_at(99), 0u);
}

TEST_F(TimeQueries, SearchValueNeverAnswersTheStartTimeItself) {
    EXPECT_EQ(b.search_value(10, "1", false), (LogicalTime{20, 4}));
    EXPECT_EQ(b.search_value(20, "1", false), std::nullopt);
    EXPECT_EQ(b.search_value(20, "1", true), (LogicalTime{10, 0}));
    EXPECT_EQ(b.search_value(10, "1", true), std::nullopt);
    EXPECT_EQ(b.search_value(0, "0", false), (LogicalTime{20, 0}));
    EXPECT_EQ(b.search_value(0, "01", false), std::nullopt);
    EXPECT_EQ(b.search_value(0, "2", false), std::nullopt);
    EXPECT_EQ(b.search_value(0, "", false), std::nullopt);
}

TEST(WaveformBuffer, SearchValueFromStartIncludesTimeZero) {
    auto b = WaveformBuffer::plain(ValueKind::I32, SignalElementId{1, 0});
    b.append_events(events({{0, 0, 5}, {10, 0, 6}, {20, 0, 5}}));
    EXPECT_EQ(b.search_value_from_start("5"), (LogicalTime{0, 0}));
    EXPECT_EQ(b.search_value_from_start("6"), (LogicalTime{10, 0}));
    EXPECT_EQ(b.search_value_from_start("7"), std::nullopt);
    EXPECT_EQ(b.search_value(0, "5", false), (LogicalTime{20, 0}));
}

TEST(WaveformBuffer, CompositeSearchFollowsWidthAndRepresentation) {
    auto b = WaveformBuffer::composite(ValueKind::BitComposite, 2, 4);
    std::vector<std::vector<tavrin::from_simulator::Event>> lists{
        events({{10, 0, 0}}), events({{10, 0, 1}, {20, 0, 0}}), events({{10, 0, 0}}), events({{10, 0, 1}})};
    std::vector<ElementEvents> in;
    for (std::uint32_t e = 0; e < 4; ++e) in.push_back(ElementEvents{e, lists[e]});
    b.append_composite_events(in);                               // (10) = 0101, (20) = 0001
    EXPECT_EQ(b.search_value(0, "10101", false), std::nullopt);  // longer than the width
    EXPECT_EQ(b.search_value(0, "0101", false), (LogicalTime{10, 0}));
    EXPECT_EQ(b.search_value(0, "1", false), (LogicalTime{20, 0}));
    b.change_representation(ArrayRepresentation::Unsigned);
    EXPECT_EQ(b.search_value(0, "5", false), (LogicalTime{10, 0}));
    EXPECT_EQ(b.search_value(0, "16", false), std::nullopt);
}

// --- shards: walks across shard ends and trimming ---------------------------------------

constexpr std::uint64_t kCapacity = layer_tree::SHARD_CAPACITY;

// A Bit buffer whose first shard closes right after the time step 1'000'000.
WaveformBuffer two_shard_buffer() {
    auto b = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
    std::vector<tavrin::from_simulator::Event> batch;
    for (std::uint64_t i = 0; i + 1 < kCapacity; ++i) batch.push_back({LogicalTime{i, 0}, i & 1});
    batch.push_back({LogicalTime{1'000'000, 0}, 1});
    batch.push_back({LogicalTime{1'000'000, 3}, 0});  // the shard keeps the rest of its last step
    batch.push_back({LogicalTime{2'000'000, 0}, 1});  // starts the second shard
    b.append_events(batch);
    return b;
}

template <class T>
const layer_tree::ShardedArray<T>& array_of(const WaveformBuffer& b) {
    return std::get<PlainWaveform<T>>(b.storage()).tree.array();
}

TEST(WaveformBuffer, WalksAcrossShardEnds) {
    const auto b = two_shard_buffer();
    const auto& array = array_of<signal_values::Bit>(b);
    ASSERT_EQ(array.shard_count(), 2u);
    EXPECT_EQ(array.shards()[0].last().time, (LogicalTime{1'000'000, 3}));
    EXPECT_EQ(b.greatest_delta_at(1'000'000), 3u);  // the last event of its shard
    EXPECT_EQ(b.greatest_delta_at(1'500'000), 0u);
    EXPECT_EQ(b.next_event_time_after(1'000'000, kMax), (LogicalTime{2'000'000, 0}));
    EXPECT_EQ(b.previous_event_time_before(2'000'000, 0), (LogicalTime{1'000'000, 3}));
    EXPECT_EQ(b.search_value(0, "1", false), (LogicalTime{1, 0}));
    EXPECT_EQ(b.search_value(1'000'000, "1", false), (LogicalTime{2'000'000, 0}));
    EXPECT_EQ(b.search_value(2'000'000, "0", true), (LogicalTime{1'000'000, 3}));
}

TEST(WaveformBuffer, TrimOffloadsOnlyAfterAReadAndReadsDecodeAgain) {
    auto b = two_shard_buffer();
    const auto& array = array_of<signal_values::Bit>(b);
    const auto& closed = array.shards()[0];
    ASSERT_FALSE(closed.is_open());
    EXPECT_FALSE(closed.is_decoded());  // a shard that closes is offloaded at once
    EXPECT_FALSE(array.accessed());

    const auto before = b.value_text_at(12345, 0, 0);
    EXPECT_EQ(before, "1");
    EXPECT_TRUE(closed.is_decoded());
    EXPECT_TRUE(array.accessed());

    b.trim();
    EXPECT_FALSE(closed.is_decoded());
    EXPECT_FALSE(array.accessed());
    EXPECT_TRUE(array.shards()[1].is_decoded());  // the open shard keeps its events

    // Not read since: a second trim does nothing (nothing to test but the flag).
    b.trim();
    EXPECT_FALSE(array.accessed());

    // Read again: decoded again, same answers.
    EXPECT_EQ(b.value_text_at(12345, 0, 0), before);
    EXPECT_EQ(b.greatest_delta_at(1'000'000), 3u);
    EXPECT_TRUE(closed.is_decoded());
}

// --- reads that decode outside the buffer's lock ---------------------------------

// A Bit buffer of three closed shards and an open one, one event per time step
// of 7 and a value that is not periodic in the shard size.
WaveformBuffer four_shard_buffer() {
    auto b = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
    std::vector<tavrin::from_simulator::Event> batch;
    for (std::uint64_t i = 0; i < 3 * kCapacity + kCapacity / 2; ++i)
        batch.push_back({LogicalTime{7 * i, 0}, (i * i / 5) & 1});
    b.append_events(batch);
    return b;
}

// Which shards hold decoded events.
std::vector<bool> decoded_shards(const WaveformBuffer& b) {
    std::vector<bool> out;
    for (const auto& s : array_of<signal_values::Bit>(b).shards()) out.push_back(s.is_decoded());
    return out;
}

// A view whose display bins no stored layer divides reads raw events in every
// shard. With all of them offloaded (the open one compacted), no run of the
// read decodes a shard while the buffer's lock is held: every shard that the
// read leaves decoded was decoded when the run began. The answer is the one
// the decoded store gives.
TEST(WaveformBuffer, ReadsDecodeOffloadedShardsOutsideTheLock) {
    using Bins = std::optional<layer_tree::BinsInRange<signal_values::Bit>>;
    parkmeter::MeteredMutex<WaveformBuffer> buffer(four_shard_buffer(), "buffer");
    const auto bins_of = [](const WaveformBuffer& b) {
        const auto& tree = std::get<PlainWaveform<signal_values::Bit>>(b.storage()).tree;
        return tree.bins_in_range({1'000, 7 * 3 * kCapacity + 5'000}, 234'567, kMax);
    };
    Bins expected;
    {
        auto b = buffer.lock("test");
        expected = bins_of(*b);
        b->trim();  // offloads what the read decoded
        b->trim();  // took nothing since: compacts the open shard too
        ASSERT_EQ(decoded_shards(*b), std::vector<bool>(4, false));
        ASSERT_TRUE(array_of<signal_values::Bit>(*b).shards()[3].is_compacted());
    }

    Bins answer;
    int runs = 0;
    read_decoding_outside_lock(buffer, "test", std::chrono::milliseconds(10),
                               layer_tree::DecodeBudget::next_stamp(), [&](const WaveformBuffer& b) {
                                   ++runs;
                                   const auto at_start = decoded_shards(b);
                                   answer = bins_of(b);
                                   const auto at_end = decoded_shards(b);
                                   for (std::size_t i = 0; i < at_end.size(); ++i) {
                                       EXPECT_FALSE(at_end[i] && !at_start[i])
                                           << "shard " << i << " decoded under the lock in run " << runs;
                                   }
                               });
    EXPECT_EQ(runs, 2);
    ASSERT_TRUE(answer && expected);
    EXPECT_EQ(answer->before, expected->before);
    EXPECT_EQ(answer->bins, expected->bins);
    EXPECT_EQ(decoded_shards(*buffer.lock("test")), std::vector<bool>(4, true));

    // With everything decoded, one run answers.
    runs = 0;
    read_decoding_outside_lock(buffer, "test", std::chrono::milliseconds(10),
                               layer_tree::DecodeBudget::next_stamp(), [&](const WaveformBuffer& b) {
                                   ++runs;
                                   answer = bins_of(b);
                               });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(answer->bins, expected->bins);
}

// Past the budget of decoded events a read keeps the closed shards that fit,
// in the order it asks for them, and reads the others from lists it reuses:
// the answer is the same, and what stays decoded is what the budget counts. A
// later pass makes room by dropping what earlier passes kept and it does not read.
TEST(WaveformBuffer, AReadKeepsWhatFitsTheBudgetAndReadsTheRestWithoutKeepingIt) {
    using Bins = std::optional<layer_tree::BinsInRange<signal_values::Bit>>;
    auto& budget = layer_tree::DecodeBudget::global();
    const std::size_t shard_bytes = layer_tree::DecodeBudget::bytes_of(kCapacity, sizeof(signal_values::Bit));
    const layer_tree::ScopedBudgetCapacity capacity(budget, shard_bytes + shard_bytes / 2);

    parkmeter::MeteredMutex<WaveformBuffer> buffer(four_shard_buffer(), "buffer");
    const auto bins_of = [](const WaveformBuffer& b, std::uint64_t from, std::uint64_t to) {
        const auto& tree = std::get<PlainWaveform<signal_values::Bit>>(b.storage()).tree;
        return tree.bins_in_range({from, to}, 234'567, kMax);
    };
    const std::uint64_t end = 7 * 3 * kCapacity + 5'000;
    Bins whole;
    Bins middle;
    {
        auto b = buffer.lock("test");
        whole = bins_of(*b, 1'000, end);
        middle = bins_of(*b, 7 * kCapacity + 7'000, 7 * 3 * kCapacity - 7'000);
        b->trim();
        b->trim();
        ASSERT_EQ(decoded_shards(*b), std::vector<bool>(4, false));
    }

    Bins answer;
    int runs = 0;
    read_decoding_outside_lock(buffer, "test", std::chrono::milliseconds(10),
                               layer_tree::DecodeBudget::next_stamp(), [&](const WaveformBuffer& b) {
                                   ++runs;
                                   answer = bins_of(b, 1'000, end);
                               });
    EXPECT_EQ(runs, 2);
    ASSERT_TRUE(answer && whole);
    EXPECT_EQ(answer->before, whole->before);
    EXPECT_EQ(answer->bins, whole->bins);
    // The first closed shard fits; the compacted open one is read as it is.
    EXPECT_EQ(decoded_shards(*buffer.lock("test")), (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(budget.used(), shard_bytes);

    // The next pass reads shards 1 and 2 only: it drops shard 0 to keep shard 1.
    read_decoding_outside_lock(buffer, "test", std::chrono::milliseconds(10),
                               layer_tree::DecodeBudget::next_stamp(), [&](const WaveformBuffer& b) {
                                   answer = bins_of(b, 7 * kCapacity + 7'000, 7 * 3 * kCapacity - 7'000);
                               });
    ASSERT_TRUE(answer && middle);
    EXPECT_EQ(answer->bins, middle->bins);
    EXPECT_EQ(decoded_shards(*buffer.lock("test")), (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(budget.used(), shard_bytes);

    // A trimming pass offloads it, and the budget no longer counts it.
    buffer.lock("test")->trim();
    EXPECT_EQ(budget.used(), 0u);
}

// A read that fails (a stopped tile pass) leaves the shards decoding as usual.
TEST(WaveformBuffer, AFailedReadLeavesShardsDecodingInPlace) {
    parkmeter::MeteredMutex<WaveformBuffer> buffer(four_shard_buffer(), "buffer");
    const auto read = [](const WaveformBuffer& b) {
        (void)b.value_text_at(7 * kCapacity + 70, 0, 0);
        throw std::runtime_error("stopped");
    };
    EXPECT_THROW(read_decoding_outside_lock(buffer, "test", std::chrono::milliseconds(10),
                                            layer_tree::DecodeBudget::next_stamp(), read),
                 std::runtime_error);
    auto b = buffer.lock("test");
    EXPECT_EQ(b->value_text_at(7 * kCapacity + 70, 0, 0), "0");
    EXPECT_TRUE(array_of<signal_values::Bit>(*b).shards()[1].is_decoded());
}

// --- a trimming pass that compresses without the buffer's lock -------------------

// Every stored event of a Bit buffer, read shard by shard.
std::vector<tavrin::from_simulator::Event> stored_events(const WaveformBuffer& b) {
    std::vector<tavrin::from_simulator::Event> out;
    for (const auto& shard : array_of<signal_values::Bit>(b).shards()) {
        layer_tree::EventColumns<signal_values::Bit> events;
        shard.copy_events(events, 0, shard.count());
        for (std::size_t i = 0; i < events.size(); ++i)
            out.push_back({events.times[i], static_cast<std::uint64_t>(events.values[i].value)});
    }
    return out;
}

// Events at times from..from+n-1 with a value that is not periodic in a segment.
std::vector<tavrin::from_simulator::Event> bit_events(std::uint64_t from, std::uint64_t n) {
    std::vector<tavrin::from_simulator::Event> out;
    for (std::uint64_t t = from; t < from + n; ++t) out.push_back({LogicalTime{t, 0}, (t * t / 7) & 1});
    return out;
}

// The pass leaves the buffer's lock between noting the open shard and taking
// its frame; appends in that gap must neither be lost nor let an out-of-date
// frame in. Each case appends between the steps, then the pass finishes and
// the store is trimmed and read again as a whole.
TEST(WaveformBuffer, EventsAppendedWhileAPassCompressesAreKept) {
    struct Case {
        const char* name;
        std::uint64_t appended;  // between the steps
        bool compacted;          // the pass's frame taken
    };
    const std::uint64_t open_events = kCapacity / 3;  // many segments and a tail
    for (const Case& c :
         {Case{"nothing", 0, true}, Case{"one event", 1, false}, Case{"a segment and more", 1500, false},
          Case{"enough to close the open shard", kCapacity, false}}) {
        SCOPED_TRACE(c.name);
        auto b = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
        auto expected = bit_events(0, kCapacity + open_events);
        b.append_events(expected);
        EXPECT_EQ(b.value_text_at(kCapacity + 5, 0, 0), "1");  // a read: the pass offloads too
        b.trim();                                              // just fed: nothing to compact

        layer_tree::TrimPass pass;
        b.trim(pass);
        ASSERT_TRUE(pass.has_work());
        const auto more = bit_events(kCapacity + open_events, c.appended);
        b.append_events(more);
        expected.insert(expected.end(), more.begin(), more.end());
        pass.work();
        b.finish_trim(pass);
        pass.release();

        const auto& open = array_of<signal_values::Bit>(b).shards()[1];
        EXPECT_EQ(open.is_compacted(), c.compacted);
        EXPECT_TRUE(stored_events(b) == expected);
        // The layers, shrunk by the pass or not, hold the bins of every event.
        auto fresh = WaveformBuffer::plain(ValueKind::Bit, SignalElementId{1, 0});
        fresh.append_events(expected);
        const auto bins_of = [&](const WaveformBuffer& w) {
            return std::get<PlainWaveform<signal_values::Bit>>(w.storage())
                .tree.bins_in_range({0, expected.back().time.physical + 1}, 1'000, kMax);
        };
        const auto got = bins_of(b);
        const auto want = bins_of(fresh);
        ASSERT_TRUE(got && want);
        EXPECT_TRUE(got->bins == want->bins);
        b.trim();
        b.trim();  // idle now: compacts whatever the pass did not
        EXPECT_TRUE(stored_events(b) == expected);
        EXPECT_TRUE(array_of<signal_values::Bit>(b).shards().back().is_compacted());
    }
}

// One tracked bit signal of a simulation, as the trimming pass finds it.
struct TrackedBit {
    std::shared_ptr<parkmeter::MeteredMutex<SimulationState>> state = SimulationState::create_shared(
        1,
        SignalDescriptors::from_design_hierarchy(testing::hierarchy_with({{"b", 1, testing::bit_type()}})));
    BufferHandle handle = [this] {
        state->lock("test")->track_signal({1, 0});
        return state->lock("test")->find_waveform(FrontendSignalId{1, 0});
    }();
};

// Passes and appends from two threads on one buffer, as the trimming task and
// the simulator link run them: every event appended is stored, in order.
TEST(WaveformBuffer, PassesRunningBesideAppendsLoseNoEvent) {
    const TrackedBit tracked;
    const BufferHandle& handle = tracked.handle;
    const std::vector<BufferHandle> buffers{handle};

    constexpr std::uint64_t kBatches = 400;
    constexpr std::uint64_t kBatch = 900;  // not a multiple of a segment
    std::atomic<bool> appending{true};
    std::thread trimmer([&] {
        while (appending.load()) {
            (void)handle->lock("test")->value_text_at(5, 0, 0);  // a read, so that passes offload
            SimulationState::trim_buffers(buffers);
        }
    });
    std::vector<tavrin::from_simulator::Event> expected;
    for (std::uint64_t i = 0; i < kBatches; ++i) {
        const auto batch = bit_events(i * kBatch, kBatch);
        handle->lock("test")->append_events(batch);
        expected.insert(expected.end(), batch.begin(), batch.end());
        // Gaps long enough for a pass to find the store idle.
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    appending = false;
    trimmer.join();
    SimulationState::trim_buffers(buffers);
    SimulationState::trim_buffers(buffers);
    auto b = handle->lock("test");
    EXPECT_TRUE(stored_events(*b) == expected);
    EXPECT_EQ(b->statistics().count, expected.size());
}

}  // namespace
}  // namespace quarrow::simulation
