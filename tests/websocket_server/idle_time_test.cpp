/*
 * Table tests for parse_idle_time, which turns an optional text setting into a count of seconds
 * and gives 60 for anything it does not take, plus a byte-exact check of the one-line JSON that
 * address_line returns.
 */
#include <gtest/gtest.h>

#include "websocket_server.hpp"

namespace {

using quarrow::websocket_server::parse_idle_time;

struct IdleCase {
    std::optional<std::string> value;
    std::uint64_t seconds;
};

// Quotes the value so that " 30" and "30 " are told apart in test names and failure output; a
// missing value prints as unset.
void PrintTo(const IdleCase& c, std::ostream* os) { *os << (c.value ? "\"" + *c.value + "\"" : "unset"); }

class IdleTime : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleTime, ParsesOrFallsBackToDefault) {
    EXPECT_EQ(parse_idle_time(GetParam().value), GetParam().seconds);
}

// Only plain decimal digits are taken, with leading zeros or one leading plus allowed. "0" gives 0
// rather than the fallback, while "-0" falls back. 18446744073709551615 is the largest 64-bit
// unsigned value and parses; one more falls back instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Values, IdleTime,
                         ::testing::Values(IdleCase{std::nullopt, 60}, IdleCase{"30", 30},
                                           IdleCase{"030", 30}, IdleCase{"+30", 30}, IdleCase{"0", 0},
                                           IdleCase{" 30", 60}, IdleCase{"30 ", 60}, IdleCase{"30s", 60},
                                           IdleCase{"-0", 60}, IdleCase{"-5", 60}, IdleCase{"", 60},
                                           IdleCase{"+", 60}, IdleCase{"-", 60}, IdleCase{"++1", 60},
                                           IdleCase{"18446744073709551615", 18446744073709551615ull},
                                           IdleCase{"18446744073709551616", 60},
                                           IdleCase{"99999999999999999999", 60}));

TEST(AddressLine, IsByteExact) {
    EXPECT_EQ(quarrow::websocket_server::address_line(),
              "{\"version\": \"0.1.0\", \"controlAddress\": \"127.0.0.1:15108\", \"waveformAddress\": "
              "\"127.0.0.1:15109\"}\n");
}

}  // namespace
