// Tile ranges of a view, the expanded-time list and range diffs.
#include "waveform/tile/tile_ranges.hpp"

#include <algorithm>
#include <limits>

namespace quarrow::waveform::tile {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Product clamped to kMax instead of wrapping, so a huge binning factor gives an oversized tile
// span, never a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint32_t to_width(std::uint64_t bins) noexcept {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bins, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<TileRange> get_tile_ranges(std::uint64_t start_physical, std::uint64_t binning_factor,
                                       std::uint64_t canvas_width, const RangeInputs& in) {
    const std::uint64_t bf = binning_factor == 0 ? 1 : binning_factor;
    const std::uint64_t max_expanded_bins = expanded_bins_limit(canvas_width);
    canvas_width = clamped_canvas_width(canvas_width);
    // A saturated tile span only happens for binning factors near the end of
    // time, where one tile reaches it anyway.
    const std::uint64_t d = saturating_mul(bf, kTileWidthBins);
    // Tiles start at multiples of the span d whatever the view's start: bf = 2 gives d = 510, so
    // start 600 gives first = 510 and offset = 90.
    const std::uint64_t first = start_physical / d * d;
    const std::uint64_t offset = start_physical - first;
    // Needed bins add the part before the view's start: 300 + 90 / 2 = 345, so with no expanded
    // times tiles stop once covered passes it, here after 255 and then 510.
    BinCounter counter{0, canvas_width + offset / bf};

    std::vector<TileRange> ranges;
    std::uint64_t t = first;
    // Stops when the canvas is covered or the next tile would start after the simulation's
    // physical time; only Collapsed spans add to covered.
    while (counter.covered <= counter.needed && t <= in.simulation_physical) {
        std::uint64_t next = 0;
        if (__builtin_add_overflow(t, d, &next)) {
            auto pieces = get_tile_ranges_of_expanded_time(t, kMax, counter, bf, max_expanded_bins, in);
            ranges.insert(ranges.end(), pieces.begin(), pieces.end());
            break;
        }
        auto pieces = get_tile_ranges_of_expanded_time(t, next, counter, bf, max_expanded_bins, in);
        ranges.insert(ranges.end(), pieces.begin(), pieces.end());
        t = next;
    }
    return ranges;
}

std::vector<TileRange> expanded_time_pieces(std::uint64_t physical, std::uint64_t greatest_delta,
                                            std::uint64_t glitch_binning_factor,
                                            std::uint64_t max_expanded_bins) {
    const std::uint64_t n = saturating_add(greatest_delta, 1);  // the deltas 0 to greatest_delta
    std::uint64_t gb = glitch_binning_factor == 0 ? 1 : glitch_binning_factor;
    std::uint64_t own = 0;  // the pieces' own factor, when raised
    const std::uint64_t limit = max_expanded_bins == 0 ? 1 : max_expanded_bins;
    const std::uint64_t bins = n / gb + (n % gb != 0 ? 1 : 0);
    // Multiplying by ceil(bins / limit) brings the count within limit: 1000 deltas at factor 1
    // with limit 255 give factor 4, 250 bins.
    if (bins > limit) {
        // The least multiple of the view's factor that fits: each coarser bin
        // takes whole bins of the view's factor.
        gb = saturating_mul(gb, bins / limit + (bins % limit != 0 ? 1 : 0));
        own = gb;
    }
    const std::uint64_t s = saturating_mul(gb, kTileWidthBins);
    std::vector<TileRange> out;
    out.reserve(static_cast<std::size_t>(n / s + 1));
    std::uint64_t c = 0;
    while (n - c > s) {  // c + s < n without overflow
        // own stays 0 unless raised, so those pieces draw at the view's glitch factor.
        out.push_back(TileRange::expanded(c, c + s, physical, to_width(s / gb), own));
        c += s;
    }
    // The rest always forms one more piece with a floored width: 600 deltas at factor 1 give
    // [0,255), [255,510) and [510,600) of 90 bins.
    out.push_back(TileRange::expanded(c, n, physical, to_width((n - c) / gb), own));
    return out;
}

std::vector<TileRange> get_tile_ranges_of_expanded_time(std::uint64_t start, std::uint64_t end,
                                                        BinCounter& counter, std::uint64_t binning_factor,
                                                        std::uint64_t max_expanded_bins,
                                                        const RangeInputs& in) {
    const std::uint64_t bf = binning_factor == 0 ? 1 : binning_factor;
    const auto& times = in.expanded_times;
    // lo..hi are the expanded times inside [start, end), found by binary search in the ascending
    // list.
    const auto lo = std::lower_bound(times.begin(), times.end(), start);
    const auto hi = std::lower_bound(lo, times.end(), end);

    std::vector<TileRange> out;
    if (lo == hi) {
        counter.covered += kTileWidthBins;
        out.push_back(TileRange::collapsed(start, end, kTileWidthBins));
        return out;
    }
    const auto collapsed = [&](std::uint64_t from, std::uint64_t to) {
        // Gap widths are floored: with bf = 2, [101, 510) is 204 bins.
        const std::uint64_t w = (to - from) / bf;
        counter.covered += w;
        out.push_back(TileRange::collapsed(from, to, to_width(w)));
    };
    if (start < *lo) collapsed(start, *lo);

    for (auto it = lo; it != hi; ++it) {
        // Once the canvas is covered the rest of the tile, its trailing gap included, is left out.
        if (counter.covered > counter.needed) return out;
        const std::uint64_t p = *it;
        const std::uint64_t g = in.greatest_delta ? in.greatest_delta(p) : 0;
        auto pieces = expanded_time_pieces(p, g, in.glitch_binning_factor, max_expanded_bins);
        out.insert(out.end(), pieces.begin(), pieces.end());
        if (std::next(it) != hi) {
            const std::uint64_t q = saturating_add(p, 1);
            if (q < *std::next(it)) collapsed(q, *std::next(it));
        }
    }
    // The trailing gap: a tile [0,510) with time 100 ends with [101,510).
    const std::uint64_t q = saturating_add(*std::prev(hi), 1);
    if (q < end) collapsed(q, end);
    return out;
}

std::size_t recut_expanded_times(std::vector<TileRange>& ranges, std::size_t from, std::uint64_t canvas_width,
                                 const RangeInputs& in) {
    const std::uint64_t limit = expanded_bins_limit(canvas_width);
    std::size_t first_changed = from;
    std::size_t i = from;
    // A time whose pieces begin before `from` is cut again whole.
    while (i > 0 && i < ranges.size() && ranges[i].is_expanded() && ranges[i - 1].is_expanded() &&
           ranges[i - 1].key() == ranges[i].key()) {
        --i;
    }
    // Each run of consecutive Expanded ranges with one key is one time's pieces, cut again with
    // its current greatest delta.
    while (i < ranges.size()) {
        if (!ranges[i].is_expanded()) {
            ++i;
            continue;
        }
        const std::uint64_t p = ranges[i].key();
        std::size_t j = i;
        while (j < ranges.size() && ranges[j].is_expanded() && ranges[j].key() == p) ++j;
        const std::uint64_t g = in.greatest_delta ? in.greatest_delta(p) : 0;
        auto pieces = expanded_time_pieces(p, g, in.glitch_binning_factor, limit);
        const auto begin = ranges.begin() + static_cast<std::ptrdiff_t>(i);
        const auto end = ranges.begin() + static_cast<std::ptrdiff_t>(j);
        // Only a time whose cut differs is replaced, and it may lower first_changed below from.
        if (!std::equal(begin, end, pieces.begin(), pieces.end())) {
            first_changed = std::min(first_changed, i);
            ranges.erase(begin, end);
            ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
        }
        // Advances by the new count, since the replacement can hold more or fewer ranges than it
        // removed.
        i += pieces.size();
    }
    return first_changed;
}

bool apply_expanded_times(std::vector<std::uint64_t>& expanded_times, std::span<const std::uint64_t> expanded,
                          std::span<const std::uint64_t> collapsed) {
    // Nothing to apply: the list is untouched and false is returned.
    if (expanded.empty() && collapsed.empty()) return false;
    // Removing first means a time in both sets ends up expanded: {5, 9} with expanded {3, 9} and
    // collapsed {5} becomes {3, 9}.
    for (const std::uint64_t t : collapsed) std::erase(expanded_times, t);
    expanded_times.insert(expanded_times.end(), expanded.begin(), expanded.end());
    std::sort(expanded_times.begin(), expanded_times.end());
    expanded_times.erase(std::unique(expanded_times.begin(), expanded_times.end()), expanded_times.end());
    return true;
}

void diff_tile_ranges(const std::vector<TileRange>& old_ranges, const std::vector<TileRange>& new_ranges,
                      RangeDiff& diff) {
    // With either list empty, all old ranges are removed from the end and all new ones added.
    if (old_ranges.empty() || new_ranges.empty()) {
        diff.added_ranges = new_ranges;
        diff.remove_end_count = old_ranges.size();
        diff.remove_front_count = 0;
        diff.prepend = false;
        return;
    }
    const std::uint64_t fo = old_ranges.front().key();
    const std::uint64_t lo = old_ranges.back().key();
    const std::uint64_t fn = new_ranges.front().key();
    const std::uint64_t ln = new_ranges.back().key();
    // Only the end keys are compared; when both match, diff is left as the caller passed it.
    if (fo == fn && lo == ln) return;
    const auto key_below = [](std::uint64_t k) { return [k](const TileRange& r) { return r.key() < k; }; };
    const auto key_at_most = [](std::uint64_t k) { return [k](const TileRange& r) { return r.key() <= k; }; };
    // First or last key grew: old ranges keyed below the new first go from the front and new
    // ranges keyed above the old last are appended; old keys 0, 510, 1020 against new 510, 1020,
    // 1530 drop one and add one. remove_end_count is not set here.
    if (fn > fo || ln > lo) {
        diff.prepend = false;
        diff.remove_front_count = static_cast<std::size_t>(
            std::find_if_not(old_ranges.begin(), old_ranges.end(), key_below(fn)) - old_ranges.begin());
        const auto from = std::partition_point(new_ranges.begin(), new_ranges.end(), key_at_most(lo));
        diff.added_ranges.assign(from, new_ranges.end());
        return;
    }
    // Otherwise the view moved earlier: old ranges keyed above the new last go from the end and
    // new ranges keyed below the old first are prepended; remove_front_count is not set here.
    diff.prepend = true;
    const auto kept_end = std::partition_point(old_ranges.begin(), old_ranges.end(), key_at_most(ln));
    diff.remove_end_count = static_cast<std::size_t>(old_ranges.end() - kept_end);
    const auto until = std::partition_point(new_ranges.begin(), new_ranges.end(), key_below(fo));
    diff.added_ranges.assign(new_ranges.begin(), until);
}

void ranges_from_simulation_time(const std::vector<TileRange>& ranges, tavrin::LogicalTime now,
                                 RangeDiff& diff) {
    if (ranges.empty()) return;
    const auto before_now = [&](const TileRange& r) {
        // A Collapsed range whose end equals now.physical still counts as reaching now.
        if (const auto* c = r.as_collapsed()) return c->end < now.physical;
        const auto& e = std::get<TileRange::Expanded>(r.v);
        return e.physical < now.physical || (e.physical == now.physical && e.end_delta < now.delta);
    };
    const auto k = static_cast<std::size_t>(std::partition_point(ranges.begin(), ranges.end(), before_now) -
                                            ranges.begin());
    // The range before the first one reaching now is taken too: tiles [0,255), [255,510),
    // [510,765) with now.physical 600 give k = 2, s = 1.
    const std::size_t s = k == 0 ? 0 : k - 1;
    diff.added_ranges.assign(ranges.begin() + static_cast<std::ptrdiff_t>(s), ranges.end());
    // The same count is removed from the end as is added, so the stale tail is replaced in place.
    diff.remove_end_count = ranges.size() - s;
}

}  // namespace quarrow::waveform::tile
