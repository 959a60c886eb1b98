// Tile generation over waveform buffers: job order, joined payload, y ranges,
// representations, the expanded time after the last event, and agreement of
// tiles built from stored bins with tiles built from the raw events.
#include "waveform/tile_generation.hpp"

#include <bit>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/waveform/tile/tile_test_support.hpp"
#include "waveform/tile/builders.hpp"
#include "waveform/tile/tile_ranges.hpp"

namespace quarrow::waveform::tile_generation {
namespace {

using protocol::MinMax;
using protocol::NumericValueJavascript;
using signal_values::ArrayRepresentation;
using signal_values::ValueKind;
using simulation::WaveformBuffer;
using tavrin::LogicalTime;
using tile::DrawValueEncoding;
using tile::int128;
using tile::testing::read_elements;
using RawEvent = tavrin::from_simulator::Event;

// Wraps a buffer in a shared metered mutex named "test buffer", the handle every job takes; later
// tests lock it through this handle to trim shards between passes.
simulation::BufferHandle handle(WaveformBuffer b) {
    return std::make_shared<parkmeter::MeteredMutex<WaveformBuffer>>(std::move(b), "test buffer");
}

// Builds a plain buffer of the given kind for element {1, 0}, appending all events in one call, so
// a single store holds the whole history.
simulation::BufferHandle plain(ValueKind kind, std::vector<RawEvent> events) {
    auto b = WaveformBuffer::plain(kind, tavrin::SignalElementId{1, 0});
    b.append_events(events);
    return handle(std::move(b));
}

// A 4-element bit vector taking the given values in turn, one per 10 fs from 0.
simulation::BufferHandle vector4(std::vector<std::uint8_t> values, ArrayRepresentation r) {
    // The bit for element e is (v >> (3 - e)) & 1, so element 0 carries the most significant bit.
    // For example, 0b0001 sets elements 0 to 2 to 0 and element 3 to 1.
    auto b = WaveformBuffer::composite(ValueKind::BitComposite, 9, 4);
    std::vector<std::vector<RawEvent>> per_element(4);
    std::uint64_t t = 0;
    for (const auto v : values) {
        for (std::uint32_t e = 0; e < 4; ++e)
            per_element[e].push_back({{t, 0}, static_cast<std::uint64_t>((v >> (3 - e)) & 1)});
        t += 10;
    }
    std::vector<simulation::ElementEvents> entries;
    for (std::uint32_t e = 0; e < 4; ++e) entries.push_back({e, per_element[e]});
    b.append_composite_events(entries);
    // The representation is set after the events are in, so the same stored bits can be read as
    // binary digits, unsigned or signed.
    b.change_representation(r);
    return handle(std::move(b));
}

// Wraps the list in a shared const vector so several jobs can point at one range list, as the
// first test does for both of its signals.
std::shared_ptr<const std::vector<tile::TileRange>> ranges(std::vector<tile::TileRange> r) {
    return std::make_shared<const std::vector<tile::TileRange>>(std::move(r));
}

// A job's bytes or a pass's joined payload.
template <class Bytes>
std::vector<std::uint8_t> slice(const Bytes& bytes, const TileMetadata& m) {
    // A tile's draw elements are followed directly by its labels, so one run of
    // draw_elements_length + labels_length bytes from start_index holds the whole tile.
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(m.start_index);
    return {from, from + static_cast<std::ptrdiff_t>(m.draw_elements_length + m.labels_length)};
}

TEST(TileGeneration, JobsInOrderWithJoinedPayload) {
    // Two events share time 20 at deltas 0 and 1. The shared ranges are a collapsed piece of
    // 0..20, an expanded piece at time 20, and a collapsed piece of 50..60.
    const auto i32 = plain(ValueKind::I32, {{{10, 0}, 1}, {{20, 0}, 2}, {{20, 1}, 3}, {{40, 0}, 4}});
    const auto bit = plain(ValueKind::Bit, {{{5, 0}, 0}, {{20, 0}, 1}});
    const auto shared = ranges({tile::TileRange::collapsed(0, 20, 20), tile::TileRange::expanded(0, 2, 20, 2),
                                tile::TileRange::collapsed(50, 60, 10)});
    const std::vector<SignalTileJob> jobs = {
        {std::nullopt, i32, shared, {1, 0}},
        {std::nullopt, bit, shared, {2, 0}},
    };
    // The last field is the simulation time 45, which comes before the third range's start of 50,
    // so both signals get an empty third tile.
    const TileGenerationContext context{1, 1, {45, 0}};
    auto result = generate_tiles(jobs, context);
    ASSERT_TRUE(result.ok()) << result.error().report();
    const auto& g = result.value();
    ASSERT_EQ(g.signals.size(), 2u);
    EXPECT_EQ(g.signals[0].element, (FrontendSignalId{1, 0}));
    EXPECT_EQ(g.signals[1].element, (FrontendSignalId{2, 0}));
    for (const auto& s : g.signals) {
        ASSERT_EQ(s.tiles.size(), 3u);  // one per range, the empty last one included
        EXPECT_EQ(s.tiles[0].width, 20u);
        EXPECT_FALSE(s.tiles[0].is_expanded);
        EXPECT_TRUE(s.tiles[1].is_expanded);
        EXPECT_EQ(s.tiles[2].draw_element_count, 0u);  // starts after the simulation time
        EXPECT_EQ(s.tiles[2].labels_length, 0u);
        for (const auto& m : s.tiles) {
            // Start offsets must be multiples of 4 and label blocks multiples of 16, so each tile
            // in the joined payload stays aligned.
            EXPECT_EQ(m.start_index % 4, 0u);
            EXPECT_EQ(m.labels_length % 16, 0u);
            EXPECT_EQ(m.draw_elements_length,
                      m.draw_element_count * tile::element_size(m.draw_value_encoding));
        }
    }
    // The encoding follows the value kind: the i32 signal is drawn as normalized floats and the
    // bit signal as logic bytes.
    EXPECT_EQ(g.signals[0].tiles[0].draw_value_encoding, DrawValueEncoding::NormalizedF32);
    EXPECT_EQ(g.signals[1].tiles[0].draw_value_encoding, DrawValueEncoding::LogicU8);
    // The second signal's tiles follow the first signal's bytes.
    const auto& last_of_first = g.signals[0].tiles[1];
    // Signal 0's third tile is empty and takes no bytes, so signal 1's first tile begins where
    // signal 0's second tile ends.
    EXPECT_EQ(g.signals[1].tiles[0].start_index,
              last_of_first.start_index + last_of_first.draw_elements_length + last_of_first.labels_length);
    // The empty tile still gets a start index: the current end of the payload, which is also where
    // the next signal's first tile begins.
    EXPECT_EQ(g.signals[0].tiles[2].start_index, g.signals[1].tiles[0].start_index);  // the empty tile
    const auto& end = g.signals[1].tiles[1];
    // Signal 1's third tile is empty too, so the payload ends exactly at the end of its second
    // tile.
    EXPECT_EQ(g.bytes.size(), end.start_index + end.draw_elements_length + end.labels_length);

    // The expanded tile of the i32 signal: 1 before, 2 at delta 0 folded into
    // bin 0, 3 at delta 1, then the change at 40 ends it.
    const auto& m = g.signals[0].tiles[1];
    // Splits the expanded tile's bytes into draw elements and labels so the test can decode them
    // with the i32 signal's float encoding.
    const auto b = slice(g.bytes, m);
    const auto els = read_elements(
        std::vector<std::uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length)),
        std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length), b.end()),
        DrawValueEncoding::NormalizedF32);
    ASSERT_EQ(els.size(), 2u);
    EXPECT_EQ(els[0].label, "2");
    EXPECT_EQ(els[0].flags, 2u);
    EXPECT_EQ(els[1].label, "3");
    EXPECT_EQ(els[1].x, 1);
    EXPECT_EQ(els[1].width, 765u);
    // With the tracked limits 1..4 as the y range.
    EXPECT_EQ(els[0].f[0], 0.0f);
    EXPECT_EQ(els[1].f[1], 2.0f / 3.0f);
}

TEST(TileGeneration, EmptyJobListAndMissingBuffers) {
    // An empty job list succeeds and yields neither signals nor payload bytes.
    auto none = generate_tiles({}, TileGenerationContext{1, 1, {10, 0}});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().signals.empty());
    EXPECT_TRUE(none.value().bytes.empty());
}

TEST(TileGeneration, ExpandedTimeAfterTheLastEventDrawsTheValueInEffect) {
    // Shards hold 130,072 events: make two, so that the last event lies in an
    // earlier shard than none, and in the last one.
    std::vector<RawEvent> events;
    // Events fall at 0, 2, …, 279998, so the expanded time 300000 lies after the last event. The
    // simulation time of 400000 lies after both.
    for (std::uint64_t i = 0; i < 140000; ++i) events.push_back({{i * 2, 0}, i % 7});
    const auto buffer = plain(ValueKind::I32, events);
    const SignalTileJob job{
        std::nullopt, buffer, ranges({tile::TileRange::expanded(0, 1, 300000, 1)}), {1, 0}};
    const auto tiles = generate_covered_tiles(job, TileGenerationContext{1, 1, {400000, 0}});
    ASSERT_EQ(tiles.tiles.size(), 1u);
    const auto& m = tiles.tiles[0];
    ASSERT_EQ(m.draw_element_count, 1u);
    const auto els = read_elements(
        std::vector<std::uint8_t>(tiles.bytes.begin(),
                                  tiles.bytes.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length)),
        std::vector<std::uint8_t>(tiles.bytes.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length),
                                  tiles.bytes.end()),
        DrawValueEncoding::NormalizedF32);
    // The value in effect is the last event's: 139999 % 7 is 6. It spans the whole tile from x 0,
    // because nothing changes afterwards.
    EXPECT_EQ(els[0].label, std::to_string(139999 % 7));
    EXPECT_EQ(els[0].x, 0);
    EXPECT_EQ(els[0].width, 765u);
}

TEST(TileGeneration, VectorRepresentationsChooseTheEncoding) {
    // Read as unsigned, the values are 1, 14 and 7. Read as signed 4-bit numbers they are 1, -2
    // and 7.
    const std::vector<std::uint8_t> values = {0b0001, 0b1110, 0b0111};
    const auto literal = vector4(values, ArrayRepresentation::Binary);
    const auto unsigned_ = vector4(values, ArrayRepresentation::Unsigned);
    const auto signed_ = vector4(values, ArrayRepresentation::Signed);
    const auto r = ranges({tile::TileRange::collapsed(0, 255, 255)});
    // A client range is ignored by binary digits.
    const MinMax client{NumericValueJavascript::number(0), NumericValueJavascript::number(1)};
    // The first field acts as the binning factor 10, so the events at 0, 10 and 20 fall in bins 0,
    // 1 and 2. The simulation time 100 is bin 10.
    const TileGenerationContext context{10, 1, {100, 0}};
    // Only the binary job gets a client range; the two numeric jobs fall back to their tracked
    // limits.
    auto result = generate_tiles({{client, literal, r, {9, {}}},
                                  {std::nullopt, unsigned_, r, {9, {}}},
                                  {std::nullopt, signed_, r, {9, {}}}},
                                 context);
    ASSERT_TRUE(result.ok());
    const auto& g = result.value();
    const auto elements = [&](std::size_t i) {
        const auto& m = g.signals[i].tiles[0];
        const auto b = slice(g.bytes, m);
        return read_elements(std::vector<std::uint8_t>(
                                 b.begin(), b.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length)),
                             std::vector<std::uint8_t>(
                                 b.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length), b.end()),
                             m.draw_value_encoding);
    };
    // Binary digits are drawn as string literals, while the unsigned representation uses
    // normalized floats, as plain numbers do.
    EXPECT_EQ(g.signals[0].tiles[0].draw_value_encoding, DrawValueEncoding::StringLiteral);
    EXPECT_EQ(g.signals[1].tiles[0].draw_value_encoding, DrawValueEncoding::NormalizedF32);
    const auto lit = elements(0);
    ASSERT_EQ(lit.size(), 3u);
    EXPECT_EQ(lit[0].label, "0001");
    EXPECT_EQ(lit[1].label, "1110");
    EXPECT_EQ(lit[2].label, "0111");
    // The last value starts in bin 2 and runs to the simulation time's bin 10, giving a width of
    // 10 - 2 = 8.
    EXPECT_EQ(lit[2].width, 8u);  // up to the simulation time, bin 10
    // Unsigned: tracked limits 1..14.
    const auto u = elements(1);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[1].label, "14");
    // With the limits 1..14, the value 14 is drawn at the top (1.0) and 1 at the bottom (0.0).
    EXPECT_EQ(u[1].f[1], 1.0f);
    EXPECT_EQ(u[0].f[1], 0.0f);
    // Signed: tracked limits -2..7; 1110 is -2.
    const auto s = elements(2);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[1].label, "-2");
    // With the limits -2..7, -2 is drawn at 0.0 and 7 at 1.0.
    EXPECT_EQ(s[1].f[1], 0.0f);
    EXPECT_EQ(s[2].f[1], 1.0f);
}

TEST(TileGeneration, YRangeConversion) {
    using N = NumericValueJavascript;
    const auto mm = [](N lo, N hi) { return std::optional<MinMax>(MinMax{lo, hi}); };
    const std::optional<simulation::NumberLimits<std::int32_t>> i32_tracked =
        simulation::NumberLimits<std::int32_t>{-3, 9};
    using P32 = std::optional<std::pair<std::int32_t, std::int32_t>>;
    struct I32Case {
        const char* name;
        std::optional<MinMax> client;
        std::optional<simulation::NumberLimits<std::int32_t>> tracked;
        P32 want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Finite numbers are truncated toward zero and clamped to the i32 bounds. An integer bound
    // outside i32, or a value that is not finite, discards the client range in favour of the
    // tracked limits. With neither source available, the result is empty.
    const std::vector<I32Case> i32_cases = {
        {"number truncated, integer", mm(N::number(1.9), N::integer(7)), i32_tracked, P32({1, 7})},
        {"negative number truncated toward zero", mm(N::number(-1.9), N::integer(7)), i32_tracked,
         P32({-1, 7})},
        {"number clamped", mm(N::number(-1e12), N::number(1e12)), i32_tracked, P32({INT32_MIN, INT32_MAX})},
        {"unsigned above i32: tracked limits", mm(N::number(1.9), N::unsigned_integer(4294967296)),
         i32_tracked, P32({-3, 9})},
        {"integer below i32: tracked limits", mm(N::integer(-2147483649), N::integer(0)), i32_tracked,
         P32({-3, 9})},
        {"not finite: tracked limits", mm(N::number(inf), N::integer(0)), i32_tracked, P32({-3, 9})},
        {"no client range, no tracked limits", std::nullopt, std::nullopt, std::nullopt},
        {"bad bound, no tracked limits", mm(N::number(1.9), N::unsigned_integer(4294967296)), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : i32_cases) EXPECT_EQ(y_range_i32(c.client, c.tracked), c.want) << c.name;

    using P64 = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // ±1e300 clamp to the i64 bounds, and the order given is kept: a low bound above the high
    // bound is not swapped.
    EXPECT_EQ(y_range_i64(mm(N::number(1e300), N::number(-1e300)), std::nullopt),
              P64({INT64_MAX, INT64_MIN}));
    // An unsigned bound up to INT64_MAX is accepted. One at 2^63, as in the next check, gives up
    // the client range for the tracked limits {1, 2}.
    EXPECT_EQ(y_range_i64(mm(N::integer(-5), N::unsigned_integer(9223372036854775807ull)), std::nullopt),
              P64({-5, INT64_MAX}));
    EXPECT_EQ(y_range_i64(mm(N::integer(-5), N::unsigned_integer(9223372036854775808ull)),
                          simulation::NumberLimits<std::int64_t>{1, 2}),
              P64({1, 2}));
    using PF = std::optional<std::pair<double, double>>;
    // For f64, both bounds become doubles. The largest u64 rounds to 2^64, and infinity is kept
    // rather than rejected.
    EXPECT_EQ(y_range_f64(mm(N::integer(-5), N::unsigned_integer(5)), std::nullopt), PF({-5.0, 5.0}));
    EXPECT_EQ(y_range_f64(std::nullopt, simulation::NumberLimits<double>{0.5, 2.5}), PF({0.5, 2.5}));
    EXPECT_EQ(y_range_f64(mm(N::unsigned_integer(18446744073709551615ull), N::number(inf)), std::nullopt),
              PF({18446744073709551616.0, inf}));

    using PW = std::optional<std::pair<int128, int128>>;
    // The limits hold a signed pair (-2, 7) and an unsigned pair (1, 14). The representation
    // chooses which pair serves as the y range.
    const simulation::CompositeLimits tracked{-2, 7, 1, 14, true};
    EXPECT_EQ(y_range_composite(std::nullopt, tracked, ArrayRepresentation::Signed), PW({-2, 7}));
    EXPECT_EQ(y_range_composite(std::nullopt, tracked, ArrayRepresentation::Unsigned), PW({1, 14}));
    // Default composite limits give no range when no client range is given.
    EXPECT_EQ(y_range_composite(std::nullopt, simulation::CompositeLimits{}, ArrayRepresentation::Signed),
              std::nullopt);
    // A u64 bound fits in int128, so the client range is taken whole.
    EXPECT_EQ(y_range_composite(mm(N::integer(-1), N::unsigned_integer(18446744073709551615ull)), tracked,
                                ArrayRepresentation::Signed),
              PW({-1, int128{18446744073709551615ull}}));
    // 2^127 - 1, the largest int128, built through an unsigned shift so that no signed overflow
    // occurs.
    const int128 max128 = static_cast<int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    EXPECT_EQ(
        y_range_composite(mm(N::number(-1e300), N::number(1e300)), tracked, ArrayRepresentation::Signed),
        PW({-max128 - 1, max128}));
    // An infinite client bound discards the client range, so the signed tracked limits -2..7 are
    // used.
    EXPECT_EQ(y_range_composite(mm(N::number(-inf), N::number(1)), tracked, ArrayRepresentation::Signed),
              PW({-2, 7}));
}

// A job of many ranges (built side by side under the job's lock) yields the
// tiles that one-range jobs yield, in range order with contiguous start
// indexes, over stores whose shards were offloaded in between; for a plain
// signal and a vector shown as a number and as binary digits.
TEST(TileGeneration, ManyRangesEqualOneRangeJobs) {
    std::vector<RawEvent> events;
    std::mt19937_64 rng(7);
    std::uint64_t t = 0;
    for (int i = 0; i < 400'000; ++i) {
        // One step in four keeps the time unchanged; the others advance by 1 to 300 fs. Every
        // fourth event is given delta 1, the rest delta 0.
        t += rng() % 4 == 0 ? 0 : 1 + rng() % 300;
        events.push_back({{t, i % 4 == 0 ? 1u : 0u}, rng() % 1000});
    }
    auto i32 = WaveformBuffer::plain(ValueKind::I32, tavrin::SignalElementId{1, 0});
    // The events go in as eight appends of 50,000 each, so the store is built up across several
    // calls.
    for (std::size_t i = 0; i < events.size(); i += 50'000) {
        i32.append_events(std::span<const RawEvent>(events).subspan(i, 50'000));
    }
    const std::vector<simulation::BufferHandle> buffers = {
        handle(std::move(i32)), vector4({1, 5, 9, 14, 3, 3, 8}, ArrayRepresentation::Unsigned),
        vector4({1, 5, 9, 14, 3, 3, 8}, ArrayRepresentation::Binary)};
    const std::uint64_t b = 1'234;
    std::vector<tile::TileRange> list;
    // k grows by 1 + k / 3 (0, 1, 2, 3, 5, 7, 10, 14, …), so the collapsed ranges thin out further
    // along. The loop ends once a range would start a full span past the last event.
    for (std::uint64_t k = 0; k * 255 * b < t + 255 * b; k += 1 + k / 3) {
        list.push_back(tile::TileRange::collapsed(k * 255 * b, (k + 1) * 255 * b, 255));
        // Each collapsed range is paired with an expanded piece at the time of an event chosen by
        // k * 997, so expanded and collapsed ranges interleave.
        list.push_back(tile::TileRange::expanded(0, 255, events[k * 997 % events.size()].time.physical, 255));
    }
    ASSERT_GT(list.size(), 20u);
    const TileGenerationContext context{b, 1, {t + 5, 0}};
    for (const auto& buffer : buffers) {
        // Trimming before each pass makes the generator work over shards that have been offloaded,
        // not only over ones already in memory.
        buffer->lock("test")->trim();
        const auto all = generate_covered_tiles({std::nullopt, buffer, ranges(list), {1, 0}}, context);
        ASSERT_EQ(all.tiles.size(), list.size());
        // Again over the shards that pass decoded (outside the lock) and kept.
        const auto again = generate_covered_tiles({std::nullopt, buffer, ranges(list), {1, 0}}, context);
        EXPECT_EQ(again.tiles, all.tiles);
        EXPECT_EQ(again.bytes, all.bytes);
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            buffer->lock("test")->trim();
            const auto one =
                generate_covered_tiles({std::nullopt, buffer, ranges({list[i]}), {1, 0}}, context);
            ASSERT_EQ(one.tiles.size(), 1u);
            auto expected = one.tiles[0];
            // A one-range job starts at 0. In the many-range payload the same tile must start
            // after all earlier ranges' bytes, so start_index is the only field that may differ.
            expected.start_index = at;
            EXPECT_EQ(all.tiles[i], expected) << "range " << i;
            EXPECT_EQ(slice(all.bytes, all.tiles[i]), one.bytes) << "range " << i;
            at += one.bytes.size();
        }
        EXPECT_EQ(all.bytes.size(), at);
    }
}

// The elements of tile i of a job's result.
std::vector<tile::testing::Element> elements_of(const JobTiles& out, std::size_t i) {
    // Uses at(), so asking for a tile past the job's list throws instead of reading unrelated
    // bytes.
    const auto& m = out.tiles.at(i);
    const auto b = slice(out.bytes, m);
    const auto split = b.begin() + static_cast<std::ptrdiff_t>(m.draw_elements_length);
    return read_elements({b.begin(), split}, {split, b.end()}, m.draw_value_encoding);
}

// The collapsed piece after an expanded time (2000) holds no event of that
// time and keeps the bins of the grid: a factor a layer stores (100) and one
// that no layer divides (50). The events: 0 then 1 at 2000 (a glitch of the
// expanded time), a glitch 3 and 4 at 3050 and 3070, 2 at 5000.
TEST(TileGeneration, PieceAfterAnExpandedTimeKeepsTheGrid) {
    // Value 5 is in effect from 1000. At time 2000, 0 is followed by 1 at delta 1. The glitch 3→4
    // sits at 3050/3070, and 2 comes at 5000, all inside the third range.
    const auto buffer = plain(
        ValueKind::I32,
        {{{1000, 0}, 5}, {{2000, 0}, 0}, {{2000, 1}, 1}, {{3050, 0}, 3}, {{3070, 0}, 4}, {{5000, 0}, 2}});
    struct Want {
        int x;
        unsigned width;
        std::string label;
        std::uint32_t flags;
    };
    struct Case {
        std::uint64_t bf;
        std::vector<Want> want;
    };
    // At factor 50, the piece's start 2001 floors to bin 40, 3050 lies in bin 61 and 5000 in bin
    // 100, giving x 21 and x 60. At factor 100, the same times give bins 20, 30 and 50, hence x 10
    // and x 30.
    const std::vector<Case> cases = {
        {100, {{0, 10, "1", 0}, {10, 20, "4", 3}, {30, 250, "2", 0}}},
        {50, {{0, 21, "1", 0}, {21, 39, "4", 3}, {60, 500, "2", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "binning factor " << c.bf);
        const std::uint64_t expanded[] = {2000};
        // Only 2000 is an expanded time; the simulation time matches the context's 30,000.
        const tile::RangeInputs in{expanded, 1, 30'000, [](std::uint64_t) { return std::uint64_t{1}; }};
        const auto list = tile::get_tile_ranges(0, c.bf, 255, in);
        ASSERT_GE(list.size(), 3u);
        // Index 2 is the collapsed piece after the expanded time. It starts at 2001 and ends at
        // the tile's edge. At factor 100 its width is (25500 - 2001) / 100 = 234; at factor 50 it
        // is (12750 - 2001) / 50 = 214.
        ASSERT_EQ(list[2], tile::TileRange::collapsed(
                               2001, 255 * c.bf, static_cast<std::uint32_t>((255 * c.bf - 2001) / c.bf)));
        const auto out = generate_covered_tiles({std::nullopt, buffer, ranges(list), {1, 0}},
                                                TileGenerationContext{c.bf, 1, {30'000, 0}});
        const auto els = elements_of(out, 2);
        ASSERT_EQ(els.size(), c.want.size());
        for (std::size_t i = 0; i < els.size(); ++i) {
            EXPECT_EQ(els[i].x, c.want[i].x) << "element " << i;
            EXPECT_EQ(els[i].width, c.want[i].width) << "element " << i;
            EXPECT_EQ(els[i].label, c.want[i].label) << "element " << i;
            EXPECT_EQ(els[i].flags, c.want[i].flags) << "element " << i;
        }
        // Drawn from the value the expanded time left, not from its glitch.
        EXPECT_EQ(els[0].f[2], els[0].f[3]);
    }
}

// The pieces of an expanded time drawn at their own, coarser factor bin their
// deltas by it: deltas 0 and 33 share bin 0 at factor 34, delta 34 opens bin 1.
TEST(TileGeneration, ExpandedPieceWithItsOwnFactor) {
    const auto buffer =
        plain(ValueKind::I32, {{{100, 0}, 1}, {{100, 33}, 2}, {{100, 34}, 3}, {{100, 8000}, 4}});
    // The expanded range carries its own factor of 34, which differs from the context's factor of
    // 1.
    const auto out = generate_covered_tiles(
        {std::nullopt, buffer, ranges({tile::TileRange::expanded(0, 8670, 100, 255, 34)}), {1, 0}},
        TileGenerationContext{1, 1, {200, 0}});
    const auto els = elements_of(out, 0);
    ASSERT_GE(els.size(), 3u);
    EXPECT_EQ(els[0].x, 0);
    EXPECT_EQ(els[0].width, 1u);
    // Bin 0 holds the values 1 and 2 and shows the later one, 2, with the same flags 2 as the
    // folded bin in the first test.
    EXPECT_EQ(els[0].label, "2");
    EXPECT_EQ(els[0].flags, 2u);
    EXPECT_EQ(els[1].x, 1);
    EXPECT_EQ(els[1].label, "3");
    // Integer division puts delta 8000 at bin 235.
    EXPECT_EQ(els[2].x, 8000 / 34);
    EXPECT_EQ(els[2].label, "4");
}

// A pass whose stop was requested builds nothing more and fails as stopped.
TEST(TileGeneration, ARequestedStopEndsThePass) {
    const auto buffer = plain(ValueKind::I32, {{{10, 0}, 1}, {{20, 0}, 2}});
    std::stop_source stop;
    // The stop is requested before the pass begins, so the pass stops before building anything.
    stop.request_stop();
    TileGenerationContext context{1, 1, {45, 0}};
    context.stop = stop.get_token();
    const auto result = generate_tiles(
        {{std::nullopt, buffer, ranges({tile::TileRange::collapsed(0, 255, 255)}), {1, 0}}}, context);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().payload<Stopped>(), nullptr);
    // The same job run with a context that has no stop token succeeds, so the earlier stop does
    // not carry over to later passes.
    EXPECT_TRUE(
        generate_tiles({{std::nullopt, buffer, ranges({tile::TileRange::collapsed(0, 255, 255)}), {1, 0}}},
                       TileGenerationContext{1, 1, {45, 0}})
            .ok());
}

TEST(TileGeneration, ConcatenateShiftsStartIndices) {
    JobTiles a;
    a.bytes.assign(40, 1);
    // Signal a occupies 40 bytes and signal b 72, so b's offsets must move up by 40 in the joined
    // payload.
    a.tiles = {
        TileMetadata{0, 28, 1, 12 /* not a real tile */, 255, DrawValueEncoding::NormalizedF32, false}};
    JobTiles b;
    b.bytes.assign(72, 2);
    b.tiles = {TileMetadata{0, 56, 2, 16, 255, DrawValueEncoding::NormalizedF32, false},
               TileMetadata{72, 0, 0, 0, 255, DrawValueEncoding::NormalizedF32, false}};
    std::vector<std::pair<FrontendSignalId, JobTiles>> in;
    in.emplace_back(FrontendSignalId{1, 0}, a);
    in.emplace_back(FrontendSignalId{2, {}}, b);
    const auto out = concatenate_tiles(std::move(in));
    ASSERT_EQ(out.bytes.size(), 112u);
    EXPECT_EQ(out.bytes[39], 1);
    EXPECT_EQ(out.bytes[40], 2);
    ASSERT_EQ(out.signals.size(), 2u);
    EXPECT_EQ(out.signals[0].tiles[0].start_index, 0u);
    EXPECT_EQ(out.signals[1].tiles[0].start_index, 40u);
    // b's empty tile, at the end of its 72 bytes, moves to 40 + 72 = 112, which is the end of the
    // joined payload.
    EXPECT_EQ(out.signals[1].tiles[1].start_index, 112u);
    EXPECT_EQ(out.signals[1].element, (FrontendSignalId{2, {}}));
}

// ---------------------------------------------------------------------------
// Property: over random event streams, the tile built from the store's bins
// (layers where they hold the zoom) draws what a tile built from bins folded
// straight from the raw events draws.

template <class V>
struct History {
    // Parallel arrays: values[i] takes effect at times[i], in the order the events were generated.
    std::vector<LogicalTime> times;
    std::vector<V> values;
};

// The bins of [start, end) at step b folded from raw events, with the same
// edges as the store's answer: the value in effect at start and since when,
// one bin per step with changes, the step after the range (or the next
// change), a front bin, a closing bin at the simulation time.
template <class V>
std::optional<simulation::layer_tree::BinsInRange<V>> reference_bins(const History<V>& h, std::uint64_t start,
                                                                     std::uint64_t end, std::uint64_t b,
                                                                     std::uint64_t now) {
    using Bin = signal_values::LayerBin<V>;
    using TB = simulation::layer_tree::TimeBin<V>;
    // With no events, there are no bins to give.
    if (h.times.empty()) return std::nullopt;
    std::size_t i = 0;
    while (i < h.times.size() && h.times[i].physical < start) ++i;
    // If no event precedes start, the first event's value and time stand in.
    const V before = i > 0 ? h.values[i - 1] : h.values[0];
    const std::uint64_t since = i > 0 ? h.times[i - 1].physical : h.times[0].physical;
    simulation::layer_tree::BinsInRange<V> out{before, {}};
    std::uint64_t f = start;
    // Consumes every event before `to`, folding those at or after `from` into one bin. Since the
    // steps follow one another from start, no event in range is skipped.
    const auto fold = [&](std::uint64_t from, std::uint64_t to) {
        std::optional<Bin> bin;
        while (i < h.times.size() && h.times[i].physical < to) {
            if (h.times[i].physical >= from) {
                if (bin)
                    bin->fold(h.values[i], 0);
                else
                    bin = Bin::start(h.values[i], 0);
            }
            ++i;
        }
        return bin;
    };
    for (; f < end; f += b) {
        // A step with no change adds no bin, so only steps where the value changes appear.
        if (auto bin = fold(f, f + b)) out.bins.push_back(TB{f, *bin});
    }
    // One further step past the range is folded. If it is empty, the next change is added instead
    // as a bin aligned to its step: p = 1234 with b = 100 gives a bin at 1200.
    if (auto bin = fold(f, f + b)) {
        out.bins.push_back(TB{f, *bin});
    } else if (i < h.times.size()) {
        const std::uint64_t p = h.times[i].physical;
        out.bins.push_back(TB::of_value(p - p % b, h.values[i], 0));
    }
    // When the first bin starts after the range start, a front bin holding the value in effect is
    // added at the step containing `since`.
    if (out.bins.empty() || out.bins.front().time > start)
        out.bins.insert(out.bins.begin(), TB::of_value(since - since % b, before, 0));
    const std::uint64_t after = out.bins.back().time + b;
    // When the last bin's step ends before both the range end and the simulation time, a closing
    // bin at `now` carries the last bin's value on.
    if (after < end && after < now) out.bins.push_back(TB::of_value(now, out.bins.back().bin.first, 0));
    return out;
}

// What an element draws inside the tile: its visible span and its payload.
struct Visible {
    int from = 0, to = 0;
    std::string label;
    std::uint32_t flags = 0;
    std::uint8_t start = 0, end = 0;
    std::uint16_t mask = 0;
    float f[4] = {0, 0, 0, 0};
    friend bool operator==(const Visible& a, const Visible& b) {
        return a.from == b.from && a.to == b.to && a.label == b.label && a.flags == b.flags &&
               a.start == b.start && a.end == b.end && a.mask == b.mask && a.f[0] == b.f[0] &&
               a.f[1] == b.f[1] && a.f[2] == b.f[2] && a.f[3] == b.f[3];
    }
};

std::vector<Visible> visible(const tile::TileBuilder& t, DrawValueEncoding e) {
    std::vector<Visible> out;
    for (const auto& el : read_elements(t, e)) {
        // Clips each element to the tile's 255 columns; an element wholly outside them is dropped.
        const int from = std::max(el.x, 0);
        const int to = std::min(el.x + static_cast<int>(el.width), 255);
        if (to <= from) continue;
        // The first element's start value and start bin depend on where the
        // value before the range was found; only what it shows inside counts.
        Visible v{from,     to,     el.label, el.flags,
                  el.start, el.end, el.mask,  {el.f[0], el.f[1], el.f[2], el.f[3]}};
        out.push_back(v);
    }
    if (!out.empty()) {
        out.front().start = 0;
        out.front().f[0] = 0;
    }
    return out;
}

template <class V, class W>
void check_bins_agree(ValueKind kind, std::uint32_t seed, const W& writer, std::uint64_t value_count) {
    std::mt19937_64 rng(seed);
    History<V> h;
    std::vector<RawEvent> raw;
    std::uint64_t t = 0;
    for (int i = 0; i < 60000; ++i) {
        // One gap in eight is up to 5000 fs and the rest are under 40, so both sparse and dense
        // stretches are generated.
        const std::uint64_t gap = rng() % 8 == 0 ? rng() % 5000 : rng() % 40;
        t += gap;
        // A zero gap puts the event one delta after the previous one at the same time. Otherwise
        // the delta is 0.
        const std::uint64_t d = (gap == 0 && !h.times.empty()) ? h.times.back().delta + 1 : 0;
        const std::uint64_t value = rng() % value_count;
        raw.push_back({{t, d}, value});
        h.times.push_back({t, d});
        h.values.push_back(signal_values::ValueTraits<V>::from_raw(value));
    }
    auto buffer = WaveformBuffer::plain(kind, tavrin::SignalElementId{1, 0});
    // Appending in chunks of 7000 spreads the history over several appends; the last chunk takes
    // whatever remains.
    for (std::size_t i = 0; i < raw.size(); i += 7000) {
        buffer.append_events(
            std::span<const RawEvent>(raw).subspan(i, std::min<std::size_t>(7000, raw.size() - i)));
    }
    // std::get throws if the storage does not hold the plain waveform of V, so the kind must match
    // V.
    const auto& tree = std::get<simulation::PlainWaveform<V>>(buffer.storage()).tree;
    const std::uint64_t now = t + 10;
    tile::TileBuilder from_store;
    tile::TileBuilder from_raw;
    // Factors from 1 to 150000 cover tiles with one event per bin as well as tiles with many
    // events per bin.
    for (const std::uint64_t b : {1ull, 7ull, 100ull, 300ull, 1000ull, 150000ull}) {
        const std::uint64_t span = b * 255;
        for (int k = 0; k < 12; ++k) {
            // Starts lie on span boundaries up to one span beyond now / span, so some tiles fall
            // after the simulation time.
            const std::uint64_t start = (rng() % (now / span + 2)) * span;
            const std::uint64_t end = start + span;
            // Both builders get the same start, factor and simulation time. Only the bins differ:
            // the store's answer versus the bins folded from the raw history.
            tile::build_from_bins(from_store, tree.bins_in_range({start, end}, b, now), start, b, now,
                                  writer);
            tile::build_from_bins(from_raw, reference_bins(h, start, end, b, now), start, b, now, writer);
            const auto a = visible(from_store, W::encoding);
            const auto r = visible(from_raw, W::encoding);
            // Elements are compared only by what they show inside the tile, so the ways the two
            // answers find the value before the range do not count.
            ASSERT_EQ(a.size(), r.size()) << "b " << b << " start " << start;
            for (std::size_t i = 0; i < a.size(); ++i) {
                EXPECT_TRUE(a[i] == r[i]) << "b " << b << " start " << start << " element " << i << ": "
                                          << a[i].from << ".." << a[i].to << " " << a[i].label << " vs "
                                          << r[i].from << ".." << r[i].to << " " << r[i].label;
            }
        }
    }
}

TEST(TileGenerationProperty, BinsFromTheStoreDrawWhatRawEventsDraw) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        // The i32 values lie in 0..49 and the writer's y range is 0..50. The logic kind draws from
        // 9 raw values, with seeds 11 to 13.
        check_bins_agree<std::int32_t>(
            ValueKind::I32, seed,
            tile::NumberWriter<std::int32_t>(std::pair<std::int32_t, std::int32_t>{0, 50}), 50);
        check_bins_agree<signal_values::Logic>(ValueKind::Logic, seed + 10,
                                               tile::LogicU8Writer<signal_values::Logic>{}, 9);
    }
}

}  // namespace
}  // namespace quarrow::waveform::tile_generation
