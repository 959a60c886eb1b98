// Compiler output parsing: the line pattern and its edge cases, the fallbacks,
// and the real output of the installed GHDL.
#include "tb_manager/compile_output.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tb_manager/diagnostic_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarrow;
using quarrow::testing::TempDir;
using quarrow::testing::write_file;
using namespace quarrow::tb_manager;
using compile_output::diagnostics_from_text;
using compile_output::parse_compile_output;
using control::protocol::make_shared_string;

Diagnostic at(std::string file, std::uint32_t line, std::uint32_t column, std::string message) {
    return Diagnostic{std::move(message), std::move(file), DiagnosticRange{line, column, line, column}};
}
// What an output without any usable line gives: all of it, trimmed.
Diagnostic whole(std::string text) { return Diagnostic{std::move(text), std::nullopt, std::nullopt}; }

const char* const kFailure = "compile command exited with status 1";
const Diagnostic kFallback{kFailure, "/ws/src/tb.vhd", std::nullopt};

std::vector<Diagnostic> parse_file(const std::optional<fs::path>& file) {
    return parse_compile_output(file, Error("status detail").context(kFailure),
                                make_shared_string("/ws/src/tb.vhd"));
}

struct Case {
    std::string name;
    std::string output;
    std::vector<Diagnostic> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CompileOutputLines : public ::testing::TestWithParam<Case> {};

TEST_P(CompileOutputLines, TextAndFileGiveTheSameDiagnostics) {
    const auto& c = GetParam();
    EXPECT_EQ(diagnostics_from_text(c.output), c.expected);
    TempDir dir;
    EXPECT_EQ(parse_file(write_file(dir, "out.txt", c.output)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pattern, CompileOutputLines,
    ::testing::Values(
        Case{"Error",
             "tb.vhd:12:5:error: signal x is not declared\n",
             {at("tb.vhd", 12, 5, "signal x is not declared")}},
        Case{"WarningMessageTrimmed",
             "tb.vhd:3:1:warning: \t unused signal s  \n",
             {at("tb.vhd", 3, 1, "unused signal s")}},
        Case{"UnicodeBlanksTrimmed",
             "tb.vhd:3:1:note:\xC2\xA0hint\xE3\x80\x80\xE2\x80\xA8\n",
             {at("tb.vhd", 3, 1, "hint")}},
        Case{"PlusSigns", "tb.vhd:+12:+5:note: hint", {at("tb.vhd", 12, 5, "hint")}},
        Case{"LargestNumbers", "t:4294967295:4294967295:error: m", {at("t", 4294967295u, 4294967295u, "m")}},
        Case{"TwoLinesInFileOrder",
             "b.vhd:9:1:error: second\nother text\na.vhd:2:7:warning: first\n",
             {at("b.vhd", 9, 1, "second"), at("a.vhd", 2, 7, "first")}},
        Case{"CrLfLikeLf",
             "a.vhd:1:2:error: one\r\nnoise\r\nb.vhd:3:4:note: two\r\n",
             {at("a.vhd", 1, 2, "one"), at("b.vhd", 3, 4, "two")}},
        Case{"LastLineWithoutLineFeed", "x\na.vhd:5:6:error: end", {at("a.vhd", 5, 6, "end")}},
        Case{"DrivePathKeepsItsColon", "C:\\ws\\tb.vhd:12:3:error: m", {at("C:\\ws\\tb.vhd", 12, 3, "m")}},
        Case{"FileNotTrimmed", "  dir/tb 1.vhd :1:2:error: m", {at("  dir/tb 1.vhd ", 1, 2, "m")}},
        Case{"OneDiagnosticPerLine",
             "a.vhd:1:1:error: e1 b.vhd:2:2:error: e2",
             {at("a.vhd", 1, 1, "e1 b.vhd:2:2:error: e2")}},
        // An empty message, a zero, or an empty file lets the next marker try the same line.
        Case{"EmptyErrorMessageThenNote",
             "a.vhd:1:2:note: n tb.vhd:12:5:error:",
             {at("a.vhd", 1, 2, "n tb.vhd:12:5:error:")}},
        Case{"ZeroLineThenWarning",
             "tb.vhd:9:9:warning: see x:0:5:error: y",
             {at("tb.vhd", 9, 9, "see x:0:5:error: y")}},
        Case{"ZeroColumnThenNote", "a.vhd:4:4:note: k:1:0:error: y", {at("a.vhd", 4, 4, "k:1:0:error: y")}},
        Case{"EmptyFileThenWarning",
             ":1:5:error: y a.vhd:4:4:warning: w",
             {at(":1:5:error: y a.vhd", 4, 4, "w")}},
        // A malformed number ends the line at once, even when a later marker would match.
        Case{"BadColumnEndsTheLine",
             "tb.vhd:1:x:error: e :note: a.vhd:1:1:note: n",
             {whole("tb.vhd:1:x:error: e :note: a.vhd:1:1:note: n")}},
        // Lines that give nothing; with no other line, the whole output is the message.
        Case{"NoMessage", "tb.vhd:12:5:error:   \n", {whole("tb.vhd:12:5:error:")}},
        Case{"NegativeLine", "tb.vhd:-1:5:error: x", {whole("tb.vhd:-1:5:error: x")}},
        Case{"LonePlus", "tb.vhd:12:+:error: x", {whole("tb.vhd:12:+:error: x")}},
        Case{"TooLarge", "tb.vhd:12:99999999999:error: x", {whole("tb.vhd:12:99999999999:error: x")}},
        Case{"JustTooLarge", "tb.vhd:4294967296:1:error: x", {whole("tb.vhd:4294967296:1:error: x")}},
        Case{"BlankInNumber", "tb.vhd: 12:5:error: x", {whole("tb.vhd: 12:5:error: x")}},
        Case{"ZeroLine", "tb.vhd:0:5:error: x", {whole("tb.vhd:0:5:error: x")}},
        Case{"ZeroColumn", "tb.vhd:12:0:error: x", {whole("tb.vhd:12:0:error: x")}},
        Case{"EmptyFile", ":12:5:error: x", {whole(":12:5:error: x")}},
        Case{"NoColumn", "tb.vhd:12:error: x", {whole("tb.vhd:12:error: x")}},
        Case{"NoColonBeforeMarker", "tb.vhd:error: x", {whole("tb.vhd:error: x")}},
        Case{"MarkerIsCaseSensitive", "tb.vhd:1:2:ERROR: x", {whole("tb.vhd:1:2:ERROR: x")}},
        Case{"NoMatchingLine",
             "\n  compilation failed\nsee above\n\n",
             {whole("compilation failed\nsee above")}},
        Case{"LoneCarriageReturnIsNotALineEnd",
             "a.vhd:1:1:error: m\rb.vhd:2:2:error: n",
             {at("a.vhd", 1, 1, "m\rb.vhd:2:2:error: n")}}),
    [](const auto& info) { return info.param.name; });

TEST(CompileOutputFallback, UnusableOutputGivesTheFailureAsADiagnosticOfTheSourceFile) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::optional<fs::path> files[] = {
        dir.path() / "absent.txt",
        write_file(dir, "empty.txt", ""),
        write_file(dir, "blank.txt", " \n\t\r\n\xC2\xA0\n"),
        write_file(dir, "latin1.txt", "tb.vhd:1:2:error: caf\xE9\n"),
        dir.path(),   // a folder cannot be read as a file
        fifo,         // would block without a writer
        "/dev/zero",  // would never end
    };
    for (const auto& f : files) EXPECT_EQ(parse_file(f), std::vector<Diagnostic>{kFallback}) << *f;
    EXPECT_TRUE(diagnostics_from_text(" \r\n\xE2\x80\x83").empty());
}

// An output file that could not be created or truncated for this run still
// holds an earlier run's errors: those must not be shown for this failure.
TEST(CompileOutputFallback, NoFileForThisRunIgnoresAStaleOne) {
    TempDir dir;
    const fs::path stale = write_file(dir, "out.txt", "old.vhd:1:1:error: from an earlier run\n");
    EXPECT_EQ(parse_file(stale).front().file_path, "old.vhd");  // read when it is this run's file
    EXPECT_EQ(parse_file(std::nullopt), std::vector<Diagnostic>{kFallback});
    EXPECT_EQ(compile_output::compile_failure_diagnostic(Error("spawn failed").context("start compiler"),
                                                         make_shared_string("a.vhd")),
              (Diagnostic{"start compiler", "a.vhd", std::nullopt}));
    EXPECT_TRUE(fs::exists(stale));  // the parser leaves the file alone
}

// A huge output costs a bounded amount: the file is read only in part, and a
// message keeps its first 64 KiB (never half a character) and a note of its size.
TEST(CompileOutputSize, HugeMessagesAreCutWithANote) {
    constexpr std::size_t kCap = 64 * 1024;
    TempDir dir;
    const std::string note_head = " [message cut: the first ";
    struct Case {
        std::string name;
        std::string output;
        std::size_t shown;    // bytes of the message kept
        std::uint64_t total;  // the whole message's size, as the note gives it
        bool with_file;       // a diagnostic of a line, not the whole output
    };
    const std::string eacute = "\xC3\xA9";
    std::string two_byte;  // a character straddles the cut: it stays out whole
    for (std::size_t i = 0; two_byte.size() < kCap + 10; ++i) two_byte += i == 0 ? "x" : eacute;
    const Case cases[] = {
        {"no line end at all (the file is read only in part)", std::string(5 << 20, 'x'), kCap, 5u << 20,
         false},
        {"one long error line", "tb.vhd:1:1:error: " + std::string(200'000, 'm') + "\n", kCap, 200'000, true},
        {"cut between characters", two_byte, kCap - 1, two_byte.size(), false},
        {"short enough", "tb.vhd:1:1:error: " + std::string(kCap, 'm'), kCap, kCap, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_file(write_file(dir, "out.txt", c.output));
        ASSERT_EQ(got.size(), 1u);
        const std::string& message = got[0].message;
        EXPECT_EQ(got[0].file_path.has_value(), c.with_file);
        if (c.shown == c.total) {
            EXPECT_EQ(message.size(), c.total);
            continue;
        }
        EXPECT_EQ(message.substr(c.shown), note_head + std::to_string(c.shown) + " of " +
                                               std::to_string(c.total) + " bytes are shown]");
        EXPECT_EQ(message.substr(0, c.shown), c.output.substr(c.with_file ? 18 : 0, c.shown));
    }
}

// The installed GHDL analyses a broken file; its real output goes through the parser.
class GhdlOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v ghdl >/dev/null 2>&1") != 0) GTEST_SKIP() << "ghdl is not installed";
    }

    // Analyses `vhdl` and returns what GHDL wrote to its output.
    std::string analyse(const std::string& vhdl) {
        const fs::path source = write_file(dir_, "bad.vhd", vhdl);
        const fs::path out = dir_.path() / "out.txt";
        const std::string cmd = "cd '" + dir_.path().string() +
                                "' && ghdl -a --std=08 --workdir=. bad.vhd > '" + out.string() + "' 2>&1";
        EXPECT_NE(std::system(cmd.c_str()), 0) << "ghdl accepted the broken file";
        std::ifstream in(out, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir dir_;
};

constexpr const char* kTwoUndeclared =
    "entity tb is\nend entity;\narchitecture a of tb is\n  signal s : bit;\nbegin\n"
    "  s <= x;\n  s <= y;\nend architecture;\n";

TEST_F(GhdlOutput, PlainErrorLinesHaveNoMarkerSoTheWholeOutputIsOneMessage) {
    const std::string output = analyse(kTwoUndeclared);
    // GHDL writes FILE:LINE:COL: message, the source line and a caret line.
    ASSERT_NE(output.find("bad.vhd:6:8: no declaration for \"x\""), std::string::npos) << output;
    const auto diagnostics = diagnostics_from_text(output);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_FALSE(diagnostics[0].file_path);
    EXPECT_FALSE(diagnostics[0].range);
    ASSERT_NE(output.find("bad.vhd:7:8: no declaration for \"y\""), std::string::npos) << output;
    // All of it, without the final line feed (the caret lines' leading blanks stay inside).
    ASSERT_EQ(output.back(), '\n');
    EXPECT_EQ(diagnostics[0].message, output.substr(0, output.size() - 1));
}

TEST_F(GhdlOutput, ErrorLinesRewrittenWithAMarkerGiveOneDiagnosticEach) {
    // The form a compiler stand-in writes: the same lines with "error:" after the column.
    const std::string output =
        std::regex_replace(analyse(kTwoUndeclared),
                           std::regex(R"(^([^:\n]+:[0-9]+:[0-9]+:) )", std::regex::multiline), "$1error: ");
    EXPECT_EQ(diagnostics_from_text(output),
              (std::vector<Diagnostic>{at("bad.vhd", 6, 8, "no declaration for \"x\""),
                                       at("bad.vhd", 7, 8, "no declaration for \"y\"")}));
}

TEST_F(GhdlOutput, SyntaxError) {
    const std::string output = analyse(
        "entity tb is\nend entity;\narchitecture a of tb is\nbegin\n"
        "  process begin\n    wait for 1 ns\n  end process;\nend architecture;\n");
    const std::string first_line = output.substr(0, output.find('\n'));
    EXPECT_EQ(first_line, "bad.vhd:6:18: missing \";\" at end of statement");
    const std::string marked =
        "bad.vhd:6:18:error:" + first_line.substr(first_line.find(' ')) + output.substr(first_line.size());
    EXPECT_EQ(diagnostics_from_text(marked),
              std::vector<Diagnostic>{at("bad.vhd", 6, 18, "missing \";\" at end of statement")});
}

}  // namespace
