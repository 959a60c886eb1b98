/*
 * Exercises a tree that merges per-element events into composite vector values. Push takes a batch
 * of element records and keeps each element's latest value. Once every element within the width
 * has a value, it emits one composite event per distinct time across elements, element 0 in the
 * most significant bit. Emitted events are stored in shards and folded into layers of bins, which
 * bin_at, value_at and bins_in_range read back. Tests cover merge order, dropped and out-of-order
 * records, Logic elements making Unknown values, zero and wide widths, trimming to a compacted
 * store, and random bins checked against raw folds.
 */
#include "simulation/layer_tree/composite_layer_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store_test_support.hpp"

namespace lt = quarrow::simulation::layer_tree;
namespace sv = quarrow::signal_values;
using lt::CompositeLayerTree;
using store_test::raw;
using store_test::RawEvent;
using sv::BitComposite;
using sv::Logic;
using sv::LogicComposite;
using tavrin::LogicalTime;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Element records of one batch, owning their events.
struct Batch {
    // Each element's events are owned here, so the spans that records hands out stay valid while
    // the Batch lives unchanged.
    std::vector<std::pair<std::uint32_t, std::vector<RawEvent>>> lists;

    Batch& add(std::uint32_t element, std::vector<RawEvent> events) {
        lists.emplace_back(element, std::move(events));
        return *this;
    }
    std::vector<lt::ElementEvents<RawEvent>> records() const {
        std::vector<lt::ElementEvents<RawEvent>> out;
        for (const auto& [element, events] : lists)
            out.push_back({element, std::span<const RawEvent>(events)});
        return out;
    }
};

template <class V>
std::vector<lt::Event<V>> push(CompositeLayerTree<V>& tree, const Batch& batch) {
    return tree.push(batch.records());
}

lt::Event<BitComposite> bc(std::uint64_t p, std::uint64_t d, std::uint64_t bits) {
    return {LogicalTime{p, d}, BitComposite{bits}};
}

// At 10 element 2 has no value, so nothing is emitted or stored, though elements 0 and 1 keep
// theirs. When element 2 arrives at 20 the event is at 20 with element 0 as bit 2: 0b101.
TEST(CompositePush, WaitsUntilEveryElementHasAValue) {
    CompositeLayerTree<BitComposite> tree(3);
    auto answer = push(tree, Batch{}.add(0, {raw(10, 0, 1)}).add(1, {raw(10, 0, 0)}));
    EXPECT_TRUE(answer.empty());
    EXPECT_FALSE(tree.latest().has_value());
    EXPECT_TRUE(tree.array().empty());
    EXPECT_EQ(tree.element_value(0), 1);
    EXPECT_EQ(tree.element_value(1), 0);
    EXPECT_EQ(tree.element_value(2), std::nullopt);

    answer = push(tree, Batch{}.add(2, {raw(20, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(20, 0, 0b101)}));
    EXPECT_EQ(tree.latest(), (LogicalTime{20, 0}));
    // value_at 25 reports the value in effect then, from the event at 20.
    EXPECT_EQ(tree.value_at(25, 0, 0), BitComposite{5});
}

// Both elements start at 0. Element 0 rising at 10 gives 0b10, element 1 rising at 20 gives 0b11,
// and element 0 falling at 30 gives 0b01.
TEST(CompositePush, MergesElementListsByTime) {
    CompositeLayerTree<BitComposite> tree(2);
    push(tree, Batch{}.add(0, {raw(1, 0, 0)}).add(1, {raw(1, 0, 0)}));
    const auto answer = push(tree, Batch{}.add(0, {raw(10, 0, 1), raw(30, 0, 0)}).add(1, {raw(20, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(10, 0, 2), bc(20, 0, 3), bc(30, 0, 1)}));
}

// At 3 element 1 has no value, so the only event is at 5, where element 0's value from 3 still
// holds.
TEST(CompositePush, AnElementWithoutValueHoldsBackEarlierTimes) {
    CompositeLayerTree<BitComposite> tree(2);
    const auto answer = push(tree, Batch{}.add(1, {raw(5, 0, 1)}).add(0, {raw(3, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(5, 0, 0b11)}));
}

// The first events of both elements at time 4 form 0b11, and element 0's second event at that same
// time stays a separate event, 0b01.
TEST(CompositePush, SameTimesMakeOneEventAcrossElementsAndTwoWithinOne) {
    CompositeLayerTree<BitComposite> tree(2);
    const auto answer = push(tree, Batch{}.add(0, {raw(4, 0, 1), raw(4, 0, 0)}).add(1, {raw(4, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(4, 0, 0b11), bc(4, 0, 0b01)}));
}

// The second record for element 0 replaces the first, so its events at 1 and 2 are never emitted.
TEST(CompositePush, ALaterRecordForTheSameElementReplacesTheEarlierOne) {
    CompositeLayerTree<BitComposite> tree(1);
    const auto answer = push(tree, Batch{}.add(0, {raw(1, 0, 1), raw(2, 0, 0)}).add(0, {raw(3, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(3, 0, 1)}));
}

TEST(CompositePush, LogicElementsMakeKnownOrUnknownValues) {
    CompositeLayerTree<LogicComposite> tree(4);
    // "1", "H", "L", "0" is Known 0b1100.
    auto answer = push(tree, Batch{}
                                 .add(0, {raw(10, 0, 3)})
                                 .add(1, {raw(10, 0, 7)})
                                 .add(2, {raw(10, 0, 6)})
                                 .add(3, {raw(10, 0, 2)}));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].value, LogicComposite::Known(0b1100));
    answer = push(tree, Batch{}.add(2, {raw(20, 0, 4), raw(30, 0, 7)}));  // Z, then H
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_TRUE(answer[0].value.unknown);
    EXPECT_EQ(answer[1].value, LogicComposite::Known(0b1110));
    // The coarse layer's bin saw the Unknown value.
    const auto* bin = tree.layers()[16].bins().find(0);
    ASSERT_NE(bin, nullptr);
    EXPECT_TRUE(bin->has_unknown);
    EXPECT_TRUE(bin->has_known);
    EXPECT_EQ(bin->unsigned_min, 0b1100u);
    EXPECT_EQ(bin->unsigned_max, 0b1110u);
    EXPECT_EQ(bin->signed_min, -4);  // 0b1100 at width 4
}

// Element 2 is beyond width 2 and is dropped while elements 0 and 1 still form 0b11. A batch
// holding only element 7 emits nothing. The two pushes with dropped records log two lines.
TEST(CompositePush, ElementsBeyondTheWidthAreRejected) {
    store_test::LogCapture log;
    CompositeLayerTree<BitComposite> tree(2);
    const auto answer =
        push(tree, Batch{}.add(0, {raw(1, 0, 1)}).add(2, {raw(1, 0, 1)}).add(1, {raw(1, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(1, 0, 0b11)}));
    EXPECT_TRUE(push(tree, Batch{}.add(7, {raw(2, 0, 0)})).empty());
    EXPECT_EQ(tree.array().event_count(), 1u);
    EXPECT_EQ(log.lines().size(), 2u);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(
            line,
            "quarrow::simulation::layer_tree::composite_layer_tree|Dropped events of elements beyond the "
            "vector's width");
    }
}

// 5 lies before the stored 10, and 11 before the 12 just accepted, so both are skipped; the
// element's value comes from the event at 13.
TEST(CompositePush, EventsThatGoBackInTimeAreNeverStored) {
    CompositeLayerTree<BitComposite> tree(1);
    push(tree, Batch{}.add(0, {raw(10, 0, 1)}));
    // Before the latest stored event, and backwards inside one list.
    const auto answer =
        push(tree, Batch{}.add(0, {raw(5, 0, 0), raw(12, 0, 0), raw(11, 0, 1), raw(13, 0, 1)}));
    EXPECT_EQ(answer, (std::vector<lt::Event<BitComposite>>{bc(12, 0, 0), bc(13, 0, 1)}));
    EXPECT_EQ(tree.array().event_count(), 3u);
    EXPECT_EQ(tree.element_value(0), 1);
}

// With width 0 every element is beyond the width, so nothing is stored and no value can be read.
TEST(CompositeWidths, ZeroAndWideVectorsAreSafe) {
    CompositeLayerTree<BitComposite> empty(0);
    EXPECT_TRUE(push(empty, Batch{}.add(0, {raw(1, 0, 1)})).empty());
    EXPECT_TRUE(empty.array().empty());
    EXPECT_FALSE(empty.value_at(1, 0, 0).has_value());

    // 70 elements: the value keeps the last 64 elements' bits.
    CompositeLayerTree<BitComposite> wide(70);
    Batch all;
    for (std::uint32_t e = 0; e < 70; ++e) all.add(e, {raw(1, 0, e == 0 || e == 69 ? 1 : 0)});
    const auto answer = push(wide, all);
    ASSERT_EQ(answer.size(), 1u);
    // Element 0 would be bit 69 and element 69 is bit 0, so only the latter survives: the value is
    // 1.
    EXPECT_EQ(answer[0].value.bits, 1u);
    const auto bins = wide.bins_in_range({0, 1000}, 100, 70);
    ASSERT_FALSE(bins.empty());
    EXPECT_EQ(bins.front().bin.unsigned_max, 1u);
}

TEST(CompositeBinAt, FromLayerOrShards) {
    CompositeLayerTree<BitComposite> tree(1);
    // Nothing is stored yet, so there is no bin.
    EXPECT_FALSE(tree.bin_at(10, 0, 100).has_value());
    push(tree, Batch{}.add(0, {raw(50, 0, 1), raw(70, 0, 0)}));
    // Before the first event: the first event.
    EXPECT_EQ(tree.bin_at(10, 0, 100), (std::pair<std::uint64_t, BitComposite>{50, BitComposite{1}}));
    // From the shards: the last event strictly before the time.
    EXPECT_EQ(tree.bin_at(70, 0, 100), (std::pair<std::uint64_t, BitComposite>{50, BitComposite{1}}));
    // (70,0) is strictly before (70,1), so the event at 70 answers.
    EXPECT_EQ(tree.bin_at(70, 1, 100), (std::pair<std::uint64_t, BitComposite>{70, BitComposite{0}}));
    // From a coarse layer (min 1): the stored bin before the time's bin,
    // when the time starts a layer bin.
    const std::uint64_t f13 = 10'000'000'000'000;
    // With step 10^13 the time 10^13 begins a coarse bin, so the stored bin before it, at 0,
    // answers with value 0.
    EXPECT_EQ(tree.bin_at(f13, 0, f13), (std::pair<std::uint64_t, BitComposite>{0, BitComposite{0}}));
    // Inside a layer bin, the value in effect there: the shards answer.
    EXPECT_EQ(tree.bin_at(f13 + 5, 0, f13), (std::pair<std::uint64_t, BitComposite>{70, BitComposite{0}}));
    // A new event inside that bin now answers for a later time within it.
    push(tree, Batch{}.add(0, {raw(f13 + 3, 0, 1)}));
    EXPECT_EQ(tree.bin_at(f13 + 5, 0, f13),
              (std::pair<std::uint64_t, BitComposite>{f13 + 3, BitComposite{1}}));
    // A zero step neither divides nor loops.
    EXPECT_TRUE(tree.bin_at(80, 0, 0).has_value());
}

TEST(CompositeBins, RangesWithLookAheadAndZeroStep) {
    CompositeLayerTree<LogicComposite> tree(2);
    push(tree,
         Batch{}.add(0, {raw(100, 0, 3), raw(5000, 0, 2)}).add(1, {raw(100, 0, 1)}));  // "1X", then "0X"
    push(tree, Batch{}.add(1, {raw(5100, 0, 2)}));                                     // "00"
    // Step 1000 over [0,1000) holds the events at 100, where element 1 is X, so the bin has an
    // Unknown value.
    auto bins = tree.bins_in_range({0, 1000}, 1000, 2);
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_EQ(bins[0].time, 0u);
    EXPECT_TRUE(bins[0].bin.has_unknown);
    // Nothing in [1000, 2000): the next event after it, at 5000, rounded down.
    EXPECT_EQ(bins[1].time, 5000u);
    EXPECT_TRUE(bins[1].bin.has_unknown);
    EXPECT_FALSE(bins[1].bin.has_known);
    EXPECT_EQ(bins[1].bin.signed_min, 0);

    // In [5000,6000) "0X" at 5000 is followed by "00" at 5100, so the bin ends on Known 0.
    bins = tree.bins_in_range({5000, 6000}, 1000, 2);
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_TRUE(bins[0].bin.has_known);
    EXPECT_EQ(bins[0].bin.last, LogicComposite::Known(0));

    // A zero step gives no bins.
    EXPECT_TRUE(tree.bins_in_range({0, 1000}, 0, 2).empty());
    // End of time: terminates.
    EXPECT_TRUE(tree.bins_in_range({kMax - 10, kMax}, 1000, 2).empty());
}

// An idle composite store is compacted by the trimming pass, answers as
// before, and merges the next batch onto the elements' kept values.
TEST(CompositeTrim, CompactedStoreAnswersTheSameAndTakesTheNextBatch) {
    constexpr std::uint32_t kWidth = 4;
    // Feeds counts from to to-1 at time c*1000 as a 4-bit counter. Element e carries bit 3-e and
    // gets an event only when that bit flips, as c ^ (c-1) shows, or for all four at 0. Each c
    // therefore yields exactly one composite event, worth c & 0xF; the lambda returns the number
    // emitted.
    const auto feed = [](CompositeLayerTree<BitComposite>& tree, std::uint64_t from, std::uint64_t to) {
        Batch batch;
        std::vector<std::vector<RawEvent>> lists(kWidth);
        for (std::uint64_t c = from; c < to; ++c) {
            const std::uint64_t changed = c == 0 ? 0xF : (c ^ (c - 1)) & 0xF;
            for (std::uint32_t e = 0; e < kWidth; ++e) {
                const std::uint32_t bit = kWidth - 1 - e;
                if ((changed >> bit) & 1) lists[e].push_back(raw(c * 1000, 0, (c >> bit) & 1));
            }
        }
        for (std::uint32_t e = 0; e < kWidth; ++e) batch.add(e, lists[e]);
        return push(tree, batch).size();
    };
    // Samples bin_at at step 10^6 and 40-bin windows of bins_in_range at step 10^5 every 9,999,991
    // units up to 4*10^8, kept as strings for comparison.
    const auto answers = [](const CompositeLayerTree<BitComposite>& tree) {
        std::vector<std::string> out;
        for (std::uint64_t t = 0; t < 400'000'000; t += 9'999'991) {
            const auto at = tree.bin_at(t, 0, 1'000'000);
            out.push_back(at ? fmt::format("{}={}", at->first, at->second.bits) : std::string("-"));
            for (const auto& b : tree.bins_in_range({t, t + 40 * 100'000}, 100'000, kWidth)) {
                out.push_back(fmt::format("{}:{}/{}/{}", b.time, b.bin.unsigned_min, b.bin.unsigned_max,
                                          b.bin.last.bits));
            }
        }
        return out;
    };
    CompositeLayerTree<BitComposite> tree(kWidth);
    ASSERT_EQ(feed(tree, 0, 300'000), 300'000u);
    const auto before = answers(tree);
    // After two trimming passes the last, open shard must report compaction and answer exactly as
    // before.
    tree.trim();
    tree.trim();
    // open is a reference into the shard list, read again after the next feed.
    const auto& open = tree.array().shards().back();
    EXPECT_TRUE(open.is_compacted());
    EXPECT_EQ(answers(tree), before);

    // The next batch builds on the elements' kept values: 100,000 more events and no longer
    // compacted. The answers must equal those of a tree fed all 400,000 counts without trimming.
    ASSERT_EQ(feed(tree, 300'000, 400'000), 100'000u);
    EXPECT_FALSE(open.is_compacted());
    CompositeLayerTree<BitComposite> reference(kWidth);
    feed(reference, 0, 400'000);
    EXPECT_EQ(tree.array().event_count(), 400'000u);
    EXPECT_EQ(answers(tree), answers(reference));
    // The last count, 399,999 at time 399,999,000, has the value 399,999 & 0xF.
    EXPECT_EQ(tree.array().last_event(),
              (lt::Event<BitComposite>{{399'999'000, 0}, BitComposite{399'999 & 0xF}}));
}

// Composite bins folded by the layers agree with the composite events folded raw.
TEST(CompositeBins, PropertyBinsEqualFoldsOfCompositeEvents) {
    std::mt19937_64 rng(99);
    const std::uint32_t width = 5;
    CompositeLayerTree<LogicComposite> tree(width);
    std::vector<lt::Event<LogicComposite>> stored;
    std::uint64_t t = 0;
    // 400 batches; after the first, each element is left out one time in three.
    for (int b = 0; b < 400; ++b) {
        Batch batch;
        for (std::uint32_t e = 0; e < width; ++e) {
            if (b > 0 && rng() % 3 == 0) continue;
            std::vector<RawEvent> list;
            std::uint64_t te = t;
            // Up to 39 events per list, starting from t. Steps are mostly 0 to 2, one in five up
            // to 1999. Values are 2 or 3, with 4, Unknown, one time in twenty.
            const int n = static_cast<int>(rng() % 40);
            for (int i = 0; i < n; ++i) {
                te += rng() % 5 == 0 ? rng() % 2000 : rng() % 3;
                list.push_back(raw(te, 0, rng() % 20 == 0 ? 4 : 2 + rng() % 2));
            }
            batch.add(e, std::move(list));
        }
        const auto answer = push(tree, batch);
        stored.insert(stored.end(), answer.begin(), answer.end());
        // Moves t to the latest physical time any list of this batch reached, where the next
        // batch's lists begin.
        for (const auto& [e, list] : batch.lists) {
            if (!list.empty()) t = std::max(t, list.back().time.physical);
        }
    }
    ASSERT_FALSE(stored.empty());
    // Emitted events must be in time order across all batches.
    for (std::size_t i = 1; i < stored.size(); ++i) ASSERT_LE(stored[i - 1].time, stored[i].time);
    for (int q = 0; q < 100; ++q) {
        // Steps are 100*2^k for k from 0 to 5. The start is a multiple of the step at or below t,
        // and the range spans 1 to 50 steps.
        const std::uint64_t step = std::uint64_t{100} << (rng() % 6);
        const std::uint64_t start = rng() % (t + 1) / step * step;
        const std::uint64_t end = start + step * (1 + rng() % 50);
        const auto bins = tree.bins_in_range({start, end}, step, width);
        std::size_t at = 0;
        for (std::uint64_t f = start; f < end; f += step) {
            // Folds the emitted events of [f, f+step) as the layers do: start from the first and
            // fold the rest with the width.
            std::optional<sv::LayerBin<LogicComposite>> expected;
            for (const auto& e : stored) {
                if (e.time.physical < f || e.time.physical >= f + step) continue;
                if (!expected)
                    expected = sv::LayerBin<LogicComposite>::start(e.value, width);
                else
                    expected->fold(e.value, width);
            }
            // Empty bins are skipped, so the tree's bins are matched in order against the
            // non-empty ones; entries after the last match are not checked.
            if (!expected) continue;
            ASSERT_LT(at, bins.size());
            EXPECT_EQ(bins[at].time, f);
            EXPECT_EQ(bins[at].bin, *expected);
            ++at;
        }
    }
}

}  // namespace
