// The row of tile ranges that covers a waveform client's view: aligned tiles
// of 255 bins, cut around the physical times the client expanded into delta
// cycles; the list of expanded times; and which ranges change when the view
// moves or the simulation advances.
//
// These are plain functions over the tile manager's fields so that they can be
// tested alone; the greatest delta at an expanded time is asked through a
// callback (the tile manager answers it from the simulation state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tavrin/src/time.hpp"
#include "waveform/tile/tile_range.hpp"

namespace quarrow::waveform::tile {

// Canvases wider than this many bins are clamped (a wider canvas only makes
// more ranges than any screen shows).
inline constexpr std::uint64_t kMaxCanvasBins = 65536;

// The canvas width the ranges are computed for: clamped to kMaxCanvasBins.
inline std::uint64_t clamped_canvas_width(std::uint64_t canvas_width) noexcept {
    return canvas_width < kMaxCanvasBins ? canvas_width : kMaxCanvasBins;
}

// The most bins the pieces of one expanded time take: the canvas width (at
// least one tile). A time with more delta cycles is drawn at a coarser glitch
// binning factor, so that its pieces stay few whatever deltas the simulator
// reported.
inline std::uint64_t expanded_bins_limit(std::uint64_t canvas_width) noexcept {
    const std::uint64_t w = clamped_canvas_width(canvas_width);
    return w > kTileWidthBins ? w : kTileWidthBins;
}

// The greatest delta cycle with an event at a physical time over the visible
// signals (0 when none has one).
using GreatestDeltaAt = std::function<std::uint64_t(std::uint64_t physical)>;

// What the ranges of one computation need besides the section.
struct RangeInputs {
    std::span<const std::uint64_t> expanded_times;  // ascending, no duplicates
    std::uint64_t glitch_binning_factor = 1;        // non-zero
    std::uint64_t simulation_physical = 0;          // no tile starts after it
    GreatestDeltaAt greatest_delta;
};

// Bins produced so far against the bins the canvas asks for.
struct BinCounter {
    std::uint64_t covered = 0;
    std::uint64_t needed = 0;
};

// The ranges covering a view that starts at `start_physical`, binning_factor
// time units per bin (non-zero; 0 is taken as 1), canvas_width bins wide
// (clamped to kMaxCanvasBins).
std::vector<TileRange> get_tile_ranges(std::uint64_t start_physical, std::uint64_t binning_factor,
                                       std::uint64_t canvas_width, const RangeInputs& in);

// The pieces of one tile [start, end): Collapsed spans around the expanded
// times inside it and each expanded time's delta cycles cut into tiles of at
// most `max_expanded_bins` bins per time.
std::vector<TileRange> get_tile_ranges_of_expanded_time(std::uint64_t start, std::uint64_t end,
                                                        BinCounter& counter, std::uint64_t binning_factor,
                                                        std::uint64_t max_expanded_bins,
                                                        const RangeInputs& in);

// The delta cycles 0 to greatest_delta of the expanded time `physical`, cut
// into tiles of 255 bins at the glitch binning factor, or at the least
// multiple of it that fits them into max_expanded_bins bins (those pieces
// carry their factor).
std::vector<TileRange> expanded_time_pieces(std::uint64_t physical, std::uint64_t greatest_delta,
                                            std::uint64_t glitch_binning_factor,
                                            std::uint64_t max_expanded_bins);

// Cuts again the pieces of the expanded times from `from` to the end of
// `ranges`, with their greatest deltas now (a time at the simulation's edge
// gains delta cycles as the simulation goes on). Returns the index of the
// first range that changed, or `from` when none before it did: the ranges
// before the returned index are unchanged.
std::size_t recut_expanded_times(std::vector<TileRange>& ranges, std::size_t from, std::uint64_t canvas_width,
                                 const RangeInputs& in);

// Removes the collapsed times, adds the expanded ones, keeps the list sorted
// without duplicates. True when either set was non-empty.
bool apply_expanded_times(std::vector<std::uint64_t>& expanded_times, std::span<const std::uint64_t> expanded,
                          std::span<const std::uint64_t> collapsed);

// Which ranges a pass adds and which of the old ones it drops.
struct RangeDiff {
    std::vector<TileRange> added_ranges;
    std::size_t remove_front_count = 0;
    std::size_t remove_end_count = 0;
    bool prepend = false;  // the added ranges go before the kept ones
    friend bool operator==(const RangeDiff&, const RangeDiff&) = default;
};

// Compares the old list with a new one after the view moved.
void diff_tile_ranges(const std::vector<TileRange>& old_ranges, const std::vector<TileRange>& new_ranges,
                      RangeDiff& diff);

// The ranges that the simulation's advance to `now` makes stale: from the one
// before the first range that reaches `now` to the end.
void ranges_from_simulation_time(const std::vector<TileRange>& ranges, tavrin::LogicalTime now,
                                 RangeDiff& diff);

}  // namespace quarrow::waveform::tile
