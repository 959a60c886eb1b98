/*
 * Tests the text parsing and printing of simulation ids, std_logic letters and logical times. Also
 * checks LogicalTime's JSON form, the ordering of LogicalTime, hashing of SignalElementId and
 * time::div_rem. Each table pairs an input with the exact value or error message expected.
 */
#include "tavrin/src/time.hpp"

#include <stdexcept>
#include <unordered_set>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

using namespace tavrin;

TEST(SimulationIdFromStr, AcceptsAndRefuses) {
    struct Case {
        std::string_view text;
        std::string_view result;  // value in decimal or the error text
    };
    // Ids are hex digits with an optional '+'. Text that overflows 64 bits gives the overflow
    // error. Text that fits in 64 bits but is 0 or above kMaxSimulationId gives the range error
    // with the value in decimal.
    const Case cases[] = {
        {"1FFFFFFFFFFFFF", "9007199254740991"},
        {"1fffffffffffff", "9007199254740991"},
        {"+1", "1"},
        {"000000000000ff", "255"},
        {"0", "simulation instance id 0 is not in range 1..=9007199254740991"},
        {"20000000000000", "simulation instance id 9007199254740992 is not in range 1..=9007199254740991"},
        {"ffffffffffffffff",
         "simulation instance id 18446744073709551615 is not in range 1..=9007199254740991"},
        {"10000000000000000", "number too large to fit in target type"},
        {"0x1", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"1 ", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"-", "invalid digit found in string"},
        {"g", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        auto r = simulation_id_from_str(c.text);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error().message(), c.result) << "'" << c.text << "'";
    }
}

TEST(StdLogicFromStr, NineLettersOnly) {
    const std::string_view letters[] = {"U", "X", "0", "1", "Z", "W", "L", "H", "-"};
    // Each letter's index is its position in this nine-letter list. Parsing is case-sensitive and
    // accepts exactly one character.
    for (std::uint8_t i = 0; i < 9; ++i) {
        auto r = StdLogic::from_str(letters[i]);
        ASSERT_TRUE(r.ok()) << letters[i];
        EXPECT_EQ(r->index, i);
        EXPECT_EQ(r->letter(), letters[i][0]);
    }
    for (std::string_view bad : {"u", "x", "UX", "", "2", " 1", "h"}) {
        auto r = StdLogic::from_str(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(), "input does not match any std_logic value");
    }
}

TEST(TimeTexts, Forms) {
    // Physical time prints in fs, and delta cycles print with the δ sign.
    EXPECT_EQ(delta_text(2), "2 δ");
    EXPECT_EQ(logical_time_text({1500, 2}), "(1500 fs, 2 δ)");
    EXPECT_EQ(fmt::format("{}", LogicalTime{1500, 2}), "(1500 fs, 2 δ)");
    EXPECT_EQ(logical_time_range_text({0, 0}, {1500, 2}), "(0 fs, 0 δ)..(1500 fs, 2 δ)");
    EXPECT_EQ(physical_time_text(1500), "PhysicalTime(1500 fs)");
    // Ids print as at least 14 lowercase hex digits, zero-padded. A value that needs 16 digits
    // prints all 16.
    EXPECT_EQ(simulation_id_text(255), "000000000000ff");
    EXPECT_EQ(simulation_id_text(1), "00000000000001");
    EXPECT_EQ(simulation_id_text(kMaxSimulationId), "1fffffffffffff");
    EXPECT_EQ(simulation_id_text(UINT64_MAX), "ffffffffffffffff");  // ids from the wire are unchecked
    EXPECT_EQ(simulation_id_debug(255), "SimulationId(255)");
    EXPECT_EQ(signal_instance_id_debug(7), "SignalInstanceId(7)");
    EXPECT_EQ(signal_element_id_debug({7, 0}), "SignalElementId(7[0])");
}

TEST(TimeJson, LogicalTimeAsStrings) {
    struct Case {
        LogicalTime t;
        std::string_view json;
    };
    // Both fields are written as decimal strings, so even UINT64_MAX appears in full.
    const Case cases[] = {
        {{0, 0}, R"({"physical":"0","delta":"0"})"},
        {{1500, 2}, R"({"physical":"1500","delta":"2"})"},
        {{UINT64_MAX, UINT64_MAX}, R"({"physical":"18446744073709551615","delta":"18446744073709551615"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        quarrow::json::Writer w(out);
        write_json(w, c.t);
        EXPECT_EQ(out, c.json);
    }
}

TEST(LogicalTimeOrder, PhysicalThenDelta) {
    // Physical time is compared first, and delta only breaks a tie, so {5, 9} comes before {6, 0}.
    EXPECT_LT((LogicalTime{5, 9}), (LogicalTime{6, 0}));
    EXPECT_LT((LogicalTime{5, 0}), (LogicalTime{5, 1}));
    EXPECT_EQ((LogicalTime{5, 1}), (LogicalTime{5, 1}));
    EXPECT_NE((LogicalTime{5, 1}), (LogicalTime{5, 2}));
    // The duplicate {1, 0} collapses, leaving 3. This needs a std::hash for SignalElementId.
    std::unordered_set<SignalElementId> ids{{1, 0}, {1, 1}, {2, 0}, {1, 0}};
    EXPECT_EQ(ids.size(), 3u);
}

TEST(DivRem, QuotientRemainderAndZeroDivisor) {
    EXPECT_EQ(time::div_rem(10, 3), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
    EXPECT_EQ(time::div_rem(UINT64_MAX, 1), (std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX, 0}));
    EXPECT_EQ(time::div_rem(0, 7), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    // A zero divisor throws std::logic_error with this exact text.
    try {
        (void)time::div_rem(1, 0);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "attempt to divide by zero");
    }
}

}  // namespace
