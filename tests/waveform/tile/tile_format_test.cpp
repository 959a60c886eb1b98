// Tile bytes: element placement and clipping, element bytes, label interning,
// scaling to the y range.
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal_values/values.hpp"
#include "tests/waveform/tile/tile_test_support.hpp"
#include "waveform/tile/tile_builder.hpp"

namespace quarrow::waveform::tile {
namespace {

using testing::read_elements;

// Each case gives x and end relative to tile start 1000; elements under 765 wide keep their place,
// and wider ones are clipped to width 765.
TEST(TilePlacement, ClippingTable) {
    struct Case {
        const char* name;
        std::int64_t x, end;  // relative to the tile's first bin
        Placement want;
    };
    const std::int64_t far = std::numeric_limits<std::int64_t>::max() - 5000;
    // Worked: −600..200 is 800 wide, so x moves to 200 − 765 = −565 and the end is kept; −600..400
    // and 255..5000 instead get x −255; a far, narrow element keeps width 10 with x clamped to
    // −32768.
    const std::vector<Case> cases = {
        {"to the end of the simulation", 10, far, {10, 765}},
        {"long, ends inside 284", -600, 200, {-565, 765}},
        {"long, ends beyond 284", -600, 400, {-255, 765}},
        {"narrow enough, kept", -400, 200, {-400, 600}},
        {"764 kept", 0, 764, {0, 764}},
        {"765 clipped, x kept", 0, 765, {0, 765}},
        {"x -30 kept", -30, 800, {-30, 765}},
        {"x -31 ends at 284", -500, 284, {-481, 765}},
        {"x -31, narrow", -31, 284, {-31, 315}},
        {"x 254 kept", 254, 2000, {254, 765}},
        {"x 255 ends far", 255, 5000, {-255, 765}},
        {"narrow element far before: x clamped", -40000, -39990, {-32768, 10}},
    };
    for (const auto& c : cases) {
        // Adds 1000 to both ends and passes 1000 as the tile start, so the table's numbers are
        // offsets from the tile.
        EXPECT_EQ(place_element(c.x + 1000, c.end + 1000, 1000), c.want) << c.name;
    }
    // Bins beyond the signed 64-bit range never overflow.
    const int128 huge = static_cast<int128>(std::numeric_limits<std::uint64_t>::max());
    // With int128 bins near 2^64, (huge − 3) − (huge − 10) gives x 7 and width 3; a span from 0 to
    // huge is clipped to 765.
    EXPECT_EQ(place_element(huge - 3, huge, huge - 10), (Placement{7, 3}));
    EXPECT_EQ(place_element(0, huge, 0), (Placement{0, 765}));
}

TEST(TileBytes, LogicElementExample) {
    TileBuilder t;
    // An interned label is its length in the high 16 bits and its offset in the label area in the
    // low 16; "UX0" is 3 bytes at 0, so "1" lands at offset 3.
    EXPECT_EQ(t.intern_label("UX0"), (3u << 16) | 0u);
    const std::uint32_t label = t.intern_label("1");
    EXPECT_EQ(label, (1u << 16) | 3u);
    // −2..8 from tile start 0 gives x −2 and width 10.
    const Placement p = place_element(-2, 8, 0);
    signal_values::Logic::write_draw_element(t.append_element(), static_cast<std::uint16_t>(p.x), p.width,
                                             signal_values::Logic{2}, signal_values::Logic{3}, 0x0C,
                                             static_cast<std::uint16_t>(label), false, true);
    t.finish();
    // x −2 as FE FF, width 10, label offset 3, the last bool as bit 1 of byte 8, start code 2, end
    // code 3 and mask 0x0C, all little-endian.
    const std::vector<std::uint8_t> want = {0xFE, 0xFF, 0x0A, 0x00, 0x03, 0x00, 0x01, 0x00,
                                            0x02, 0x00, 0x00, 0x00, 0x02, 0x03, 0x0C, 0x00};
    EXPECT_EQ(t.draw_elements(), want);
    EXPECT_EQ(t.element_count(), 1u);
    // Four label bytes are padded to 16.
    EXPECT_EQ(t.labels().size(), 16u);
}

TEST(DrawElement, SixteenLittleEndianBytes) {
    // The leading 0xAA survives, so elements are appended after what the buffer held.
    std::vector<std::uint8_t> buffer{0xAA};
    signal_values::Logic::write_draw_element(buffer, 0x1234, 0x5678, signal_values::Logic::Zero(),
                                             signal_values::Logic::H(), 0x0184, 0x9ABC, true, false);
    // x at byte 0, width at 2, label at 4, the first bool as bit 0 of byte 8, start code at 12,
    // end code at 13, mask at 14.
    const std::vector<std::uint8_t> expected{0xAA, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x01, 0x00,
                                             0x01, 0x00, 0x00, 0x00, 0x02, 0x07, 0x84, 0x01};
    EXPECT_EQ(buffer, expected);
    // Only the low 16 bits of the width fit; flag 1 is bit 1.
    buffer.clear();
    signal_values::Logic::write_draw_element(buffer, 1, 0x12345, signal_values::Logic::U(),
                                             signal_values::Logic::DontCare(), 1, 0, false, true);
    ASSERT_EQ(buffer.size(), 16u);
    // Width 0x12345 keeps only 0x2345.
    EXPECT_EQ(buffer[2], 0x45);
    EXPECT_EQ(buffer[3], 0x23);
    EXPECT_EQ(buffer[8], 0x02);
    EXPECT_EQ(buffer[13], 8);
}

// A tile of many elements grows its buffer as a vector does, not by one element at a time.
TEST(DrawElement, ManyElementsReallocateRarely) {
    std::vector<std::uint8_t> buffer;
    // Counts capacity changes; growing by one element per append would give 4096.
    int reallocations = 0;
    for (int i = 0; i < 4096; ++i) {
        const auto capacity = buffer.capacity();
        signal_values::Logic::write_draw_element(buffer, 0, 1, signal_values::Logic::Zero(),
                                                 signal_values::Logic::One(), 4, 0, false, false);
        if (buffer.capacity() != capacity) ++reallocations;
    }
    EXPECT_EQ(buffer.size(), 4096u * 16);
    EXPECT_LT(reallocations, 40);
}

TEST(TileBytes, NumericElementsLayout) {
    TileBuilder t;
    // A normalized element takes 28 bytes: x and width packed in the first u32, the label at 4,
    // the third argument at 8, then four floats from byte 12.
    t.push_normalized_f32(Placement{1, 2}, 0, 3, 0.25f, 0.5f, 0.0f, 1.0f);
    // Logic-mask elements take 44 bytes, and their two bools decide A at offset 28 and B at offset
    // 32.
    t.push_normalized_f32_logic_mask(Placement{-1, 765}, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, true, false);
    t.push_normalized_f32_logic_mask(Placement{0, 1}, 0, 0, 0, 0, 0, 0, true, true);
    t.push_normalized_f32_logic_mask(Placement{0, 1}, 0, 0, 0, 0, 0, 0, false, true);
    // String-literal elements take 12 bytes: the packed placement, the label, then the value.
    t.push_string_literal(Placement{3, 4}, (4u << 16) | 16u, 3);
    const auto& b = t.draw_elements();
    // 28 + 3 × 44 + 12 = 172 bytes for the five elements.
    ASSERT_EQ(b.size(), 28u + 3 * 44u + 12u);
    EXPECT_EQ(testing::u32_at(b, 0), (2u << 16) | 1u);
    EXPECT_EQ(testing::u32_at(b, 8), 3u);
    EXPECT_EQ(testing::u32_at(b, 12), 0x3E800000u);  // 0.25f
    EXPECT_EQ(testing::u32_at(b, 24), 0x3F800000u);  // 1.0f
    const std::size_t m = 28;
    // x −1 shows as 0xFFFF in the low half and width 765 in the high half.
    EXPECT_EQ(testing::u32_at(b, m), (765u << 16) | 0xFFFFu);
    EXPECT_EQ(testing::u32_at(b, m + 28), 2u);  // only unknown values: A = 2, B = 1
    EXPECT_EQ(testing::u32_at(b, m + 32), 1u);
    EXPECT_EQ(testing::u32_at(b, m + 36), 0u);
    EXPECT_EQ(testing::u32_at(b, m + 40), 0u);
    EXPECT_EQ(testing::u32_at(b, m + 44 + 28), 1u);  // both: A = 1, B = all ones
    EXPECT_EQ(testing::u32_at(b, m + 44 + 32), 0xFFFFFFFFu);
    EXPECT_EQ(testing::u32_at(b, m + 88 + 28), 0u);  // only known: A = 0, B = all ones
    EXPECT_EQ(testing::u32_at(b, m + 88 + 32), 0xFFFFFFFFu);
    const std::size_t s = m + 3 * 44;
    EXPECT_EQ(testing::u32_at(b, s), (4u << 16) | 3u);
    EXPECT_EQ(testing::u32_at(b, s + 4), (4u << 16) | 16u);
    EXPECT_EQ(testing::u32_at(b, s + 8), 3u);
    EXPECT_EQ(t.element_count(), 5u);
}

TEST(TileLabels, InternedPerTileAndPadded) {
    TileBuilder t;
    // Each new text goes at the end of the area, and interning "1" again returns its first
    // reference.
    EXPECT_EQ(t.intern_label("0"), (1u << 16) | 0u);
    EXPECT_EQ(t.intern_label("1"), (1u << 16) | 1u);
    EXPECT_EQ(t.intern_label("X"), (1u << 16) | 2u);
    EXPECT_EQ(t.intern_label("1"), (1u << 16) | 1u);
    t.finish();
    // finish pads the 3 label bytes with zeros to 16.
    const std::vector<std::uint8_t> want = {'0', '1', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(t.labels(), want);

    // Two hundred elements all labelled "7" share one copy.
    t.clear();
    for (int i = 0; i < 200; ++i)
        t.push_normalized_f32(Placement{static_cast<std::int16_t>(i), 1}, t.intern_label("7"), 0, 0, 0, 0, 0);
    t.finish();
    EXPECT_EQ(t.labels().size(), 16u);
    for (const auto& e : read_elements(t, DrawValueEncoding::NormalizedF32)) EXPECT_EQ(e.label, "7");
    // The label field of the last of the 200 elements, at 28 bytes each, still points at offset 0.
    EXPECT_EQ(testing::u32_at(t.draw_elements(), 28 * 199 + 4), (1u << 16) | 0u);

    // A new tile starts with an empty map and area.
    t.clear();
    EXPECT_EQ(t.intern_label("7"), (1u << 16) | 0u);
    t.clear();
    t.finish();
    EXPECT_TRUE(t.labels().empty());
}

TEST(TileLabels, LongTextsAndAFullLabelArea) {
    TileBuilder t;
    const std::string long_text(70000, 'a');
    // The length field caps at 0xFFFF, but all 70000 bytes are stored from offset 0.
    EXPECT_EQ(t.intern_label(long_text), 0xFFFFu << 16);  // whole text kept, length capped
    EXPECT_EQ(t.labels().size(), 70000u);
    // The area is past offset 65535: further texts have no label instead of failing.
    EXPECT_EQ(t.intern_label("b"), 0u);
    // The map still finds a text interned before the area filled, without adding bytes.
    EXPECT_EQ(t.intern_label(long_text), 0xFFFFu << 16);  // still found
    EXPECT_EQ(t.labels().size(), 70000u);

    // A text that starts exactly at 65535 still fits.
    t.clear();
    // 65535 bytes fill offsets 0..65534, so "d" starts at 65535 and still fits, while "e" would
    // start at 65536 and gets 0.
    EXPECT_EQ(t.intern_label(std::string(65535, 'c')), 65535u << 16);
    EXPECT_EQ(t.intern_label("d"), (1u << 16) | 65535u);
    EXPECT_EQ(t.intern_label("e"), 0u);
    // Many distinct short texts grow the map without losing any.
    t.clear();
    // Each reference must round-trip: its offset and length pick out the same text from the area.
    for (int i = 0; i < 1000; ++i) {
        const std::string s = std::to_string(i);
        const std::uint32_t r = t.intern_label(s);
        EXPECT_EQ(t.intern_label(s), r);
        EXPECT_EQ(
            std::string(t.labels().begin() + (r & 0xFFFF), t.labels().begin() + (r & 0xFFFF) + (r >> 16)), s);
    }
}

// Compares floats by bit pattern, so the exact f32 result is checked and not a nearby value.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Normalizer maps v in lo..hi to (v − lo) / (hi − lo) as a float: 3 in 0..10 gives 0.3f, and 1 in
// 0..3 gives 1/3.
TEST(TileScaling, ExactFloatsPerValueType) {
    using I = std::pair<std::int32_t, std::int32_t>;
    using L = std::pair<std::int64_t, std::int64_t>;
    using D = std::pair<double, double>;
    using W = std::pair<int128, int128>;
    constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
    constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        float got;
        std::uint32_t want;
    };
    // Equal or inverted integer bounds and an infinite double span give 0.5; inverted double
    // bounds scale negatively, (0.25 − 1) / (0 − 1) = 0.75; −2 in −8..7 is 6 / 15 = 0.4.
    const std::vector<Case> cases = {
        {"i32 3 in 0..10", Normalizer<std::int32_t>(I{0, 10})(3), 0x3E99999Au},
        {"i32 equal bounds", Normalizer<std::int32_t>(I{5, 5})(3), 0x3F000000u},
        {"i32 inverted bounds", Normalizer<std::int32_t>(I{6, 5})(3), 0x3F000000u},
        {"i32 default range, 0", Normalizer<std::int32_t>(std::nullopt)(0), 0x3F000000u},
        {"i32 default range, min", Normalizer<std::int32_t>(std::nullopt)(i32min), 0x00000000u},
        {"i32 default range, max: f32 rounding gives 1", Normalizer<std::int32_t>(std::nullopt)(i32max),
         0x3F800000u},
        {"i32 below the range is not clamped", Normalizer<std::int32_t>(I{0, 10})(-5), 0xBF000000u},
        // f32 division: 16777217 rounds to 16777216 before dividing.
        {"i32 difference rounded to f32 first", Normalizer<std::int32_t>(I{0, 16777219})(16777217),
         0x3F7FFFFCu},
        {"i64 1 in 0..3", Normalizer<std::int64_t>(L{0, 3})(1), 0x3EAAAAABu},
        {"i64 default range, max", Normalizer<std::int64_t>(std::nullopt)(i64max), 0x3F800000u},
        {"i64 default range, min", Normalizer<std::int64_t>(std::nullopt)(i64min), 0x00000000u},
        {"i64 full span does not overflow", Normalizer<std::int64_t>(L{i64min, i64max})(0), 0x3F000000u},
        {"f64 no range", Normalizer<double>(std::nullopt)(0.1), 0x3DCCCCCDu},
        {"f64 1 in 0..3 divides in f64", Normalizer<double>(D{0, 3})(1), 0x3EAAAAABu},
        {"f64 equal bounds", Normalizer<double>(D{2, 2})(1), 0x3F000000u},
        {"f64 infinite span", Normalizer<double>(D{0, inf})(1), 0x3F000000u},
        {"f64 inverted bounds scale negatively", Normalizer<double>(D{1, 0})(0.25), 0x3F400000u},
        {"vector unsigned 2^64-1 in 0..2^64-1",
         Normalizer<int128>(W{0, int128{std::numeric_limits<std::uint64_t>::max()}})(
             int128{std::numeric_limits<std::uint64_t>::max()}),
         0x3F800000u},
        {"vector signed -2 in -8..7", Normalizer<int128>(W{-8, 7})(-2), 0x3ECCCCCDu},
        {"vector default range", Normalizer<int128>(std::nullopt)(0), 0x3F000000u},
    };
    // A failing case prints its name and the float it got.
    for (const auto& c : cases) EXPECT_EQ(bits(c.got), c.want) << c.name << " got " << c.got;
    // Without a range a double passes through unscaled, so NaN stays NaN.
    EXPECT_TRUE(std::isnan(Normalizer<double>(std::nullopt)(std::nan(""))));
}

}  // namespace
}  // namespace quarrow::waveform::tile
