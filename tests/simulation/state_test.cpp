/*
 * Tests SimulationState against one small fixed design built with the shared test helpers. The
 * first tests cover tracking: which store kind each element's type chooses, what happens with
 * repeated or invalid requests, and what gets logged. The FedState fixture then tracks a handful
 * of elements and feeds them one known events update in SetUp. Its tests read that data back
 * through summaries, lookups, status-bar values, transition and value searches, delta queries and
 * representation changes. Every expected number in those tests is traced from the events listed in
 * SetUp.
 */
#include "simulation/state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "test_support.hpp"
#include "waveform/protocol/records.hpp"

namespace quarrow::simulation {
namespace {

using signal_values::ValueKind;
using tavrin::LogicalTime;
using tavrin::SignalElementId;
using tavrin::from_simulator::EventsUpdate;
using testing::events;
using testing::LogCapture;
using waveform::protocol::to_json;

// The limits of a 32-bit integer. The "i64" signal below goes one past the maximum, so its range
// no longer fits in 32 bits; the IntegerBeyond32Bits case expects that to choose the I64 store.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Signal ids of the test design.
enum : std::uint32_t {
    kBit = 1,
    kLogic = 2,
    kInt32 = 3,
    kInt64 = 4,
    kReal = 5,
    kLogicVector = 6,  // 8 std_ulogic elements
    kBitVector = 7,    // 2 bit elements
    kRecord = 8,       // 3 elements: an integer, then 2 bits
    kNested = 9,       // array of 2 arrays of 2 bits
    // No ids lie between 9 and 20, which the GapInIds case relies on. FedState never tracks
    // kOther, so events sent for it are dropped.
    kOther = 20,
};

// Each call builds a new descriptor set from one root module that holds every signal above. The
// nested array reports 4 elements because array_type multiplies the outer count by the inner
// element count (2 × 2).
std::shared_ptr<const SignalDescriptors> design() {
    using namespace testing;
    return SignalDescriptors::from_design_hierarchy(hierarchy_with({
        {"b", kBit, bit_type()},
        {"l", kLogic, logic_type()},
        {"i32", kInt32, integer_type(kI32Min, kI32Max)},
        {"i64", kInt64, integer_type(kI32Min, kI32Max + 1)},
        {"r", kReal, real_type()},
        {"lv", kLogicVector, array_type(8, logic_type())},
        {"bv", kBitVector, array_type(2, bit_type())},
        {"rec", kRecord,
         record_type({tavrin::RecordField{"i", integer_type(0, 9), 0},
                      tavrin::RecordField{"v", array_type(2, bit_type()), 1}},
                     3)},
        {"nested", kNested, array_type(2, array_type(2, bit_type()))},
        {"other", kOther, bit_type()},
    }));
}

// Names one element of a signal; whole() below leaves the index empty, which the state reads as
// the whole signal and its composite buffer.
FrontendSignalId el(std::uint32_t s, std::uint32_t e) { return FrontendSignalId{s, e}; }
FrontendSignalId whole(std::uint32_t s) { return FrontendSignalId{s, std::nullopt}; }

// --- tracking -----------------------------------------------------------------------

struct TrackCase {
    std::string name;
    SignalElementId id;
    // Empty when no buffer should be created for the element.
    std::optional<ValueKind> kind;
};

class TrackSignal : public ::testing::TestWithParam<TrackCase> {};

TEST_P(TrackSignal, ChoosesTheStoreKindByType) {
    const auto& c = GetParam();
    SimulationState state(1, design());
    state.track_signal(c.id);
    // The lookup uses the same signal and element the case tracked, so a hit proves that the
    // tracked element itself got a buffer.
    auto handle = state.find_waveform(el(c.id.signal, c.id.element));
    // A refused element must leave the state with no waveforms at all, not just no handle for this
    // id.
    if (!c.kind) {
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(state.waveforms().empty());
        return;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->lock("test")->kind(), *c.kind);
}

// Out-of-range cases: a scalar has only element 0, and lv's 8 elements run from 0 to 7. Record
// element 0 is the integer field, whose 0..9 range fits I32. Nested element 3 is the last of its 4
// bits.
INSTANTIATE_TEST_SUITE_P(Cases, TrackSignal,
                         ::testing::Values(TrackCase{"Bit", {kBit, 0}, ValueKind::Bit},
                                           TrackCase{"Logic", {kLogic, 0}, ValueKind::Logic},
                                           TrackCase{"IntegerIn32Bits", {kInt32, 0}, ValueKind::I32},
                                           TrackCase{"IntegerBeyond32Bits", {kInt64, 0}, ValueKind::I64},
                                           TrackCase{"Real", {kReal, 0}, ValueKind::F64},
                                           TrackCase{"VectorElement", {kLogicVector, 7}, ValueKind::Logic},
                                           TrackCase{"RecordInteger", {kRecord, 0}, ValueKind::I32},
                                           TrackCase{"RecordBit", {kRecord, 2}, ValueKind::Bit},
                                           TrackCase{"NestedElement", {kNested, 3}, ValueKind::Bit},
                                           TrackCase{"ScalarIndexOne", {kBit, 1}, std::nullopt},
                                           TrackCase{"VectorPastEnd", {kLogicVector, 8}, std::nullopt},
                                           TrackCase{"UnknownSignal", {kOther + 1, 0}, std::nullopt},
                                           TrackCase{"GapInIds", {15, 0}, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// A second track_signal for the same element must reuse the first buffer and must not log again.
TEST(SimulationState, TrackingTwiceCreatesOneBufferAndLogsOnce) {
    LogCapture logs;
    SimulationState state(1, design());
    state.track_signal({kLogicVector, 2});
    const auto first = state.find_waveform(el(kLogicVector, 2));
    // The log count is taken after the first call, so any event from the second call would show up
    // as a difference.
    const auto logged = logs.events().size();
    state.track_signal({kLogicVector, 2});
    EXPECT_EQ(state.waveforms().size(), 1u);
    EXPECT_EQ(state.find_waveform(el(kLogicVector, 2)), first);
    EXPECT_EQ(logs.events().size(), logged);
    // The buffer name embeds the signal id (6 is kLogicVector) and the element index in brackets.
    EXPECT_EQ(first->name(), "SimulationState::waveform(6[2])");
}

// An unknown signal logs two warnings: first not found, then unsupported type. An out-of-range
// index logs a range warning followed by the same unsupported-type warning.
TEST(SimulationState, SkippedElementsAreLogged) {
    LogCapture logs;
    SimulationState state(1, design());
    state.track_signal({99, 0});
    auto warns = logs.at_least(log::Level::Warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].message, "Skipping signal not found in design hierarchy");
    EXPECT_EQ(warns[0].field("signal_id"), "99");
    EXPECT_EQ(warns[1].message, "Skipping signal with unsupported type at element index");
    EXPECT_EQ(warns[1].field("signal_element_id"), "SignalElementId(99[0])");
    EXPECT_EQ(warns[1].target, "quarrow::simulation::state");

    // Clears the first call's warnings so the second call's two can be counted on their own.
    logs.clear();
    state.track_signal({kBitVector, 5});
    warns = logs.at_least(log::Level::Warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].message, "Skipping signal element index out of range or unsupported type");
    EXPECT_EQ(warns[0].field("signal_id"), "7");
    EXPECT_EQ(warns[0].field("element_index"), "5");
    EXPECT_EQ(warns[1].message, "Skipping signal with unsupported type at element index");
    EXPECT_TRUE(state.waveforms().empty());
}

// Only lv and bv get composite buffers here. The record, the nested array and the scalar are
// passed over without any warning, unlike the unknown id 77 below.
TEST(SimulationState, CompositeBuffersOnlyForVectorsOfBitsOrLogic) {
    LogCapture logs;
    SimulationState state(0xff, design());
    for (auto s : {kLogicVector, kBitVector, kRecord, kNested, kBit}) state.track_composite_signal(s);
    EXPECT_TRUE(logs.at_least(log::Level::Warn).empty());
    ASSERT_EQ(state.composite_waveforms().size(), 2u);
    auto lv = state.find_waveform(whole(kLogicVector));
    ASSERT_NE(lv, nullptr);
    EXPECT_EQ(lv->lock("test")->kind(), ValueKind::LogicComposite);
    EXPECT_EQ(lv->name(), "SimulationState::compositeWaveform(6)");
    EXPECT_EQ(state.find_waveform(whole(kBitVector))->lock("test")->kind(), ValueKind::BitComposite);

    state.track_composite_signal(77);
    auto warns = logs.at_least(log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "Skipping signal not found in design hierarchy");
    // This warning names its field "id", whereas track_signal's warning uses "signal_id".
    EXPECT_EQ(warns[0].field("id"), "77");
    // The mutex name prints the id as zero-padded hexadecimal.
    EXPECT_EQ(SimulationState::mutex_name(0xff), "SimulationState(000000000000ff)");
}

TEST(SimulationState, StartsPausedAtTimeZero) {
    SimulationState state(1, design());
    EXPECT_EQ(state.status(), SimulationStatus::Paused);
    EXPECT_EQ(state.simulation_time(), (LogicalTime{0, 0}));
    EXPECT_TRUE(state.reports().empty());
}

// --- a state fed with a known events update -------------------------------------------

class FedState : public ::testing::Test {
protected:
    // Tracks six buffers, including Logic, which gets no events, and the bv composite. The update
    // then lists its entries in the order bv0, bit, other, i64, bv1. Each triple is (physical,
    // delta, raw value).
    void SetUp() override {
        state.track_signal({kBit, 0});
        state.track_signal({kInt64, 0});
        state.track_signal({kBitVector, 0});
        state.track_signal({kBitVector, 1});
        state.track_composite_signal(kBitVector);
        state.track_signal({kLogic, 0});

        EventsUpdate u;
        u.time_range = {LogicalTime{0, 0}, LogicalTime{100, 0}};
        const auto bit = events({{10, 0, 1}, {20, 0, 0}, {40, 0, 1}});
        // Two events share physical time 30: value 5 at delta 0 and value 7 at delta 2. Later
        // tests rely on them for delta and value-search answers.
        const auto i64 = events({{0, 0, 5}, {15, 0, 7}, {30, 0, 5}, {30, 2, 7}});
        const auto bv0 = events({{10, 0, 1}, {50, 0, 0}});
        // Element 1 changes at (25, 1), so the composite bv gets a transition with a nonzero
        // delta.
        const auto bv1 = events({{10, 0, 0}, {25, 1, 1}});
        const auto untracked = events({{10, 0, 1}});
        u.add_signal({kBitVector, 0}, bv0);
        u.add_signal({kBit, 0}, bit);
        u.add_signal({kOther, 0}, untracked);
        u.add_signal({kInt64, 0}, i64);
        u.add_signal({kBitVector, 1}, bv1);
        // The summaries returned by this single feed are kept for the tests that inspect them.
        infos = state.append_events(u);
    }

    SimulationState state{1, design()};
    std::vector<SignalInformation> infos;
};

// The untracked kOther entry yields no summary; the composite summary comes after every plain one.
// Simulation time moves to the end of the update's time range.
TEST_F(FedState, AppendEventsAnswersPlainSummariesInEntryOrderThenComposites) {
    std::vector<FrontendSignalId> order;
    for (const auto& i : infos) order.push_back(i.element);
    EXPECT_EQ(order, (std::vector<FrontendSignalId>{el(kBitVector, 0), el(kBit, 0), el(kInt64, 0),
                                                    el(kBitVector, 1), whole(kBitVector)}));
    EXPECT_EQ(state.simulation_time(), (LogicalTime{100, 0}));
    // The composite buffer was fed once with both entries: (10)=10, (25,1)=11, (50)=01.
    EXPECT_EQ(infos.back().number_tracked_values, 3u);
    EXPECT_EQ(infos.back().first_timestamp, 10u);
    EXPECT_EQ(infos.back().latest_timestamp, 50u);
    // Entry 2 is i64: its limits 5..7 come from the values seen, and all 4 events count, including
    // both at physical time 30. Timestamps are written as strings.
    EXPECT_EQ(to_json(infos[2]),
              R"({"element":{"signalId":4,"elementIndex":0},"valueLimits":{"min":"5","max":"7"},)"
              R"("firstTimestamp":"0","latestTimestamp":"30","numberTrackedValues":4})");
}

// A batch large enough to be stored by several threads answers as a one-by-one
// pass would: an element named twice gets both entries in order, and the
// summaries keep entry order with the composite last.
TEST(SimulationState, LargeUpdateStoresEveryEntryInOrder) {
    // Tracks the same elements as FedState, except Logic.
    SimulationState state{1, design()};
    state.track_signal({kBit, 0});
    state.track_signal({kInt64, 0});
    state.track_signal({kBitVector, 0});
    state.track_signal({kBitVector, 1});
    state.track_composite_signal(kBitVector);
    // Builds n events starting at from and spaced step apart, with raw values cycling 0, 2, 4, 1,
    // 3 from (i*7)%5. For example, run(5, 3000, 10) gives times 5, 15, ..., 29995.
    const auto run = [](std::uint64_t from, std::uint64_t n, std::uint64_t step) {
        std::vector<tavrin::from_simulator::Event> out;
        for (std::uint64_t i = 0; i < n; ++i) out.push_back({LogicalTime{from + i * step, 0}, (i * 7) % 5});
        return out;
    };
    EventsUpdate u;
    u.time_range = {LogicalTime{0, 0}, LogicalTime{1'000'000, 0}};
    u.add_signal({kBit, 0}, run(0, 3000, 10));
    u.add_signal({kInt64, 0}, run(5, 3000, 10));
    // The second kBit summary counts 3000 + 1000 = 4000 values, and its latest time is 30000 + 999
    // × 10 = 39990.
    u.add_signal({kBit, 0}, run(30'000, 1000, 10));  // the same element again, later
    u.add_signal({kBitVector, 0}, run(0, 500, 20));
    u.add_signal({kBitVector, 1}, run(10, 500, 20));
    const auto infos = state.append_events(u);

    std::vector<std::pair<FrontendSignalId, std::uint64_t>> seen;
    for (const auto& i : infos) seen.emplace_back(i.element, i.number_tracked_values);
    EXPECT_EQ(seen, (std::vector<std::pair<FrontendSignalId, std::uint64_t>>{{el(kBit, 0), 3000},
                                                                             {el(kInt64, 0), 3000},
                                                                             {el(kBit, 0), 4000},
                                                                             {el(kBitVector, 0), 500},
                                                                             {el(kBitVector, 1), 500},
                                                                             {whole(kBitVector), 999}}));
    EXPECT_EQ(infos[2].latest_timestamp, 39'990u);
    EXPECT_EQ(state.simulation_time(), (LogicalTime{1'000'000, 0}));
}

// The update touches only kOther, so no summary comes back, yet time still advances to the range
// end, delta included.
TEST_F(FedState, AnUpdateTouchingNoTrackedSignalStillMovesTime) {
    EventsUpdate u;
    u.time_range = {LogicalTime{100, 0}, LogicalTime{200, 3}};
    const auto e = events({{150, 0, 1}});
    u.add_signal({kOther, 0}, e);
    EXPECT_TRUE(state.append_events(u).empty());
    EXPECT_EQ(state.simulation_time(), (LogicalTime{200, 3}));
}

// Uses the buffers that SetUp tracked; kOther was never tracked.
TEST_F(FedState, FindWaveform) {
    // Each request finds the buffer of its own element, of the kind its type chose.
    struct Case {
        FrontendSignalId request;
        ValueKind kind;
    };
    for (const Case& c :
         {Case{el(kBit, 0), ValueKind::Bit}, Case{el(kInt64, 0), ValueKind::I64},
          Case{el(kBitVector, 1), ValueKind::Bit}, Case{whole(kBitVector), ValueKind::BitComposite}}) {
        const auto handle = state.find_waveform(c.request);
        ASSERT_NE(handle, nullptr) << fmt::format("{}", c.request);
        auto buffer = handle->lock("test");
        // Each buffer reports the very request that finds it, including the empty index of a
        // composite.
        EXPECT_EQ(buffer->element(), c.request);
        EXPECT_EQ(buffer->kind(), c.kind) << fmt::format("{}", c.request);
    }
    EXPECT_EQ(state.find_waveform(whole(kBit)), nullptr);  // no composite for a scalar
    EXPECT_EQ(state.find_waveform(el(kOther, 0)), nullptr);
}

// Uses a fresh, untracked state, so expansion reads only the design. A whole vector expands to
// every element and also names its composite. The record expands to 3 elements and the real to
// element 0, neither with a composite. The unknown id 55 is warned about and dropped.
TEST_F(FedState, ExpandSubscriptionRequests) {
    LogCapture logs;
    SimulationState s(1, design());
    const std::vector<FrontendSignalId> requests{whole(kLogicVector), whole(kRecord), whole(kReal),
                                                 el(kBitVector, 9),   whole(55),      whole(kNested)};
    const auto [elements, composites] = s.expand_subscription_requests(requests);
    std::vector<SignalElementId> expected;
    for (std::uint32_t e = 0; e < 8; ++e) expected.push_back({kLogicVector, e});
    for (std::uint32_t e = 0; e < 3; ++e) expected.push_back({kRecord, e});
    expected.push_back({kReal, 0});
    expected.push_back({kBitVector, 9});  // an element index is not checked here
    for (std::uint32_t e = 0; e < 4; ++e) expected.push_back({kNested, e});
    EXPECT_EQ(elements, expected);
    // Composites are listed for the two arrays only, not for the record or the real.
    EXPECT_EQ(composites, (std::vector<std::uint32_t>{kLogicVector, kNested}));
    auto warns = logs.at_least(log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "Skipping signal not found in design hierarchy");
    EXPECT_EQ(warns[0].field("signal_id"), "55");
}

// Expansion keeps the first position of each element. (6,3) stays first, the whole vector adds the
// other 7 in index order, (1,0) appears once, and the composite is named once.
TEST_F(FedState, RepeatedRequestsNameTheirElementsOnce) {
    SimulationState s(1, design());
    // A whole vector named many times, its element named on its own before
    // and after it, an element named twice, a scalar named as a whole and
    // by its element.
    std::vector<FrontendSignalId> requests{el(kLogicVector, 3)};
    for (int i = 0; i < 20'000; ++i) requests.push_back(whole(kLogicVector));
    for (const auto r : {el(kLogicVector, 5), el(kBit, 0), whole(kBit), el(kBit, 0), whole(kLogicVector)})
        requests.push_back(r);
    const auto [elements, composites] = s.expand_subscription_requests(requests);
    std::vector<SignalElementId> expected{{kLogicVector, 3}};
    for (std::uint32_t e = 0; e < 8; ++e)
        if (e != 3) expected.push_back({kLogicVector, e});
    expected.push_back({kBit, 0});
    EXPECT_EQ(elements, expected);
    EXPECT_EQ(composites, std::vector<std::uint32_t>{kLogicVector});

    // The answer names each tracked element and vector once, however often asked.
    std::vector<FrontendSignalId> asked(5'000, whole(kBitVector));
    asked.push_back(el(kBitVector, 1));
    const auto got = state.signal_information_for(asked);
    std::vector<FrontendSignalId> order;
    for (const auto& i : got) order.push_back(i.element);
    EXPECT_EQ(order,
              (std::vector<FrontendSignalId>{el(kBitVector, 0), el(kBitVector, 1), whole(kBitVector)}));
}

TEST_F(FedState, SignalInformationFor) {
    const std::vector<FrontendSignalId> requests{whole(kBitVector), el(kLogic, 0), el(kBit, 0), whole(kReal)};
    const auto got = state.signal_information_for(requests);
    // Elements first ((7,0), (7,1), then (1,0); the Logic element has no events
    // and the Real has no buffer), then the composite.
    std::vector<FrontendSignalId> order;
    for (const auto& i : got) order.push_back(i.element);
    EXPECT_EQ(order, (std::vector<FrontendSignalId>{el(kBitVector, 0), el(kBitVector, 1), el(kBit, 0),
                                                    whole(kBitVector)}));
}

// Bit at 25 shows its value from time 20, which is 0. The composite at 30 combines bv0 = 1 (from
// 10) with bv1 = 1 (from (25,1)).
TEST_F(FedState, GetStatusBarValue) {
    auto v = state.get_status_bar_value(el(kBit, 0), LogicalTime{25, 0}, 0);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, "0");
    v = state.get_status_bar_value(whole(kBitVector), LogicalTime{30, 0}, 0);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, "11");
    v = state.get_status_bar_value(el(kBit, 0), LogicalTime{5, 0}, 0);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, std::nullopt);  // before the first event
    // Signal 9 has no buffer because the fixture never tracks it, so the lookup fails with an
    // error rather than an empty value.
    v = state.get_status_bar_value(el(9, 1), LogicalTime{5, 0}, 0);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "Waveform for element FrontendSignalId(9[1]) not found");
    // A scalar has no composite buffer, so a whole-signal request for it is an error.
    v = state.get_status_bar_value(whole(kBit), LogicalTime{5, 0}, 0);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "Waveform for element FrontendSignalId(1) not found");
}

// kOther has no buffer and adds no candidate. Each search answers the candidate nearest to t.
TEST_F(FedState, FindClosestTransition) {
    const std::vector<FrontendSignalId> both{el(kBit, 0), el(kInt64, 0), el(kOther, 0)};
    // Next events after 20: Bit at 40, i64 at 30.
    EXPECT_EQ(state.find_closest_transition(both, 20, false), (LogicalTime{30, 0}));
    // Previous events before 30: Bit at 20, i64 at 15.
    EXPECT_EQ(state.find_closest_transition(both, 30, true), (LogicalTime{20, 0}));
    // The delta cycles of the physical time t itself are never answers.
    EXPECT_EQ(state.find_closest_transition(both, 40, false), std::nullopt);
    // Nothing comes before time 0 in the reverse direction.
    EXPECT_EQ(state.find_closest_transition(both, 0, true), std::nullopt);
    // bv's composite changes at 10, (25,1) and 50, so the next transition after 10 is returned
    // with its delta of 1.
    EXPECT_EQ(state.find_closest_transition(std::vector<FrontendSignalId>{whole(kBitVector)}, 10, false),
              (LogicalTime{25, 1}));
}

// Identifiers go to tracked requests in order. "7" first appears in i64 at 15, giving id 11. "1"
// appears in Bit at 10, giving id 10, while i64 never holds 1.
TEST_F(FedState, NextTimestampOfValuePairsIdentifiersWithTrackedRequests) {
    const std::vector<std::uint32_t> ids{10, 11};
    // A (untracked) uses up no identifier: 10 pairs with the Bit, 11 with the i64.
    const std::vector<FrontendSignalId> requests{el(kOther, 0), el(kBit, 0), el(kInt64, 0)};
    EXPECT_EQ(state.next_timestamp_of_value(ids, requests, 0, "7", false),
              (std::pair<std::uint32_t, tavrin::PhysicalTime>{11, 15}));
    EXPECT_EQ(state.next_timestamp_of_value(ids, requests, 0, "1", false),
              (std::pair<std::uint32_t, tavrin::PhysicalTime>{10, 10}));
    // Element requests come before whole-signal requests whatever their order.
    const std::vector<FrontendSignalId> mixed{whole(kBitVector), el(kBit, 0)};
    // With elements first, Bit takes id 10 and the composite takes id 11; the composite becomes
    // "11" at (25,1), and only the physical time 25 is returned.
    EXPECT_EQ(state.next_timestamp_of_value(ids, mixed, 0, "11", false),
              (std::pair<std::uint32_t, tavrin::PhysicalTime>{11, 25}));
}

// Several signals can match: the answer is the match nearest to the start of
// the search (forward the earliest after t, reverse the latest before t), not
// the farthest; when nothing matches on either side of t, the search wraps
// around and again answers the match nearest to its new start. Each case has
// two candidates at different times.
TEST_F(FedState, NextTimestampOfValueAnswersTheNearestOfSeveralMatches) {
    // Bit: 1@10, 0@20, 1@40. Element (7,0): 1@10, 0@50.
    const std::vector<std::uint32_t> ids{10, 11};
    const std::vector<FrontendSignalId> bit_then_vector{el(kBit, 0), el(kBitVector, 0)};
    const std::vector<FrontendSignalId> vector_then_bit{el(kBitVector, 0), el(kBit, 0)};
    // requests refers to one of the two vectors above, which outlive cases.
    struct Case {
        const char* what;
        const std::vector<FrontendSignalId>& requests;
        tavrin::PhysicalTime t;
        const char* query;
        bool reverse;
        std::pair<std::uint32_t, tavrin::PhysicalTime> expected;
    };
    const Case cases[] = {
        {"forward: 20 before 50", bit_then_vector, 10, "0", false, {10, 20}},
        {"forward, order of requests swapped", vector_then_bit, 10, "0", false, {11, 20}},
        {"reverse: 40 after 10", bit_then_vector, 45, "1", true, {10, 40}},
        {"reverse, order of requests swapped", vector_then_bit, 45, "1", true, {11, 40}},
        {"forward wrap: nothing after 55, then 20 before 50", bit_then_vector, 55, "0", false, {10, 20}},
        {"reverse wrap: nothing before 5, then 40 after 10", vector_then_bit, 5, "1", true, {11, 40}},
        {"wrap with equal times: the first request stays", vector_then_bit, 45, "1", false, {10, 10}},
    };
    // In the equal-times case, neither request has a 1 after 45. After wrapping, both have a 1 at
    // 10, and the first request, bv0 with id 10, is kept.
    for (const Case& c : cases) {
        EXPECT_EQ(state.next_timestamp_of_value(ids, c.requests, c.t, c.query, c.reverse), c.expected)
            << c.what;
    }
}

TEST_F(FedState, NextTimestampOfValueWrapsAround) {
    const std::vector<std::uint32_t> ids{3};
    // i64 holds 5@0, 7@15, 5@(30,0), 7@(30,2).
    const std::vector<FrontendSignalId> requests{el(kInt64, 0)};
    // Nothing "7" after 31: the search wraps and finds 15, before t.
    EXPECT_EQ(state.next_timestamp_of_value(ids, requests, 31, "7", false),
              (std::pair<std::uint32_t, tavrin::PhysicalTime>{3, 15}));
    // The wrap finds the value at time 0, before its later match at 30.
    EXPECT_EQ(state.next_timestamp_of_value(ids, requests, 31, "5", false),
              (std::pair<std::uint32_t, tavrin::PhysicalTime>{3, 0}));
    // Reverse from 0 wraps to the end.
    EXPECT_EQ(state.next_timestamp_of_value(ids, requests, 0, "7", true),
              (std::pair<std::uint32_t, tavrin::PhysicalTime>{3, 30}));
    // No event ever holds "8", so even the wrapped search fails.
    EXPECT_EQ(state.next_timestamp_of_value(ids, requests, 10, "8", false), std::nullopt);
    // With no identifiers, nothing matches even though the requests would.
    EXPECT_EQ(state.next_timestamp_of_value({}, requests, 10, "7", false), std::nullopt);
}

// At physical time 30, i64's largest delta is 2. Time 31 has no events, so the answer is 0.
TEST_F(FedState, GreatestDeltaAtPhysicalTime) {
    const std::unordered_set<SignalElementId> set{{kBit, 0}, {kInt64, 0}, {kOther, 0}};
    EXPECT_EQ(state.get_greatest_delta_at_physical_time(set, 30), 2u);
    EXPECT_EQ(state.get_greatest_delta_at_physical_time(set, 31), 0u);
    // The same query also takes a map keyed by requests. Element (7,1)'s event at (25,1) gives 1.
    const std::unordered_map<FrontendSignalId, int> map{{el(kBitVector, 1), 0}, {whole(kBitVector), 0}};
    EXPECT_EQ(state.get_greatest_delta_at_physical_time(map, 25), 1u);
    const std::unordered_map<FrontendSignalId, int> only_whole{{whole(kBitVector), 0}};
    EXPECT_EQ(state.get_greatest_delta_at_physical_time(only_whole, 25),
              0u);  // keys without index are skipped
}

// Under the signed view, the composite's "11" reads as -1, and its 2-bit limits become -2..1.
TEST_F(FedState, ChangeRepresentation) {
    state.change_representation(kBitVector, ArrayRepresentation::Signed);
    EXPECT_EQ(*state.get_status_bar_value(whole(kBitVector), LogicalTime{30, 0}, 0), "-1");
    const auto info = state.signal_information_for(std::vector<FrontendSignalId>{whole(kBitVector)});
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(info.back().value_limits);
    EXPECT_EQ(to_json(*info.back().value_limits), R"({"min":"-2","max":"1"})");
    // A tracked signal without a composite buffer is refused, and the refusal
    // logged; a signal without any buffer changes nothing. Nothing fails.
    LogCapture logs;
    state.change_representation(kBit, ArrayRepresentation::Signed);
    auto errors = logs.at_least(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Tried to change representation of non-composite signal");
    state.change_representation(999, ArrayRepresentation::Signed);
    // The unknown id 999 logs nothing, so the error count stays at 1.
    EXPECT_EQ(logs.at_least(log::Level::Error).size(), 1u);
    EXPECT_EQ(*state.get_status_bar_value(el(kBit, 0), LogicalTime{25, 0}, 0), "0");
    // The refused change leaves Bit's buffer binary, and its reads are unchanged.
    EXPECT_EQ(state.find_waveform(el(kBit, 0))->lock("test")->representation(), ArrayRepresentation::Binary);
}

// The selection is made at a logical time: at (30,1) i64 still holds 5, because the 7 only arrives
// at delta 2.
TEST_F(FedState, SelectedValuesFromBuffers) {
    const auto item = std::make_pair(el(kInt64, 0), state.find_waveform(el(kInt64, 0)));
    EXPECT_EQ(SimulationState::selected_values_from_buffers(item, LogicalTime{30, 1}, 0),
              (SelectedValue{el(kInt64, 0), std::string("5")}));
    EXPECT_EQ(SimulationState::selected_values_from_buffers(item, LogicalTime{30, 2}, 0),
              (SelectedValue{el(kInt64, 0), std::string("7")}));
    // The Logic buffer exists but has no events, so its value is empty rather than an error.
    const auto none = std::make_pair(el(kLogic, 0), state.find_waveform(el(kLogic, 0)));
    EXPECT_EQ(SimulationState::selected_values_from_buffers(none, LogicalTime{30, 1}, 0),
              (SelectedValue{el(kLogic, 0), std::nullopt}));
    EXPECT_EQ(to_json(SimulationState::selected_values_from_buffers(item, LogicalTime{30, 1}, 0)),
              R"({"element":{"signalId":4,"elementIndex":0},"value":"5"})");
}

// Reports accumulate in call order, so the second call adds "first" again as the third entry.
TEST_F(FedState, Reports) {
    std::vector<tavrin::from_simulator::Report> reports(2);
    reports[0].message = "first";
    reports[1].message = "second";
    state.append_reports(reports);
    state.append_reports(std::span<const tavrin::from_simulator::Report>(reports).first(1));
    ASSERT_EQ(state.reports().size(), 3u);
    EXPECT_EQ(state.reports()[1].message, "second");
    EXPECT_EQ(state.reports()[2].message, "first");
}

}  // namespace
}  // namespace quarrow::simulation
