// How a waveform client's tiles change in one pass of its tile manager: the
// "data" of the newTilesMetaData message, and the pass's working record.
//
// The client keeps, per visible signal element, a list of tiles matching the
// manager's tile ranges one to one. Applying an update in this order keeps
// that match: drop removed_elements; drop remove_front_count tiles at the
// front and remove_end_count at the end of every remaining list; put the
// entries of `tiles` before (prepend) or after each list; replace the lists
// of recreated_signals whole; then fetch each tile's bytes at its start index
// in the tileData payload that follows.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "json/json.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/tile/tile_metadata.hpp"
#include "waveform/tile/tile_range.hpp"

namespace quarrow::waveform::protocol {

// The tiles of one signal element in one update, in range order; each start
// index is the tile's byte offset in the pass's tileData payload.
struct SignalTiles {
    FrontendSignalId element;
    std::vector<tile::TileMetadata> tiles;
    friend bool operator==(const SignalTiles&, const SignalTiles&) = default;
};

// The working record of one pass, built empty and filled by the pass.
struct TileDiff {
    std::vector<FrontendSignalId> removed;      // signals whose tiles the client drops
    std::vector<tile::TileRange> added_ranges;  // ranges added for every visible signal
    std::set<FrontendSignalId> recreated;       // signals rebuilt over all ranges
    std::uint64_t remove_front_count = 0;
    std::uint64_t remove_end_count = 0;
    bool prepend = false;
    friend bool operator==(const TileDiff&, const TileDiff&) = default;
};

struct TileUpdate {
    BinningFactor binning_factor = 1;  // of the manager's section after the pass
    std::uint64_t start_time = 0;      // key of the first range after the pass; 0 without ranges
    std::vector<SignalTiles> recreated_signals;
    std::vector<FrontendSignalId> removed_elements;
    std::uint64_t remove_front_count = 0;
    std::uint64_t remove_end_count = 0;
    bool prepend = false;
    std::vector<SignalTiles> tiles;  // per visible signal, the tiles of the added ranges

    // Called once the pass has settled the manager's ranges; the two tile
    // lists start empty and are filled after generation.
    static TileUpdate create(BinningFactor binning_factor, std::span<const tile::TileRange> ranges,
                             const TileDiff& diff);

    friend bool operator==(const TileUpdate&, const TileUpdate&) = default;
};

// {"element":{...},"tiles":[...]}
void write_json(json::Writer& w, const SignalTiles& s);
// {"binningFactor":"…","startTime":"…","recreatedSignals":[…],"removedElements":[…],
//  "removeFrontCount":n,"removeEndCount":n,"prepend":b,"tiles":[…]}
void write_json(json::Writer& w, const TileUpdate& u);

}  // namespace quarrow::waveform::protocol
