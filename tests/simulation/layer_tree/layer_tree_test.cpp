#include "simulation/layer_tree/layer_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace lt = quarrow::simulation::layer_tree;
namespace sv = quarrow::signal_values;
using lt::LayerTree;
using lt::TimeBin;
using store_test::raw;
using store_test::RawEvent;
using tavrin::LogicalTime;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <class V>
TimeBin<V> tb(std::uint64_t time, V v) {
    return TimeBin<V>::of_value(time, v, 0);
}

TEST(LayerTreeTest, EmptyTreeAnswersNothing) {
    LayerTree<sv::Bit> tree;
    EXPECT_FALSE(tree.bins_in_range({0, 1000}, 100, 1000).has_value());
    EXPECT_FALSE(tree.value_at(0, 0, 0).has_value());
    EXPECT_FALSE(tree.value_at(kMax, kMax, 1000).has_value());
    tree.push(std::vector<RawEvent>{});
    EXPECT_FALSE(tree.latest().has_value());
    EXPECT_TRUE(tree.array().empty());
}

TEST(LayerTreeTest, EmptyBatchLeavesLatestAndLayersAsTheyWere) {
    LayerTree<std::int32_t> tree;
    tree.push(std::vector<RawEvent>{raw(5, 1, 3)});
    tree.push(std::vector<RawEvent>{});
    EXPECT_EQ(tree.latest(), (LogicalTime{5, 1}));
    EXPECT_EQ(tree.layers()[16].open()->count, 1u);
}

struct LayerForFactorCase {
    std::uint64_t factor;
    std::optional<std::size_t> layer;
};

class LayerForFactor : public testing::TestWithParam<LayerForFactorCase> {};

TEST_P(LayerForFactor, CoarsestLayerThatDividesTheFactor) {
    EXPECT_EQ(LayerTree<sv::Bit>::layer_for_binning_factor(GetParam().factor), GetParam().layer);
}

INSTANTIATE_TEST_SUITE_P(Table, LayerForFactor,
                         testing::Values(LayerForFactorCase{100, 0}, LayerForFactorCase{1000, 1},
                                         LayerForFactorCase{5000, 1},
                                         LayerForFactorCase{10'000'000'000'000, 11},
                                         LayerForFactorCase{50, std::nullopt},
                                         LayerForFactorCase{150, std::nullopt}, LayerForFactorCase{0, 16},
                                         LayerForFactorCase{1'000'000'000'000'000'000, 16}));

TEST(LayerTreeValueAt, ShardsAnswerAtEveryTime) {
    LayerTree<sv::Bit> tree;
    tree.push(std::vector<RawEvent>{raw(10, 0, 1), raw(10, 3, 0), raw(12, 0, 1)});
    EXPECT_FALSE(tree.value_at(9, 5, 0).has_value());
    EXPECT_EQ(tree.value_at(10, 0, 0), sv::Bit{1});
    EXPECT_EQ(tree.value_at(10, 2, 0), sv::Bit{1});
    EXPECT_EQ(tree.value_at(10, 3, 0), sv::Bit{0});
    EXPECT_EQ(tree.value_at(11, 0, 0), sv::Bit{0});
    EXPECT_EQ(tree.value_at(20, 0, 1000), sv::Bit{1});
    EXPECT_TRUE(tree.array().accessed());
}

TEST(LayerTreeValueAt, EndOfDisplayBinReadsTheStoredBin) {
    LayerTree<std::int64_t> tree;
    std::vector<RawEvent> events;
    for (std::uint64_t t = 0; t < 200; ++t) events.push_back(raw(t * 40, 0, t));
    tree.push(events);
    ASSERT_NE(tree.layers()[2].bins().find(0), nullptr);  // 250 events per 10^4 fs
    // The stored bin's last value at the last instant of the display bin.
    EXPECT_EQ(tree.value_at(9999, kMax, 10000), 199);
    EXPECT_EQ(tree.value_at(9999, 0, 10000), 199);
    // b = 1 and b = 0 never take the fast path; they still answer.
    EXPECT_EQ(tree.value_at(5000, kMax, 1), 125);
    EXPECT_EQ(tree.value_at(5000, kMax, 0), 125);
    // At the largest time the fast path must not wrap (physical + 1 == 0).
    EXPECT_EQ(tree.value_at(kMax, kMax, 10000), 199);
}

// The shard is chosen by the full logical time: a query at (p, 0) before a
// shard that starts at (p, 1) answers the previous shard's last value.
TEST(LayerTreeValueAt, ShardChosenByLogicalTime) {
    LayerTree<std::int32_t> tree;
    std::vector<RawEvent> events;
    for (std::uint64_t i = 0; i < lt::SHARD_CAPACITY; ++i) events.push_back(raw(i, 0, 7));
    tree.push(events);
    // A full shard takes the rest of its last physical time step, so the next
    // shard starts at (p, 1) only when the first shard ends at an earlier p.
    // Build that situation: the next batch starts at a new physical time p
    // with delta 1, after a query time (p, 0) that has no event.
    const std::uint64_t p = lt::SHARD_CAPACITY + 10;
    tree.push(std::vector<RawEvent>{raw(p, 1, 9), raw(p, 2, 11)});
    ASSERT_EQ(tree.array().shard_count(), 2u);
    EXPECT_EQ(tree.array().shards()[1].first().time, (LogicalTime{p, 1}));
    EXPECT_EQ(tree.value_at(p, 0, 0), 7);
    EXPECT_EQ(tree.value_at(p, 1, 0), 9);
    EXPECT_EQ(tree.value_at(p, 5, 0), 11);
    EXPECT_EQ(tree.value_at(p - 11, 0, 0), 7);
}

TEST(LayerTreePush, EventsThatGoBackInTimeAreDropped) {
    store_test::LogCapture log;
    LayerTree<std::int32_t> tree;
    tree.push(std::vector<RawEvent>{raw(10, 0, 1), raw(20, 0, 2)});
    // Inside a batch and across batches; equal times are fine.
    tree.push(std::vector<RawEvent>{raw(15, 0, 99), raw(20, 0, 3), raw(19, 0, 98), raw(25, 0, 4)});
    EXPECT_EQ(tree.array().event_count(), 4u);
    EXPECT_EQ(tree.latest(), (LogicalTime{25, 0}));
    EXPECT_EQ(tree.value_at(20, 0, 0), 3);
    EXPECT_EQ(tree.value_at(24, 0, 0), 3);
    const auto all = tree.layers()[16].bins().find(0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->min, 1);
    EXPECT_EQ(all->max, 4);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "quarrow::simulation::layer_tree::tree|Dropped events that go back in time"}));
    // A batch that lies wholly in the past stores nothing.
    tree.push(std::vector<RawEvent>{raw(1, 0, 50)});
    EXPECT_EQ(tree.array().event_count(), 4u);
    EXPECT_EQ(tree.latest(), (LogicalTime{25, 0}));
}

TEST(LayerTreeBins, ValueBeforeTheRangeInFrontAndClosingAtTheLimit) {
    LayerTree<std::int64_t> tree;
    tree.push(std::vector<RawEvent>{raw(500, 0, 7), raw(2500, 0, 9)});
    const auto answer = tree.bins_in_range({1000, 4000}, 1000, 10000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->before, 7);
    EXPECT_EQ(answer->bins,
              (std::vector<TimeBin<std::int64_t>>{tb<std::int64_t>(0, 7), tb<std::int64_t>(2000, 9),
                                                  tb<std::int64_t>(10000, 9)}));
    // With the limit at 2500 no closing element is added.
    const auto limited = tree.bins_in_range({1000, 4000}, 1000, 2500);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->bins,
              (std::vector<TimeBin<std::int64_t>>{tb<std::int64_t>(0, 7), tb<std::int64_t>(2000, 9)}));
}

TEST(LayerTreeBins, FirstDisplayBinWithDataGetsNoFrontElement) {
    LayerTree<std::int64_t> tree;
    tree.push(std::vector<RawEvent>{raw(500, 0, 7), raw(1200, 0, 8), raw(1300, 0, 6)});
    const auto answer = tree.bins_in_range({1000, 3000}, 1000, 3000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->before, 7);
    ASSERT_FALSE(answer->bins.empty());
    EXPECT_EQ(answer->bins.front().time, 1000u);
    EXPECT_EQ(answer->bins.front().bin, (sv::LayerBin<std::int64_t>{6, 8, 8, 6}));
}

TEST(LayerTreeBins, AllEventsAfterTheRangeGiveTwoEqualElements) {
    LayerTree<std::int64_t> tree;
    tree.push(std::vector<RawEvent>{raw(7500, 0, 3), raw(9000, 0, 4)});
    const auto answer = tree.bins_in_range({1000, 3000}, 1000, 20000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->before, 3);
    ASSERT_GE(answer->bins.size(), 2u);
    EXPECT_EQ(answer->bins[0], tb<std::int64_t>(7000, 3));
    EXPECT_EQ(answer->bins[1], tb<std::int64_t>(7000, 3));
}

TEST(LayerTreeBins, ZeroStepAnswersNothing) {
    LayerTree<sv::Bit> tree;
    tree.push(std::vector<RawEvent>{raw(5, 0, 1)});
    EXPECT_FALSE(tree.bins_in_range({0, 100}, 0, 100).has_value());
}

// A range that ends at the largest time, or steps that pass it, terminate
// and answer the events there.
TEST(LayerTreeBins, RangesAtTheEndOfTimeTerminate) {
    LayerTree<std::int64_t> tree;
    tree.push(std::vector<RawEvent>{raw(kMax - 3000, 0, 1), raw(kMax - 1500, 0, 2), raw(kMax - 20, 0, 3)});
    const std::uint64_t step = 1000;
    const std::uint64_t start = (kMax - 5000) / step * step;
    const auto answer = tree.bins_in_range({start, kMax}, step, kMax);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bins.back().bin.last, 3);
    for (std::size_t i = 1; i < answer->bins.size(); ++i) {
        EXPECT_LE(answer->bins[i - 1].time, answer->bins[i].time);
    }
    // A step larger than the distance to the end of time.
    const auto wide = tree.bins_in_range({kMax - 4000, kMax}, kMax / 2, kMax);
    ASSERT_TRUE(wide.has_value());
    EXPECT_FALSE(wide->bins.empty());
    // Composite-free coarse step near the end: the look-ahead cannot wrap either.
    const auto coarse = tree.bins_in_range({0, 10}, 1'000'000'000'000'000'000, kMax);
    ASSERT_TRUE(coarse.has_value());
}

// The display bins of bins_in_range equal the raw events folded per display
// bin, for random streams, ranges and steps (no NaN), and `before` is the
// value in effect at the range start.
template <class V, class Gen>
void check_bins_against_raw_events(std::uint64_t seed, Gen value) {
    std::mt19937_64 rng(seed);
    LayerTree<V> tree;
    std::vector<RawEvent> events;
    std::uint64_t t = rng() % 10'000;
    std::uint64_t d = 0;
    for (int batch = 0; batch < 60; ++batch) {
        std::vector<RawEvent> b;
        const int n = static_cast<int>(rng() % 6000);
        for (int i = 0; i < n; ++i) {
            const auto roll = rng() % 100;
            std::uint64_t gap = 0;
            if (roll < 60)
                gap = rng() % 3;
            else if (roll < 90)
                gap = rng() % 400;
            else if (roll < 99)
                gap = rng() % 200'000;
            else
                gap = rng() % 50'000'000;
            t += gap;
            d = gap == 0 ? d + rng() % 2 : rng() % 3;  // deltas move forward within a physical time
            b.push_back(raw(t, d, value(rng)));
        }
        tree.push(b);
        events.insert(events.end(), b.begin(), b.end());
    }
    ASSERT_GT(tree.array().shard_count(), 1u);
    const std::uint64_t steps[] = {100, 300, 1000, 5000, 100'000, 1'000'000, 10'000'000, 123};
    for (int q = 0; q < 60; ++q) {
        const std::uint64_t step = steps[rng() % std::size(steps)];
        // Mostly starts on the step grid, as tiles ask; sometimes anywhere,
        // where a layer rounds each display bin to whole layer bins.
        const bool aligned = rng() % 4 != 0;
        const std::uint64_t start = aligned ? rng() % (t + 1) / step * step : rng() % (t + 1);
        const auto k = LayerTree<V>::layer_for_binning_factor(step);
        const std::uint64_t lf = k ? lt::BINNING_FACTORS[*k] : 1;
        const auto display_bin = [&](std::uint64_t from) {
            return store_test::fold_raw<V>(events, from / lf * lf, (from + step) / lf * lf);
        };
        const std::uint64_t end = start + step * (1 + rng() % 300);
        const std::uint64_t limit = rng() % 2 ? kMax : end + step;
        const auto answer = tree.bins_in_range({start, end}, step, limit);
        ASSERT_TRUE(answer.has_value());

        // Reference display bins from the raw events.
        std::vector<TimeBin<V>> expected;
        std::uint64_t f = start;
        for (; f < end; f += step) {
            if (auto bin = display_bin(f)) expected.push_back({f, *bin});
        }
        if (auto bin = display_bin(f)) {
            expected.push_back({f, *bin});
        } else {
            const auto next = std::partition_point(
                events.begin(), events.end(), [&](const RawEvent& e) { return e.time.physical < f + step; });
            if (next != events.end()) {
                const auto p = next->time.physical;
                expected.push_back(TimeBin<V>::of_value(p - p % step, sv::event_value<V>(*next), 0));
            }
        }
        // Value in effect at (start, 0), or the first event when none is.
        // A layer answers with the last value of the stored layer bin before
        // the one holding start: the value at start when start is aligned.
        std::uint64_t before_at = start;
        if (k && start >= lf && tree.layers()[*k].bins().contains(start / lf - 1)) before_at = start / lf * lf;
        std::optional<V> before;
        const auto at_start = std::partition_point(
            events.begin(), events.end(), [&](const RawEvent& e) { return e.time.physical < before_at; });
        if (at_start != events.begin()) before = sv::event_value<V>(*std::prev(at_start));
        if (!before) before = sv::event_value<V>(events.front());

        auto got = answer->bins;
        EXPECT_TRUE(sv::ValueTraits<V>::equal(answer->before, *before) ||
                    sv::LayerBin<V>::start(answer->before, 0) == sv::LayerBin<V>::start(*before, 0));
        // Strip the phase-3 elements: the front element and the one at the limit.
        if (expected.empty() || expected.front().time > start) {
            ASSERT_FALSE(got.empty());
            EXPECT_LE(got.front().time, start);
            EXPECT_EQ(got.front().bin, sv::LayerBin<V>::start(*before, 0));
            got.erase(got.begin());
        }
        if (got.size() == expected.size() + 1) {
            EXPECT_EQ(got.back().time, limit);
            got.pop_back();
        }
        ASSERT_EQ(got.size(), expected.size()) << "step " << step << " start " << start;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], expected[i]) << "step " << step << " start " << start << " bin " << i;
        }
    }
}

TEST(LayerTreeBins, PropertyBinsEqualRawFolds) {
    check_bins_against_raw_events<std::int64_t>(1, [](auto& r) { return r() % 1000; });
    check_bins_against_raw_events<std::int32_t>(2, [](auto& r) { return r(); });
    check_bins_against_raw_events<double>(
        3, [](auto& r) { return std::bit_cast<std::uint64_t>(double(r() % 100) / 8); });
    check_bins_against_raw_events<sv::Bit>(4, [](auto& r) { return r() % 3; });
    check_bins_against_raw_events<sv::Logic>(5, [](auto& r) { return r() % 11; });
}

// Offloaded shards answer the same as decoded ones.
TEST(LayerTreeBins, AnswersSurviveOffloading) {
    LayerTree<std::int64_t> tree;
    std::vector<RawEvent> events;
    for (std::uint64_t i = 0; i < 3 * lt::SHARD_CAPACITY; ++i) events.push_back(raw(i * 7, 0, i % 13));
    tree.push(events);
    const auto before = tree.bins_in_range({100'000, 2'000'000}, 100'000, kMax);
    const auto value = tree.value_at(1'000'001, 0, 0);
    tree.array().try_offload_all();
    EXPECT_EQ(tree.bins_in_range({100'000, 2'000'000}, 100'000, kMax)->bins, before->bins);
    tree.array().try_offload_all();
    EXPECT_EQ(tree.value_at(1'000'001, 0, 0), value);
}

}  // namespace
