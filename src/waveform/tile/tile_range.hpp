// One tile's span of simulation time: a run of physical time drawn at the
// view's binning factor, or the delta cycles of one expanded physical time.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quarrow::waveform::tile {

// Bins of one tile range (odd, so bf * 255 is never 0 modulo 2^64).
inline constexpr std::uint32_t kTileWidthBins = 255;

struct TileRange {
    // Physical times [start, end), drawn at the section's binning factor.
    struct Collapsed {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint32_t width = 0;
        friend bool operator==(const Collapsed&, const Collapsed&) = default;
    };
    // Delta cycles [start_delta, end_delta) of the physical time `physical`,
    // drawn at the glitch binning factor. A time with more deltas than the
    // canvas has bins is drawn coarser: its pieces carry their own factor.
    struct Expanded {
        std::uint64_t start_delta = 0;
        std::uint64_t end_delta = 0;
        std::uint64_t physical = 0;
        std::uint32_t width = 0;
        std::uint64_t glitch_binning_factor = 0;  // 0: the view's factor

        // Delta cycles per bin of this piece, given the view's factor.
        std::uint64_t deltas_per_bin(std::uint64_t view_factor) const noexcept {
            return glitch_binning_factor != 0 ? glitch_binning_factor : view_factor;
        }
        friend bool operator==(const Expanded&, const Expanded&) = default;
    };

    std::variant<Collapsed, Expanded> v;

    static TileRange collapsed(std::uint64_t start, std::uint64_t end, std::uint32_t width) {
        return {Collapsed{start, end, width}};
    }
    static TileRange expanded(std::uint64_t start_delta, std::uint64_t end_delta, std::uint64_t physical,
                              std::uint32_t width, std::uint64_t glitch_binning_factor = 0) {
        return {Expanded{start_delta, end_delta, physical, width, glitch_binning_factor}};
    }

    bool is_expanded() const noexcept { return std::holds_alternative<Expanded>(v); }
    const Collapsed* as_collapsed() const noexcept { return std::get_if<Collapsed>(&v); }
    const Expanded* as_expanded() const noexcept { return std::get_if<Expanded>(&v); }

    // Physical position that orders ranges: Collapsed start, Expanded physical.
    std::uint64_t key() const noexcept {
        if (const auto* c = as_collapsed()) return c->start;
        return std::get<Expanded>(v).physical;
    }
    std::uint32_t width() const noexcept {
        if (const auto* c = as_collapsed()) return c->width;
        return std::get<Expanded>(v).width;
    }

    friend bool operator==(const TileRange&, const TileRange&) = default;
};

// "Collapsed { start: 0, end: 255, width: 255 }" / "Expanded { start_delta: 0,
// end_delta: 1, physical: 7, width: 1 }" (with ", glitch_binning_factor: N"
// before the brace when the piece has its own): log and test-failure text.
std::string to_string(const TileRange& r);

}  // namespace quarrow::waveform::tile
