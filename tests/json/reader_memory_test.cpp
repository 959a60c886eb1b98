// What reading a request costs in memory: members that the request does not
// declare are checked but never built, and declared ones take memory in
// proportion to what they hold.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/tagged.hpp"
#include "support/allocation_meter.hpp"
#include "support/json_text.hpp"

namespace {

using namespace quarrow;
using quarrow::testing::AllocationMeter;
using quarrow::testing::repeated;

constexpr std::string_view kTags[] = {"alpha"};
constexpr std::string_view kNames[] = {"Alpha"};
constexpr json::TaggedEnum kShape{"E", kTags, kNames};

struct Alpha {
    std::vector<std::uint32_t> list;
};
struct Msg {
    Alpha alpha;
};

Result<Msg> read_alpha(std::string_view text) {
    return json::read_tagged_text<Msg>(text, kShape, [](const json::TaggedBody& body) -> Result<Msg> {
        Alpha a;
        std::array fields{json::field("list", json::Presence::Required, a.list, [](const json::RawValue& v) {
            return json::read_vec<std::uint32_t>(v,
                                                 [](const json::RawValue& e) { return json::read_u32(e); });
        })};
        QUARROW_TRY(body.read_fields(fields));
        return Msg{std::move(a)};
    });
}

TEST(ReaderMemory, IgnoredMembersAreNotBuilt) {
    // A megabyte of zeros under a key the request does not know, before and
    // after the tag and nested in an object.
    const std::string zeros = std::string("[") + repeated("0", 512 * 1024) + "]";
    const std::string texts[] = {
        R"({"kind":"alpha","x":)" + zeros + R"(,"list":[7]})",
        R"({"x":)" + zeros + R"(,"list":[7],"kind":"alpha"})",
        R"({"kind":"alpha","list":[7],"y":{"z":)" + zeros + "}}",
        R"(["alpha",[7]] )",
    };
    for (const auto& text : texts) {
        AllocationMeter::PeakScope scope;
        auto msg = read_alpha(text);
        ASSERT_TRUE(msg.ok()) << msg.error().message();
        EXPECT_EQ(msg->alpha.list, std::vector<std::uint32_t>{7});
        EXPECT_LT(scope.peak_above_start(), std::size_t{64} * 1024) << text.substr(0, 40);
    }
}

TEST(ReaderMemory, DeclaredListsTakeAFewTimesTheirText) {
    const std::string text = std::string(R"({"kind":"alpha","list":[)") + repeated("0", 512 * 1024) + "]}";
    AllocationMeter::PeakScope scope;
    auto msg = read_alpha(text);
    ASSERT_TRUE(msg.ok()) << msg.error().message();
    EXPECT_EQ(msg->alpha.list.size(), 512u * 1024);
    EXPECT_LT(scope.peak_above_start(), 4 * text.size());
}

TEST(ReaderMemory, IgnoredMembersAreStillChecked) {
    // The same refusal, at the same place, as when the whole text is parsed.
    const std::string texts[] = {
        R"({"kind":"alpha","x":[0,,1],"list":[]})",
        R"({"x":{"a" 1},"kind":"alpha","list":[]})",
        R"({"kind":"alpha","x":"\u12","list":[]})",
        R"({"kind":"alpha","x":1e999,"list":[]})",
        "{\"kind\":\"alpha\",\"x\":\"a\x01\",\"list\":[]}",
        std::string(R"({"kind":"alpha","list":[],"x":)") + std::string(200, '[') + std::string(200, ']') +
            "}",
        R"(["alpha",[],[1,]])",
    };
    for (const auto& text : texts) {
        auto parsed = json::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        auto msg = read_alpha(text);
        ASSERT_FALSE(msg.ok()) << text;
        EXPECT_EQ(msg.error().message(), parsed.error().message()) << text;
    }
}

}  // namespace
