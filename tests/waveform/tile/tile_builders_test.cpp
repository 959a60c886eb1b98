// Tile builders: elements from raw events of an expanded time and from the
// stored bins of a span of physical time, for every value type and encoding.
#include "waveform/tile/builders.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "tests/waveform/tile/tile_test_support.hpp"

namespace quarrow::waveform::tile {
namespace {

using tavrin::LogicalTime;
using testing::Element;
using testing::read_elements;

// Events as two columns.
template <class V>
struct Events {
    // Index i of times and of values together make one event, which is how from_events hands them
    // to build_from_events as two parallel spans.
    std::vector<LogicalTime> times;
    std::vector<V> values;
    // Appends one event to both columns and returns the same object so calls chain; the columns
    // keep call order.
    Events& at(LogicalTime t, V v) {
        times.push_back(t);
        values.push_back(v);
        return *this;
    }
};

// Builds one tile into the caller's builder and reads it back in the writer's own encoding; the
// tests reuse one builder across calls, and each result holds only that call's elements.
template <class W>
std::vector<Element> from_events(const TileRange::Expanded& r, const Events<typename W::Value>& ev,
                                 std::uint64_t g, LogicalTime now, const W& w, TileBuilder& t) {
    build_from_events(t, r, std::span<const LogicalTime>(ev.times),
                      std::span<const typename W::Value>(ev.values), g, now, w);
    return read_elements(t, W::encoding);
}

TEST(TileFromEvents, ExamplesOfAnExpandedTime) {
    // The writer scales 0..10 to 0..1, so value 1 reads back as 0.1f, 3 as 0.3f and 4 as 0.4f.
    const NumberWriter<std::int32_t> w(std::pair<std::int32_t, std::int32_t>{0, 10});
    TileBuilder t;
    const std::uint64_t p = 1000;
    // A before the expanded time, B at delta 0, C at 3, D at 7; G = 5; the
    // simulation is past p.
    const auto ev = Events<std::int32_t>{}.at({900, 0}, 1).at({p, 0}, 2).at({p, 3}, 3).at({p, 7}, 4);
    // With g = 5, deltas 0 and 3 fall in bin 0 and delta 7 in bin 1, so A's value from before, B
    // and C fold into one element at x 0, and D opens the next at x 1.
    const auto els = from_events(TileRange::Expanded{0, 10, p, 2}, ev, 5, {2000, 0}, w, t);
    ASSERT_EQ(els.size(), 2u);
    EXPECT_EQ(els[0].x, 0);
    EXPECT_EQ(els[0].width, 1u);
    EXPECT_EQ(els[0].flags, 2u);
    EXPECT_EQ(els[0].label, "3");
    EXPECT_EQ(els[0].f[0], 0.1f);  // start A
    EXPECT_EQ(els[0].f[1], 0.3f);  // end C
    EXPECT_EQ(els[0].f[2], 0.1f);  // min over A, B, C
    EXPECT_EQ(els[0].f[3], 0.3f);
    EXPECT_EQ(els[1].x, 1);  // the closing event lies at a later physical time
    EXPECT_EQ(els[1].width, 765u);
    EXPECT_EQ(els[1].flags, 0u);
    EXPECT_EQ(els[1].f[0], 0.3f);
    EXPECT_EQ(els[1].f[1], 0.4f);
    EXPECT_EQ(els[1].label, "4");
    // Labels "3" and "4" take two bytes, padded to a 16-byte label area.
    EXPECT_EQ(t.labels().size(), 16u);

    // The closing event lies in the same physical time when the simulation is there.
    const auto same = from_events(TileRange::Expanded{0, 10, p, 2}, ev, 5, {p, 12}, w, t);
    // Now at {p, 12}, the closing event lies in this physical time, so D's element ends at bin 2
    // instead of running on; its width is 2 − 1 = 1.
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[1].x, 1);
    EXPECT_EQ(same[1].width, 1u);  // delta 12 is bin 2
    // A closing event in the open element's own bin only folds into it.
    EXPECT_EQ(from_events(TileRange::Expanded{0, 10, p, 2}, ev, 5, {p, 9}, w, t).size(), 1u);

    // A change that is the signal's first is drawn from delta bin 0.
    const auto first = from_events(TileRange::Expanded{0, 10, p, 10},
                                   Events<std::int32_t>{}.at({p, 2}, 5).at({p, 5}, 6), 1, {2000, 0}, w, t);
    // With g = 1 the events at deltas 2 and 5 sit in bins 2 and 5, yet the first element starts at
    // 0 and runs 5 bins to the second, which opens at x 5.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].x, 0);
    EXPECT_EQ(first[0].width, 5u);
    EXPECT_EQ(first[0].label, "5");
    EXPECT_EQ(first[1].x, 5);
    EXPECT_EQ(first[1].width, 765u);

    // A later tile of the same expanded time starts its first element before itself.
    const auto later =
        from_events(TileRange::Expanded{255, 510, p, 255},
                    Events<std::int32_t>{}.at({p, 0}, 1).at({p, 300}, 2).at({p, 600}, 3), 1, {2000, 0}, w, t);
    ASSERT_EQ(later.size(), 2u);  // the event after the range only ends the element before it
    // x is the bin minus the range's first bin: the event at delta 0 gives 0 − 255 = −255 and
    // lasts until delta 300, a width of 300; the next starts at 300 − 255 = 45.
    EXPECT_EQ(later[0].x, -255);
    EXPECT_EQ(later[0].width, 300u);
    EXPECT_EQ(later[0].label, "1");
    EXPECT_EQ(later[1].x, 45);
    EXPECT_EQ(later[1].width, 300u);
    EXPECT_EQ(later[1].label, "2");
}

TEST(TileFromEvents, EmptyTiles) {
    const LogicU8Writer<Bit> w;
    TileBuilder t;
    // The single event lies at physical time 5, before each range's physical time 10, so it only
    // supplies the value before the range.
    const auto ev = Events<Bit>{}.at({5, 0}, Bit{1});
    struct Case {
        const char* name;
        TileRange::Expanded r;
        bool with_events;
        LogicalTime now;
    };
    // Each case must give no elements and no labels: two ranges start at or after the simulation's
    // time, and the third has nothing to draw.
    const std::vector<Case> cases = {
        {"range starts at the simulation time", {0, 10, 10, 10}, true, {10, 0}},
        {"range starts after the simulation time", {3, 10, 10, 10}, true, {10, 2}},
        {"no events", {0, 10, 10, 10}, false, {20, 0}},
    };
    for (const auto& c : cases) {
        const auto els = from_events(c.r, c.with_events ? ev : Events<Bit>{}, 1, c.now, w, t);
        EXPECT_TRUE(els.empty()) << c.name;
        EXPECT_TRUE(t.labels().empty()) << c.name;
    }
    // Only the value before the range, then the closing event: one element.
    const auto els = from_events(TileRange::Expanded{0, 10, 10, 10}, ev, 1, {10, 3}, w, t);
    ASSERT_EQ(els.size(), 1u);
    EXPECT_EQ(els[0].x, 0);
    EXPECT_EQ(els[0].width, 3u);
    EXPECT_EQ(els[0].end, 1);
    // Mask bit 1 is set, matching end code 1 of the one value drawn.
    EXPECT_EQ(els[0].mask, 2);
    EXPECT_EQ(els[0].label, "1");
}

TEST(TileFromEvents, LogicMaskAndFlags) {
    const LogicU8Writer<Logic> w;
    TileBuilder t;
    const auto ev = Events<Logic>{}
                        .at({1, 0}, Logic::Zero())
                        .at({2, 0}, Logic::One())
                        .at({2, 1}, Logic::X())
                        .at({2, 4}, Logic{4});
    // With g = 2, deltas 0 and 1 fall in bin 0 and delta 4 in bin 2, so One and X fold with the
    // earlier Zero into a first element of width 2, and Logic{4} opens the second.
    const auto els = from_events(TileRange::Expanded{0, 8, 2, 8}, ev, 2, {9, 0}, w, t);
    ASSERT_EQ(els.size(), 2u);
    EXPECT_EQ(els[0].x, 0);
    EXPECT_EQ(els[0].width, 2u);
    EXPECT_EQ(els[0].start, 2);  // 0
    EXPECT_EQ(els[0].end, 1);    // X
    // One bit per code seen in the element: Zero's 2, One's 3 and X's 1.
    EXPECT_EQ(els[0].mask, (1 << 2) | (1 << 3) | (1 << 1));
    EXPECT_EQ(els[0].flags, 2u);
    EXPECT_EQ(els[0].label, "X");
    // The second element starts from the first one's end value, X.
    EXPECT_EQ(els[1].start, 1);
    EXPECT_EQ(els[1].end, 4);
    EXPECT_EQ(els[1].label, "Z");
    // The simulation is at physical time 9, past this expanded time, so the element is clipped at
    // width 765 as in the placement table.
    EXPECT_EQ(els[1].width, 765u);
}

template <class V>
BinsInRange<V> bins_of(V before, std::vector<TimeBin<V>> bins) {
    // Wraps the value before the range and the timed bins as one BinsInRange.
    return BinsInRange<V>{before, std::move(bins)};
}

TEST(TileFromBins, FlagsAndPositions) {
    // Range 0..8: 3 scales to 0.375, 4 to 0.5 and 5 to 0.625.
    const NumberWriter<std::int32_t> w(std::pair<std::int32_t, std::int32_t>{0, 8});
    TileBuilder t;
    using B = LayerBin<std::int32_t>;
    const auto bins = bins_of<std::int32_t>(
        3, {{0, B{3, 3, 3, 3}}, {100, B{3, 4, 3, 4}}, {200, B{3, 3, 3, 3}}, {300, B{5, 5, 5, 5}}});
    // With the tile at time 100 and 100 per bin, x is (time − 100) / 100: the bin at 0 sits at −1,
    // and those at 100 and 200 at 0 and 1.
    build_from_bins(t, std::optional(bins), 100, 100, 1000, w);
    const auto els = read_elements(t, DrawValueEncoding::NormalizedF32);
    ASSERT_EQ(els.size(), 3u);
    EXPECT_EQ(els[0].x, -1);
    EXPECT_EQ(els[0].width, 1u);
    EXPECT_EQ(els[0].flags, 0u);  // min 3, max 3
    EXPECT_EQ(els[1].x, 0);
    EXPECT_EQ(els[1].flags, 3u);  // min 3, max 4
    // B{3, 4, 3, 4} gives start 3 as 0.375, end 4 as 0.5 and max 4 as 0.5; the label is the end
    // value.
    EXPECT_EQ(els[1].f[0], 0.375f);
    EXPECT_EQ(els[1].f[1], 0.5f);
    EXPECT_EQ(els[1].f[3], 0.5f);
    EXPECT_EQ(els[1].label, "4");
    EXPECT_EQ(els[2].x, 1);
    EXPECT_EQ(els[2].f[0], 0.5f);  // the running start is the previous bin's last
    EXPECT_EQ(els[2].label, "3");

    // Bins that end before the tile are skipped; nothing before the simulation's time, or without bins.
    const auto early =
        bins_of<std::int32_t>(1, {{0, B{1, 1, 1, 1}}, {100, B{2, 2, 2, 2}}, {1000, B{3, 3, 3, 3}}});
    // The bin at 0 ends at 100, before the tile start 500, so it is skipped; the one element is
    // the bin at 100, at x (100 − 500) / 100 = −4.
    build_from_bins(t, std::optional(early), 500, 100, 2000, w);
    ASSERT_EQ(read_elements(t, DrawValueEncoding::NormalizedF32).size(), 1u);
    EXPECT_EQ(read_elements(t, DrawValueEncoding::NormalizedF32)[0].x, -4);
    EXPECT_EQ(read_elements(t, DrawValueEncoding::NormalizedF32)[0].f[0],
              0.125f);  // before is 1, not the skipped 1
    // A tile starting at the simulation's time 1000 has nothing to draw; an empty optional draws
    // nothing and interns no label.
    build_from_bins(t, std::optional(bins), 1000, 100, 1000, w);
    EXPECT_EQ(t.element_count(), 0u);
    build_from_bins(t, std::optional<BinsInRange<std::int32_t>>(), 0, 100, 1000, w);
    EXPECT_EQ(t.element_count(), 0u);
    EXPECT_TRUE(t.labels().empty());
}

TEST(TileFromBins, MultiValueTestPerValueType) {
    TileBuilder t;
    // Puts the same bin at times 0 and 10, builds with 10 per bin from time 0, and returns the
    // first element read back in the writer's encoding.
    const auto one = [&](auto writer, auto bin) {
        using V = typename decltype(writer)::Value;
        BinsInRange<V> b{bin.first, {{0, bin}, {10, bin}}};
        build_from_bins(t, std::optional(b), 0, 10, 100, writer);
        return read_elements(t, decltype(writer)::encoding).at(0);
    };
    // Flags are 3 when the bin's values vary and 0 when constant: mask 0b1100 covers Zero and One,
    // while mask 0b1000 holds only One.
    EXPECT_EQ(one(LogicU8Writer<Logic>{}, LayerBin<Logic>{0b1100, Logic::Zero(), Logic::One()}).flags, 3u);
    EXPECT_EQ(one(LogicU8Writer<Logic>{}, LayerBin<Logic>{0b1000, Logic::One(), Logic::One()}).flags, 0u);
    EXPECT_EQ(one(LogicU8Writer<Bit>{}, LayerBin<Bit>{Bit{0}, Bit{1}, 3}).flags, 3u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN never compares equal, so an all-NaN bin counts as varying.
    EXPECT_EQ(one(NumberWriter<double>(std::nullopt), LayerBin<double>{nan, nan, nan, nan}).flags, 3u);
    EXPECT_EQ(one(NumberWriter<double>(std::nullopt), LayerBin<double>{0.5, 0.5, 0.5, 0.5}).flags, 0u);
    EXPECT_EQ(one(NumberWriter<double>(std::nullopt), LayerBin<double>{0.5, 0.5, 0.5, 0.5}).label, "0.5");

    // LogicComposite: unknown values alone, both, known alone.
    const NumberWriter<LogicComposite> lw(std::nullopt, 4, ArrayRepresentation::Signed);
    const auto u = LogicComposite::Unknown();
    const auto k = LogicComposite::Known(3);
    // a and b encode which kinds of value the bin held: unknown only gives a 2 and b 1, known only
    // a 0 and b all ones, both a 1 and b all ones.
    const auto all_unknown = one(lw, LayerBin<LogicComposite>{u, u, 0, 0, 0, 0, true, false});
    EXPECT_EQ(all_unknown.flags, 3u);
    EXPECT_EQ(all_unknown.a, 2u);
    EXPECT_EQ(all_unknown.b, 1u);
    EXPECT_EQ(all_unknown.label, "X");
    const auto known = one(lw, LayerBin<LogicComposite>{k, k, 3, 3, 3, 3, false, true});
    EXPECT_EQ(known.flags, 0u);
    EXPECT_EQ(known.a, 0u);
    EXPECT_EQ(known.b, 0xFFFFFFFFu);
    EXPECT_EQ(known.label, "3");
    const auto mixed = one(lw, LayerBin<LogicComposite>{u, k, 3, 3, 3, 3, true, true});
    EXPECT_EQ(mixed.a, 1u);
    EXPECT_EQ(mixed.b, 0xFFFFFFFFu);

    // String literals: first and last differ, two unknown values count as equal.
    const StringLiteralWriter<LogicComposite> sw{4};
    // Two unknown values with different contents compare equal for string literals, so flags stay
    // 0; unknown then Known(3) differ, and the label shows 3 as four binary digits.
    EXPECT_EQ(one(sw, LayerBin<LogicComposite>{u, LogicComposite::Unknown(5), 0, 0, 0, 0, true, false}).flags,
              0u);
    EXPECT_EQ(one(sw, LayerBin<LogicComposite>{u, k, 0, 0, 0, 0, true, true}).flags, 3u);
    EXPECT_EQ(one(sw, LayerBin<LogicComposite>{u, k, 0, 0, 0, 0, true, true}).label, "0011");
}

TEST(TileLabelTexts, VectorsByRepresentation) {
    // 0b1110 is 14 unsigned and 14 − 16 = −2 as a 4-bit signed value.
    const BitComposite v{0b1110};
    struct Case {
        const char* name;
        std::string got, want;
    };
    // Widths above 64 keep only the 64 bits a BitComposite holds, binary texts are zero-padded to
    // the width, and width 0 gives "0".
    const std::vector<Case> cases = {
        {"signed", NumberWriter<BitComposite>(std::nullopt, 4, ArrayRepresentation::Signed).text(v), "-2"},
        {"unsigned", NumberWriter<BitComposite>(std::nullopt, 4, ArrayRepresentation::Unsigned).text(v),
         "14"},
        {"binary", StringLiteralWriter<BitComposite>{4}.text(v), "1110"},
        {"binary, padded", StringLiteralWriter<BitComposite>{6}.text(v), "001110"},
        {"logic unknown", StringLiteralWriter<LogicComposite>{6}.text(LogicComposite::Unknown(1)), "X"},
        {"logic signed",
         NumberWriter<LogicComposite>(std::nullopt, 4, ArrayRepresentation::Signed)
             .text(LogicComposite::Known(0b1110)),
         "-2"},
        {"width 64 signed",
         NumberWriter<BitComposite>(std::nullopt, 64, ArrayRepresentation::Signed)
             .text(BitComposite{~std::uint64_t{0}}),
         "-1"},
        {"width 100 keeps the 64 bits it holds",
         NumberWriter<BitComposite>(std::nullopt, 100, ArrayRepresentation::Signed)
             .text(BitComposite{~std::uint64_t{0}}),
         "-1"},
        {"width 100 binary digits", StringLiteralWriter<BitComposite>{70}.text(BitComposite{1}),
         std::string(69, '0') + "1"},
        {"width 0 never shifts",
         NumberWriter<BitComposite>(std::nullopt, 0, ArrayRepresentation::Signed).text(BitComposite{5}), "0"},
        {"f64 whole", NumberWriter<double>(std::nullopt).text(1.0), "1"},
        {"f64 negative zero", NumberWriter<double>(std::nullopt).text(-0.0), "-0"},
        {"f64 infinity", NumberWriter<double>(std::nullopt).text(-std::numeric_limits<double>::infinity()),
         "-inf"},
        {"f64 large: shortest digits padded", NumberWriter<double>(std::nullopt).text(1e23),
         "100000000000000000000000"},
        {"i64 min", NumberWriter<std::int64_t>(std::nullopt).text(std::numeric_limits<std::int64_t>::min()),
         "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // The numbers vectors are scaled as: signed view or bits zero-extended, 0 when unknown.
    EXPECT_EQ(NumberWriter<BitComposite>(std::nullopt, 4, ArrayRepresentation::Signed).number(v), -2);
    EXPECT_EQ(NumberWriter<BitComposite>(std::nullopt, 4, ArrayRepresentation::Unsigned).number(v), 14);
    EXPECT_EQ(NumberWriter<BitComposite>(std::nullopt, 64, ArrayRepresentation::Unsigned)
                  .number(BitComposite{~std::uint64_t{0}}),
              static_cast<int128>(~std::uint64_t{0}));
    EXPECT_EQ(NumberWriter<LogicComposite>(std::nullopt, 4, ArrayRepresentation::Signed)
                  .number(LogicComposite::Unknown(7)),
              0);
    // Vectors too wide for a binary text end the pass.
    EXPECT_THROW((void)StringLiteralWriter<BitComposite>{70000}.text(v), ErrorException);
}

}  // namespace
}  // namespace quarrow::waveform::tile
