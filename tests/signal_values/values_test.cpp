/*
 * Checks ValueTraits for each signal value type along with the composite helpers: reading a raw
 * 64-bit word into a typed value, equality, text output, and parsing query text, where a failed
 * parse yields an empty optional. Composite text depends on a width and on an ArrayRepresentation
 * that picks binary digits, a signed number or an unsigned number. signed_view and width_mask give
 * the width's view of the bits. Further tests map a u32 to an ArrayRepresentation, with an error
 * log for unknown numbers, and check that visit_kind turns a runtime ValueKind into the matching
 * compile-time type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "signal_values/signal_values.hpp"
#include "tests/support/log_capture.hpp"

namespace sv = quarrow::signal_values;
using sv::ArrayRepresentation;
using sv::Bit;
using sv::BitComposite;
using sv::Logic;
using sv::LogicComposite;

namespace {

// Short names for the three representations used by the tables below: binary digits, signed and
// unsigned.
constexpr auto kNumber = ArrayRepresentation::Binary;
constexpr auto kInteger = ArrayRepresentation::Signed;
constexpr auto kUnsigned = ArrayRepresentation::Unsigned;

TEST(RawValues, EachTypeReadsItsPartOfTheWord) {
    // Bit reads only bit 0, so 257 gives 1 and 2 gives 0.
    EXPECT_EQ(sv::ValueTraits<Bit>::from_raw(257), Bit{1});
    EXPECT_EQ(sv::ValueTraits<Bit>::from_raw(2), Bit{0});
    EXPECT_EQ(sv::ValueTraits<Bit>::from_raw(0), Bit{0});
    // Logic values follow the UX01ZWLH- index order checked below, so 1 is X and 8 is DontCare.
    EXPECT_EQ(sv::ValueTraits<Logic>::from_raw(257), Logic::X());
    EXPECT_EQ(sv::ValueTraits<Logic>::from_raw(265), Logic::U());
    EXPECT_EQ(sv::ValueTraits<Logic>::from_raw(8), Logic::DontCare());
    // int32 keeps only the low 32 bits: (1<<32)+1 leaves 1, and (1<<32)-1 leaves 32 ones, which
    // read as signed is -1.
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_raw((std::uint64_t{1} << 32) + 1), 1);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_raw((std::uint64_t{1} << 32) - 1), -1);
    // int64 reads all 64 bits, so the same word is a positive number and a word of all ones is -1.
    EXPECT_EQ(sv::ValueTraits<std::int64_t>::from_raw((std::uint64_t{1} << 32) - 1), 4294967295);
    EXPECT_EQ(sv::ValueTraits<std::int64_t>::from_raw(~std::uint64_t{0}), -1);
    // f64 reinterprets the word's bits, so a bit_cast round trip returns 2.5.
    EXPECT_EQ(sv::ValueTraits<double>::from_raw(std::bit_cast<std::uint64_t>(2.5)), 2.5);
}

TEST(RawValues, EventValueReadsRawWordsAndCopiesTypedValues) {
    struct RawEvent {
        int time;
        sv::RawValue value;
    };
    struct CompositeEvent {
        int time;
        BitComposite value;
    };
    // An event holding a RawValue goes through from_raw, so 0x101 gives Bit 1, while an event
    // already holding a BitComposite yields that value unchanged.
    EXPECT_EQ(sv::event_value<Bit>(RawEvent{0, 0x101}), Bit{1});
    EXPECT_EQ(sv::event_value<double>(RawEvent{0, std::bit_cast<std::uint64_t>(-1.0)}), -1.0);
    EXPECT_EQ(sv::event_value<BitComposite>(CompositeEvent{0, BitComposite{7}}), BitComposite{7});
}

TEST(Equality, FloatsAndUnknownCompositesFollowTheirOwnRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Doubles compare as IEEE numbers: NaN equals nothing, itself included, and 0.0 equals -0.0.
    EXPECT_FALSE(sv::ValueTraits<double>::equal(nan, nan));
    EXPECT_TRUE(sv::ValueTraits<double>::equal(0.0, -0.0));
    // Two Unknown composites are equal whatever their bits, but an Unknown never equals a Known
    // with the same bits.
    EXPECT_TRUE(
        sv::ValueTraits<LogicComposite>::equal(LogicComposite::Unknown(1), LogicComposite::Unknown(2)));
    EXPECT_FALSE(
        sv::ValueTraits<LogicComposite>::equal(LogicComposite::Unknown(3), LogicComposite::Known(3)));
    EXPECT_TRUE(sv::ValueTraits<LogicComposite>::equal(LogicComposite::Known(3), LogicComposite::Known(3)));
    EXPECT_FALSE(sv::ValueTraits<LogicComposite>::equal(LogicComposite::Known(3), LogicComposite::Known(4)));
    // A NaN query never finds a NaN value.
    const auto query = sv::ValueTraits<double>::from_text("NaN");
    ASSERT_TRUE(query.has_value());
    EXPECT_FALSE(sv::ValueTraits<double>::equal(*query, nan));
}

TEST(ScalarText, LogicTableAndNumbers) {
    const std::string table = "UX01ZWLH-";
    // Index i of the table is Logic{i}, so both text directions are checked against one ordering.
    for (std::uint8_t i = 0; i < 9; ++i) {
        EXPECT_EQ(sv::ValueTraits<Logic>::to_text(Logic{i}), std::string(1, table[i]));
        EXPECT_EQ(sv::ValueTraits<Logic>::from_text(std::string(1, table[i])), Logic{i});
    }
    EXPECT_EQ(sv::ValueTraits<Bit>::to_text(Bit{1}), "1");
    // The most negative value of each integer type prints in full.
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::to_text(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(sv::ValueTraits<std::int64_t>::to_text(std::numeric_limits<std::int64_t>::min()),
              "-9223372036854775808");
}

struct FloatTextCase {
    double value;
    std::string text;
};

class FloatText : public testing::TestWithParam<FloatTextCase> {};

TEST_P(FloatText, ShortestWithoutExponent) {
    EXPECT_EQ(sv::ValueTraits<double>::to_text(GetParam().value), GetParam().text);
}

// Large magnitudes print as shortest digits padded with zeros, tiny ones as "0." followed by
// zeros. The literal 9007199254740993.0 rounds to 2^53, so its text ends in 992. NaN prints
// without a sign whichever sign it carries.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatText,
    testing::Values(FloatTextCase{1.0, "1"}, FloatTextCase{0.1, "0.1"}, FloatTextCase{-0.0, "-0"},
                    FloatTextCase{1e21, "1000000000000000000000"}, FloatTextCase{-2.5, "-2.5"},
                    // Shortest digits padded with zeros, never the exact binary expansion.
                    FloatTextCase{1e23, "100000000000000000000000"},
                    FloatTextCase{-1.5e22, "-15000000000000000000000"},
                    FloatTextCase{9007199254740993.0, "9007199254740992"},
                    FloatTextCase{123456789012345680000.0, "123456789012345680000"},
                    FloatTextCase{1.7976931348623157e308, std::string("17976931348623157").append(292, '0')},
                    FloatTextCase{5e-324, std::string("0.").append(323, '0').append("5")},
                    FloatTextCase{1234.5, "1234.5"}, FloatTextCase{0.0, "0"},
                    FloatTextCase{1.0 / 3.0, "0.3333333333333333"}, FloatTextCase{1e-7, "0.0000001"},
                    FloatTextCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FloatTextCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FloatTextCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatTextCase{-std::numeric_limits<double>::infinity(), "-inf"}));

TEST(FloatText, EveryTextReadsBackToTheSameNumber) {
    // 1e300 is the digit 1 and 300 zeros, not its binary expansion's digits.
    EXPECT_EQ(sv::ValueTraits<double>::to_text(1e300), std::string("1").append(300, '0'));
    // Each text must contain no exponent and must parse back to the identical double, so the
    // shortest digits still pick out the exact value.
    for (const double v :
         {0.1, 1e300, 5e-324, 123456.789, -9.87654321e-12, 2.0 / 3.0, 1e23, 8.98846567431158e307}) {
        const auto text = sv::ValueTraits<double>::to_text(v);
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
        const auto back = sv::ValueTraits<double>::from_text(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, v) << text;
    }
}

// Query texts of the scalar types; "" never gives a value.
TEST(ScalarQuery, OnlyWellFormedTextsGiveValues) {
    EXPECT_EQ(sv::ValueTraits<Bit>::from_text("0"), Bit{0});
    EXPECT_EQ(sv::ValueTraits<Bit>::from_text("2"), std::nullopt);
    // Bit text must be exactly one character, 0 or 1.
    EXPECT_EQ(sv::ValueTraits<Bit>::from_text("01"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<Bit>::from_text(""), std::nullopt);
    // Logic letters are case-sensitive: lowercase u is rejected while Z is accepted.
    EXPECT_EQ(sv::ValueTraits<Logic>::from_text("u"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<Logic>::from_text(""), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<Logic>::from_text("Z"), Logic::Z());

    // Integer text must fill the whole string and fit the type: one past the maximum fails, a
    // single leading sign is allowed, and a trailing space fails.
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("2147483647"), 2147483647);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("2147483648"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("+17"), 17);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("+"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("-"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("+-1"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text("1 "), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<std::int32_t>::from_text(""), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<std::int64_t>::from_text("-9223372036854775808"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sv::ValueTraits<std::int64_t>::from_text("9223372036854775808"), std::nullopt);

    // Double text may start with + or a decimal point and may use an exponent, but trailing
    // characters and double signs fail.
    EXPECT_EQ(sv::ValueTraits<double>::from_text("2.5"), 2.5);
    EXPECT_EQ(sv::ValueTraits<double>::from_text("-1e3"), -1000.0);
    EXPECT_EQ(sv::ValueTraits<double>::from_text("+.5"), 0.5);
    EXPECT_EQ(sv::ValueTraits<double>::from_text("1.5x"), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<double>::from_text(""), std::nullopt);
    EXPECT_EQ(sv::ValueTraits<double>::from_text("+-1"), std::nullopt);
}

struct CompositeTextCase {
    std::uint64_t bits;
    std::uint32_t width;
    ArrayRepresentation representation;
    std::string text;
};

class CompositeText : public testing::TestWithParam<CompositeTextCase> {};

// A Known LogicComposite must print exactly like a BitComposite with the same bits.
TEST_P(CompositeText, ShowsBitsInTheRepresentation) {
    const auto& c = GetParam();
    EXPECT_EQ(BitComposite::to_text(c.bits, c.width, c.representation), c.text);
    EXPECT_EQ(LogicComposite::to_text(LogicComposite::Known(c.bits), c.width, c.representation), c.text);
}

// Binary output pads to width digits, so 5 at width 8 is 00000101. Signed output reads the top bit
// of the width, so 0x8 at width 4 is -8. Width 0 prints 0, and widths above 64 pad the 64-bit word
// with leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, CompositeText,
    testing::Values(CompositeTextCase{5, 8, kNumber, "00000101"}, CompositeTextCase{0xF, 4, kInteger, "-1"},
                    CompositeTextCase{0xF, 4, kUnsigned, "15"}, CompositeTextCase{0, 1, kNumber, "0"},
                    CompositeTextCase{~0ull, 64, kNumber, std::string(64, '1')},
                    CompositeTextCase{~0ull, 64, kInteger, "-1"},
                    CompositeTextCase{~0ull, 64, kUnsigned, "18446744073709551615"},
                    CompositeTextCase{0x7, 4, kInteger, "7"}, CompositeTextCase{0x8, 4, kInteger, "-8"},
                    // widths outside 1..64 never fail
                    CompositeTextCase{0, 0, kNumber, "0"}, CompositeTextCase{5, 0, kInteger, "0"},
                    CompositeTextCase{3, 66, kNumber, std::string(64, '0') + "11"},
                    CompositeTextCase{~0ull, 100, kInteger, "-1"}));

// An Unknown composite prints X whatever its bits or representation.
TEST(CompositeText, UnknownShowsXInEveryRepresentation) {
    for (const auto r : {kNumber, kInteger, kUnsigned}) {
        EXPECT_EQ(LogicComposite::to_text(LogicComposite::Unknown(5), 8, r), "X");
    }
}

struct CompositeQueryCase {
    std::string text;
    std::uint32_t width;
    ArrayRepresentation representation;
    std::optional<std::uint64_t> bits;
};

class CompositeQuery : public testing::TestWithParam<CompositeQueryCase> {};

TEST_P(CompositeQuery, ReadsBitsOrNothing) {
    const auto& c = GetParam();
    EXPECT_EQ(BitComposite::from_text(c.text, c.width, c.representation), c.bits)
        << "'" << c.text << "' width " << c.width;
    // A LogicComposite query is always Known with the same bits.
    const auto logic = sv::ValueTraits<LogicComposite>::from_text(c.text, c.width, c.representation);
    EXPECT_EQ(logic.has_value(), c.bits.has_value());
    if (logic && c.bits) {
        EXPECT_TRUE(logic->is_known());
        EXPECT_EQ(logic->bits, *c.bits);
    }
}

// Binary text needs exactly width digits, so 0101 fails at width 3. Signed text must lie in the
// width's range, -8..7 at width 4, and is stored as two's complement, so -1 gives 0xF. Unsigned
// text must be below 2^width, with 2^64 the bound at width 64.
INSTANTIATE_TEST_SUITE_P(
    Table, CompositeQuery,
    testing::Values(
        CompositeQueryCase{"101", 3, kNumber, 5}, CompositeQueryCase{"0101", 3, kNumber, std::nullopt},
        CompositeQueryCase{"102", 3, kNumber, std::nullopt}, CompositeQueryCase{"", 3, kNumber, std::nullopt},
        CompositeQueryCase{"-128", 8, kInteger, 0x80}, CompositeQueryCase{"128", 8, kInteger, std::nullopt},
        CompositeQueryCase{"-1", 4, kInteger, 0xF}, CompositeQueryCase{"+7", 4, kInteger, 7},
        CompositeQueryCase{"-9", 4, kInteger, std::nullopt}, CompositeQueryCase{"-1", 64, kInteger, ~0ull},
        CompositeQueryCase{"255", 8, kUnsigned, 255}, CompositeQueryCase{"256", 8, kUnsigned, std::nullopt},
        CompositeQueryCase{"-1", 8, kUnsigned, std::nullopt},
        CompositeQueryCase{"16", 4, kUnsigned, std::nullopt},
        CompositeQueryCase{"18446744073709551615", 64, kUnsigned, ~0ull},
        CompositeQueryCase{"18446744073709551616", 64, kUnsigned, std::nullopt},
        CompositeQueryCase{"1a", 8, kUnsigned, std::nullopt},
        CompositeQueryCase{"", 8, kInteger, std::nullopt},
        // width 0 has no bits: only zero fits; no shift by 64 on the way
        CompositeQueryCase{"0", 0, kUnsigned, 0}, CompositeQueryCase{"1", 0, kUnsigned, std::nullopt},
        CompositeQueryCase{"0", 0, kInteger, std::nullopt}, CompositeQueryCase{"0", 0, kNumber, std::nullopt},
        // widths above 64: at most 64 significant binary digits
        CompositeQueryCase{std::string(30, '0') + std::string(64, '1'), 100, kNumber, ~0ull},
        // Not "1" + std::string(...): g++ 12 at -O3 reports a false -Wrestrict there.
        CompositeQueryCase{std::string("1").append(64, '0'), 100, kNumber, std::nullopt},
        CompositeQueryCase{"-5", 100, kInteger, static_cast<std::uint64_t>(-5)}));

// signed_view sign-extends from the top bit of the width, width 0 gives 0, and widths past 64 act
// as 64. width_mask sets the low width bits, all 64 of them at 64 or more.
TEST(SignedView, SafeForEveryWidth) {
    EXPECT_EQ(sv::signed_view(0xF, 4), -1);
    EXPECT_EQ(sv::signed_view(0x7, 4), 7);
    EXPECT_EQ(sv::signed_view(~0ull, 64), -1);
    EXPECT_EQ(sv::signed_view(~0ull, 65), -1);
    EXPECT_EQ(sv::signed_view(~0ull, 0), 0);
    EXPECT_EQ(sv::width_mask(0), 0u);
    EXPECT_EQ(sv::width_mask(64), ~0ull);
    EXPECT_EQ(sv::width_mask(200), ~0ull);
    EXPECT_EQ(sv::width_mask(3), 7u);
}

TEST(LogicElements, BuildKnownOrUnknownComposites) {
    // "1", "H", "L", "0" is Known 0b1100; any of U X Z W - makes it Unknown.
    const auto build = [](const std::string& elements) {
        std::uint64_t bits = 0;
        bool unknown = false;
        for (const char c : elements) {
            const auto l = Logic::from_char(c);
            EXPECT_TRUE(l.has_value());
            unknown = unknown || !l->is_known();
            // Each element is shifted in at the bottom, so the first character ends up as the
            // highest bit.
            bits = (bits << 1) | l->bit();
        }
        // An Unknown result keeps the collected bits, yet still prints X below.
        return unknown ? LogicComposite::Unknown(bits) : LogicComposite::Known(bits);
    };
    EXPECT_EQ(build("1HL0"), LogicComposite::Known(0b1100));
    for (const char bad : std::string("UXZW-")) {
        const auto value = build(std::string("1HL0") + bad);
        EXPECT_FALSE(value.is_known()) << bad;
        EXPECT_EQ(LogicComposite::to_text(value, 5, kInteger), "X");
    }
}

TEST(ArrayRepresentationFromNumber, UnknownNumbersAreLoggedAndFallBackToNumber) {
    // The capture collects error-level lines, and take hands them over and empties the sink, so
    // each loop pass sees only its own line.
    auto* sink = quarrow::testing::install_capture("error");
    EXPECT_EQ(sv::array_representation_from_u32(0), kNumber);
    EXPECT_EQ(sv::array_representation_from_u32(1), kInteger);
    EXPECT_EQ(sv::array_representation_from_u32(2), kUnsigned);
    EXPECT_TRUE(sink->take().empty());
    // 3 is the first number past the three representations and 0xFFFFFFFF is the largest u32; both
    // fall back to Binary and log one error naming the number.
    for (const std::uint32_t n : {3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(sv::array_representation_from_u32(n), kNumber);
        const auto logs = sink->take();
        ASSERT_EQ(logs.size(), 1u) << n;
        EXPECT_EQ(logs[0].level, quarrow::log::Level::Error);
        EXPECT_EQ(logs[0].target, "quarrow::waveform::protocol");
        EXPECT_EQ(logs[0].message,
                  "Tried to create ArrayRepresentation from unknown value: " + std::to_string(n));
    }
}

TEST(VisitKind, EntersTheGenericCodeWithTheRightType) {
    // visit_kind calls the lambda with a value of the type that matches the kind, so decltype(tag)
    // selects that type's traits and its name.
    const auto name = [](auto tag) { return sv::ValueTraits<decltype(tag)>::name; };
    EXPECT_EQ(sv::visit_kind(sv::ValueKind::F64, name), "f64");
    EXPECT_EQ(sv::visit_kind(sv::ValueKind::LogicComposite, name), "LogicComposite");
    EXPECT_EQ(sv::visit_kind(sv::ValueKind::Bit, name), "Bit");
}

}  // namespace
