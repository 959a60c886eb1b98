// Texts of the testbench jobs' errors, their diagnostics, and the byte-span to
// line/column walk used for configuration errors.
#include "tb_manager/errors.hpp"

#include <gtest/gtest.h>

#include "tb_manager/diagnostic_support.hpp"

namespace {

using namespace quarrow;
using namespace quarrow::tb_manager;
using control::protocol::make_shared_string;

// An error whose chain is `messages`, outermost first.
Error chain(std::vector<std::string> messages) {
    // Builds the innermost message first, so `messages` must not be empty: `back()` on an empty
    // vector is undefined.
    Error e(messages.back());
    // Walks from the second-to-last message back to the first, each `context` wrapping the error
    // so far. For {"python call", "ImportError: no vunit", "sys.path empty"} the error starts as
    // "sys.path empty" and ends with "python call" outermost, matching `chain()` order.
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
    return e;
}

// A read failure whose cause is a single OS message; the variant, cause and into_error tests below
// all reuse it.
ConfigLoadError read_error() {
    return {ConfigLoadError::Read{"/ws/tb.toml", Error("No such file or directory (os error 2)")}};
}

// One job-error variant with the text its `message()` must give and the diagnostic that
// `to_diagnostic()` and `diagnostic_from_error` must both give.
struct VariantCase {
    std::string name;
    TbManagerError error;
    std::string message;  // the error's own text
    Diagnostic diagnostic;
};

// Names the case in gtest output rather than printing the whole error.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class TbManagerErrorVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(TbManagerErrorVariants, MessageAndDiagnostic) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.to_diagnostic(), c.diagnostic);
    // The general error made from it gives the same diagnostic, also under
    // context texts added by the job around it.
    Error general = TbManagerError(c.error).into_error();
    EXPECT_EQ(general.message(), c.message);
    EXPECT_EQ(diagnostic_from_error(general), c.diagnostic);
    // Passing shows that `diagnostic_from_error` finds the job error beneath the added context
    // layers rather than using the outermost text, which here is "workspace /ws".
    EXPECT_EQ(diagnostic_from_error(std::move(general).context("compile job").context("workspace /ws")),
              c.diagnostic);
}

// The report of a three-message chain: the head, a blank line, then the causes numbered from 0.
// With a single cause, as in VunitSetupWithOneCause, the cause is indented but not numbered.
const std::string kTwoCauses =
    "python call\n\nCaused by:\n    0: ImportError: no vunit\n    1: sys.path empty";

INSTANTIATE_TEST_SUITE_P(
    Texts, TbManagerErrorVariants,
    ::testing::Values(
        VariantCase{"ConfigLoadRead",
                    {TbManagerError::ConfigLoad{read_error()}},
                    "read testbench config /ws/tb.toml",
                    {"read testbench config /ws/tb.toml", std::nullopt, std::nullopt}},
        VariantCase{"ConfigLoadParseWithoutSpan",
                    {TbManagerError::ConfigLoad{{ConfigLoadError::Parse{
                        "cfg.toml", TomlError{"expected value", std::nullopt}, "a = \n"}}}},
                    "parse testbench config cfg.toml",
                    {"parse testbench config cfg.toml", std::nullopt, std::nullopt}},
        VariantCase{
            "ConfigLoadParseWithSpan",
            {TbManagerError::ConfigLoad{{ConfigLoadError::Parse{
                "cfg.toml", TomlError{"invalid type", ByteSpan{22, 24}}, "[libraries.a]\nfiles = 12\n"}}}},
            "parse testbench config cfg.toml",
            // The TOML message stays out; the range is that of "12".
            {"parse testbench config cfg.toml", std::nullopt, DiagnosticRange{2, 9, 2, 10}}},
        VariantCase{
            "VunitSetupWithTwoCauses",
            {TbManagerError::VunitSetup{chain({"python call", "ImportError: no vunit", "sys.path empty"})}},
            "failed to set up VUnit: " + kTwoCauses,
            {"failed to set up VUnit: " + kTwoCauses, std::nullopt, std::nullopt}},
        VariantCase{"VunitSetupWithOneCause",
                    {TbManagerError::VunitSetup{chain({"VUnit.from_argv()", "ValueError: bad"})}},
                    "failed to set up VUnit: VUnit.from_argv()\n\nCaused by:\n    ValueError: bad",
                    {"failed to set up VUnit: VUnit.from_argv()\n\nCaused by:\n    ValueError: bad",
                     std::nullopt, std::nullopt}},
        VariantCase{"TestDiscovery",
                    {TbManagerError::TestDiscovery{Error("no testbench")}},
                    "failed to prepare test list: no testbench",
                    {"failed to prepare test list: no testbench", std::nullopt, std::nullopt}},
        VariantCase{"Compile",
                    {TbManagerError::Compile{chain({"prepare_compile_commands", "circular dependency"})}},
                    "failed to collect compile commands: prepare_compile_commands\n\nCaused by:\n    "
                    "circular dependency",
                    {"failed to collect compile commands: prepare_compile_commands\n\nCaused by:\n    "
                     "circular dependency",
                     std::nullopt, std::nullopt}},
        // The per-file and per-testcase variants show only the cause's outermost message.
        VariantCase{
            "CompileSourceFile",
            {TbManagerError::CompileSourceFile{make_shared_string("/ws/src/tb.vhd"),
                                               chain({"compile command exited with status 1", "deeper"})}},
            "failed to compile /ws/src/tb.vhd: compile command exited with status 1",
            {"compile command exited with status 1", "/ws/src/tb.vhd", std::nullopt}},
        VariantCase{"Sim",
                    {TbManagerError::Sim{Error("no run command")}},
                    "failed to collect simulation commands: no run command",
                    {"failed to collect simulation commands: no run command", std::nullopt, std::nullopt}},
        VariantCase{"SimTestcaseWithNestedCauses",
                    {TbManagerError::SimTestcase{make_shared_string("lib.tb.test_a"),
                                                 chain({"spawn simulator", "No such file", "os error 2"})}},
                    "failed to simulate lib.tb.test_a: spawn simulator",
                    {"failed to simulate lib.tb.test_a: spawn simulator", std::nullopt, std::nullopt}},
        VariantCase{"SimFinish",
                    {TbManagerError::SimFinish{Error("finish_run_command")}},
                    "failed to finish simulation run: finish_run_command",
                    {"failed to finish simulation run: finish_run_command", std::nullopt, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

// `cause()` is the wrapped error for the plain variants. For a read failure it is the read's
// source error, and for a parse failure a one-message error holding the TOML message.
TEST(TbManagerError, CauseIsTheWrappedErrorOrTheConfigErrorsCause) {
    const Error source = chain({"outer", "inner"});
    EXPECT_EQ(TbManagerError{TbManagerError::SimFinish{source}}.cause().chain(), source.chain());
    EXPECT_EQ(TbManagerError{TbManagerError::ConfigLoad{read_error()}}.cause().chain(),
              std::vector<std::string>{"No such file or directory (os error 2)"});
    const TbManagerError parse{TbManagerError::ConfigLoad{
        {ConfigLoadError::Parse{"c.toml", TomlError{"duplicate key `a`", ByteSpan{0, 1}}, "a=1\na=2\n"}}}};
    EXPECT_EQ(parse.cause().chain(), std::vector<std::string>{"duplicate key `a`"});
}

// The general error keeps the whole chain, although the per-file variant's message and diagnostic
// show only the outermost cause.
TEST(TbManagerError, GeneralErrorKeepsTheWholeChainForLogs) {
    Error e = TbManagerError{TbManagerError::CompileSourceFile{make_shared_string("a.vhd"),
                                                               chain({"exit 1", "why"})}}
                  .into_error();
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"failed to compile a.vhd: exit 1", "exit 1", "why"}));
    // The report of a read failure includes the OS cause, which its diagnostic leaves out (see
    // ConfigLoadRead).
    e = TbManagerError{TbManagerError::ConfigLoad{read_error()}}.into_error();
    EXPECT_EQ(e.report(),
              "read testbench config /ws/tb.toml\n\nCaused by:\n    No such file or directory (os error 2)");
}

// Without a job error inside, only the outermost message is kept, with no file and no range.
TEST(DiagnosticFromError, OtherErrorsGiveTheirOutermostMessageOnly) {
    EXPECT_EQ(diagnostic_from_error(chain({"lost the workspace lock", "cancelled"})),
              (Diagnostic{"lost the workspace lock", std::nullopt, std::nullopt}));
    // A job error wrapping another job error is reported as the outer one.
    Error inner = TbManagerError{TbManagerError::Sim{Error("x")}}.into_error();
    // The outer variant wins, and its message is its prefix followed by the inner general error's
    // report, which is itself the inner prefix and the cause "x".
    Error wrapped = TbManagerError{TbManagerError::SimFinish{std::move(inner)}}.into_error();
    EXPECT_EQ(
        diagnostic_from_error(wrapped).message,
        "failed to finish simulation run: failed to collect simulation commands: x\n\nCaused by:\n    x");
}

// A text, a half-open byte span in it, and the 1-based line and character-column range expected
// for it.
struct SpanCase {
    std::string name;
    std::string content;
    ByteSpan span;
    DiagnosticRange range;
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class RangeFromSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(RangeFromSpan, LinesAndCharacterColumns) {
    EXPECT_EQ(range_from_span(GetParam().content, GetParam().span), GetParam().range);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, RangeFromSpan,
    ::testing::Values(SpanCase{"EmptyContent", "", {0, 5}, {1, 1, 1, 1}},
                      SpanCase{"EmptySpanAtZero", "abc", {0, 0}, {1, 1, 1, 1}},
                      SpanCase{"FirstByteOnly", "abc", {0, 1}, {1, 1, 1, 1}},
                      SpanCase{"SecondLine", "abcde\nxyz\n", {6, 9}, {2, 1, 2, 3}},
                      SpanCase{"LineFeedItselfEndsItsLine", "ab\ncd", {2, 3}, {1, 3, 1, 3}},
                      SpanCase{"TwoByteCharacterIsOneColumn", "\xC3\xA9=1 x", {3, 4}, {1, 3, 1, 3}},
                      SpanCase{"FourByteCharacterIsOneColumn", "\xF0\x9F\x98\x80 = 7", {7, 8}, {1, 5, 1, 5}},
                      // A span ending inside or on a multi-byte character names the position after it.
                      SpanCase{"EndOnMultiByteCharacter", "a\xC3\xA9z", {0, 3}, {1, 1, 1, 3}},
                      SpanCase{"TabIsOneColumn", "\t\tx", {2, 3}, {1, 3, 1, 3}},
                      SpanCase{"CarriageReturnIsAColumn", "ab\r\ncd", {4, 6}, {2, 1, 2, 2}},
                      SpanCase{"PastTheEndStopsAtTheEnd", "ab\nc", {10, 20}, {2, 2, 2, 2}},
                      SpanCase{"InvalidBytesStillAdvance", "\xFF\xFE\nz", {3, 4}, {2, 1, 2, 1}},
                      SpanCase{"TruncatedCharacterAtTheEnd", "a\xE2\x82", {2, 3}, {1, 3, 1, 3}}),
    [](const auto& info) { return info.param.name; });

// Keys for an absent file path or range are omitted from the message, never written as null.
TEST(DiagnosticJson, AbsentKeysAreLeftOutNeverNull) {
    using Msg = control::protocol::ControlMessageFromQuarrow;
    // Byte 4 of "a = \n" is the line feed, so the range is 1:5 to 1:5.
    const TbManagerError parse{TbManagerError::ConfigLoad{
        {ConfigLoadError::Parse{"c.toml", TomlError{"bad", ByteSpan{4, 5}}, "a = \n"}}}};
    const TbManagerError file{
        TbManagerError::CompileSourceFile{make_shared_string("t.vhd"), Error("exited with status 1")}};
    // Holds a parse diagnostic with a range, a per-file diagnostic with a file path and no range,
    // and a plain one with neither.
    const Msg m{Msg::WorkspaceDiagnostics{
        make_shared_string("/ws"),
        make_shared_string("c.toml"),
        {parse.to_diagnostic(), file.to_diagnostic(), diagnostic_from_error(Error("plain"))}}};
    // The expected text fixes key order and spelling: camelCase keys, with the diagnostics in the
    // order they were given.
    EXPECT_EQ(
        m.to_json(),
        R"({"kind":"workspaceDiagnostics","workspaceRoot":"/ws","configPath":"c.toml","diagnostics":[)"
        R"({"message":"parse testbench config c.toml","range":{"startLine":1,"startColumn":5,"endLine":1,"endColumn":5}},)"
        R"({"message":"exited with status 1","filePath":"t.vhd"},)"
        R"({"message":"plain"}]})");
}

}  // namespace
