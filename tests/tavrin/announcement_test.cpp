/*
 * Checks how marker file names are built, placed and parsed back. A name is a decimal number, a
 * dash, a 14-digit hexadecimal id and ".server". The directory comes from TMPDIR, with "/tmp" as
 * the fallback. ScopedTmpdir changes TMPDIR for one block so marker_directory can be checked
 * against known values.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tavrin/src/announcement.hpp"

namespace tavrin {
namespace {

// Sets or clears TMPDIR for one test and puts the old value back.
class ScopedTmpdir {
public:
    // The old value is copied into a std::string before setenv or unsetenv runs, because those
    // calls may overwrite the buffer that getenv returned. A null value unsets TMPDIR, while ""
    // sets it to empty.
    explicit ScopedTmpdir(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value)
            ::setenv("TMPDIR", value, 1);
        else
            ::unsetenv("TMPDIR");
    }
    // If TMPDIR was absent before, it is removed again rather than left holding the test's value.
    ~ScopedTmpdir() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // An empty optional means TMPDIR was absent, which is different from TMPDIR set to "".
    std::optional<std::string> old_;
};

TEST(Announcement, NameAndDirectory) {
    // The number is printed in decimal without padding, and the id is printed in lowercase hex
    // padded with zeros to 14 digits.
    EXPECT_EQ(marker_file_name(50123, 1), "50123-00000000000001.server");
    // 0x1fffffffffffff is the largest id that parsing accepts, and it fills all 14 digits exactly.
    EXPECT_EQ(marker_file_name(0, 0x1fffffffffffffull), "0-1fffffffffffff.server");
    EXPECT_EQ(marker_file_name(65535, 0xabcdef), "65535-00000000abcdef.server");
    {
        ScopedTmpdir t("/var/tmp/x");
        EXPECT_EQ(marker_directory(), std::filesystem::path("/var/tmp/x/tavrin"));
        EXPECT_EQ(marker_file_path(7, 2), std::filesystem::path("/var/tmp/x/tavrin/7-00000000000002.server"));
    }
    {
        // Unset TMPDIR falls back to /tmp.
        ScopedTmpdir t(nullptr);
        EXPECT_EQ(marker_directory(), std::filesystem::path("/tmp/tavrin"));
    }
    {
        // An empty TMPDIR is treated like an unset one, not as the current directory.
        ScopedTmpdir t("");
        EXPECT_EQ(marker_directory(), std::filesystem::path("/tmp/tavrin"));
    }
    // This overload takes the directory explicitly, so TMPDIR plays no part, and 255 becomes
    // "0000000000000ff".
    EXPECT_EQ(marker_file_path("/d", 1, 255), std::filesystem::path("/d/1-000000000000ff.server"));
}

TEST(Announcement, ParsesOnlyMarkerNames) {
    struct Case {
        const char* path;
        std::optional<SimulatorMarker> marker;
    };
    // Accepted: a leading directory, a '+' or leading zero on the number, uppercase hex, and a '+'
    // counted inside the 14 hex characters. Rejected: an uppercase suffix, 13 or 15 hex digits, a
    // number above 65535, an id of 0 or above 0x1fffffffffffff, and any other separator or
    // character.
    const Case cases[] = {
        {"50123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"/tmp/tavrin/50123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"+50123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"050123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"1-1FFFFFFFFFFFFF.server", SimulatorMarker{1, 0x1fffffffffffffull}},
        {"1-+0000000000001.server", SimulatorMarker{1, 1}},
        {"0-00000000000001.server", SimulatorMarker{0, 1}},
        {"50123-00000000000001.SERVER", std::nullopt},
        {"50123-0000000000001.server", std::nullopt},
        {"50123-000000000000001.server", std::nullopt},
        {"65536-00000000000001.server", std::nullopt},
        {"-00000000000001.server", std::nullopt},
        {"+-00000000000001.server", std::nullopt},
        {"50123-00000000000000.server", std::nullopt},
        {"50123-20000000000000.server", std::nullopt},
        {"1-2-00000000000001.server", std::nullopt},
        {"5x123-00000000000001.server", std::nullopt},
        {"50123-0000000000000g.server", std::nullopt},
        {"50123_00000000000001.server", std::nullopt},
        {".server", std::nullopt},
        {"server", std::nullopt},
        {"99999999999999999999-00000000000001.server", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_marker_file_name(c.path), c.marker) << c.path;
    }
    // Feeds full paths from marker_file_path back into the parser for the smallest, a middle and
    // the largest id.
    for (std::uint64_t id : {1ull, 0xabcdefull, 0x1fffffffffffffull}) {
        EXPECT_EQ(parse_marker_file_name(marker_file_path(4242, id)), (SimulatorMarker{4242, id}));
    }
}

}  // namespace
}  // namespace tavrin
