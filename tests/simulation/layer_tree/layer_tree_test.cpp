#include "simulation/layer_tree/layer_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "simulation/layer_tree/composite_layer_tree.hpp"
#include "store_test_support.hpp"

// Heap bytes live on this thread through operator new, by the allocator's
// usable size: what the stores' memory_bytes() figures are checked against.
namespace {
thread_local std::int64_t live_heap_bytes = 0;

void* counted_new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    live_heap_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
    return p;
}
void counted_delete(void* p) noexcept {
    if (p == nullptr) return;
    live_heap_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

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
// value in effect at the range start. Display bins lie on the step's grid; a
// range that starts between two grid points begins with the rest of its bin.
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
    const std::uint64_t steps[] = {100,       300,        1000, 5000,    100'000,
                                   1'000'000, 10'000'000, 123,  150'000, 468'751};
    for (int q = 0; q < 60; ++q) {
        const std::uint64_t step = steps[rng() % std::size(steps)];
        // Mostly starts on the step grid, as tiles ask; sometimes anywhere,
        // as the piece after an expanded time does.
        const bool aligned = rng() % 4 != 0;
        const std::uint64_t start = aligned ? rng() % (t + 1) / step * step : rng() % (t + 1);
        // The display bin from `from` to the next grid point.
        const auto display_bin = [&](std::uint64_t from) {
            return store_test::fold_raw<V>(events, from, from - from % step + step);
        };
        const std::uint64_t end = start + step * (1 + rng() % 300);
        const std::uint64_t limit = rng() % 2 ? kMax : end + step;
        const auto answer = tree.bins_in_range({start, end}, step, limit);
        ASSERT_TRUE(answer.has_value());

        // Reference display bins from the raw events.
        std::vector<TimeBin<V>> expected;
        std::uint64_t f = start;
        for (; f < end; f = f - f % step + step) {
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
        std::optional<V> before;
        const auto at_start = std::partition_point(
            events.begin(), events.end(), [&](const RawEvent& e) { return e.time.physical < start; });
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

// The raw cursor folds a run of values with branch-free loops: for every
// value type, over random runs (NaN at the front and inside for floats,
// unknown values first, inside and alone for std_ulogic vectors, narrow and
// full widths for the signed view), it gives what folding the run in order gives.
template <class V, class Gen>
void check_fold_run(std::uint64_t seed, std::uint32_t width, Gen value) {
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 400; ++round) {
        std::vector<V> run(1 + rng() % 40);
        for (auto& v : run) v = value(rng);
        auto expected = sv::LayerBin<V>::start(run[0], width);
        for (std::size_t i = 1; i < run.size(); ++i) expected.fold(run[i], width);
        const auto got = lt::detail::RawCursor<V>::fold_run(run.data(), run.size(), width);
        ASSERT_EQ(got, expected) << "round " << round << " length " << run.size();
    }
}

TEST(RawCursor, FoldRunEqualsFoldInOrder) {
    check_fold_run<std::int32_t>(1, 0, [](auto& r) { return static_cast<std::int32_t>(r()); });
    check_fold_run<std::int64_t>(2, 0, [](auto& r) { return static_cast<std::int64_t>(r() % 7) - 3; });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check_fold_run<double>(3, 0, [&](auto& r) { return r() % 5 == 0 ? nan : double(r() % 100) / 8 - 6; });
    check_fold_run<sv::Bit>(4, 0, [](auto& r) { return sv::Bit{static_cast<std::uint8_t>(r() % 2)}; });
    // Long runs of one value, now and then broken by the other.
    check_fold_run<sv::Bit>(41, 0, [](auto& r) { return sv::Bit{static_cast<std::uint8_t>(r() % 64 != 0)}; });
    check_fold_run<sv::Bit>(42, 0, [](auto& r) { return sv::Bit{static_cast<std::uint8_t>(r() % 64 == 0)}; });
    check_fold_run<sv::Logic>(5, 0, [](auto& r) { return sv::Logic{static_cast<std::uint8_t>(r() % 9)}; });
    for (const std::uint32_t w : {4u, 64u}) {
        check_fold_run<sv::BitComposite>(
            6 + w, w, [](auto& r) { return sv::BitComposite{r() % 3 == 0 ? r() : r() % 16}; });
        check_fold_run<sv::LogicComposite>(7 + w, w, [](auto& r) {
            return r() % 3 == 0 ? sv::LogicComposite::Unknown(r())
                                : sv::LogicComposite::Known(r() % 3 ? r() % 16 : r());
        });
        check_fold_run<sv::LogicComposite>(8 + w, w,
                                           [](auto& r) { return sv::LogicComposite::Unknown(r()); });
    }
}

// The raw cursor's search from a position guesses where a time lies from
// the shard's spacing and gallops from the guess: whatever the spacing (even,
// bursts of one physical time, a few events far apart, events piled up at one
// end), it finds what a plain search from that position finds, for every
// start position and for times before, between, on and after the events.
TEST(RawCursor, SearchFromAPositionFindsWhatAPlainSearchFinds) {
    struct Shape {
        const char* name;
        std::vector<std::uint64_t> times;
    };
    std::vector<Shape> shapes;
    const auto add = [&](const char* name, auto gen, std::size_t n) {
        Shape s{name, {}};
        std::uint64_t t = 1000;
        for (std::size_t i = 0; i < n; ++i) s.times.push_back(t = gen(i, t));
        shapes.push_back(std::move(s));
    };
    add(
        "even", [](std::size_t, std::uint64_t t) { return t + 400; }, 3000);
    add(
        "bursts", [](std::size_t i, std::uint64_t t) { return i % 50 < 45 ? t : t + 7; }, 3000);
    add(
        "one far event", [](std::size_t i, std::uint64_t t) { return i == 2990 ? t + (1ull << 60) : t + 1; },
        3000);
    add(
        "piled at the start", [](std::size_t i, std::uint64_t t) { return i < 2900 ? t + 1 : t + 1'000'000; },
        3000);
    add(
        "piled at the end", [](std::size_t i, std::uint64_t t) { return i < 100 ? t + 1'000'000 : t + 1; },
        3000);
    add(
        "one time", [](std::size_t, std::uint64_t t) { return t; }, 500);
    add(
        "single", [](std::size_t, std::uint64_t t) { return t; }, 1);
    add(
        "near the end of time", [](std::size_t, std::uint64_t t) { return t + (kMax / 4000); }, 3000);
    std::mt19937_64 rng(11);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        lt::EventColumns<std::int32_t> c;
        for (const std::uint64_t t : s.times) {
            c.times.push_back(LogicalTime{t, rng() % 3});
            c.values.push_back(0);
        }
        const std::size_t n = c.size();
        std::vector<std::uint64_t> probes = {0,
                                             1,
                                             s.times.front(),
                                             s.times.front() + 1,
                                             s.times.back(),
                                             s.times.back() - 1,
                                             s.times.back() + 1,
                                             kMax};
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t at = s.times[rng() % n];
            probes.push_back(at);
            probes.push_back(at + 1);
            probes.push_back(at - 1);
            probes.push_back(s.times.front() + rng() % (s.times.back() - s.times.front() + 1));
        }
        for (int i = 0; i < 400; ++i) {
            const std::size_t from = i < 4 ? std::size_t(i) * n / 3 : rng() % (n + 1);
            for (const std::uint64_t t : probes) {
                const auto begin = c.times.begin() + static_cast<std::ptrdiff_t>(std::min(from, n));
                const auto expected = static_cast<std::size_t>(
                    std::partition_point(begin, c.times.end(),
                                         [&](const LogicalTime& x) { return x.physical < t; }) -
                    c.times.begin());
                ASSERT_EQ(lt::detail::RawCursor<std::int32_t>::gallop(c, from, n, t), expected)
                    << "from " << from << " t " << t;
            }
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

// ---------------------------------------------------------------------------
// The trimming pass and what the tree reports about its memory.

// Every answer of bins_in_range over several ranges and steps, and value_at
// over a grid, as one comparable list.
template <class V>
std::vector<std::string> tree_answers(const LayerTree<V>& tree, std::uint64_t end) {
    std::vector<std::string> out;
    for (const std::uint64_t step : {100ull, 1000ull, 7000ull, 1'000'000ull}) {
        for (std::uint64_t start = 0; start < end; start += end / 7 + 1) {
            const auto answer =
                tree.bins_in_range({start / step * step, start / step * step + 255 * step}, step, end);
            if (!answer) {
                out.push_back("-");
                continue;
            }
            std::string line = fmt::format("{}", answer->before);
            for (const auto& b : answer->bins) {
                line += fmt::format(" {}:{}/{}/{}", b.time, b.bin.min, b.bin.max, b.bin.last);
            }
            out.push_back(line);
        }
    }
    for (std::uint64_t t = 0; t < end + 100; t += end / 501 + 1) {
        const auto v = tree.value_at(t, t % 3, t % 2 ? 1000 : 0);
        out.push_back(v ? fmt::format("{}", *v) : std::string("-"));
    }
    return out;
}

std::vector<RawEvent> counter_events(std::uint64_t n, std::uint64_t from = 0) {
    std::vector<RawEvent> out;
    for (std::uint64_t i = from; i < from + n; ++i) out.push_back(raw(i * 3 + i % 7, i % 2, i * 11 % 1000));
    return out;
}

TEST(LayerTreeTrim, IdleStoreIsCompactedAndAnswersTheSame) {
    const auto events = counter_events(2 * lt::SHARD_CAPACITY + 30'000);
    const auto more = counter_events(50'000, events.size());
    LayerTree<std::int64_t> tree;
    tree.push(events);
    const std::uint64_t end = more.back().time.physical;
    const auto before = tree_answers(tree, end);
    const auto& open = tree.array().shards().back();
    ASSERT_TRUE(open.is_open());

    // The pass right after a push leaves the open shard and the layers alone.
    const std::size_t layers_grown = tree.layers().memory_bytes();
    tree.trim();
    EXPECT_GT(open.segment_count(), 0u);
    EXPECT_FALSE(open.is_compacted());
    EXPECT_EQ(tree.layers().memory_bytes(), layers_grown);

    // The next one, with no push in between, compacts: only frames and
    // exactly sized layers stay.
    const std::size_t segmented_bytes = tree.memory_bytes();
    tree.trim();
    EXPECT_TRUE(open.is_compacted());
    EXPECT_FALSE(open.is_decoded());
    // The seventeen layer objects live on the heap beside their bins.
    std::size_t exact_layers = lt::LAYER_COUNT * sizeof(lt::Layer<std::int64_t>);
    for (std::size_t k = 0; k < lt::LAYER_COUNT; ++k) {
        exact_layers +=
            tree.layers()[k].bins().size() * (sizeof(std::uint64_t) + sizeof(sv::LayerBin<std::int64_t>));
    }
    EXPECT_EQ(tree.layers().memory_bytes(), exact_layers);
    EXPECT_LT(tree.layers().memory_bytes(), layers_grown);
    EXPECT_LT(tree.memory_bytes(), segmented_bytes);
    EXPECT_EQ(open.segment_count(), 0u);
    EXPECT_EQ(tree_answers(tree, end), before);

    // Reading decodes the open shard again; a pass without reads or pushes
    // drops it again and keeps its frame: nothing is compressed again (a
    // compression would fail here).
    EXPECT_TRUE(open.is_decoded());
    const std::vector<std::uint8_t> frame(open.compressed().begin(), open.compressed().end());
    lt::detail::inject_compression_failures(1);
    tree.trim();
    const bool compressed_again = !lt::detail::take_injected_compression_failure();
    lt::detail::inject_compression_failures(0);
    EXPECT_FALSE(compressed_again);
    EXPECT_FALSE(open.is_decoded());
    EXPECT_TRUE(open.is_compacted());
    EXPECT_EQ(std::vector<std::uint8_t>(open.compressed().begin(), open.compressed().end()), frame);

    // A push continues the store: the answers are those of a store that took
    // every event without pauses.
    tree.push(more);
    EXPECT_FALSE(open.is_compacted());
    LayerTree<std::int64_t> reference;
    reference.push(events);
    reference.push(more);
    EXPECT_EQ(tree.array().shard_count(), reference.array().shard_count());
    EXPECT_EQ(tree_answers(tree, end), tree_answers(reference, end));
}

// memory_bytes() against the heap that building the tree took, counted by
// the allocator's usable sizes, and the column blocks it holds, for trees in
// the states a user meets: fed and decoded, read, compacted, and fed again
// after compaction.
template <class Tree, class Feed>
void expect_memory_matches_heap(Feed feed, const char* name) {
    // A first run sets up what the thread keeps for every store (compression
    // staging and the decode scratch list), so the second one counts only the tree.
    for (int run = 0; run < 2; ++run) {
        const std::int64_t base = live_heap_bytes;
        const auto blocks_base = static_cast<std::int64_t>(lt::column_memory_use().in_use);
        auto tree = feed();
        const auto check = [&](const char* when) {
            const auto blocks = static_cast<std::int64_t>(lt::column_memory_use().in_use) - blocks_base;
            const auto heap = static_cast<double>(live_heap_bytes - base + blocks);
            const auto reported = static_cast<double>(tree->memory_bytes());
            // Allocator rounding: a few bytes per allocation.
            const double slack = 0.002 * heap + 1024;
            if (run == 1) {
                EXPECT_NEAR(reported, heap, slack) << name << " " << when;
            }
        };
        check("fed");
        tree->trim();
        tree->trim();
        check("compacted");
        (void)tree->array().value_limits(0, std::numeric_limits<std::uint64_t>::max(), 64);
        check("read back");
        tree->trim();
        check("offloaded");
    }
}

// A tree fed n events made by event(i), in batches of `batch`.
template <class V, class Make>
std::unique_ptr<LayerTree<V>> fed_tree(std::uint64_t n, std::size_t batch, Make event) {
    auto tree = std::make_unique<LayerTree<V>>();
    std::vector<RawEvent> pending;
    for (std::uint64_t i = 0; i < n; ++i) {
        pending.push_back(event(i));
        if (pending.size() == batch || i + 1 == n) {
            tree->push(pending);
            pending.clear();
        }
    }
    return tree;
}

TEST(LayerTreeMemory, ReportedBytesMatchTheHeap) {
    expect_memory_matches_heap<LayerTree<sv::Bit>>(
        [] {
            return fed_tree<sv::Bit>(3 * lt::SHARD_CAPACITY + 50'000, 4096,
                                     [](std::uint64_t i) { return raw(i * 5'000'000, 0, i & 1); });
        },
        "bit clock");
    expect_memory_matches_heap<LayerTree<std::int64_t>>(
        [] {
            std::mt19937_64 rng(3);
            std::uint64_t t = 0;
            return fed_tree<std::int64_t>(lt::SHARD_CAPACITY + 70'000, 100, [&](std::uint64_t) {
                t += 1 + rng() % 5000;
                return raw(t, 0, rng());
            });
        },
        "random i64");
    expect_memory_matches_heap<lt::CompositeLayerTree<sv::LogicComposite>>(
        [] {
            std::mt19937_64 rng(4);
            auto tree = std::make_unique<lt::CompositeLayerTree<sv::LogicComposite>>(32);
            for (std::uint64_t b = 0; b < 300; ++b) {
                std::vector<std::vector<RawEvent>> lists(32);
                for (std::uint64_t i = 0; i < 1000; ++i) {
                    const std::uint64_t word = rng();
                    for (std::uint32_t e = 0; e < 32; ++e) {
                        if ((word >> e) & 1)
                            lists[e].push_back(raw((b * 1000 + i) * 10'000, 1, 2 + (word >> 32 >> e & 1)));
                    }
                }
                std::vector<lt::ElementEvents<RawEvent>> records;
                for (std::uint32_t e = 0; e < 32; ++e)
                    records.push_back({e, std::span<const RawEvent>(lists[e])});
                tree->push(std::span<const lt::ElementEvents<RawEvent>>(records));
            }
            return tree;
        },
        "32-element logic vector");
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
