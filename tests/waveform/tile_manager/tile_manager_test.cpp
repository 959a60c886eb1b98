// The tile manager's passes: what each kind of change sends, the log texts,
// failures, and a model client kept in step over random sequences of changes.
#include "waveform/tile_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "simulation/layer_tree/decode_budget.hpp"
#include "simulation/trimming_manager.hpp"
#include "tests/support/runtime_fixture.hpp"
#include "tests/waveform/tile_manager/tile_manager_harness.hpp"

namespace quarrow::waveform {
namespace {

using protocol::MinMax;
using protocol::NumericValueJavascript;
using testing::el;
using testing::kUntracked;
using testing::kVector;
using testing::TileManagerHarness;
using testing::whole;

VisibleWaveformSection section(std::uint64_t start, std::uint64_t bf, std::uint32_t width,
                               std::optional<std::uint64_t> start_delta = std::nullopt) {
    return VisibleWaveformSection{start, start_delta, bf, width};
}
ValueRange range(double lo, double hi) {
    return ValueRange{MinMax{NumericValueJavascript::number(lo), NumericValueJavascript::number(hi)}};
}

// Per signal, the number of tiles in a list of SignalTiles.
std::map<FrontendSignalId, std::size_t> counts(const std::vector<protocol::SignalTiles>& list) {
    std::map<FrontendSignalId, std::size_t> out;
    for (const auto& s : list) out[s.element] = s.tiles.size();
    return out;
}

class TileManagerTest : public quarrow::testing::RuntimeFixture {};

// A client showing signals 1 and 2 from 255, bf 1, 300 bins wide, at
// simulation time `time` (at least 510): ranges [255, 510) and [510, 765), both held.
std::unique_ptr<TileManagerHarness> shown(runtime::Runtime& rt, std::uint64_t time = 1000) {
    auto h = std::make_unique<TileManagerHarness>(rt, 6);
    h->advance(time);
    h->bucket.set_visible_signals({el(1), el(2)});
    h->bucket.set_section(section(255, 1, 300));
    auto sent = h->pass();
    EXPECT_TRUE(sent.has_value());
    EXPECT_EQ(h->manager.tile_ranges(),
              (std::vector<tile::TileRange>{tile::TileRange::collapsed(255, 510, 255),
                                            tile::TileRange::collapsed(510, 765, 255)}));
    return h;
}

TEST_F(TileManagerTest, WhatEachChangeSends) {
    using Counts = std::map<FrontendSignalId, std::size_t>;
    struct Case {
        std::string name;
        std::function<void(TileManagerHarness&)> change;
        bool sent;
        std::uint64_t base_time = 1000;
        std::vector<FrontendSignalId> removed = {};
        std::uint64_t front = 0, end = 0;
        bool prepend = false;
        Counts tiles = {};
        Counts recreated = {};
    };
    const Counts both_full = {{el(1), 2}, {el(2), 2}};
    const Case cases[] = {
        {"visible list equal to the current one",
         [](auto& h) {
             h.bucket.set_visible_signals({el(2), el(1)});
         },
         false},
        {"glitch factor equal to the current one", [](auto& h) { h.bucket.set_glitch_binning_factor(1); },
         false},
        {"sections differing only in startDelta",
         [](auto& h) { h.bucket.set_section(section(255, 1, 300, 4)); }, false},
        {"y range of a signal that is not visible",
         [](auto& h) { h.bucket.set_signal_y_range(el(3), range(0, 1)); }, false},
        {"empty visible list", [](auto& h) { h.bucket.set_visible_signals({}); }, true, 1000, {el(1), el(2)}},
        {"signal removed", [](auto& h) { h.bucket.set_visible_signals({el(2)}); }, true, 1000, {el(1)}},
        {"collapsing a time never expanded",
         [](auto& h) { h.bucket.collapse_physical_time(77); },
         true,
         1000,
         {},
         0,
         0,
         false,
         {},
         both_full},
        {"zoom",
         [](auto& h) { h.bucket.set_section(section(255, 2, 300)); },
         true,
         1000,
         {},
         0,
         0,
         false,
         {},
         both_full},
        {"canvas width",
         [](auto& h) { h.bucket.set_section(section(255, 1, 600)); },
         true,
         1000,
         {},
         0,
         0,
         false,
         {},
         {{el(1), 3}, {el(2), 3}}},
        {"view moved one tile right",
         [](auto& h) { h.bucket.set_section(section(510, 1, 300)); },
         true,
         1000,
         {},
         1,
         0,
         false,
         {{el(1), 1}, {el(2), 1}}},
        {"view moved one tile left",
         [](auto& h) { h.bucket.set_section(section(0, 1, 300)); },
         true,
         1000,
         {},
         0,
         1,
         true,
         {{el(1), 1}, {el(2), 1}}},
        {"simulation advanced, same section: the tail from the range before the first reaching it",
         [](auto& h) { h.advance(700); },
         true,
         600,
         {},
         0,
         2,
         false,
         {{el(1), 2}, {el(2), 2}}},
        {"simulation advanced past every range: only the last is rebuilt",
         [](auto& h) { h.advance(1100); },
         true,
         1000,
         {},
         0,
         1,
         false,
         {{el(1), 1}, {el(2), 1}}},
        {"view moved right past the simulation time",
         [](auto& h) { h.bucket.set_section(section(510, 1, 300)); },
         true,
         600,
         {},
         1,
         0,
         false,
         {}},
        {"new section of the same zoom while the simulation time lies inside the last range",
         [](auto& h) {
             h.advance(650);
             h.bucket.set_section(section(0, 1, 300));
         },
         true,
         600,
         {},
         0,
         0,
         false,
         {},
         both_full},
        {"representation change of a vector that is not visible",
         [](auto& h) { h.bucket.recreate_signal(kVector); },
         true,
         1000,
         {},
         0,
         0,
         false,
         {},
         {{whole(kVector), 2}}},
        {"newly visible signal not tracked",
         [](auto& h) {
             h.bucket.set_visible_signals({el(1), el(2), el(kUntracked)});
         },
         true},
        {"y range of a visible signal",
         [](auto& h) { h.bucket.set_signal_y_range(el(1), range(-5, 5)); },
         true,
         1000,
         {},
         0,
         0,
         false,
         {},
         {{el(1), 2}}},
        {"glitch factor changed",
         [](auto& h) { h.bucket.set_glitch_binning_factor(3); },
         true,
         1000,
         {},
         0,
         0,
         false,
         {},
         both_full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = shown(*runtime_, c.base_time);
        c.change(*h);
        const auto sent = h->pass();
        ASSERT_EQ(sent.has_value(), c.sent);
        if (sent) {
            EXPECT_EQ(sent->update.removed_elements, c.removed);
            EXPECT_EQ(sent->update.remove_front_count, c.front);
            EXPECT_EQ(sent->update.remove_end_count, c.end);
            EXPECT_EQ(sent->update.prepend, c.prepend);
            EXPECT_EQ(counts(sent->update.tiles), c.tiles);
            EXPECT_EQ(counts(sent->update.recreated_signals), c.recreated);
            EXPECT_EQ(sent->update.binning_factor, h->manager.section().binning_factor);
            EXPECT_EQ(sent->update.start_time,
                      h->manager.tile_ranges().empty() ? 0 : h->manager.tile_ranges().front().key());
        }
        h->expect_in_step();
    }
}

TEST_F(TileManagerTest, UntrackedSignalStaysOutAndCountsAsNewAgain) {
    auto h = shown(*runtime_);
    for (int round = 0; round < 2; ++round) {
        h->bucket.set_visible_signals({el(1), el(2), el(kUntracked)});
        const auto sent = h->pass();
        ASSERT_TRUE(sent.has_value()) << "round " << round;
        EXPECT_TRUE(sent->update.recreated_signals.empty());
        EXPECT_FALSE(h->manager.visible_signals().contains(el(kUntracked)));
    }
    // A vector found for the first time becomes visible with its tiles.
    h->bucket.recreate_signal(kVector);
    ASSERT_TRUE(h->pass().has_value());
    EXPECT_TRUE(h->manager.visible_signals().contains(whole(kVector)));
    h->expect_in_step();
}

TEST_F(TileManagerTest, FreshManagerSendsNothingWithoutRanges) {
    TileManagerHarness h(*runtime_, 2);
    // Only a simulation time, no ranges yet.
    h.advance(100);
    EXPECT_FALSE(h.pass().has_value());
    // A first section equal to the initial one counts as unchanged.
    h.bucket.set_section(section(0, 1, 0));
    EXPECT_FALSE(h.pass().has_value());
    EXPECT_TRUE(h.manager.tile_ranges().empty());
    // A simulation at physical time 0 with a section at 0 yields one tile [0, 255).
    TileManagerHarness zero(*runtime_, 2);
    zero.sim.append({{{1, 0}, {{tavrin::LogicalTime{0, 0}, 5}}}}, {0, 0});
    zero.bucket.set_simulation_time({0, 0});
    zero.bucket.set_visible_signals({el(1)});
    zero.bucket.set_section(section(0, 1, 100));
    const auto sent = zero.pass();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(zero.manager.tile_ranges(),
              (std::vector<tile::TileRange>{tile::TileRange::collapsed(0, 255, 255)}));
    EXPECT_EQ(counts(sent->update.recreated_signals), (std::map<FrontendSignalId, std::size_t>{{el(1), 1}}));
    zero.expect_in_step();
}

TEST_F(TileManagerTest, LogTextsAndTrimWakeup) {
    simulation::testing::LogCapture log;
    auto h = shown(*runtime_);
    log.clear();
    h->bucket.recreate_signal(5);
    h->bucket.set_section(section(255, 10, 300));
    ASSERT_TRUE(h->pass().has_value());
    bool warned = false, debugged = false;
    for (const auto& e : log.events()) {
        if (e.target != TileManager::kLogTarget) continue;
        if (e.level == log::Level::Warn) {
            EXPECT_EQ(e.message, "SignalInstanceId(5)");
            warned = true;
        }
        if (e.level == log::Level::Debug && e.message == "Binning factor changed") {
            EXPECT_EQ(e.field("old_binning_factor"), "1");
            EXPECT_EQ(e.field("new_binning_factor"), "10");
            debugged = true;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(debugged);

    // Every pass that sends raises the trim wake-up once before sending.
    bool woke = false;
    runtime_->block_on([&]() -> runtime::Task<void> {
        auto waiting = h->trim->wait();
        auto ec = co_await std::move(waiting);
        woke = !ec;
    }());
    EXPECT_TRUE(woke);
}

TEST_F(TileManagerTest, ClosedQueueLogsBothSendsAndKeepsGoing) {
    simulation::testing::LogCapture log;
    auto h = shown(*runtime_);
    h->close_client();
    for (int round = 0; round < 2; ++round) {
        log.clear();
        h->bucket.set_section(section(255 + 255 * static_cast<std::uint64_t>(round + 1), 1, 300));
        EXPECT_FALSE(h->pass().has_value());
        std::vector<std::string> errors;
        for (const auto& e : log.events())
            if (e.level == log::Level::Error && e.target == TileManager::kLogTarget)
                errors.push_back(e.message);
        EXPECT_EQ(errors, (std::vector<std::string>{"Failed to send NewTilesMetaData to waveform client",
                                                    "Failed to send TileData to waveform client"}));
    }
    // The state moved on as if the client had received both passes.
    EXPECT_EQ(h->manager.section().start_physical, 765u);
}

// --- mended faults ---------------------------------------------------------------

TEST_F(TileManagerTest, YRangeArrivingWithTheVisibleListIsKept) {
    auto h = shown(*runtime_);
    h->bucket.set_visible_signals({el(1), el(2), el(3)});
    h->bucket.set_signal_y_range(el(3), range(-7, 7));
    const auto sent = h->pass();
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(h->manager.visible_signals().contains(el(3)));
    EXPECT_EQ(h->manager.visible_signals().at(el(3)), range(-7, 7));
    // The tiles were drawn with that range (the fresh generation uses it too).
    h->expect_in_step();
    // Setting the same range again is no change.
    h->bucket.set_signal_y_range(el(3), range(-7, 7));
    EXPECT_FALSE(h->pass().has_value());
}

TEST_F(TileManagerTest, ScrollMergedWithTimeAdvanceRebuildsIncompleteTiles) {
    // Tiles of [510, 765) were made at time 600; the client scrolls right while
    // the simulation runs on to 900 in the same pass.
    auto h = shown(*runtime_, 600);
    h->advance(900);
    h->bucket.set_section(section(510, 1, 300));
    const auto sent = h->pass();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(counts(sent->update.recreated_signals),
              (std::map<FrontendSignalId, std::size_t>{{el(1), 2}, {el(2), 2}}));
    h->expect_in_step();
}

TEST_F(TileManagerTest, AdvancePastSeveralRangesRebuildsFromThePreviousTime) {
    // An expanded time not yet simulated cuts the one tile into three
    // ranges; the simulation then passes two of them in one step.
    TileManagerHarness h(*runtime_, 2);
    h.advance(300);
    h.bucket.set_visible_signals({el(1), el(2)});
    h.bucket.expand_physical_time(391);
    h.bucket.set_section(section(0, 10, 255));
    ASSERT_TRUE(h.pass().has_value());
    ASSERT_EQ(h.manager.tile_ranges().size(), 3u);
    h.advance(638);
    const auto sent = h.pass();
    ASSERT_TRUE(sent.has_value());
    // [0, 391) was made at time 300: it is rebuilt with the two after it.
    EXPECT_EQ(sent->update.remove_end_count, 3u);
    EXPECT_EQ(counts(sent->update.tiles), (std::map<FrontendSignalId, std::size_t>{{el(1), 3}, {el(2), 3}}));
    h.expect_in_step();
}

TEST_F(TileManagerTest, DiffKeepingDifferentMiddleRangesRebuilds) {
    // Signal 1 has deltas 0..3 at time 300, signal 2 only delta 0: with 300
    // expanded, the pieces at 300 depend on which signals are visible.
    TileManagerHarness h(*runtime_, 2);
    using Ev = tavrin::from_simulator::Event;
    h.sim.append({{{1, 0}, std::vector<Ev>{{{300, 0}, 1}, {{300, 1}, 2}, {{300, 2}, 3}, {{300, 3}, 4}}},
                  {{2, 0}, std::vector<Ev>{{{300, 0}, 1}}}},
                 {1000, 0});
    h.bucket.set_simulation_time({1000, 0});
    h.bucket.set_visible_signals({el(1), el(2)});
    h.bucket.set_section(section(0, 1, 600));
    ASSERT_TRUE(h.pass().has_value());
    h.bucket.expand_physical_time(300);
    ASSERT_TRUE(h.pass().has_value());
    h.expect_in_step();
    const auto expanded = tile::TileRange::expanded(0, 4, 300, 4);
    ASSERT_NE(std::find(h.manager.tile_ranges().begin(), h.manager.tile_ranges().end(), expanded),
              h.manager.tile_ranges().end());
    // Dropping signal 1 with a section of the same zoom and ends: the kept
    // middle ranges change.
    h.bucket.set_visible_signals({el(2)});
    h.bucket.set_section(section(0, 1, 600, 1));
    const auto sent = h.pass();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->update.removed_elements, (std::vector<FrontendSignalId>{el(1)}));
    EXPECT_EQ(counts(sent->update.recreated_signals).count(el(2)), 1u);
    h.expect_in_step();
}

TEST_F(TileManagerTest, FailedGenerationSendsTheUpdateAndForcesARebuild) {
    // A vector too wide to be written as one text fails the generation of
    // any pass that draws it.
    TileManagerHarness h(*runtime_, 2, 1, true);
    h.advance(600);
    std::vector<std::pair<tavrin::SignalElementId, std::vector<tavrin::from_simulator::Event>>> wide;
    for (std::uint32_t e = 0; e < 65536; ++e)
        wide.push_back({{testing::kWide, e}, {{tavrin::LogicalTime{601, 0}, 1}}});
    h.sim.append(wide, {700, 0});
    h.bucket.set_simulation_time({700, 0});
    h.bucket.set_visible_signals({el(1), el(2)});
    h.bucket.set_section(section(0, 1, 300));
    ASSERT_TRUE(h.pass().has_value());
    h.expect_in_step();

    simulation::testing::LogCapture log;
    h.bucket.set_visible_signals({el(2), whole(testing::kWide)});
    h.bucket.set_section(section(255, 1, 300));
    const auto failed = h.pass();
    ASSERT_TRUE(failed.has_value());
    // The update still carries the removal and the counts of the scroll, no tiles.
    EXPECT_EQ(failed->update.removed_elements, (std::vector<FrontendSignalId>{el(1)}));
    EXPECT_EQ(failed->update.remove_front_count, 1u);
    EXPECT_TRUE(failed->update.tiles.empty());
    EXPECT_TRUE(failed->update.recreated_signals.empty());
    EXPECT_TRUE(failed->bytes.empty());
    bool logged = false;
    for (const auto& e : log.events()) {
        if (e.level == log::Level::Error && e.message == "Failed to generate signal tiles") {
            EXPECT_EQ(e.target, tile_generation::kLogTarget);
            EXPECT_NE(e.field("error").find("Formatting argument out of range"), std::string::npos);
            logged = true;
        }
    }
    EXPECT_TRUE(logged);
    // The bucket was raised so that the next pass, with nothing new, rebuilds.
    EXPECT_TRUE(h.bucket.is_raised());

    // While the wide vector stays, the forced rebuild fails too and does not
    // start itself again; the next change starts the next attempt.
    const auto forced = h.pass();
    ASSERT_TRUE(forced.has_value());
    EXPECT_EQ(counts(forced->update.recreated_signals), (std::map<FrontendSignalId, std::size_t>{}));
    EXPECT_FALSE(h.bucket.is_raised());

    // Without the wide vector the forced rebuild puts the client back in step.
    h.bucket.set_visible_signals({el(2)});
    const auto rebuilt = h.pass();
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(counts(rebuilt->update.recreated_signals),
              (std::map<FrontendSignalId, std::size_t>{{el(2), 2}}));
    h.expect_in_step();
    // And once in step, an empty pass sends nothing.
    EXPECT_FALSE(h.pass().has_value());
}

// The client's tile of the expanded piece of `physical` that starts at delta 0.
const testing::ClientTile* expanded_tile(const TileManagerHarness& h, const FrontendSignalId& element,
                                         std::uint64_t physical) {
    const auto& ranges = h.manager.tile_ranges();
    const auto it = h.client.tiles.find(element);
    if (it == h.client.tiles.end() || it->second.size() != ranges.size()) return nullptr;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto* e = ranges[i].as_expanded();
        if (e && e->physical == physical && e->start_delta == 0) return &it->second[i];
    }
    return nullptr;
}

TEST_F(TileManagerTest, DeltasArrivingAfterAnExpansionAreDrawn) {
    // Batch 1 ends at 5000.3; the client expands 5000 (deltas 0 to 3); batch 2
    // adds 5000.4 to 5000.9. The advance draws the new deltas as a fresh client would.
    using Ev = tavrin::from_simulator::Event;
    TileManagerHarness h(*runtime_, 2);
    std::vector<Ev> first = {{{4000, 0}, 7}};
    for (std::uint64_t d = 0; d <= 3; ++d) first.push_back({{5000, d}, d + 1});
    h.sim.append({{{1, 0}, first}}, {5000, 3});
    h.bucket.set_simulation_time({5000, 3});
    h.bucket.set_visible_signals({el(1)});
    h.bucket.set_section(section(4845, 1, 300));
    ASSERT_TRUE(h.pass().has_value());
    h.bucket.expand_physical_time(5000);
    ASSERT_TRUE(h.pass().has_value());
    const auto* before = expanded_tile(h, el(1), 5000);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->meta.width, 4u);

    std::vector<Ev> second;
    for (std::uint64_t d = 4; d <= 9; ++d) second.push_back({{5000, d}, d + 1});
    h.sim.append({{{1, 0}, second}}, {5001, 0});
    h.bucket.set_simulation_time({5001, 0});
    const auto sent = h.pass();
    ASSERT_TRUE(sent.has_value());
    const auto* after = expanded_tile(h, el(1), 5000);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->meta.width, 10u);
    EXPECT_EQ(after->meta.draw_element_count, 10u);
    h.expect_in_step();

    // A fresh client of the same view gets the same ranges.
    TileManager fresh(h.sim.state);
    TileUpdatePending shown;
    shown.simulation_time = tavrin::LogicalTime{5001, 0};
    shown.visible_signals = std::vector<FrontendSignalId>{el(1)};
    shown.section = section(4845, 1, 300);
    runtime_->block_on(fresh.pass(std::move(shown), h.bucket, *h.trim, h.outgoing));
    TileUpdatePending expanded;
    expanded.expanded = {5000};
    runtime_->block_on(fresh.pass(std::move(expanded), h.bucket, *h.trim, h.outgoing));
    EXPECT_EQ(fresh.tile_ranges(), h.manager.tile_ranges());
}

TEST_F(TileManagerTest, AHugeDeltaAtAnExpandedTimeStaysWithinTheCanvas) {
    // 10^8 delta cycles at 5000, shown on a canvas of 300 bins at glitch
    // factor 1: the time's pieces take at most the canvas.
    using Ev = tavrin::from_simulator::Event;
    TileManagerHarness h(*runtime_, 2);
    h.sim.append(
        {{{1, 0}, std::vector<Ev>{{{5000, 0}, 1}, {{5000, 50'000'000}, 2}, {{5000, 100'000'000}, 3}}}},
        {6000, 0});
    h.bucket.set_simulation_time({6000, 0});
    h.bucket.set_visible_signals({el(1)});
    h.bucket.set_section(section(4845, 1, 300));
    ASSERT_TRUE(h.pass().has_value());
    h.bucket.expand_physical_time(5000);
    const auto sent = h.pass();
    ASSERT_TRUE(sent.has_value());
    std::size_t pieces = 0;
    std::uint64_t bins = 0;
    for (const auto& r : h.manager.tile_ranges()) {
        if (!r.is_expanded()) continue;
        ++pieces;
        bins += r.width();
    }
    EXPECT_LE(pieces, 3u);
    EXPECT_LE(bins, 300u);
    EXPECT_LT(sent->bytes.size(), 4096u);
    h.expect_in_step();
    // The three values are drawn: 1 up to the middle, 2, then 3.
    const auto* tile = expanded_tile(h, el(1), 5000);
    ASSERT_NE(tile, nullptr);
    EXPECT_NE(testing::drawn(*tile).find("'2'"), std::string::npos) << testing::drawn(*tile);
}

TEST_F(TileManagerTest, YRangeBoundsCompareAsNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto h = shown(*runtime_);
    struct Step {
        const char* name;
        std::optional<ValueRange> range;
        bool rebuilds;
    };
    const std::vector<Step> steps = {
        {"a first range", range(-0.0, 5), true},
        {"0 is -0", range(0.0, 5), false},
        {"the same bound as an integer is another kind",
         ValueRange{MinMax{NumericValueJavascript::integer(0), NumericValueJavascript::number(5)}}, true},
        {"back to a number", range(0.0, 5), true},
        {"a NaN bound", range(nan, 5), true},
        {"a NaN bound equals nothing, not even NaN", range(nan, 5), true},
        {"no range", std::nullopt, true},
        {"no range again", std::nullopt, false},
    };
    for (const auto& step : steps) {
        h->bucket.set_signal_y_range(el(1), step.range);
        EXPECT_EQ(h->pass().has_value(), step.rebuilds) << step.name;
    }
}

TEST_F(TileManagerTest, CanvasWidthClampedIsWarnedOncePerRequest) {
    simulation::testing::LogCapture log;
    auto h = shown(*runtime_);
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& e : log.events())
            n += e.level == log::Level::Warn && e.message == "Canvas width clamped";
        return n;
    };
    log.clear();
    h->bucket.set_section(section(255, 1, 1u << 20));
    ASSERT_TRUE(h->pass().has_value());
    EXPECT_EQ(warnings(), 1u);
    for (const auto& e : log.events()) {
        if (e.message == "Canvas width clamped") {
            EXPECT_EQ(e.field("canvas_width"), "1048576");
        }
    }
    // Later rebuilds of the same section do not warn again.
    log.clear();
    h->bucket.set_glitch_binning_factor(3);
    ASSERT_TRUE(h->pass().has_value());
    h->advance(2000);
    h->pass();
    EXPECT_EQ(warnings(), 0u);
}

// The decoded bytes of the closed shards of every store of a simulation that
// takes no events meanwhile (each shard is locked on its own).
std::size_t decoded_closed_bytes(const std::vector<simulation::BufferHandle>& buffers) {
    std::size_t bytes = 0;
    for (const auto& handle : buffers) {
        const auto guard = handle->lock("test");
        std::visit(
            [&](const auto& w) {
                using T = typename std::decay_t<decltype(w.tree.array())>::Value;
                for (const auto& shard : w.tree.array().shards()) {
                    if (!shard.is_open() && shard.is_decoded())
                        bytes += simulation::layer_tree::DecodeBudget::bytes_of(shard.count(), sizeof(T));
                }
            },
            guard->storage());
    }
    return bytes;
}

// A client whose views follow each other without a gap (the whole run and a
// zoom in turn) over stores whose shards are all offloaded, with a budget of
// decoded events far below what the whole run needs: trimming passes keep
// their rhythm meanwhile, and the tile passes never keep more decoded events
// than the budget.
TEST_F(TileManagerTest, BackToBackPassesLeaveTrimmingItsRhythmAndKeepWithinTheBudget) {
    using simulation::layer_tree::DecodeBudget;
    TileManagerHarness h(*runtime_, 2);
    const auto time = h.sim.advance(3'000'000);
    std::vector<simulation::BufferHandle> buffers;
    {
        auto state = h.sim.state->lock("test");
        state->trim_trees();
        state->trim_trees();  // the open shards compacted too
        buffers = state->buffers_to_trim();
    }
    ASSERT_EQ(decoded_closed_bytes(buffers), 0u);
    const std::size_t capacity = 3 * DecodeBudget::bytes_of(simulation::layer_tree::SHARD_CAPACITY, 4);
    const simulation::layer_tree::ScopedBudgetCapacity budget(DecodeBudget::global(), capacity);

    simulation::TrimPeriods periods;
    periods.long_period = std::chrono::milliseconds(100);
    periods.short_period = std::chrono::milliseconds(20);
    auto trimming = simulation::TrimManager::spawn(runtime_->executor(), h.trim, h.sim.state, periods);
    auto bucket = std::make_shared<TileUpdateBucket>();
    auto [tx, rx] = runtime::unbounded_queue<protocol::WaveformMessageFromQuarrow>();
    auto task = TileManager::spawn(runtime_->executor(), TileManager(h.sim.state), bucket, h.trim, tx);
    bucket->set_simulation_time(time);
    bucket->set_visible_signals({el(1), el(2), whole(kVector)});

    const std::uint64_t trims_before = trimming->passes();
    std::size_t tile_passes = 0;
    std::size_t most_kept = 0;
    std::size_t most_counted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int view = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500); ++view) {
        if (view % 2 == 0) {
            bucket->set_section(section(0, (time.physical + 1919) / 1920, 1920));
        } else {
            bucket->set_section(section(1'000'000 + 1'000 * static_cast<std::uint64_t>(view), 100, 1920));
        }
        while (auto message = rx.try_receive()) {
            if (std::holds_alternative<protocol::WaveformMessageFromQuarrow::TileData>(message->v))
                ++tile_passes;
        }
        most_kept = std::max(most_kept, decoded_closed_bytes(buffers));
        most_counted = std::max(most_counted, DecodeBudget::global().used());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::uint64_t trims = trimming->passes() - trims_before;
    testing::abort_and_wait(*runtime_, task);

    EXPECT_GE(tile_passes, 10u);
    // One pass per long period would give 15.
    EXPECT_GE(trims, 8u) << "trimming passes during " << tile_passes << " tile passes";
    EXPECT_LE(most_kept, capacity);
    EXPECT_LE(most_counted, capacity);
    EXPECT_GT(most_kept, 0u);  // the budget was used
}

// A pass whose task is aborted (its connection has ended) stops generating
// and sends nothing. The test holds signal 1's lock, so that the pass waits
// inside its generation until the abort has arrived.
TEST_F(TileManagerTest, AnAbortedPassStopsItsGeneration) {
    TileManagerHarness h(*runtime_, 2);
    h.advance(3000);
    simulation::BufferHandle buffer;
    {
        auto state = h.sim.state->lock("test");
        buffer = state->find_waveform(el(1));
    }
    ASSERT_TRUE(buffer);
    auto held = std::make_optional(buffer->lock("test"));

    auto bucket = std::make_shared<TileUpdateBucket>();
    auto [tx, rx] = runtime::unbounded_queue<protocol::WaveformMessageFromQuarrow>();
    auto task = TileManager::spawn(runtime_->executor(), TileManager(h.sim.state), bucket, h.trim, tx);
    bucket->set_simulation_time(h.sim.time());
    bucket->set_visible_signals({el(1)});
    bucket->set_section(section(0, 1, 3000));
    // The pass has taken the record and waits for the lock.
    for (int i = 0; i < 500 && bucket->has_pending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(bucket->has_pending());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    task.abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.reset();
    testing::abort_and_wait(*runtime_, task);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(rx.try_receive().has_value()) << "the aborted pass sent its tiles";
}

}  // namespace
}  // namespace quarrow::waveform
