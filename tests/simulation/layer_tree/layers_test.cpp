/*
 * Tests how a layer of the layer tree folds events into bins. They cover LayerIndex bounds, the
 * per-layer tables of binning factors and minimum event counts, Layer::push storing a bin once it
 * holds enough events, and lt::Layers giving the same bins as seventeen separate Layer objects.
 * They also cover bin_of_range over a ShardedArray, checked against a plain fold of the raw
 * events. The helper push and LayerFixture hand the same batches to a layer and to the event list
 * or array it is compared with, so both sides stay in step. Random streams come from seeded
 * mt19937_64 generators, so every run sees the same events.
 */
#include "simulation/layer_tree/layers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "simulation/layer_tree/sharded_array.hpp"
#include "store_test_support.hpp"

namespace lt = quarrow::simulation::layer_tree;
namespace sv = quarrow::signal_values;
using lt::Layer;
using lt::LayerIndex;
using store_test::raw;
using store_test::RawEvent;

namespace {

// The last representable time; events placed here check that bin arithmetic near the top of the
// range does not wrap.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Feeds a whole vector as one batch, so tests can write braced event lists; it passes 0 as push's
// second argument, as every single-layer test here does.
template <class V>
void push(Layer<V>& layer, const std::vector<RawEvent>& events) {
    layer.push(std::span<const RawEvent>(events), 0);
}

// Layers 0 through 16 are accepted and 17 is the first rejected. 65535 still reaches the bounds
// check while 65536 fails earlier with a conversion error, so the argument passes a checked
// conversion to a type that holds 65535 but not 65536.
TEST(LayerIndexTest, OnlySeventeenLayersExist) {
    ASSERT_TRUE(LayerIndex::create(16).ok());
    EXPECT_EQ(LayerIndex::create(16)->value(), 16);
    EXPECT_EQ(LayerIndex::create(0)->value(), 0);
    const auto beyond = LayerIndex::create(17);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().message(), "layer index 17 out of bounds");
    EXPECT_EQ(LayerIndex::create(65535).error().message(), "layer index 65535 out of bounds");
    EXPECT_EQ(LayerIndex::create(65536).error().message(), "out of range integral type conversion attempted");
}

// Layer k has factor 100·10^k, so layer 16 bins by 10^18. The minimum event count for storing a
// bin is 100 up to layer 10 and 1 from layer 11 on.
TEST(LayerTables, FactorsArePowersOfTenAndMinimaDropAtTheCoarseLayers) {
    std::uint64_t factor = 100;
    for (std::size_t k = 0; k < lt::LAYER_COUNT; ++k) {
        EXPECT_EQ(lt::BINNING_FACTORS[k], factor);
        EXPECT_EQ(lt::MIN_BIN_EVENTS[k], k <= 10 ? 100u : 1u);
        const Layer<sv::Bit> layer(*LayerIndex::create(k));
        EXPECT_EQ(layer.factor(), factor);
        // The multiply is skipped after the last layer only because no later factor is compared.
        if (k + 1 < lt::LAYER_COUNT) factor *= 10;
    }
}

// Layer 0 bins by 100 and stores a bin only at 100 events. Times 0 to 98 put 99 events in bin 0,
// which stays open and unstored. The event at 99 is the hundredth, so the bin is stored as {min 0,
// max 98, first 0, last 7}; LayerBin's field order is min, max, first, last.
TEST(LayerPush, ABinIsStoredOnceItHasEnoughEvents) {
    Layer<std::int32_t> layer(*LayerIndex::create(0));
    std::vector<RawEvent> events;
    for (std::uint64_t t = 0; t < 99; ++t) events.push_back(raw(t, 0, t));
    push(layer, events);
    EXPECT_TRUE(layer.bins().empty());
    ASSERT_TRUE(layer.open().has_value());
    EXPECT_EQ(layer.open()->count, 99u);

    push(layer, {raw(99, 0, 7)});
    ASSERT_EQ(layer.bins().size(), 1u);
    EXPECT_EQ(layer.open()->count, 100u);
    const auto* bin = layer.bins().find(0);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(*bin, (sv::LayerBin<std::int32_t>{0, 98, 0, 7}));

    // The stored open bin is replaced as it grows, then closed.
    push(layer, {raw(99, 1, -5), raw(100, 0, 1)});
    EXPECT_EQ(layer.bins().find(0)->min, -5);
    EXPECT_EQ(layer.bins().find(0)->last, -5);
    EXPECT_EQ(layer.bins().size(), 1u);
    EXPECT_EQ(layer.open()->index, 1u);
}

// The two-argument constructor takes the factor and the minimum count. With minimum 1, each of the
// three events, 100 apart, is stored as its own bin whose four fields all equal its value; with
// minimum 100 none is stored.
TEST(LayerPush, SparseBinsAreStoredOnlyWithMinimumOne) {
    const std::vector<RawEvent> events{raw(50, 0, 1), raw(150, 0, 2), raw(250, 0, 3)};
    Layer<std::int64_t> every(100, 1);
    push(every, events);
    ASSERT_EQ(every.bins().size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto v = static_cast<std::int64_t>(i + 1);
        EXPECT_EQ(*every.bins().find(i), (sv::LayerBin<std::int64_t>{v, v, v, v}));
    }
    Layer<std::int64_t> dense(100, 100);
    push(dense, events);
    EXPECT_TRUE(dense.bins().empty());
}

// Events at physical time 10 with deltas 0 and 5 land in the same bin 0 as the event at 20, so the
// open bin counts 3. The mask records which values the bin has seen.
TEST(LayerPush, DeltasShareTheirPhysicalTimesBinAndRawWordsAreRead) {
    Layer<sv::Logic> logic(100, 1);
    push(logic, {raw(10, 0, 9), raw(10, 5, 0x103), raw(20, 0, 0)});
    ASSERT_EQ(logic.bins().size(), 1u);
    // 9 and 0 read as U (bit 0), 0x103 as "1" (bit 3).
    EXPECT_EQ(logic.bins().find(0)->mask, 0b1001u);
    EXPECT_EQ(logic.bins().find(0)->last, sv::Logic::U());
    EXPECT_EQ(logic.open()->count, 3u);

    // For Bit, raw 2 reads as 0 and 0x101 as 1, so both mask bits are set and first is 0.
    Layer<sv::Bit> bit(100, 1);
    push(bit, {raw(10, 0, 2), raw(11, 0, 0x101)});
    EXPECT_EQ(bit.bins().find(0)->mask, 0b11);
    EXPECT_EQ(bit.bins().find(0)->first, sv::Bit{0});
}

// An empty first batch opens no bin. After one event, stored at once under minimum 1, an empty
// batch leaves the count and the stored bins unchanged.
TEST(LayerPush, EmptyBatchChangesNothing) {
    Layer<sv::Bit> layer(100, 1);
    push(layer, {});
    EXPECT_FALSE(layer.open().has_value());
    push(layer, {raw(5, 0, 1)});
    push(layer, {});
    EXPECT_EQ(layer.open()->count, 1u);
    EXPECT_EQ(layer.bins().size(), 1u);
}

// Near the end of time the bin end must not wrap around to a small number,
// which would close and restart the last bin at every event.
TEST(LayerPush, BinsAtTheEndOfTimeDoNotWrap) {
    // kMax ends in ...615, so these events lie in bin kMax / 100, which starts at kMax - 15 and
    // whose nominal end, kMax + 85, cannot be represented. All three events, over two batches,
    // must stay in that one bin: first 1, last 1, both values in the mask, count 3.
    Layer<sv::Bit> layer(100, 1);
    push(layer, {raw(kMax - 10, 0, 1), raw(kMax - 1, 0, 0)});
    push(layer, {raw(kMax, 0, 1)});
    ASSERT_EQ(layer.bins().size(), 1u);
    const auto* bin = layer.bins().find(kMax / 100);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(bin->first, sv::Bit{1});
    EXPECT_EQ(bin->last, sv::Bit{1});
    EXPECT_EQ(bin->mask, 0b11);
    EXPECT_EQ(layer.open()->count, 3u);
    EXPECT_EQ(layer.open()->last_time, kMax);

    // Layer 16 bins by 10^18; its last bin holds both kMax - 1 and kMax and is stored, because the
    // coarse layers need only one event.
    Layer<sv::Bit> coarse(*LayerIndex::create(16));
    push(coarse, {raw(kMax - 1, 0, 1), raw(kMax, 0, 0)});
    EXPECT_EQ(coarse.open()->count, 2u);
    EXPECT_EQ(coarse.bins().size(), 1u);
}

// The seventeen layers of a tree fold each batch as seventeen separate layers
// would, whatever the spacing of the events: streams dense in one layer and
// sparse in the next, gaps across several decades, equal physical times, the
// end of time, and batches split anywhere.
template <class V, class E>
void expect_layers_match_single_layers(const std::vector<E>& stream, std::size_t batch) {
    // Each single layer gets the same spans and the same second argument, 12, as the tree. The
    // loop runs until at passes the end, so when the stream length is a multiple of the batch size
    // the last pass pushes an empty span, which must also leave both sides equal.
    lt::Layers<V> layers;
    std::vector<Layer<V>> single;
    for (std::size_t k = 0; k < lt::LAYER_COUNT; ++k) single.emplace_back(*LayerIndex::create(k));
    for (std::size_t at = 0; at <= stream.size(); at += batch) {
        const std::size_t end = std::min(stream.size(), at + batch);
        const std::span<const E> part(stream.data() + at, end - at);
        layers.push(part, 12);
        for (auto& layer : single) layer.push(part, 12);
        for (std::size_t k = 0; k < lt::LAYER_COUNT; ++k) {
            SCOPED_TRACE(testing::Message() << "layer " << k << " after event " << end);
            const auto& a = layers[k];
            const auto& b = single[k];
            // Open-bin presence is asserted first so the dereferences below are valid; then index,
            // count, last time and folded bin must all agree.
            ASSERT_EQ(a.open().has_value(), b.open().has_value());
            if (a.open()) {
                EXPECT_EQ(a.open()->index, b.open()->index);
                EXPECT_EQ(a.open()->count, b.open()->count);
                EXPECT_EQ(a.open()->last_time, b.open()->last_time);
                EXPECT_EQ(a.open()->bin, b.open()->bin);
            }
            // Stored bins are compared position by position, which also checks that both sides
            // keep them in the same order.
            ASSERT_EQ(a.bins().size(), b.bins().size());
            for (std::size_t i = 0; i < a.bins().size(); ++i) {
                EXPECT_EQ(a.bins().index_at(i), b.bins().index_at(i));
                EXPECT_EQ(a.bins().bin_at(i), b.bins().bin_at(i));
            }
        }
    }
}

TEST(LayersPush, MatchesEachLayerPushedAlone) {
    std::mt19937_64 rng(7);
    std::vector<RawEvent> decades;  // gaps drawn from 1 fs to 10^15 fs
    std::uint64_t t = 0;
    for (int i = 0; i < 4000; ++i) {
        std::uint64_t gap = 1;
        // d is 0 to 15, so gap is 10^d and the step below adds gap plus up to gap - 1. One draw in
        // three adds nothing, which gives runs of events at the same physical time, all with delta
        // 0.
        for (int d = static_cast<int>(rng() % 16); d > 0; --d) gap *= 10;
        t += rng() % 3 == 0 ? 0 : gap + rng() % gap;
        decades.push_back(raw(t, 0, rng() % 9));
    }
    std::vector<RawEvent> clock;  // 1 ns steps, some with delta cycles
    for (std::uint64_t i = 0; i < 3000; ++i) {
        // Every seventh step also gets a delta-1 event at the same time with the opposite value.
        clock.push_back(raw(i * 1'000'000, 0, i & 1));
        if (i % 7 == 0) clock.push_back(raw(i * 1'000'000, 1, (i + 1) & 1));
    }
    // Times run from 10^18 below the end up to kMax, which appears twice; the coarse layers must
    // bin them without wrapping.
    std::vector<RawEvent> end_of_time;
    for (std::uint64_t d :
         {kMax - std::uint64_t{1'000'000'000'000'000'000}, kMax - 12345, kMax - 100, kMax - 1, kMax, kMax})
        end_of_time.push_back(raw(d, 0, d & 3));
    std::vector<lt::Event<sv::BitComposite>> vector;  // a 12-bit counter, signed view at width 12
    for (const auto& e : clock)
        vector.push_back({e.time, sv::BitComposite{(e.time.physical / 1'000'000) & 0xfff}});
    // A vector of std_logic values that is now and then unknown, starting unknown.
    std::vector<lt::Event<sv::LogicComposite>> logic_vector;
    for (const auto& e : decades) {
        // The product shifted right by 52 keeps its top 12 bits as the vector value. The value is
        // Unknown when the event's value is a multiple of 4, and for the first event.
        const std::uint64_t bits = e.value * 0x9e3779b97f4a7c15ull >> 52;
        logic_vector.push_back({e.time, e.value % 4 == 0 || logic_vector.empty()
                                            ? sv::LogicComposite::Unknown(bits)
                                            : sv::LogicComposite::Known(bits)});
    }
    // Floats with NaN and both zeros among them.
    std::vector<lt::Event<double>> floats;
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0, -1.5, 2.5};
    // The special value picked depends on both the value and the time, so NaN and the two zeros
    // recur at varied spacings.
    for (const auto& e : decades) floats.push_back({e.time, specials[(e.value + e.time.physical) % 5]});
    // 5000 is larger than every stream, so that size pushes each stream as one batch, while size 1
    // checks event-by-event folding.
    for (std::size_t batch : {1ul, 7ul, 100ul, 5000ul}) {
        SCOPED_TRACE(testing::Message() << "batches of " << batch);
        expect_layers_match_single_layers<sv::Logic>(decades, batch);
        expect_layers_match_single_layers<std::int64_t>(decades, batch);
        expect_layers_match_single_layers<std::int32_t>(clock, batch);
        expect_layers_match_single_layers<sv::Bit>(clock, batch);
        expect_layers_match_single_layers<sv::BitComposite>(vector, batch);
        expect_layers_match_single_layers<sv::LogicComposite>(logic_vector, batch);
        expect_layers_match_single_layers<sv::Logic>(end_of_time, batch);
        expect_layers_match_single_layers<double>(end_of_time, batch);
        expect_layers_match_single_layers<double>(floats, batch);
    }
}

// A layer over a small-capacity array, so that ranges cross shards.
struct LayerFixture {
    // The layer below bins by 100 and stores only bins with at least 3 events.
    lt::ShardedArray<std::int64_t> array{7};
    Layer<std::int64_t> layer{100, 3};
    std::vector<RawEvent> events;

    // Pushes a batch to the array, the layer and the list of all events, keeping the three in step
    // for comparisons with fold_raw.
    void add(const std::vector<RawEvent>& batch) {
        array.push(std::span<const RawEvent>(batch));
        layer.push(std::span<const RawEvent>(batch), 0);
        events.insert(events.end(), batch.begin(), batch.end());
    }
};

TEST(LayerBinOfRange, RangesAreRoundedToWholeBins) {
    LayerFixture f;
    // bin 1 dense (stored), bin 2 sparse (raw), bin 3 dense.
    f.add({raw(110, 0, 5), raw(120, 0, -3), raw(130, 0, 8), raw(250, 0, 20), raw(310, 0, 1), raw(320, 0, 2),
           raw(330, 0, 3)});
    ASSERT_TRUE(f.layer.bins().contains(1));
    ASSERT_FALSE(f.layer.bins().contains(2));

    // 150..250 rounds down to 100..200, which covers only bin 1: min -3, max 8, first 5, last 8.
    // 150..199 rounds to the empty range 100..100, and a reversed range gives nothing.
    const auto only_bin_1 = f.layer.bin_of_range(f.array, 150, 250, 0);
    ASSERT_TRUE(only_bin_1.has_value());
    EXPECT_EQ(*only_bin_1, (sv::LayerBin<std::int64_t>{-3, 8, 5, 8}));
    EXPECT_FALSE(f.layer.bin_of_range(f.array, 150, 199, 0).has_value());
    EXPECT_FALSE(f.layer.bin_of_range(f.array, 400, 300, 0).has_value());

    // Mixed stored and raw bins give the same bin as the raw events.
    for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 400},
                                   {100, 300},
                                   {200, 400},
                                   {250, 350},
                                   {0, 1000},
                                   {300, 301}}) {
        // fold_raw gets the bounds rounded down to multiples of 100, matching how bin_of_range
        // treats them.
        EXPECT_EQ(f.layer.bin_of_range(f.array, from, to, 0),
                  store_test::fold_raw<std::int64_t>(f.events, from / 100 * 100, to / 100 * 100))
            << from << ".." << to;
    }
}

TEST(LayerBinOfRange, EndOfTimeRangeTerminates) {
    LayerFixture f;
    f.add({raw(kMax - 500, 0, 1), raw(kMax - 499, 0, 2), raw(kMax - 498, 0, 3), raw(kMax - 150, 0, 4)});
    const auto bin = f.layer.bin_of_range(f.array, kMax - 1000, kMax, 0);
    ASSERT_TRUE(bin.has_value());
    // The range reaches to the end of time: the last, cut-short bin is included.
    EXPECT_EQ(*bin, store_test::fold_raw<std::int64_t>(f.events, (kMax - 1000) / 100 * 100, kMax));
    EXPECT_EQ(bin->last, 4);
    f.add({raw(kMax - 10, 0, 9)});
    EXPECT_EQ(f.layer.bin_of_range(f.array, kMax - 1000, kMax, 0)->last, 9);
    // kMax - 50 rounds down to kMax - 115, so only the event at kMax - 10 lies in the range, and
    // it is both first and last.
    EXPECT_EQ(f.layer.bin_of_range(f.array, kMax - 50, kMax, 0)->first, 9);
}

// For random streams and random ranges, a layer's answer equals the fold of
// the raw events of the bin-aligned range, whatever mix of stored and raw bins
// it walks; the hint of a walk must not change the answer either.
TEST(LayerBinOfRange, PropertyStoredAndRawBinsAgreeWithRawEvents) {
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 20; ++round) {
        // An array capacity of 1 to 300, a factor of 100, 200 or 300, and a minimum of 1 to 20
        // vary the mix of stored and raw bins and how often ranges cross shards.
        lt::ShardedArray<std::int64_t> array(1 + rng() % 300);
        Layer<std::int64_t> layer(100 * (1 + rng() % 3), 1 + rng() % 20);
        std::vector<RawEvent> events;
        std::uint64_t t = rng() % 1000;
        for (int batch = 0; batch < 30; ++batch) {
            std::vector<RawEvent> b;
            const int n = static_cast<int>(rng() % 200);
            for (int i = 0; i < n; ++i) {
                const auto roll = rng() % 10;
                // Seven steps in ten add 0 to 2, two add up to 299 and one adds up to 4999. This
                // gives dense runs, sparse bins and gaps of many bins.
                t += roll < 7 ? rng() % 3 : (roll < 9 ? rng() % 300 : rng() % 5000);
                b.push_back(raw(t, rng() % 3, rng() % 50));
            }
            array.push(std::span<const RawEvent>(b));
            layer.push(std::span<const RawEvent>(b), 0);
            events.insert(events.end(), b.begin(), b.end());
        }
        std::size_t hint = 0;
        std::uint64_t walk = 0;
        for (int q = 0; q < 200; ++q) {
            // Queries may start past the last event and reach up to 3000 further; the expected
            // side rounds their bounds down to the factor.
            const std::uint64_t from = rng() % (t + 2000);
            const std::uint64_t to = from + rng() % 3000;
            const std::uint64_t f = layer.factor();
            const auto expected = store_test::fold_raw<std::int64_t>(events, from / f * f, to / f * f);
            EXPECT_EQ(layer.bin_of_range(array, from, to, 0), expected);
            // A forward walk reusing the hint.
            const std::uint64_t step = f * (1 + rng() % 4);
            EXPECT_EQ(layer.bin_of_range(array, walk, walk + step, 0, &hint),
                      store_test::fold_raw<std::int64_t>(events, walk, walk + step));
            walk += step;
        }
    }
}

// Bins are put at indices 2, 3, 7, 20, 21 and 50. For each query from 0 to 59, the expected
// position is found by a linear scan for the first index not below it, and every hint from 0 to
// one past the size must give that same position.
TEST(StoredBinsTest, LowerBoundWithAnyHint) {
    lt::StoredBins<sv::Bit> bins;
    for (std::uint64_t i : {2, 3, 7, 20, 21, 50}) bins.put(i, sv::LayerBin<sv::Bit>::start(sv::Bit{1}));
    for (std::uint64_t index = 0; index < 60; ++index) {
        std::size_t expected = 0;
        while (expected < bins.size() && bins.index_at(expected) < index) ++expected;
        for (std::size_t hint = 0; hint <= bins.size() + 1; ++hint) {
            EXPECT_EQ(bins.lower_bound(index, hint), expected) << index << " hint " << hint;
        }
    }
    // Out-of-order insertion stays sorted.
    bins.put(10, sv::LayerBin<sv::Bit>::start(sv::Bit{0}));
    EXPECT_EQ(bins.index_at(3), 10u);
    EXPECT_EQ(bins.find(10)->mask, 0b01);
}

}  // namespace
