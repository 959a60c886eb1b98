// Model-based test of the tile manager: random sequences of scrolls, zooms,
// time advances, visibility and y-range changes, expansions and glitch
// factors, several merged into each pass. A model client applies every
// update it receives; after each pass its tiles must map one to one onto the
// manager's ranges and equal a fresh generation of them, byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/runtime_fixture.hpp"
#include "tests/waveform/tile_manager/tile_manager_harness.hpp"

namespace quarrow::waveform {
namespace {

using protocol::MinMax;
using protocol::NumericValueJavascript;
using testing::kUntracked;
using testing::kVector;
using testing::TileManagerHarness;

class TileManagerModelTest : public quarrow::testing::RuntimeFixture {};

TEST_F(TileManagerModelTest, ClientStaysInStepOverRandomChanges) {
    constexpr std::uint32_t kPlain = 5;
    // The plain ids 1 to 5, the whole vector, two of its elements and an untracked id, so
    // visibility and y-range changes also reach signals the manager may not hold or track.
    const std::vector<FrontendSignalId> candidates = {{1, 0},       {2, 0},       {3, 0},
                                                      {4, 0},       {5, 0},       {kVector, std::nullopt},
                                                      {kVector, 0}, {kVector, 3}, {kUntracked, 0}};
    const std::uint64_t bfs[] = {1, 2, 3, 10};
    const std::uint32_t widths[] = {100, 300, 700};

    // Each seed gets its own harness and a random stream derived from it (seed times 7919), so a
    // failing seed reproduces on its own.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        TileManagerHarness h(*runtime_, kPlain, seed);
        std::mt19937_64 rng(seed * 7919);
        // Returns a uniform value in [0, n - 1]; every call site passes n of at least 1, since n -
        // 1 would wrap for zero.
        const auto pick = [&](std::uint64_t n) {
            return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
        };

        // The starting view is time 400, section from 0 at factor 1 and 300 bins, and signals 1
        // and 2; the model client must already match after this first pass.
        h.advance(400);
        VisibleWaveformSection section{0, std::nullopt, 1, 300};
        h.bucket.set_section(section);
        h.bucket.set_visible_signals({{1, 0}, {2, 0}});
        h.pass();
        h.expect_in_step();

        for (int step = 0; step < 80; ++step) {
            SCOPED_TRACE(fmt::format("step {}", step));
            // One to three changes are merged into a single pass, so the manager must handle
            // combined changes, not only single ones.
            const std::uint64_t changes = 1 + pick(3);
            std::string done;
            for (std::uint64_t c = 0; c < changes; ++c) {
                // One tile spans 255 bins, so its physical length is 255 times the binning factor;
                // at factor 10 that is 2550.
                const std::uint64_t d = section.binning_factor * 255;
                switch (pick(8)) {
                    case 0: {  // scroll by whole tiles or by a part of one
                        // Either one or two whole tiles, or 1 to d, a part of a tile that can also
                        // equal exactly one tile. At factor 2, for example, by is 510 or 1020, or
                        // any value from 1 to 510.
                        const std::uint64_t by = pick(2) ? d * (1 + pick(2)) : 1 + pick(d);
                        // A left scroll is taken only when it cannot go below 0; otherwise the
                        // view moves right.
                        if (pick(2) && section.start_physical >= by)
                            section.start_physical -= by;
                        else
                            section.start_physical += by;
                        // Sometimes a start delta of 0 to 2 is set as well; it stays in `section`
                        // for all later changes.
                        if (pick(4) == 0) section.start_delta = pick(3);
                        h.bucket.set_section(section);
                        done += " scroll";
                        break;
                    }
                    case 1:  // zoom or resize
                        section.binning_factor = bfs[pick(4)];
                        section.canvas_width = widths[pick(3)];
                        h.bucket.set_section(section);
                        done += " zoom";
                        break;
                    case 2:
                        // Always moves the simulation forward, by 1 to 600 physical units.
                        h.advance(h.sim.time().physical + 1 + pick(600));
                        done += " advance";
                        break;
                    case 3: {
                        std::vector<FrontendSignalId> visible;
                        for (const auto& s : candidates)
                            if (pick(2)) visible.push_back(s);
                        h.bucket.set_visible_signals(visible);
                        done += " visible";
                        break;
                    }
                    case 4: {
                        const auto& element = candidates[pick(candidates.size())];
                        std::optional<ValueRange> range;
                        if (pick(3)) {
                            const double lo = -static_cast<double>(pick(500));
                            range = ValueRange{MinMax{
                                NumericValueJavascript::number(lo),
                                NumericValueJavascript::number(lo + 1 + static_cast<double>(pick(1000)))}};
                        }
                        h.bucket.set_signal_y_range(element, range);
                        done += " yrange";
                        break;
                    }
                    case 5: {
                        // The time lies between 0 and the current simulation time; two thirds of
                        // the time it is expanded and otherwise collapsed, whether or not it was
                        // expanded before.
                        const std::uint64_t t = pick(h.sim.time().physical + 1);
                        if (pick(3))
                            h.bucket.expand_physical_time(t);
                        else
                            h.bucket.collapse_physical_time(t);
                        done += " expand";
                        break;
                    }
                    case 6:
                        h.bucket.set_glitch_binning_factor(1 + pick(3));
                        done += " glitch";
                        break;
                    case 7:
                        h.bucket.recreate_signal(kVector);
                        done += " recreate";
                        break;
                }
            }
            // Names the merged changes, so a failure shows which combination broke the client.
            SCOPED_TRACE(fmt::format("changes:{}", done));
            h.pass();
            h.expect_in_step();
            // The first failure ends the whole test, so later steps and seeds do not pile further
            // errors on a state that has already gone wrong.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace quarrow::waveform
