/*
 * Tests ShardedArray end to end: pushing events into shards of a set capacity, value searches in
 * both directions, range summaries, the events around one physical time, compaction of the open
 * shard, and reads on several threads while another thread offloads. Histories come from a seeded
 * generator, so every run sees the same events. Most tests compare the array's answer with a plain
 * scan or fold over the event list. Many also check the accessed flag and each shard's decoded and
 * recently-used state, to tell which reads leave shards decoded until the next offload.
 */
#include "simulation/layer_tree/sharded_array.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrin/src/from_simulator.hpp"

namespace quarrow::simulation::layer_tree {
namespace {

using signal_values::Bit;
using signal_values::LayerBin;
using signal_values::Logic;
using signal_values::LogicComposite;
using RawEvent = tavrin::from_simulator::Event;

// Used as a delta meaning "after every delta of this physical step", and as the top of the time
// range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A random signal history: physical steps of 1 to 3 fs, up to 5 deltas each.
std::vector<RawEvent> random_history(std::size_t n, std::uint64_t values, std::uint32_t seed) {
    // A fixed seed makes the history the same on every run, so any failure can be reproduced.
    std::mt19937_64 rng(seed);
    std::vector<RawEvent> out;
    // Times start at physical 100, so queries just below the first event still have room above
    // zero.
    LogicalTime t{100, 0};
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            // About one step in three stays at the same physical time and adds 1 or 2 deltas.
            // Otherwise physical time moves on by 1 to 3 and the delta restarts at 0 or 1. Either
            // way times strictly increase, for example (100,0), then (100,2), then (102,1).
            if (rng() % 3 == 0)
                t.delta += 1 + rng() % 2;
            else
                t = LogicalTime{t.physical + 1 + rng() % 3, rng() % 2};
        }
        // The raw value lies in [0, values), so with values = 2 it suits Bit.
        out.push_back(RawEvent{t, rng() % values});
    }
    return out;
}

template <typename T>
void push_in_batches(ShardedArray<T>& array, const std::vector<RawEvent>& events, std::size_t batch) {
    for (std::size_t i = 0; i < events.size(); i += batch) {
        // The last batch may be shorter: 10 events in batches of 7 are pushed as 7, then 3.
        const std::size_t n = std::min(batch, events.size() - i);
        array.push(std::span<const RawEvent>(events.data() + i, n));
    }
}

// The running total is the index into events of each shard's first event. Matching first and last
// times therefore proves that the shards hold the events contiguously and in order.
template <typename T>
void expect_well_formed(const ShardedArray<T>& array, const std::vector<RawEvent>& events) {
    const auto& shards = array.shards();
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < shards.size(); ++k) {
        const Shard<T>& s = shards[k];
        EXPECT_EQ(s.first().time, events[total].time) << k;
        total += s.count();
        EXPECT_EQ(s.last().time, events[total - 1].time) << k;
        if (k + 1 < shards.size()) {
            EXPECT_FALSE(s.is_open()) << k;
            ASSERT_TRUE(s.next_start()) << k;
            EXPECT_EQ(*s.next_start(), shards[k + 1].first().time) << k;
            // No physical time step is split between two shards.
            EXPECT_LT(s.last().time.physical, shards[k + 1].first().time.physical) << k;
            // The check is "at least", not "equal": a shard may be closed only between physical
            // steps, so it can take more than its capacity to finish its last step.
            EXPECT_GE(s.count(), array.shard_capacity()) << k;
        } else {
            EXPECT_TRUE(s.is_open());
        }
    }
    EXPECT_EQ(total, events.size());
    EXPECT_EQ(array.event_count(), events.size());
}

// An empty push must change nothing, both on an empty array and on one whose last shard may be
// open.
TEST(ShardedArrayPush, EmptyBatchChangesNothing) {
    ShardedArray<Bit> array(4);
    array.push(std::span<const RawEvent>{});
    EXPECT_TRUE(array.empty());
    const auto events = random_history(10, 2, 1);
    array.push(events);
    const std::size_t shards = array.shard_count();
    const bool open = array.shards().back().is_open();
    array.push(std::span<const RawEvent>{});
    EXPECT_EQ(array.shard_count(), shards);
    EXPECT_EQ(array.shards().back().is_open(), open);
    EXPECT_EQ(array.event_count(), 10u);
}

// Shard boundaries must depend only on the events, not on how they arrive. Batch sizes of 1, 7, 64
// and 333 cover single events and sizes that do not divide 5000.
TEST(ShardedArrayPush, BatchSizeDoesNotChangeTheShards) {
    const auto events = random_history(5000, 2, 7);
    ShardedArray<Bit> whole(100);
    whole.push(events);
    expect_well_formed(whole, events);
    EXPECT_GT(whole.shard_count(), 40u);
    for (std::size_t batch : {1u, 7u, 64u, 333u}) {
        SCOPED_TRACE(batch);
        ShardedArray<Bit> array(100);
        push_in_batches(array, events, batch);
        expect_well_formed(array, events);
        ASSERT_EQ(array.shard_count(), whole.shard_count());
        for (std::size_t k = 0; k < array.shard_count(); ++k)
            EXPECT_EQ(array.shards()[k].count(), whole.shards()[k].count()) << k;
    }
    // Every closed shard is offloaded and reads back its own events.
    std::size_t at = 0;
    // The is_decoded check comes before any event_at call, so it tests the state that push leaves.
    // event_at must still read each offloaded shard's events back correctly. `at` counts events
    // across all shards.
    for (const auto& s : whole.shards()) {
        if (!s.is_open()) {
            EXPECT_FALSE(s.is_decoded());
        }
        for (std::uint64_t i = 0; i < s.count(); ++i, ++at) {
            auto e = s.event_at(i);
            ASSERT_TRUE(e);
            ASSERT_EQ(e->time, events[at].time);
            ASSERT_EQ(e->value, Bit::from_raw(events[at].value));
        }
    }
}

// Each event has its own physical step at delta 0, so shards close at exactly SHARD_CAPACITY. 3 ×
// capacity + 17 events gives three full shards and 17 in the open one.
TEST(ShardedArrayPush, DefaultCapacityAndLargeBatches) {
    ShardedArray<std::int64_t> array;
    EXPECT_EQ(array.shard_capacity(), 130072u);
    std::vector<RawEvent> events;
    for (std::uint64_t i = 0; i < 3 * SHARD_CAPACITY + 17; ++i) events.push_back(RawEvent{{i, 0}, i});
    array.push(events);
    ASSERT_EQ(array.shard_count(), 4u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(array.shards()[k].count(), SHARD_CAPACITY);
    EXPECT_EQ(array.shards()[3].count(), 17u);
    EXPECT_EQ(array.last_event()->value, static_cast<std::int64_t>(events.back().value));
}

// ---------------------------------------------------------------------------
// Value searches

struct SearchCase {
    // Shown in the trace output when a case fails.
    const char* name;
    // True selects find_next_with_value, false selects find_previous_with_value.
    bool forward;
    std::uint8_t value;
    // The time the search starts from. It is exclusive: an event at exactly this time is never
    // returned.
    LogicalTime from;
    // The expected time of the match, or nullopt when no event matches.
    std::optional<LogicalTime> found;
};

// The parameter is the shard capacity.
class ShardedArraySearch : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ShardedArraySearch, ExampleHistory) {
    // Capacity 1 puts (10, *) and (20, 0) in two shards, the first offloaded.
    ShardedArray<Bit> array(GetParam());
    // With capacity 100, all three events share one open shard. The same cases must give the same
    // answers either way.
    const std::vector<RawEvent> events = {{{10, 0}, 1}, {{10, 3}, 0}, {{20, 0}, 1}};
    array.push(events);
    // "Forward past physical 10" starts at (10, kMax), past every delta of step 10, so it lands on
    // (20,0). "Forward strictly after" starts at (10,0) and skips the event at (10,0) itself.
    const std::vector<SearchCase> cases = {
        {"forward past physical 10", true, 1, {10, kMax}, LogicalTime{20, 0}},
        {"forward past the end", true, 1, {20, kMax}, std::nullopt},
        {"forward strictly after", true, 1, {10, 0}, LogicalTime{20, 0}},
        {"forward finds 0", true, 0, {0, 0}, LogicalTime{10, 3}},
        {"forward from the very top", true, 1, {kMax, kMax}, std::nullopt},
        {"backward from 20", false, 1, {20, 0}, LogicalTime{10, 0}},
        {"backward from the first", false, 1, {10, 0}, std::nullopt},
        {"backward strictly before", false, 0, {20, 0}, LogicalTime{10, 3}},
        {"backward from the very bottom", false, 1, {0, 0}, std::nullopt},
        {"backward from far later", false, 1, {kMax, kMax}, LogicalTime{20, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bit{c.value} is searched with the same value it is expected to return, so a match must
        // carry that value.
        const auto r = c.forward ? array.find_next_with_value(Bit{c.value}, c.from)
                                 : array.find_previous_with_value(Bit{c.value}, c.from);
        ASSERT_EQ(r.has_value(), c.found.has_value());
        if (r) {
            EXPECT_EQ(r->time, *c.found);
            EXPECT_EQ(r->value, Bit{c.value});
        }
    }
    // Searches neither set the accessed flag nor decode offloaded shards for good.
    EXPECT_FALSE(array.accessed());
    for (const auto& s : array.shards())
        if (!s.is_open()) {
            EXPECT_FALSE(s.is_decoded());
        }
}

// Capacity 1 splits the history into two shards; capacity 100 keeps it in one.
INSTANTIATE_TEST_SUITE_P(Capacities, ShardedArraySearch, ::testing::Values(1u, 100u));

// Logic has nine raw values here, giving 400 random queries over more than 30 shards.
TEST(ShardedArraySearchAcrossShards, MatchesAScanOfAllEvents) {
    const auto events = random_history(3000, 9, 3);
    ShardedArray<Logic> array(50);
    push_in_batches(array, events, 97);
    ASSERT_GT(array.shard_count(), 30u);
    std::mt19937_64 rng(11);
    for (int q = 0; q < 400; ++q) {
        const Logic value{static_cast<std::uint8_t>(rng() % 9)};
        const auto& pivot = events[rng() % events.size()].time;
        // The physical time is pivot − 1, pivot or pivot + 1; the unsigned wrap of (rng() % 3) − 1
        // still adds correctly. The delta is kMax in about a quarter of the queries, otherwise 0
        // to 2, so queries land both on and between events.
        const LogicalTime t{pivot.physical + (rng() % 3) - 1, rng() % 4 == 0 ? kMax : rng() % 3};
        std::optional<LogicalTime> next, previous;
        // The reference keeps the first matching event strictly after t and the last one strictly
        // before it.
        for (const auto& e : events) {
            if (Logic::from_raw(e.value) != value) continue;
            if (e.time > t && !next) next = e.time;
            if (e.time < t) previous = e.time;
        }
        const auto n = array.find_next_with_value(value, t);
        const auto p = array.find_previous_with_value(value, t);
        ASSERT_EQ(n ? std::optional(n->time) : std::nullopt, next) << q;
        ASSERT_EQ(p ? std::optional(p->time) : std::nullopt, previous) << q;
    }
    // Hundreds of searches must still leave closed shards offloaded and the flag clear.
    for (const auto& s : array.shards())
        if (!s.is_open()) {
            EXPECT_FALSE(s.is_decoded());
        }
    EXPECT_FALSE(array.accessed());
}

TEST(ShardedArraySearchAcrossShards, FloatsMatchByIeeeEquality) {
    ShardedArray<double> array(1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Event<double>> events = {
        {{1, 0}, nan}, {{2, 0}, -0.0}, {{3, 0}, 5.0}, {{4, 0}, nan}, {{5, 0}, 0.0}};
    array.push(events);
    EXPECT_EQ(array.find_next_with_value(nan, {0, 0}), std::nullopt);
    EXPECT_EQ(array.find_next_with_value(0.0, {0, 0})->time, (LogicalTime{2, 0}));
    EXPECT_EQ(array.find_previous_with_value(-0.0, {kMax, 0})->time, (LogicalTime{5, 0}));
}

// Unknown(0) matches Unknown(9), so unknown composites match whatever their argument. Known values
// must match exactly: the backward search from 3 skips Unknown(9) and reaches Known(3) at 1.
TEST(ShardedArraySearchAcrossShards, UnknownCompositesMatchEachOther) {
    ShardedArray<LogicComposite> array(1);
    const std::vector<Event<LogicComposite>> events = {{{1, 0}, LogicComposite::Known(3)},
                                                       {{2, 0}, LogicComposite::Unknown(9)},
                                                       {{3, 0}, LogicComposite::Known(0)}};
    array.push(events);
    const auto r = array.find_next_with_value(LogicComposite::Unknown(0), {0, 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->time, (LogicalTime{2, 0}));
    EXPECT_EQ(array.find_previous_with_value(LogicComposite::Known(3), {3, 0})->time, (LogicalTime{1, 0}));
}

// ---------------------------------------------------------------------------
// Range summaries

TEST(ShardedArrayValueLimits, EmptyRangesAndSpans) {
    // With capacity 2 and one event per physical step, the shards are [10,11], [12,13] and [14].
    // Even a query on an empty array sets the accessed flag.
    ShardedArray<std::int32_t> array(2);
    EXPECT_EQ(array.value_limits(0, 100, 1), std::nullopt);
    EXPECT_TRUE(array.accessed());
    const std::vector<RawEvent> events = {
        {{10, 0}, 5}, {{11, 0}, 1}, {{12, 0}, 9}, {{13, 0}, 3}, {{14, 0}, 4}};
    array.push(events);
    ASSERT_EQ(array.shard_count(), 3u);
    using Bin = LayerBin<std::int32_t>;
    // The range end is exclusive: [0,10) misses the event at 10. An empty range [12,12) and a
    // reversed range [13,11) also give nullopt.
    EXPECT_EQ(array.value_limits(15, 20, 1), std::nullopt);
    EXPECT_EQ(array.value_limits(0, 10, 1), std::nullopt);
    EXPECT_EQ(array.value_limits(12, 12, 1), std::nullopt);
    EXPECT_EQ(array.value_limits(13, 11, 1), std::nullopt);
    // Across two shards: first of the first, last of the second.
    array.try_offload_all();
    // The bin reads min, max, first, last. For [11,13) the events are 1 and 9, giving {1,9,1,9}.
    // Over every event, 5 1 9 3 4 gives {1,9,5,4}.
    EXPECT_EQ(array.value_limits(11, 13, 1), (Bin{1, 9, 1, 9}));
    // The summary keeps what it decoded, and marks it, until the next trim.
    EXPECT_TRUE(array.shards()[0].is_decoded());
    EXPECT_TRUE(array.shards()[1].is_decoded());
    EXPECT_TRUE(array.shards()[0].recently_used());
    EXPECT_TRUE(array.shards()[1].recently_used());
    // Shard 2 lies outside [11,13), so that summary never touched it.
    EXPECT_FALSE(array.shards()[2].recently_used());
    EXPECT_EQ(array.value_limits(0, 100, 1), (Bin{1, 9, 5, 4}));
    EXPECT_EQ(array.value_limits(13, 14, 1), (Bin{3, 3, 3, 3}));
}

// A NaN in the middle never wins a comparison, so min and max stay −2 and 1, while last still
// follows the final event.
TEST(ShardedArrayValueLimits, FloatNaNNeverReplacesALimit) {
    ShardedArray<double> array(1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    array.push(std::vector<Event<double>>{{{1, 0}, 1.0}, {{2, 0}, nan}, {{3, 0}, -2.0}});
    auto bin = array.value_limits(0, 10, 1);
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->min, -2.0);
    EXPECT_EQ(bin->max, 1.0);
    EXPECT_EQ(bin->last, -2.0);

    // When the first value is NaN it seeds min and max. Later values never compare past it, so
    // both stay NaN, while last still becomes 2.
    ShardedArray<double> starts_nan(1);
    starts_nan.push(std::vector<Event<double>>{{{1, 0}, nan}, {{2, 0}, 1.0}, {{3, 0}, 2.0}});
    bin = starts_nan.value_limits(0, 10, 1);
    ASSERT_TRUE(bin);
    EXPECT_TRUE(std::isnan(bin->min));
    EXPECT_TRUE(std::isnan(bin->max));
    EXPECT_EQ(bin->last, 2.0);
}

// a starts from 90, so some ranges begin before the first event. b − a may be 0, so some ranges
// are empty. The reference is LayerBin::start and fold over the events whose physical time lies in
// [a, b).
TEST(ShardedArrayValueLimits, MatchesAFoldOfAllEvents) {
    const auto events = random_history(4000, 1000, 5);
    ShardedArray<std::int64_t> array(64);
    push_in_batches(array, events, 50);
    std::mt19937_64 rng(2);
    for (int q = 0; q < 300; ++q) {
        const std::uint64_t a = 90 + rng() % (events.back().time.physical + 20);
        const std::uint64_t b = a + rng() % 200;
        std::optional<LayerBin<std::int64_t>> expected;
        for (const auto& e : events) {
            if (e.time.physical < a || e.time.physical >= b) continue;
            const auto v = static_cast<std::int64_t>(e.value);
            if (!expected)
                expected = LayerBin<std::int64_t>::start(v);
            else
                expected->fold(v);
        }
        ASSERT_EQ(array.value_limits(a, b, 1), expected) << a << ".." << b;
    }
}

// ---------------------------------------------------------------------------
// Events around one physical time

TEST(ShardedArrayEventsInRange, ExamplesAroundShardBoundaries) {
    // Step 10 has three events, so shard 0 grows past capacity 2 to keep the step whole.
    ShardedArray<Bit> array(2);
    const std::vector<RawEvent> events = {{{10, 0}, 1}, {{10, 1}, 0}, {{10, 2}, 1},
                                          {{20, 0}, 0}, {{20, 4}, 1}, {{30, 0}, 0}};
    array.push(events);
    ASSERT_EQ(array.shard_count(), 3u);  // (10,*) | (20,*) | (30,0)
    // p is the physical time and d0..d1 the delta range. The expected times are the events in that
    // range plus the nearest event before it and after it, when those exist.
    struct Case {
        const char* name;
        std::uint64_t p, d0, d1;
        std::vector<LogicalTime> times;
    };
    // "Empty delta range" at (20, 2..2) still returns its neighbours (20,0) and (20,4). "Whole
    // step" at step 10 adds (20,0), the first event after the step.
    const std::vector<Case> cases = {
        {"between two shards", 15, 0, 5, {{10, 2}, {20, 0}}},
        {"before the first event", 5, 0, 5, {{10, 0}}},
        {"after the last event keeps the value in effect", 31, 0, 5, {{30, 0}}},
        {"inside, with neighbours", 10, 1, 2, {{10, 0}, {10, 1}, {10, 2}}},
        {"whole step, next shard follows", 10, 0, kMax, {{10, 0}, {10, 1}, {10, 2}, {20, 0}}},
        {"start of a shard takes the previous shard's last", 20, 0, 1, {{10, 2}, {20, 0}, {20, 4}}},
        {"empty delta range", 20, 2, 2, {{20, 0}, {20, 4}}},
        {"last shard", 30, 0, 1, {{20, 4}, {30, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = array.events_in_range(c.p, c.d0, c.d1);
        EXPECT_EQ(std::vector<LogicalTime>(out.times.begin(), out.times.end()), c.times);
        ASSERT_EQ(out.values.size(), out.times.size());
        for (std::size_t i = 0; i < out.times.size(); ++i) {
            // Each returned value is checked against the input event with the same time.
            const auto it = std::find_if(events.begin(), events.end(),
                                         [&](const RawEvent& e) { return e.time == out.times[i]; });
            EXPECT_EQ(out.values[i], Bit::from_raw(it->value));
        }
    }
    EXPECT_TRUE(array.accessed());
    // offload_if_accessed returns true only when the flag was set. It clears the flag and the
    // recently-used marks and offloads decoded closed shards, so a second call returns false.
    EXPECT_TRUE(array.offload_if_accessed());
    EXPECT_FALSE(array.accessed());
    EXPECT_FALSE(array.offload_if_accessed());
    for (const auto& s : array.shards()) {
        EXPECT_FALSE(s.recently_used());
        if (!s.is_open()) {
            EXPECT_FALSE(s.is_decoded());
        }
    }
}

// Even an empty result sets the accessed flag.
TEST(ShardedArrayEventsInRange, EmptyArray) {
    ShardedArray<Bit> array;
    EXPECT_TRUE(array.events_in_range(0, 0, kMax).empty());
    EXPECT_TRUE(array.accessed());
}

// ---------------------------------------------------------------------------
// Compacting the open shard.

// What the array answers over a grid of times: bins, value searches both
// ways and the events around each time, in one comparable list.
std::vector<std::string> answers_over(const ShardedArray<Bit>& array, std::uint64_t end) {
    // Every answer becomes a string, so two arrays can be compared with a single equality.
    std::vector<std::string> out;
    // Formats an optional event as "physical,delta=value", or "-" when there is none.
    const auto text = [](const auto& e) {
        return e ? fmt::format("{},{}={}", e->time.physical, e->time.delta, e->value.value)
                 : std::string("-");
    };
    // Query starts step by 37 up to 50 past the last event, with windows 60 wide. Windows
    // therefore overlap and some lie past the end.
    for (std::uint64_t a = 0; a < end + 50; a += 37) {
        const auto bin = array.value_limits(a, a + 60, 1);
        // first, last and mask are joined without separators. Each field is a single character for
        // Bit, so the string stays unambiguous.
        out.push_back(bin ? fmt::format("{}{}{}", bin->first.value, bin->last.value, bin->mask)
                          : std::string("-"));
        out.push_back(text(array.find_next_with_value(Bit{1}, {a, 0})));
        // The backward search starts at delta 1, so an event at delta 0 of step a counts as
        // earlier.
        out.push_back(text(array.find_previous_with_value(Bit{0}, {a, 1})));
        const auto around = array.events_in_range(a, 0, kMax);
        for (std::size_t i = 0; i < around.size(); ++i) out.push_back(text(std::optional(around.event(i))));
        out.push_back("|");
    }
    return out;
}

TEST(ShardedArrayCompaction, AnswersStayAndAPushAfterwardsSeesOldAndNewEvents) {
    const auto events = random_history(6000, 2, 21);
    // The split falls mid-history, so the open shard holds real content when it is compacted.
    const std::size_t split = 4321;
    ShardedArray<Bit> array(500);
    push_in_batches(array, std::vector<RawEvent>(events.begin(), events.begin() + split), 1000);
    ASSERT_GT(array.shard_count(), 2u);
    ASSERT_GT(array.shards().back().count(), 100u);  // an open shard with real content
    const std::uint64_t end = events.back().time.physical;
    const auto before = answers_over(array, end);

    // Compacting must leave the open shard open but not decoded, with every answer unchanged.
    ASSERT_TRUE(array.compact_open_shard());
    const Shard<Bit>& open = array.shards().back();
    EXPECT_TRUE(open.is_open());
    EXPECT_FALSE(open.is_decoded());
    EXPECT_EQ(answers_over(array, end), before);
    array.try_offload_all();  // the read decoded it; the frame still holds every event
    EXPECT_FALSE(open.is_decoded());
    EXPECT_EQ(answers_over(array, end), before);

    // Appends go on from where the events stopped, through further shards.
    ASSERT_TRUE(array.compact_open_shard());
    push_in_batches(array, std::vector<RawEvent>(events.begin() + split, events.end()), 700);
    expect_well_formed(array, events);
    // The reference is built from all events at once, with a different batch size from the
    // two-part array.
    ShardedArray<Bit> reference(500);
    push_in_batches(reference, events, 1000);
    EXPECT_EQ(answers_over(array, end), answers_over(reference, end));
}

// compact_open_shard returns false when there is no shard to compact.
TEST(ShardedArrayCompaction, EmptyArrayHasNothingToCompact) {
    ShardedArray<Bit> array;
    EXPECT_FALSE(array.compact_open_shard());
    EXPECT_TRUE(array.empty());
}

// ---------------------------------------------------------------------------
// Readers on several threads while another thread offloads, the open shard
// compacted so that it is dropped and decoded again like the closed ones.

TEST(ShardedArrayConcurrency, ReadersAndOffloaderDoNotInterfere) {
    const auto events = random_history(20000, 2, 9);
    ShardedArray<Bit> array(500);
    push_in_batches(array, events, 4096);
    ASSERT_GT(array.shard_count(), 20u);
    // Expected answers, computed single-threaded.
    std::vector<std::optional<LayerBin<Bit>>> bins;
    std::vector<std::uint64_t> starts;
    for (std::uint64_t a = 100; a < events.back().time.physical; a += 997) {
        starts.push_back(a);
        bins.push_back(array.value_limits(a, a + 1500, 1));
    }
    // Compaction lets the offloader also drop the open shard while readers decode it again.
    ASSERT_TRUE(array.compact_open_shard());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Spins until the readers finish. stop is set only after every reader has joined.
    std::thread offloader([&] {
        while (!stop.load()) array.try_offload_all();
    });
    std::vector<std::thread> readers;
    // The loop runs three readers, each for four rounds over the same starts.
    for (int r = 0; r < 3; ++r) {
        // Failures are counted atomically instead of asserted, because gtest assertions belong on
        // the main thread.
        readers.emplace_back([&, r] {
            for (int round = 0; round < 4; ++round) {
                for (std::size_t i = 0; i < starts.size(); ++i) {
                    if (array.value_limits(starts[i], starts[i] + 1500, 1) != bins[i]) failures.fetch_add(1);
                    const auto n =
                        array.find_next_with_value(Bit{static_cast<std::uint8_t>(r & 1)}, {starts[i], 0});
                    if (n && n->time <= LogicalTime{starts[i], 0}) failures.fetch_add(1);
                    const auto around = array.events_in_range(starts[i], 0, kMax);
                    // The array is never empty, so the neighbour rule always yields at least one
                    // event.
                    if (around.empty()) failures.fetch_add(1);
                    for (const auto& s : array.shards()) {
                        // Each shard must read its own last event back, whatever the offloader has
                        // dropped meanwhile.
                        if (s.count() > 0 && s.value_at(s.last().time) != std::optional(s.last().value))
                            failures.fetch_add(1);
                    }
                }
            }
        });
    }
    for (auto& t : readers) t.join();
    stop.store(true);
    offloader.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarrow::simulation::layer_tree
