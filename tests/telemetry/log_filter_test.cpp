/*
 * Tests how log levels are chosen from a comma-separated directive string, how log records are
 * turned into console lines, and when colour is on. The parameterised cases build a filter and
 * collect a notice for each item that fails to parse, then check the level for one target against
 * an expected level and notice count. The remaining tests check single-directive parsing, the
 * colour switch, and field escaping, so that text from a peer cannot start a new line or send
 * terminal controls.
 */
#include <gtest/gtest.h>

#include "telemetry/log.hpp"
#include "telemetry/telemetry.hpp"

namespace {

using quarrow::log::Filter;
using quarrow::log::Level;

// notices is how many directive items the case expects to be skipped with a notice.
struct FilterCase {
    std::string directives;
    std::string target;
    Level expected;
    std::size_t notices;
};

// gtest prints a failing parameter through this overload, so failures show the directives and the
// target rather than raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << "\"" << c.directives << "\" " << c.target; }

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, MostSpecificDirectiveDecides) {
    const auto& c = GetParam();
    std::vector<std::string> notices;
    Filter f = quarrow::telemetry::build_filter(c.directives, &notices);
    EXPECT_EQ(f.level_for(c.target), c.expected) << c.directives << " for " << c.target;
    EXPECT_EQ(notices.size(), c.notices);
}

// Trace: with "quarrow=info,quarrow::simulation=trace", the target quarrow::simulation::state
// matches both prefixes on module boundaries and the longer one wins, giving Trace. The target
// quarrow::control matches only the first, giving Info. No directives at all gives Warn, and a
// bare target name turns on Trace for it. In "=info,quarrow=debug,a b", the empty target and the
// item with a space give the two notices.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(
        FilterCase{"", "quarrow", Level::Warn, 0},
        FilterCase{"info", "quarrow::websocket_server", Level::Info, 0},
        FilterCase{"DEBUG", "quarrow", Level::Debug, 0},
        FilterCase{"quarrow::parkmeter=debug", "quarrow::parkmeter", Level::Debug, 0},
        FilterCase{"quarrow::parkmeter=debug", "quarrow::websocket_server", Level::Warn, 0},
        // A prefix counts only on module boundaries.
        FilterCase{"quarrow::park=debug", "quarrow::parkmeter", Level::Warn, 0},
        FilterCase{"quarrow=info,quarrow::simulation=trace", "quarrow::simulation::state", Level::Trace, 0},
        FilterCase{"quarrow=info,quarrow::simulation=trace", "quarrow::control", Level::Info, 0},
        FilterCase{"quarrow", "quarrow::x", Level::Trace, 0}, FilterCase{"off", "quarrow", Level::Off, 0},
        // Items that do not parse are skipped with a notice; the rest take effect.
        FilterCase{"quarrow=loud,info", "quarrow", Level::Info, 1},
        FilterCase{"=info,quarrow=debug,a b", "quarrow", Level::Debug, 2},
        FilterCase{",,info,", "quarrow", Level::Info, 0}));

// add_single_directive treats its whole argument as one item: a comma list or empty text is
// refused and leaves the Warn default in place.
TEST(LogFilter, OtlpValueIsOneWholeDirective) {
    Filter f;
    EXPECT_TRUE(f.add_single_directive("info"));
    EXPECT_EQ(f.level_for("quarrow"), Level::Info);
    Filter g;
    EXPECT_FALSE(g.add_single_directive("info,debug"));
    EXPECT_FALSE(g.add_single_directive(""));
    EXPECT_EQ(g.level_for("quarrow"), Level::Warn);
}

// Colour is on when the variable is unset or empty, and off for any non-empty value.
TEST(Colour, OnUnlessNoColorIsNonEmpty) {
    EXPECT_TRUE(quarrow::telemetry::colour_enabled(std::nullopt));
    EXPECT_TRUE(quarrow::telemetry::colour_enabled(std::string()));
    EXPECT_FALSE(quarrow::telemetry::colour_enabled(std::string("1")));
}

// The default time point makes the timestamp fixed. Fields follow the message as key=value, in the
// order they were given.
TEST(ConsoleLine, HoldsLevelTargetMessageAndFields) {
    std::vector<quarrow::log::Field> fields{quarrow::log::f("peer_address", "127.0.0.1:5"),
                                            quarrow::log::f("count", 3)};
    quarrow::log::Record r{Level::Info, "quarrow::websocket_server", "accepted control connection", fields,
                           std::chrono::system_clock::time_point{}};
    EXPECT_EQ(quarrow::log::format_console_line(r, false),
              "1970-01-01T00:00:00.000000Z  INFO quarrow::websocket_server: accepted control connection "
              "peer_address=127.0.0.1:5 count=3");
    // The coloured form is checked only for an escape sequence and the message, not for its exact
    // text.
    auto coloured = quarrow::log::format_console_line(r, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("accepted control connection"), std::string::npos);
}

TEST(ConsoleLine, PeerTextsCannotStartLinesOrDriveTheTerminal) {
    // What a client or simulator sent, as the field of a refusal.
    struct Case {
        std::string sent;
        std::string shown;
    };
    const Case cases[] = {
        {"{\"kind\":\"init\"\n2026-01-01T00:00:00.000000Z ERROR quarrow: forged",
         "{\"kind\":\"init\"\\n2026-01-01T00:00:00.000000Z ERROR quarrow: forged"},
        {std::string("a\0b\r\tc", 6), "a\\0b\\r\\tc"},
        {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
        {"\xc2\x9b"
         "2J \xc3\xa9",
         "\\u{9b}2J \xc3\xa9"},  // C1 controls too; other UTF-8 stays
        {"plain \\ text", "plain \\ text"},
    };
    for (const auto& c : cases) {
        std::vector<quarrow::log::Field> fields{quarrow::log::f("message", c.sent)};
        quarrow::log::Record r{Level::Error, "quarrow::waveform::connection", "could not deserialize message",
                               fields, std::chrono::system_clock::time_point{}};
        // Both modes must keep the line free of raw newline, carriage return and NUL. Exact text
        // is compared only without colour, because colour inserts escape sequences.
        for (bool colour : {false, true}) {
            const auto line = quarrow::log::format_console_line(r, colour);
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            EXPECT_EQ(line.find('\0'), std::string::npos) << line;
            if (!colour) {
                EXPECT_EQ(line,
                          "1970-01-01T00:00:00.000000Z ERROR quarrow::waveform::connection: could not "
                          "deserialize message message=" +
                              c.shown);
            }
        }
    }
}

}  // namespace
