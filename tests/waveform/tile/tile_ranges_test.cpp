// Tile ranges of a view, expanded-time list and range diffs.
#include "waveform/tile/tile_ranges.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "waveform/tile/tile_metadata.hpp"

namespace quarrow::waveform::tile {
// Declared in the namespace of TileRange so that gtest finds it by argument-dependent lookup;
// failed comparisons of ranges, and of vectors of them, then print to_string text.
void PrintTo(const TileRange& r, std::ostream* os) { *os << to_string(r); }

namespace {

// The largest u64, used below where times, deltas and factors reach the end of their range and the
// code must saturate instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TileRange C(std::uint64_t s, std::uint64_t e, std::uint32_t w) { return TileRange::collapsed(s, e, w); }
// An own_factor of 0 means the piece keeps the view's glitch factor: the fit checks below expect 0
// exactly when the deltas fit at that factor.
TileRange E(std::uint64_t d0, std::uint64_t d1, std::uint64_t p, std::uint32_t w,
            std::uint64_t own_factor = 0) {
    return TileRange::expanded(d0, d1, p, w, own_factor);
}

// One to_string line per range, appended to failure messages so that a whole list can be read at
// once.
std::string text(const std::vector<TileRange>& rs) {
    std::string out;
    for (const auto& r : rs) out += to_string(r) + "\n";
    return out;
}

struct RangesCase {
    const char* name;
    std::uint64_t start;
    std::uint64_t bf;
    std::uint64_t canvas;
    std::vector<std::uint64_t> expanded;
    // Times absent from this map report 0, that is a single delta cycle [0, 1).
    std::map<std::uint64_t, std::uint64_t> greatest;  // physical -> greatest delta
    // The view's glitch factor, the factor applied to the deltas of an expanded time when they
    // fit.
    std::uint64_t glitch;
    // No tile starting after this time is produced: with start 300 and sim 509 only [255, 510)
    // remains, and with sim 200 even that tile is dropped.
    std::uint64_t sim;
    std::vector<TileRange> want;
};

TEST(TileRanges, CoverTheViewAndCutAroundExpandedTimes) {
    // Collapsed tiles are aligned to multiples of 255 times the second argument: start 300 with
    // factor 1 rounds down to 255, and 3000 with factor 10 rounds down to 2550. An expanded time
    // splits the tile around it. With greatest delta 600 at time 100, [0, 100) comes first, then
    // the 601 deltas in pieces of 255, 255 and 91, then [101, 255) of width 154. The list stops
    // once the canvas is covered: with a canvas of 55, [0, 50) plus one delta piece reach 51, so
    // [51, 60) is the last range.
    const std::vector<RangesCase> cases = {
        {"bf 1 start 300 width 300", 300, 1, 300, {}, {}, 1, 10000, {C(255, 510, 255), C(510, 765, 255)}},
        {"no tile starts after the simulation time", 300, 1, 300, {}, {}, 1, 509, {C(255, 510, 255)}},
        {"first tile after the simulation time", 300, 1, 300, {}, {}, 1, 200, {}},
        {"simulation at 0, section at 0", 0, 1, 200, {}, {}, 1, 0, {C(0, 255, 255)}},
        {"bf 10 aligns to 2550", 3000, 10, 10, {}, {}, 1, 100000, {C(2550, 5100, 255)}},
        {"greatest delta 600 at glitch 1",
         0,
         1,
         700,
         {100},
         {{100, 600}},
         1,
         200,
         {C(0, 100, 100), E(0, 255, 100, 255), E(255, 510, 100, 255), E(510, 601, 100, 91),
          C(101, 255, 154)}},
        {"greatest delta 0",
         0,
         1,
         200,
         {100},
         {},
         1,
         10000,
         {C(0, 100, 100), E(0, 1, 100, 1), C(101, 255, 154)}},
        {"greatest delta 0 at glitch 2 has width 0",
         0,
         1,
         200,
         {100},
         {},
         2,
         10000,
         {C(0, 100, 100), E(0, 1, 100, 0), C(101, 255, 154)}},
        {"expanded time at the tile start, then p and p + 1",
         0,
         1,
         200,
         {0, 1},
         {},
         1,
         10000,
         {E(0, 1, 0, 1), E(0, 1, 1, 1), C(2, 255, 253)}},
        {"canvas already covered stops inside the tile",
         0,
         1,
         55,
         {50, 60},
         {},
         1,
         10000,
         {C(0, 50, 50), E(0, 1, 50, 1), C(51, 60, 9)}},
        {"covered before the first expanded time: neither its pieces nor the trailing piece",
         0,
         1,
         10,
         {50},
         {{50, 600}},
         1,
         10000,
         {C(0, 50, 50)}},
        // The largest u64 is a multiple of 255: the last tile starts there and is cut to
        // [max, max), still 255 bins wide.
        {"tiles up to the end of time",
         kMax - 10,
         1,
         300,
         {},
         {},
         1,
         kMax,
         {C(kMax - 255, kMax, 255), C(kMax, kMax, 255)}},
        {"binning factor near the end of time saturates",
         kMax - 5,
         kMax / 2,
         10,
         {},
         {},
         1,
         kMax,
         {C(0, kMax, 255)}},
        {"glitch factor times 255 saturates",
         0,
         1,
         200,
         {100},
         {{100, kMax}},
         kMax / 3,
         10000,
         {C(0, 100, 100), E(0, kMax, 100, 3), C(101, 255, 154)}},
        // More delta bins than the canvas has: the time's own factor is the
        // least multiple of the glitch factor that fits them (at least one tile).
        {"greatest delta 600 on a canvas of 200 bins fits one tile",
         0,
         1,
         200,
         {100},
         {{100, 600}},
         1,
         10000,
         {C(0, 100, 100), E(0, 601, 100, 200, 3), C(101, 255, 154)}},
        {"greatest delta 10,000 on a canvas of 300 bins",
         0,
         1,
         300,
         {100},
         {{100, 10'000}},
         1,
         200,
         {C(0, 100, 100), E(0, 8670, 100, 255, 34), E(8670, 10'001, 100, 39, 34), C(101, 255, 154)}},
        {"greatest delta 2^63 - 1 on a canvas of 1000 bins",
         0,
         1,
         1000,
         {100},
         {{100, (kMax >> 1)}},
         1,
         200,
         {C(0, 100, 100), E(0, 2351959869397967880, 100, 255, 9223372036854776),
          E(2351959869397967880, 4703919738795935760, 100, 255, 9223372036854776),
          E(4703919738795935760, 7055879608193903640, 100, 255, 9223372036854776),
          E(7055879608193903640, 9223372036854775808u, 100, 234, 9223372036854776), C(101, 255, 154)}},
        {"greatest delta at the end of the deltas, glitch factor 2",
         0,
         1,
         300,
         {100},
         {{100, kMax}},
         2,
         200,
         {C(0, 100, 100), E(0, 15679732462653119370u, 100, 255, 61489146912365174),
          E(15679732462653119370u, kMax, 100, 44, 61489146912365174), C(101, 255, 154)}},
    };
    for (const auto& c : cases) {
        // The lookup is asked only for the expanded times. It answers from the case's map, and 0
        // for any other time.
        const RangeInputs in{c.expanded, c.glitch, c.sim, [&](std::uint64_t p) {
                                 const auto it = c.greatest.find(p);
                                 return it == c.greatest.end() ? std::uint64_t{0} : it->second;
                             }};
        // When the deltas do not fit, each piece gets its own factor. For 10,001 deltas on 300
        // bins, factor 33 would need 304 bins and factor 34 needs 295, so 34 is chosen. The first
        // piece then spans 255 × 34 = 8670 deltas, and the remaining 1331 deltas floor to width
        // 39.
        const auto got = get_tile_ranges(c.start, c.bf, c.canvas, in);
        EXPECT_EQ(got, c.want) << c.name << "\n" << text(got);
    }
}

TEST(TileRanges, HugeCanvasIsClamped) {
    // The tile manager warns once per request; computing ranges (twice in a
    // pass, again on every rebuild) stays silent.
    auto* sink = quarrow::testing::install_capture("warn");
    // Nothing is expanded and the simulation time is kMax, so only the canvas limits the tile
    // count. The lookup is left empty because no expanded time calls it.
    const RangeInputs in{{}, 1, kMax, {}};
    const auto got = get_tile_ranges(0, 1, std::uint64_t{1} << 40, in);
    // 65,536 bins need 258 tiles of 255 (the loop stops once it covers more).
    EXPECT_EQ(got.size(), 258u);
    // A canvas of 2^40 bins gives the same list as kMaxCanvasBins, so the canvas is clamped to
    // that cap.
    EXPECT_EQ(get_tile_ranges(0, 1, kMaxCanvasBins, in), got);
    EXPECT_TRUE(sink->take().empty());
}

// Whatever delta cycles the simulator reported at an expanded time, its pieces
// take at most the canvas's bins (one tile at least), cover the deltas 0 to g
// without gap, and keep the view's glitch factor whenever that fits.
TEST(TileRanges, PiecesOfOneExpandedTimeFitTheCanvas) {
    // Boundary values: 253 and 254 give 254 and 255 deltas, on either side of one tile width. At
    // kMax, g + 1 would wrap.
    const std::uint64_t greatest[] = {0, 253, 254, 600, 10'000, 100'000'000, kMax >> 1, kMax - 1, kMax};
    const std::uint64_t glitch[] = {1, 3, 1000, kMax / 3, kMax};
    // A canvas of 0 still gets one tile's worth of bins, and 2^40 exceeds the cap.
    const std::uint64_t canvas[] = {0, 100, 300, 1920, kMaxCanvasBins, std::uint64_t{1} << 40};
    for (const std::uint64_t g : greatest) {
        for (const std::uint64_t gb : glitch) {
            for (const std::uint64_t w : canvas) {
                SCOPED_TRACE(::testing::Message() << "greatest " << g << " glitch " << gb << " canvas " << w);
                // Physical time 77 is arbitrary. It only checks that every piece carries it.
                const auto pieces = expanded_time_pieces(77, g, gb, expanded_bins_limit(w));
                // The limit is recomputed here, independently of expanded_bins_limit. The canvas
                // is clamped to kMaxCanvasBins and raised to at least one tile.
                const std::uint64_t limit =
                    std::max<std::uint64_t>(std::min(w, kMaxCanvasBins), kTileWidthBins);
                // The number of deltas, g + 1, saturates at kMax instead of wrapping to 0.
                const std::uint64_t n = g == kMax ? kMax : g + 1;
                // This is the ceiling of n / gb compared with the limit. It is written as a
                // quotient plus a remainder test, because adding gb - 1 to n could overflow.
                const bool fits = n / gb + (n % gb != 0) <= limit;
                ASSERT_FALSE(pieces.empty());
                ASSERT_LE(pieces.size(), limit / kTileWidthBins + 2);
                std::uint64_t bins = 0;
                std::uint64_t next_delta = 0;
                for (const auto& r : pieces) {
                    const auto* e = r.as_expanded();
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(e->physical, 77u);
                    // Each piece starts at the delta where the previous one ended, beginning at 0,
                    // so the deltas are covered without gap or overlap.
                    EXPECT_EQ(e->start_delta, next_delta);
                    next_delta = e->end_delta;
                    bins += e->width;
                    if (fits) {
                        EXPECT_EQ(e->glitch_binning_factor, 0u);
                    } else {
                        // When the deltas do not fit, the own factor must be a strictly coarser
                        // multiple of the view's factor.
                        EXPECT_EQ(e->glitch_binning_factor % gb, 0u);
                        EXPECT_GT(e->glitch_binning_factor, gb);
                    }
                }
                EXPECT_EQ(next_delta, n);
                EXPECT_LE(bins, limit);
            }
        }
    }
}

// On a time advance, an expanded time among the ranges rebuilt may have
// gained delta cycles: its pieces are cut again, whole.
TEST(TileRanges, RecutPiecesOfATimeThatGainedDeltas) {
    // from is the first index to be rebuilt. want_from is the index the call returns, which moves
    // back to the first piece of a time that has to be cut again.
    struct Case {
        const char* name;
        std::vector<TileRange> list;
        std::size_t from;
        std::map<std::uint64_t, std::uint64_t> greatest;
        std::uint64_t canvas;
        std::size_t want_from;
        std::vector<TileRange> want;
    };
    // For the coarser factor case, 1201 deltas exceed 1000 bins at factor 1, but at factor 2 they
    // need 601. The pieces span 510, 510 and 181 deltas, with widths 255, 255 and 90. Because time
    // 100's pieces begin at index 1, the returned index moves from 3 to 1.
    const std::vector<Case> cases = {
        {"unchanged deltas change nothing",
         {C(0, 100, 100), E(0, 4, 100, 4), C(101, 255, 154)},
         1,
         {{100, 3}},
         300,
         1,
         {C(0, 100, 100), E(0, 4, 100, 4), C(101, 255, 154)}},
        {"more deltas widen the piece",
         {C(0, 100, 100), E(0, 4, 100, 4), C(101, 255, 154)},
         1,
         {{100, 9}},
         300,
         1,
         {C(0, 100, 100), E(0, 10, 100, 10), C(101, 255, 154)}},
        {"more deltas add pieces",
         {C(0, 100, 100), E(0, 4, 100, 4), C(101, 255, 154)},
         0,
         {{100, 300}},
         1000,
         0,
         {C(0, 100, 100), E(0, 255, 100, 255), E(255, 301, 100, 46), C(101, 255, 154)}},
        {"a coarser factor changes pieces before from: the time is cut again from its first piece",
         {C(0, 100, 100), E(0, 255, 100, 255), E(255, 510, 100, 255), E(510, 601, 100, 91), C(101, 255, 154)},
         3,
         {{100, 1200}},
         1000,
         1,
         {C(0, 100, 100), E(0, 510, 100, 255, 2), E(510, 1020, 100, 255, 2), E(1020, 1201, 100, 90, 2),
          C(101, 255, 154)}},
        {"times before from are not asked",
         {E(0, 4, 5, 4), C(6, 100, 94), E(0, 1, 100, 1)},
         1,
         {{5, 50}, {100, 2}},
         300,
         1,
         {E(0, 4, 5, 4), C(6, 100, 94), E(0, 3, 100, 3)}},
    };
    // Each case is taken by copy because recut_expanded_times edits the list in place.
    for (auto c : cases) {
        const RangeInputs in{{}, 1, kMax, [&](std::uint64_t p) {
                                 const auto it = c.greatest.find(p);
                                 return it == c.greatest.end() ? std::uint64_t{0} : it->second;
                             }};
        EXPECT_EQ(recut_expanded_times(c.list, c.from, c.canvas, in), c.want_from) << c.name;
        EXPECT_EQ(c.list, c.want) << c.name << "\n" << text(c.list);
    }
}

TEST(TileRanges, ExpandedTimesApplied) {
    struct Case {
        std::vector<std::uint64_t> list, expanded, collapsed, want;
        bool changed;
    };
    // The result is sorted and holds each time once: {3, 9, 3} adds 3 only once, and {kMax, 0} is
    // stored as {0, kMax}. In these cases the flag is true whenever any time is named, including a
    // collapse of 7, which the list does not hold.
    const std::vector<Case> cases = {
        {{5}, {}, {}, {5}, false},
        {{5}, {}, {7}, {5}, true},  // collapsing a time not in the list
        {{5, 9}, {3, 9, 3}, {5}, {3, 9}, true},
        {{}, {kMax, 0}, {}, {0, kMax}, true},
    };
    // Each case is copied because apply_expanded_times rewrites the list.
    for (auto c : cases) {
        EXPECT_EQ(apply_expanded_times(c.list, c.expanded, c.collapsed), c.changed);
        EXPECT_EQ(c.list, c.want);
    }
}

TEST(TileRanges, DiffAfterTheViewMoved) {
    struct Case {
        const char* name;
        std::vector<TileRange> old_ranges, new_ranges;
        RangeDiff want;
    };
    // The diff fields are the ranges added, the counts dropped from the front and from the end,
    // and whether the additions are prepended. Moved later: [0, 10) is dropped from the front and
    // [30, 40) and [40, 50) are appended. Moved earlier: [40, 50) is dropped from the end and two
    // tiles are prepended. All pieces of time 10 match as one key, so only [0, 10) is dropped.
    const std::vector<Case> cases = {
        {"old empty", {}, {C(0, 10, 1)}, {{C(0, 10, 1)}, 0, 0, false}},
        {"new empty", {C(0, 10, 1), C(10, 20, 1)}, {}, {{}, 0, 2, false}},
        {"same ends, different middle",
         {C(0, 10, 1), C(10, 20, 1), C(20, 30, 1)},
         {C(0, 10, 1), E(0, 1, 15, 1), C(20, 30, 1)},
         {}},
        {"moved later",
         {C(0, 10, 1), C(10, 20, 1), C(20, 30, 1)},
         {C(10, 20, 1), C(20, 30, 1), C(30, 40, 1), C(40, 50, 1)},
         {{C(30, 40, 1), C(40, 50, 1)}, 1, 0, false}},
        {"wider at both ends takes the later branch",
         {C(10, 20, 1), C(20, 30, 1)},
         {C(0, 10, 1), C(10, 20, 1), C(20, 30, 1), C(30, 40, 1)},
         {{C(30, 40, 1)}, 0, 0, false}},
        {"moved earlier",
         {C(20, 30, 1), C(30, 40, 1), C(40, 50, 1)},
         {C(0, 10, 1), C(10, 20, 1), C(20, 30, 1), C(30, 40, 1)},
         {{C(0, 10, 1), C(10, 20, 1)}, 0, 1, true}},
        {"expanded pieces share their key",
         {C(0, 10, 1), E(0, 255, 10, 255), E(255, 300, 10, 45)},
         {E(0, 255, 10, 255), E(255, 300, 10, 45), C(11, 20, 9)},
         {{C(11, 20, 9)}, 1, 0, false}},
    };
    for (const auto& c : cases) {
        // diff_tile_ranges fills an out parameter. Starting from a default RangeDiff lets the
        // empty case be compared whole.
        RangeDiff got;
        diff_tile_ranges(c.old_ranges, c.new_ranges, got);
        EXPECT_EQ(got, c.want) << c.name << "\n" << text(got.added_ranges);
    }
}

TEST(TileRanges, StaleRangesAfterTheSimulationAdvanced) {
    // Two collapsed tiles, the two pieces of time 600 (deltas [0, 255) and [255, 300)), then a
    // collapsed tile. Only the tail is stale, so every diff drops from the end and never prepends.
    const std::vector<TileRange> list = {C(0, 255, 255), C(255, 510, 255), E(0, 255, 600, 255),
                                         E(255, 300, 600, 45), C(601, 765, 164)};
    struct Case {
        const char* name;
        tavrin::LogicalTime now;
        std::size_t from;
    };
    // In these cases the rebuild starts one range before the first range whose end is not before
    // now, or at the last range when all end before it. Now (510, 0) is reached exactly by index
    // 1, so from is 0. Now (600, 256) passes the piece [0, 255), so from is 2.
    const std::vector<Case> cases = {
        {"before everything", {0, 0}, 0},
        {"collapsed ending exactly at now is rebuilt from its predecessor", {510, 0}, 0},
        {"just after the second tile", {511, 0}, 1},
        {"inside the first expanded piece", {600, 100}, 1},
        {"first expanded piece ends before now's delta", {600, 256}, 2},
        {"all before: only the last is rebuilt", {100000, 0}, 4},
    };
    for (const auto& c : cases) {
        RangeDiff got;
        ranges_from_simulation_time(list, c.now, got);
        EXPECT_EQ(got.added_ranges,
                  std::vector<TileRange>(list.begin() + static_cast<std::ptrdiff_t>(c.from), list.end()))
            << c.name;
        EXPECT_EQ(got.remove_end_count, list.size() - c.from) << c.name;
        EXPECT_EQ(got.remove_front_count, 0u);
        EXPECT_FALSE(got.prepend);
    }
    RangeDiff empty;
    // An empty list gives an empty diff, with no counts and no prepend.
    ranges_from_simulation_time({}, {5, 0}, empty);
    EXPECT_EQ(empty, RangeDiff{});
}

TEST(TileMetadataJson, SevenKeysInOrder) {
    std::string out;
    json::Writer w(out);
    // The fields are passed in the order the keys are written: startIndex, drawElementsLength,
    // drawElementCount, labelsLength, width, encoding, isExpanded.
    write_json(w, TileMetadata{40, 56, 2, 16, 255, DrawValueEncoding::NormalizedF32, true});
    EXPECT_EQ(
        out, R"({"startIndex":40,"drawElementsLength":56,"drawElementCount":2,"labelsLength":16,"width":255,)"
             R"("drawValueEncoding":"normalizedF32","isExpanded":true})");
    // Covers the text of the encodings not written above.
    for (const auto& [e, t] : std::vector<std::pair<DrawValueEncoding, std::string>>{
             {DrawValueEncoding::LogicU8, "logicU8"},
             {DrawValueEncoding::NormalizedF32LogicMask, "normalizedF32LogicMask"},
             {DrawValueEncoding::StringLiteral, "stringLiteral"}}) {
        EXPECT_EQ(to_json_text(e), t);
    }
}

}  // namespace
}  // namespace quarrow::waveform::tile
