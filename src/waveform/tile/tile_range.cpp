// Text form of TileRange for logs and test failures.
#include "waveform/tile/tile_range.hpp"

#include <fmt/format.h>

namespace quarrow::waveform::tile {

// Collapsed ranges print their physical span; Expanded ones print their delta span and the
// physical time they belong to.
std::string to_string(const TileRange& r) {
    if (const auto* c = r.as_collapsed())
        return fmt::format("Collapsed {{ start: {}, end: {}, width: {} }}", c->start, c->end, c->width);
    const auto& e = std::get<TileRange::Expanded>(r.v);
    // A non-zero factor means the piece was cut coarser than the view's glitch factor; only then
    // is it printed.
    if (e.glitch_binning_factor != 0) {
        return fmt::format(
            "Expanded {{ start_delta: {}, end_delta: {}, physical: {}, width: {}, glitch_binning_factor: {} "
            "}}",
            e.start_delta, e.end_delta, e.physical, e.width, e.glitch_binning_factor);
    }
    return fmt::format("Expanded {{ start_delta: {}, end_delta: {}, physical: {}, width: {} }}",
                       e.start_delta, e.end_delta, e.physical, e.width);
}

}  // namespace quarrow::waveform::tile
