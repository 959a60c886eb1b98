// The tile update of a pass: what create takes from the ranges and the diff,
// and its JSON form with the keys in their fixed order.
#include "waveform/protocol/tile_update.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarrow::waveform::protocol {
namespace {

using tile::DrawValueEncoding;
using tile::TileMetadata;
using tile::TileRange;

const FrontendSignalId kA{1, std::nullopt};
const FrontendSignalId kB{2, 0};

TEST(TileUpdateCreate, StartTimeIsTheKeyOfTheFirstRange) {
    struct Case {
        std::string name;
        std::vector<TileRange> ranges;
        std::uint64_t start_time;
    };
    const Case cases[] = {
        {"NoRanges", {}, 0},
        {"Collapsed", {TileRange::collapsed(2550, 5100, 255), TileRange::collapsed(5100, 7650, 255)}, 2550},
        // An expanded range's key is its physical time, not its delta.
        {"Expanded", {TileRange::expanded(255, 510, 77, 255), TileRange::collapsed(78, 255, 177)}, 77},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TileUpdate::create(10, c.ranges, TileDiff{}).start_time, c.start_time) << c.name;
    }
}

TEST(TileUpdateCreate, TakesTheDiffsRemovalsAndCountsButNoTiles) {
    TileDiff diff;
    diff.removed = {kB, kA};
    diff.added_ranges = {TileRange::collapsed(0, 255, 255)};
    diff.recreated = {kA};
    diff.remove_front_count = 0;
    diff.remove_end_count = 3;
    diff.prepend = true;
    const std::vector<TileRange> ranges{TileRange::collapsed(0, 255, 255)};

    const TileUpdate u = TileUpdate::create(1, ranges, diff);
    EXPECT_EQ(u.binning_factor, 1u);
    EXPECT_EQ(u.removed_elements, (std::vector<FrontendSignalId>{kB, kA}));  // order kept
    EXPECT_EQ(u.remove_front_count, 0u);
    EXPECT_EQ(u.remove_end_count, 3u);
    EXPECT_TRUE(u.prepend);
    EXPECT_TRUE(u.recreated_signals.empty());
    EXPECT_TRUE(u.tiles.empty());
}

TEST(TileUpdateJson, KeysInTheirOrderWithTimesAsStringsAndCountsAsNumbers) {
    // An update that only removes a signal: every list but removedElements empty.
    TileDiff removal;
    removal.removed = {kB};
    EXPECT_EQ(
        to_json(TileUpdate::create(1000, {}, removal)),
        R"({"binningFactor":"1000","startTime":"0","recreatedSignals":[],)"
        R"("removedElements":[{"signalId":2,"elementIndex":0}],"removeFrontCount":0,"removeEndCount":0,)"
        R"("prepend":false,"tiles":[]})");

    // A view moved one tile to the right: one tile dropped at the front, one new
    // tile per visible signal after the others.
    TileDiff moved;
    moved.remove_front_count = 1;
    const std::vector<TileRange> ranges{
        TileRange::collapsed(18446744073709551360u, 18446744073709551615u, 255)};
    TileUpdate u = TileUpdate::create(18446744073709551615u, ranges, moved);
    u.tiles = {
        SignalTiles{kA, {TileMetadata{40, 32, 2, 16, 255, DrawValueEncoding::LogicU8, false}}},
        SignalTiles{kB,
                    {TileMetadata{88, 0, 0, 0, 1, DrawValueEncoding::StringLiteral, true},
                     TileMetadata{88, 44, 1, 32, 255, DrawValueEncoding::NormalizedF32LogicMask, false}}}};
    EXPECT_EQ(
        to_json(u),
        R"({"binningFactor":"18446744073709551615","startTime":"18446744073709551360","recreatedSignals":[],)"
        R"("removedElements":[],"removeFrontCount":1,"removeEndCount":0,"prepend":false,"tiles":[)"
        R"({"element":{"signalId":1},"tiles":[{"startIndex":40,"drawElementsLength":32,"drawElementCount":2,)"
        R"("labelsLength":16,"width":255,"drawValueEncoding":"logicU8","isExpanded":false}]},)"
        R"({"element":{"signalId":2,"elementIndex":0},"tiles":[{"startIndex":88,"drawElementsLength":0,)"
        R"("drawElementCount":0,"labelsLength":0,"width":1,"drawValueEncoding":"stringLiteral",)"
        R"("isExpanded":true},{"startIndex":88,"drawElementsLength":44,"drawElementCount":1,)"
        R"("labelsLength":32,"width":255,"drawValueEncoding":"normalizedF32LogicMask","isExpanded":false}]}]})");
}

}  // namespace
}  // namespace quarrow::waveform::protocol
