/*
 * Tests for Error and Result. Each context() call wraps the error in a new outermost message;
 * message() returns only that outermost text, and report() prints it followed by a "Caused by:"
 * block listing the inner messages from the nearest context down to the root cause. The tests also
 * fix how multi-line messages are indented. They also check that a typed payload and an ErrorKind
 * pass unchanged through contexts, copies and conversion into a Result.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

using quarrow::Error;

// One table row: the contexts to wrap around a "root cause" error, and the message() and report()
// texts expected after wrapping.
struct ReportCase {
    std::vector<std::string> contexts;  // added in this order, last is outermost
    std::string message;
    std::string report;
};

// gtest uses this to show a parameter; only the context count is printed, so failures name the row
// without dumping every string.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.contexts.size() << " contexts"; }

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, OutermostMessageAndFullReport) {
    const auto& c = GetParam();
    Error e("root cause");
    // Each pass moves e into context() and assigns the wrapped error back, so the last string in
    // the list ends up outermost.
    for (const auto& ctx : c.contexts) e = std::move(e).context(ctx);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.report(), c.report);
}

// A single cause is shown unnumbered. Two or more are numbered from 0, nearest context first, with
// the root cause last, and the numbers are right-aligned to the widest index. With twelve causes
// the indices 0 to 11 take two columns, giving "    0: k" but "   10: a".
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    ::testing::Values(
        ReportCase{{}, "root cause", "root cause"},
        ReportCase{{"initializing Python"},
                   "initializing Python",
                   "initializing Python\n\nCaused by:\n    root cause"},
        ReportCase{{"middle", "top"}, "top", "top\n\nCaused by:\n    0: middle\n    1: root cause"},
        ReportCase{{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "top"},
                   "top",
                   "top\n\nCaused by:\n    0: k\n    1: j\n    2: i\n    3: h\n    4: g\n    5: f\n    6: e\n"
                   "    7: d\n    8: c\n    9: b\n   10: a\n   11: root cause"}));

TEST(Result, CarriesValueOrErrorWithContext) {
    auto ok = [](bool good) -> quarrow::Result<int> {
        if (good) return 7;
        return quarrow::fail("bad");
    };
    EXPECT_EQ(*ok(true), 7);
    // context() on a failed Result wraps its error the same way as on an Error.
    auto r = ok(false).context("outer");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "outer");
    EXPECT_EQ(r.error().report(), "outer\n\nCaused by:\n    bad");
    // take() on a failed Result throws ErrorException instead of returning a value.
    EXPECT_THROW(std::move(r).take(), quarrow::ErrorException);
}

TEST(Result, TryPropagates) {
    auto inner = []() -> quarrow::Result<void> { return quarrow::fail("inner"); };
    auto outer = [&]() -> quarrow::Result<int> {
        // On failure the macro returns the inner error from outer as it is, so the message stays
        // "inner" with no context added.
        QUARROW_TRY(inner());
        return 1;
    };
    auto r = outer();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "inner");
}

TEST(ErrorReport, MultiLineCausesLineUpUnderTheirFirstLine) {
    Error one = Error("Traceback:\n  File x\nValueError").context("call");
    // Each line of a cause gets the cause's indent on top of its own leading spaces, so "  File x"
    // ends up six columns in. In a numbered list the indent matches the seven-column "    0: "
    // prefix, and even an empty line receives those seven spaces.
    EXPECT_EQ(one.report(), "call\n\nCaused by:\n    Traceback:\n      File x\n    ValueError");
    Error two = Error("root\n\nline").context("a\nb").context("top");
    EXPECT_EQ(two.report(), "top\n\nCaused by:\n    0: a\n       b\n    1: root\n       \n       line");
}

struct Payload {
    int code;
};

TEST(ErrorPayload, KeptThroughContextAndCopiesAndReplacedByANewOne) {
    Error plain("x");
    EXPECT_EQ(plain.payload<Payload>(), nullptr);
    Error e = Error("x").with_payload(Payload{7}).context("outer");
    // The payload attached before two context() calls is still found on the outermost error.
    const Error copy = e.context("outermost");
    ASSERT_NE(copy.payload<Payload>(), nullptr);
    EXPECT_EQ(copy.payload<Payload>()->code, 7);
    EXPECT_EQ(copy.payload<int>(), nullptr);  // asked for another type
    // Replacing the payload on e leaves copy, made earlier, still holding 7, and leaves the
    // message chain unchanged.
    Error replaced = std::move(e).with_payload(Payload{9});
    EXPECT_EQ(replaced.payload<Payload>()->code, 9);
    EXPECT_EQ(copy.payload<Payload>()->code, 7);
    EXPECT_EQ(replaced.chain(), (std::vector<std::string>{"outer", "x"}));
}

TEST(ErrorKind, SetWhereMadeAndKeptThroughContextAndCopies) {
    using quarrow::ErrorKind;
    // Both an error made from a message alone and a default-constructed one carry
    // ErrorKind::Other.
    EXPECT_EQ(Error("x").kind(), ErrorKind::Other);
    EXPECT_EQ(Error().kind(), ErrorKind::Other);
    const Error made(ErrorKind::EndOfStream, "End of file");
    EXPECT_EQ(made.message(), "End of file");
    const Error outer = made.context("reading").context("outermost");
    EXPECT_EQ(outer.kind(), ErrorKind::EndOfStream);
    EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outermost", "reading", "End of file"}));
    // with_kind changes only the kind; the report is identical to the same chain built without it.
    Error marked = Error("cause").context("failed to spawn subprocess: x").with_kind(ErrorKind::SpawnFailed);
    EXPECT_EQ(marked.kind(), ErrorKind::SpawnFailed);
    EXPECT_EQ(marked.report(), Error("cause").context("failed to spawn subprocess: x").report());
    quarrow::Result<int> failed = quarrow::fail(std::move(marked));
    // The kind survives conversion into a Result by fail() and a context added on that Result.
    EXPECT_EQ(std::move(failed).context("job").error().kind(), ErrorKind::SpawnFailed);
    // with_kind also overrides a kind that was set at construction.
    EXPECT_EQ(std::move(Error(outer)).with_kind(ErrorKind::TimedOut).kind(), ErrorKind::TimedOut);
}

}  // namespace
