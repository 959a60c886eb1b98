// Loading testbench configurations: accepted shapes, the join to the workspace
// root, and the read and parse errors with the ranges the front end is shown.
#include "tb_manager/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tb_manager/diagnostic_support.hpp"
#include "tb_manager/errors.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarrow;
using quarrow::testing::TempDir;
using quarrow::testing::write_file;
using namespace quarrow::tb_manager;

// The configuration error inside a failed load.
const ConfigLoadError& config_error(const Result<TestbenchConfig>& r) {
    static const ConfigLoadError none{};
    if (r.ok()) return none;
    const auto* tb = r.error().payload<TbManagerError>();
    if (!tb) return none;
    const auto* load = std::get_if<TbManagerError::ConfigLoad>(&tb->v);
    return load ? load->error : none;
}

using Libraries = std::unordered_map<std::string, LibraryConfig>;

struct GoodCase {
    std::string name;
    std::string toml;
    Libraries libraries;
    std::vector<std::string> options;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class ConfigAccepted : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ConfigAccepted, ParsedAndJoinedToTheWorkspaceRoot) {
    TempDir dir;
    const auto& c = GetParam();
    auto r = load_testbench_config(write_file(dir, "tb.toml", c.toml), "/ws");
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(r->libraries, c.libraries);
    EXPECT_EQ(r->options, c.options);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ConfigAccepted,
    ::testing::Values(
        GoodCase{"EmptyFile", "", {}, {}},
        GoodCase{"OnlyOptions", "options = [\"--std=08\", \"-frelaxed\"]\n", {}, {"--std=08", "-frelaxed"}},
        GoodCase{"OnlyLibraries",
                 "[libraries.lib]\nfiles = [\"src/b.vhd\", \"src/a.vhd\"]\n",
                 {{"lib", {{"/ws/src/b.vhd", "/ws/src/a.vhd"}}}},
                 {}},
        GoodCase{"FurtherKeysIgnored",
                 "title = \"x\"\n[libraries.lib]\nfiles = []\nstandard = 2008\n[other]\nk = 1\n",
                 {{"lib", {}}},
                 {}},
        GoodCase{"InlineTablesAndAbsoluteEntry",
                 "options = [\"-O\"]\nlibraries = { a = { files = [\"/opt/x.vhd\"] }, b = { files = "
                 "[\"b.vhd\"] } }\n",
                 {{"a", {{"/opt/x.vhd"}}}, {"b", {{"/ws/b.vhd"}}}},
                 {"-O"}},
        GoodCase{"NonAsciiAndByteOrderMark",
                 "\xEF\xBB\xBF[libraries.\"bibl\xC3\xAF\"]\nfiles = [\"d\xC3\xA9j\xC3\xA0.vhd\"]\n",
                 {{"bibl\xC3\xAF", {{"/ws/d\xC3\xA9j\xC3\xA0.vhd"}}}},
                 {}},
        GoodCase{"NonAsciiInCommentsAndMultiLineStrings",
                 "# caf\xC3\xA9\noptions = [\"\"\"x\\\n  y \xC3\xA9\"\"\", '''\\\n\xC3\xA9''']\n",
                 {},
                 {"xy \xC3\xA9", "\\\n\xC3\xA9"}}),
    [](const auto& info) { return info.param.name; });

struct JoinCase {
    std::string root;
    std::string entry;
    std::string joined;
};

TEST(JoinWorkspacePath, LinuxRulesWithoutNormalising) {
    const JoinCase cases[] = {
        {"/ws", "src/a.vhd", "/ws/src/a.vhd"},
        {"/ws/", "src/a.vhd", "/ws/src/a.vhd"},
        {"/ws", "/lib/b.vhd", "/lib/b.vhd"},
        {"", "src/a.vhd", "src/a.vhd"},
        {"/", "a.vhd", "/a.vhd"},
        {"ws", "../x//./y.vhd", "ws/../x//./y.vhd"},
        {"/ws//", "a.vhd", "/ws//a.vhd"},
        {"C:\\ws", "src\\a.vhd", "C:\\ws/src\\a.vhd"},  // backslashes are ordinary characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_workspace_path(c.root, c.entry).string(), c.joined) << c.root << " + " << c.entry;
    }
}

struct BadCase {
    std::string name;
    std::string toml;
    std::string toml_message;  // part of the reader's message, empty to skip
    std::optional<DiagnosticRange> range;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigRefused, ParseErrorWithTheRangeOfTheOffendingText) {
    TempDir dir;
    const auto& c = GetParam();
    const fs::path path = write_file(dir, "tb.toml", c.toml);
    auto r = load_testbench_config(path, "/ws");
    ASSERT_FALSE(r.ok());
    const auto* parse = std::get_if<ConfigLoadError::Parse>(&config_error(r).v);
    ASSERT_NE(parse, nullptr) << r.error().report();
    EXPECT_EQ(parse->path, path.string());
    EXPECT_EQ(parse->content, c.toml);
    EXPECT_NE(parse->source.message.find(c.toml_message), std::string::npos) << parse->source.message;
    // The diagnostic names only the configuration path, not the reader's message.
    EXPECT_EQ(diagnostic_from_error(r.error()),
              (Diagnostic{"parse testbench config " + path.string(), std::nullopt, c.range}));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ConfigRefused,
    ::testing::Values(
        // A library given by a table header is pointed at by its header.
        BadCase{"MissingFiles", "[libraries.lib]\nother = 1\n", "missing field `files`",
                DiagnosticRange{1, 1, 1, 15}},
        BadCase{"MissingFilesInline", "libraries = { lib = { x = 1 } }\n", "missing field `files`",
                DiagnosticRange{1, 21, 1, 29}},
        BadCase{"NumberInOptions", "options = [\"a\", 3]\n", "expected a string",
                DiagnosticRange{1, 17, 1, 17}},
        BadCase{"OptionsNotAnArray", "options = \"-O\"\n", "expected an array",
                DiagnosticRange{1, 11, 1, 14}},
        BadCase{"LibraryNotATable", "[libraries]\nlib = \"x.vhd\"\n", "expected a library table",
                DiagnosticRange{2, 7, 2, 13}},
        BadCase{"LibrariesNotATable", "libraries = 3\n", "expected a table", DiagnosticRange{1, 13, 1, 13}},
        BadCase{"ArrayOfLibraryTables", "[[libraries]]\nfiles = []\n", "expected a table",
                DiagnosticRange{1, 1, 1, 13}},
        BadCase{"FileNotAString", "[libraries.l]\nfiles = [\"a.vhd\", true]\n", "expected a string",
                DiagnosticRange{2, 19, 2, 22}},
        // Of two shape errors the first in the file is reported.
        BadCase{"FirstShapeErrorInFileOrder", "options = [1]\n[libraries.z]\nfiles = [2]\n",
                "expected a string", DiagnosticRange{1, 12, 1, 12}},
        BadCase{"ColumnsCountCharacters", "[libraries.\"\xC3\xA9\xC3\xA9\"]\nfiles = [\"\xC3\xA9\", 5]\n",
                "expected a string", DiagnosticRange{2, 15, 2, 15}},
        // The reader notices a key given twice at its second value.
        BadCase{"DuplicateKey", "options = []\noptions = []\n", "", DiagnosticRange{2, 11, 2, 11}},
        BadCase{"UnterminatedArray", "options = [\"a\"", "", DiagnosticRange{1, 15, 1, 15}},
        // Where TOML allows no non-ASCII character, or the reader cannot test one
        // for a blank soundly: refused at the character.
        BadCase{"NonAsciiAfterAValue", "options = []\xC8\xA3\n",
                "a non-ASCII character outside a string or comment", DiagnosticRange{1, 13, 1, 13}},
        // The reader reads a bare value over quotes: no string starts there.
        BadCase{"NonAsciiInABareValue", "x = 1'\xC3\xA9'\n",
                "a non-ASCII character outside a string or comment", DiagnosticRange{1, 7, 1, 7}},
        // A date and a time may be split by a blank: the reader reads on after it.
        BadCase{"NonAsciiAfterADateAndABlank", "x = 1979-05-27 9'''\xC3\xA9'''\n",
                "a non-ASCII character outside a string or comment", DiagnosticRange{1, 20, 1, 20}},
        BadCase{"NonAsciiInAHeader", "[libraries.\xC3\xA9]\nfiles = []\n",
                "a non-ASCII character outside a string or comment", DiagnosticRange{1, 12, 1, 12}},
        BadCase{"NonAsciiAfterALineEndingBackslash", "options = [\"\"\"a\\\n  \xC3\xA9\"\"\"]\n",
                "a non-ASCII character after a backslash in a multi-line string",
                DiagnosticRange{2, 3, 2, 3}}),
    [](const auto& info) { return info.param.name; });

// `n` segments "k" joined by dots.
std::string dotted(std::size_t n) {
    std::string out = "k";
    for (std::size_t i = 1; i < n; ++i) out += ".k";
    return out;
}

// Texts whose tables nest so deeply that the TOML reader would overflow the
// stack building, walking or freeing them: a parse error of their own instead,
// at the byte that goes too deep.
const std::string kTooDeep = "tables, arrays and dotted keys nest more than 128 levels deep";
INSTANTIATE_TEST_SUITE_P(
    Nesting, ConfigRefused,
    ::testing::Values(
        // The sizes that overflowed the reader's stack.
        BadCase{"TableHeader", "[" + dotted(30'800) + "]\n", kTooDeep, DiagnosticRange{1, 129, 1, 129}},
        BadCase{"ArrayOfTablesHeader", "[[" + dotted(30'800) + "]]\n", kTooDeep,
                DiagnosticRange{1, 130, 1, 130}},
        BadCase{"DottedKey", dotted(30'800) + " = 1\n", kTooDeep, DiagnosticRange{1, 256, 1, 256}},
        BadCase{"DottedKeyInInlineTable", "a = {" + dotted(110'000) + " = 1}\n", kTooDeep,
                DiagnosticRange{1, 259, 1, 259}},
        // Depth adds up across a header, a dotted key and nested inline values.
        BadCase{"HeaderKeyAndInlineValues",
                "[" + dotted(40) + "]\n" + dotted(40) + " = [{" + dotted(40) + " = 1}]\n", kTooDeep,
                DiagnosticRange{2, 98, 2, 98}},
        BadCase{"NestedArrays", "options = " + std::string(300, '[') + std::string(300, ']') + "\n", kTooDeep,
                DiagnosticRange{1, 138, 1, 138}}),
    [](const auto& info) { return info.param.name; });

// Dots in strings, quoted keys and comments are no nesting, and a deep but
// bounded text is read as ever.
TEST(ConfigDepth, DotsOutsideKeysAndBoundedDepthAreAccepted) {
    const std::string many_dots(5'000, '.');
    const std::string cases[] = {
        "options = [\"" + many_dots + "\", '" + many_dots + "']\n",
        // Multi-line strings, with an escaped quote and quotes before the closing ones.
        "options = [\"\"\"" + many_dots + "\\\"\"\"\"\", '''" + many_dots + "''''']\n",
        "# " + many_dots + "\n\"" + many_dots + "\" = 1\n['t" + many_dots + "']\nx = \"a\\\"" + many_dots +
            "\"\n",
        dotted(128) + " = 1\n",
        "[" + dotted(64) + "]\n",
        "deep = " + std::string(127, '[') + std::string(127, ']') + "\n",
    };
    for (const auto& text : cases) {
        TempDir dir;
        auto r = load_testbench_config(write_file(dir, "tb.toml", text), "/ws");
        EXPECT_TRUE(r.ok()) << text.substr(0, 200) << "\n" << r.error().report();
    }
}

TEST(ConfigRead, WhatCannotBeReadAsAFileIsAReadError) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path cases[] = {
        dir.path() / "absent.toml",
        dir.path(),  // a folder
        write_file(dir, "latin1.toml", "options = [\"caf\xE9\"]\n"),
        // Neither blocks nor reads forever: a FIFO without a writer, an endless device.
        fifo,
        "/dev/zero",
        // Cut short at the NUL, the path would name a good configuration.
        write_file(dir, "good.toml", "options = []\n").string() + std::string("\0.bak", 5),
    };
    for (const fs::path& path : cases) {
        auto r = load_testbench_config(path, "/ws");
        ASSERT_FALSE(r.ok()) << path;
        const auto* read = std::get_if<ConfigLoadError::Read>(&config_error(r).v);
        ASSERT_NE(read, nullptr) << r.error().report();
        EXPECT_EQ(read->path, path.string());
        EXPECT_FALSE(read->source.message().empty());
        EXPECT_EQ(diagnostic_from_error(r.error()),
                  (Diagnostic{"read testbench config " + path.string(), std::nullopt, std::nullopt}));
    }
    const std::pair<fs::path, std::string> causes[] = {
        {dir.path() / "absent.toml", "No such file or directory (os error 2)"},
        {dir.path(), "Is a directory (os error 21)"},
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {write_file(dir, "good.toml", "").string() + std::string("\0x", 2), "the path holds a NUL byte"},
    };
    for (const auto& [path, cause] : causes) {
        auto r = load_testbench_config(path, "/ws");
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(std::get<ConfigLoadError::Read>(config_error(r).v).source.message(), cause) << path;
    }
}

// A relative configuration path is taken from the working folder; its entries
// are still joined to the workspace root, not to the configuration's folder.
TEST(ConfigRead, RelativePathFromTheWorkingFolder) {
    TempDir dir;
    fs::create_directories(dir.path() / "cfg");
    write_file(dir, "cfg/tb.toml", "[libraries.l]\nfiles = [\"a.vhd\"]\n");
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    auto r = load_testbench_config("cfg/tb.toml", "/ws");
    fs::current_path(saved);
    ASSERT_TRUE(r.ok()) << r.error().report();
    EXPECT_EQ(r->libraries.at("l").files, std::vector<fs::path>{"/ws/a.vhd"});
}

TEST(ConfigRead, ChangedFileIsReadAnew) {
    TempDir dir;
    const fs::path path = write_file(dir, "tb.toml", "options = [\"-a\"]\n");
    auto first = load_testbench_config(path, "/ws");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->options, std::vector<std::string>{"-a"});
    write_file(dir, "tb.toml", "options = [\"-b\"\n");
    EXPECT_FALSE(load_testbench_config(path, "/ws").ok());
    write_file(dir, "tb.toml", "[libraries.l]\nfiles = [\"x.vhd\"]\n");
    auto third = load_testbench_config(path, "/root/");
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->options.empty());
    EXPECT_EQ(third->libraries.at("l").files, std::vector<fs::path>{"/root/x.vhd"});
}

}  // namespace
