// Building the tile update of a pass and its JSON form.
#include "waveform/protocol/tile_update.hpp"

namespace quarrow::waveform::protocol {

// Copies the removal counts, the removed elements and the prepend flag from the diff, and leaves
// both tile lists empty for the caller to fill.
TileUpdate TileUpdate::create(BinningFactor binning_factor, std::span<const tile::TileRange> ranges,
                              const TileDiff& diff) {
    TileUpdate u;
    u.binning_factor = binning_factor;
    // start_time is the key of the first range. For example, ranges keyed 400 and 800 give 400,
    // and no ranges give 0.
    u.start_time = ranges.empty() ? 0 : ranges.front().key();
    u.removed_elements = diff.removed;
    u.remove_front_count = diff.remove_front_count;
    u.remove_end_count = diff.remove_end_count;
    u.prepend = diff.prepend;
    return u;
}

void write_json(json::Writer& w, const SignalTiles& s) {
    w.begin_object();
    w.key("element");
    write_json(w, s.element);
    w.key("tiles");
    write_list(w, s.tiles);
    w.end_object();
}

// Both tile lists are written with write_list, so an update that adds nothing still carries
// "tiles":[] and "recreatedSignals":[].
void write_json(json::Writer& w, const TileUpdate& u) {
    w.begin_object();
    w.key("binningFactor").u64_string(u.binning_factor);
    w.key("startTime").u64_string(u.start_time);
    w.key("recreatedSignals");
    write_list(w, u.recreated_signals);
    w.key("removedElements");
    write_list(w, u.removed_elements);
    w.key("removeFrontCount").u64(u.remove_front_count);
    w.key("removeEndCount").u64(u.remove_end_count);
    w.key("prepend").boolean(u.prepend);
    w.key("tiles");
    write_list(w, u.tiles);
    w.end_object();
}

}  // namespace quarrow::waveform::protocol
