/*
 * Checks LayerBin, the per-layer summary of a run of signal values: start opens a bin from one
 * value, fold adds later values in order, and merge appends a later bin. Number bins track min,
 * max, first and last. In float bins, a NaN that arrives after a number never becomes a limit. Bit
 * and Logic bins collect a mask of the values seen. Composite bins keep signed and unsigned limits
 * read at a given width, and Unknown logic composites stay out of those limits. A randomized
 * property ties fold and merge together: folding pieces and merging them in order must equal
 * folding the whole sequence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "signal_values/signal_values.hpp"

namespace sv = quarrow::signal_values;
using sv::Bit;
using sv::BitComposite;
using sv::LayerBin;
using sv::Logic;
using sv::LogicComposite;

namespace {

// Folds the values left to right into one bin, starting from the front value, so the vector must
// not be empty; the same width goes to start and to every fold, and it is 0 where a test gives
// none.
template <class V>
LayerBin<V> fold_all(const std::vector<V>& values, std::uint32_t width = 0) {
    auto bin = LayerBin<V>::start(values.front(), width);
    for (std::size_t i = 1; i < values.size(); ++i) bin.fold(values[i], width);
    return bin;
}

TEST(NumberBins, FoldAndMerge) {
    const auto bin = fold_all<std::int64_t>({3, 1, 2});
    // For the folded sequence 3, 1, 2 the expected bin reads min 1, max 3, first 3 and last 2.
    EXPECT_EQ(bin, (LayerBin<std::int64_t>{1, 3, 3, 2}));

    auto a = fold_all<std::int32_t>({1, 5});
    // Merging {3, 0} after {1, 5} keeps the earlier first value 1 and takes the later last value
    // 0, while the limits widen to 0 and 5.
    a.merge(fold_all<std::int32_t>({3, 0}));
    EXPECT_EQ(a, (LayerBin<std::int32_t>{0, 5, 1, 0}));

    // Integers compare signed.
    EXPECT_EQ(fold_all<std::int32_t>({-1, 1}).min, -1);
}

TEST(FloatBins, NanNeverReplacesALimit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN start makes both limits NaN, and 1.0 never compares past them, so the limits stay NaN
    // while last still moves to 1.0.
    const auto nan_first = fold_all<double>({nan, 1.0});
    EXPECT_TRUE(std::isnan(nan_first.min));
    EXPECT_TRUE(std::isnan(nan_first.max));
    EXPECT_EQ(nan_first.last, 1.0);

    const auto nan_middle = fold_all<double>({1.0, nan, 2.0});
    EXPECT_EQ(nan_middle.min, 1.0);
    EXPECT_EQ(nan_middle.max, 2.0);
    EXPECT_EQ(nan_middle.last, 2.0);

    // The middle NaN is skipped for the limits, so -2.0 is compared with 1.0 and becomes the new
    // min.
    const auto nan_then_lower = fold_all<double>({1.0, nan, -2.0});
    EXPECT_EQ(nan_then_lower.min, -2.0);
    EXPECT_EQ(nan_then_lower.max, 1.0);

    // Merging: a NaN limit on either side keeps the earlier piece's limit.
    auto a = fold_all<double>({1.0, 3.0});
    // The NaN limits of the merged piece leave 1.0 and 3.0 in place, but its last value 1.0 still
    // replaces 3.0.
    a.merge(nan_first);
    EXPECT_EQ(a.min, 1.0);
    EXPECT_EQ(a.max, 3.0);
    EXPECT_EQ(a.last, 1.0);
    auto b = nan_first;
    // Here the earlier piece holds the NaN limit, and -5.0 does not displace it.
    b.merge(fold_all<double>({-5.0}));
    EXPECT_TRUE(std::isnan(b.min));
}

TEST(BitAndLogicBins, MasksCollectTheValuesSeen) {
    const auto bit = fold_all<Bit>({Bit{1}, Bit{0}, Bit{1}});
    // Each value sets one mask bit, bit 0 for 0 and bit 1 for 1, so seeing both gives 0b11.
    EXPECT_EQ(bit, (LayerBin<Bit>{Bit{1}, Bit{1}, 0b11}));
    EXPECT_EQ(LayerBin<Bit>::start(Bit{0}).mask, 0b01);

    auto logic = fold_all<Logic>({Logic::Zero(), Logic::One()});
    // Logic mask bits follow the UX01ZWLH- index order: Zero is index 2 and One is index 3, giving
    // 0b1100, and Z adds bit 4.
    EXPECT_EQ(logic.mask, 0b1100u);
    logic.fold(Logic::Z());
    EXPECT_EQ(logic.mask, 0b11100u);
    EXPECT_EQ(logic.first, Logic::Zero());
    EXPECT_EQ(logic.last, Logic::Z());

    auto merged = LayerBin<Logic>::start(Logic::U());
    merged.merge(logic);
    // Merging ORs the masks, so U's bit 0 joins 0b11100, while first stays with the earlier bin
    // and last comes from the later one.
    EXPECT_EQ(merged.mask, 0b11101u);
    EXPECT_EQ(merged.first, Logic::U());
    EXPECT_EQ(merged.last, Logic::Z());
}

TEST(BitCompositeBins, SignedAndUnsignedLimitsFollowTheWidth) {
    // Width 4: 0xF is -1 signed and 15 unsigned; 0x7 is 7 both ways.
    const auto bin = fold_all<BitComposite>({BitComposite{0x7}, BitComposite{0xF}, BitComposite{0x2}}, 4);
    // Signed limits read 0xF as -1 and 0x7 as 7, while unsigned limits read 0x2 as 2 and 0xF as
    // 15, so each pair follows its own ordering.
    EXPECT_EQ(bin.signed_min, -1);
    EXPECT_EQ(bin.signed_max, 7);
    EXPECT_EQ(bin.unsigned_min, 2u);
    EXPECT_EQ(bin.unsigned_max, 15u);
    EXPECT_EQ(bin.first, BitComposite{0x7});
    EXPECT_EQ(bin.last, BitComposite{0x2});
    // Widths outside 1..64 are safe.
    EXPECT_EQ(LayerBin<BitComposite>::start(BitComposite{~0ull}, 0).signed_min, 0);
    EXPECT_EQ(LayerBin<BitComposite>::start(BitComposite{~0ull}, 99).signed_min, -1);
}

TEST(LogicCompositeBins, UnknownValuesTakeNoPartInTheLimits) {
    auto bin = LayerBin<LogicComposite>::start(LogicComposite::Unknown(), 8);
    EXPECT_EQ(bin.signed_min, 0);
    EXPECT_EQ(bin.unsigned_max, 0u);
    EXPECT_FALSE(bin.has_known);
    EXPECT_TRUE(bin.has_unknown);
    // The first Known value replaces the placeholder zero limits instead of being compared with
    // them, so all four limits become 5.
    bin.fold(LogicComposite::Known(5), 8);
    EXPECT_EQ(bin.signed_min, 5);
    EXPECT_EQ(bin.signed_max, 5);
    EXPECT_EQ(bin.unsigned_min, 5u);
    EXPECT_EQ(bin.unsigned_max, 5u);
    EXPECT_TRUE(bin.has_known);
    bin.fold(LogicComposite::Known(0xFF), 8);  // -1 signed
    EXPECT_EQ(bin.signed_min, -1);
    EXPECT_EQ(bin.unsigned_max, 255u);
    // An Unknown folded after Known values updates last but leaves the limits alone.
    bin.fold(LogicComposite::Unknown(), 8);
    EXPECT_EQ(bin.signed_min, -1);
    EXPECT_TRUE(bin.last.unknown);

    // Merging into a bin without Known values takes the later limits over.
    auto only_unknown = LayerBin<LogicComposite>::start(LogicComposite::Unknown(), 8);
    only_unknown.merge(bin);
    EXPECT_EQ(only_unknown.signed_min, -1);
    EXPECT_EQ(only_unknown.unsigned_max, 255u);
    EXPECT_TRUE(only_unknown.has_known);
    // The earlier bin's first value, an Unknown, is kept.
    EXPECT_TRUE(only_unknown.first.unknown);

    // Merging a later bin without Known values keeps the limits.
    auto known = LayerBin<LogicComposite>::start(LogicComposite::Known(3), 8);
    known.merge(LayerBin<LogicComposite>::start(LogicComposite::Unknown(), 8));
    EXPECT_EQ(known.unsigned_min, 3u);
    EXPECT_TRUE(known.has_unknown);
}

// Any split of a value sequence into pieces, folded and merged in order,
// gives the bin of folding the whole sequence.
template <class V, class Gen>
void check_merge_is_fold_of_concatenation(Gen gen, std::uint32_t width) {
    // A fixed seed keeps every run on the same 300 sequences, so a failure reproduces.
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 300; ++round) {
        // Each sequence has 1 to 40 values and is never empty, because fold_all needs a front
        // value.
        const std::size_t n = 1 + rng() % 40;
        std::vector<V> values;
        for (std::size_t i = 0; i < n; ++i) values.push_back(gen(rng));
        const auto whole = fold_all<V>(values, width);
        std::optional<LayerBin<V>> merged;
        std::size_t at = 0;
        while (at < n) {
            // A piece's length runs from 1 to what is left, so pieces are never empty and together
            // cover each value exactly once; with n = 5 and at = 3 the length is 1 or 2.
            const std::size_t len = 1 + rng() % (n - at);
            std::optional<LayerBin<V>> piece =
                fold_all<V>(std::vector<V>(values.begin() + at, values.begin() + at + len), width);
            // merge_into fills the empty optional with the first piece and merges each later piece
            // into it.
            sv::merge_into(merged, piece);
            at += len;
        }
        ASSERT_TRUE(merged.has_value());
        EXPECT_EQ(*merged, whole);
    }
}

TEST(BinProperty, MergeOfPiecesEqualsFoldOfWhole) {
    check_merge_is_fold_of_concatenation<std::int32_t>([](auto& r) { return static_cast<std::int32_t>(r()); },
                                                       0);
    check_merge_is_fold_of_concatenation<std::int64_t>(
        [](auto& r) { return static_cast<std::int64_t>(r() % 7); }, 0);
    check_merge_is_fold_of_concatenation<double>(
        [](auto& r) { return static_cast<double>(r() % 1000) / 7.0; }, 0);
    check_merge_is_fold_of_concatenation<Bit>([](auto& r) { return Bit{static_cast<std::uint8_t>(r() & 1)}; },
                                              0);
    check_merge_is_fold_of_concatenation<Logic>(
        [](auto& r) { return Logic{static_cast<std::uint8_t>(r() % 9)}; }, 0);
    check_merge_is_fold_of_concatenation<BitComposite>([](auto& r) { return BitComposite{r() & 0xFF}; }, 8);
    check_merge_is_fold_of_concatenation<LogicComposite>(
        [](auto& r) {
            // About one value in four is Unknown, and the Known bits fit the width 6 passed below.
            return (r() % 4 == 0) ? LogicComposite::Unknown() : LogicComposite::Known(r() & 0x3F);
        },
        6);
}

}  // namespace
