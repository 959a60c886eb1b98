// Readable lines for the tile bytes of a tileData message, read with the
// newTilesMetaData message that announced them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace frontend_client {

// One line per tile ("  tile ..."), then one per draw element ("    x=..."),
// for every signal of the metadata's "data" (recreatedSignals, then tiles).
// A metadata text that does not read, or a tile outside the payload, gives
// one line saying so.
std::vector<std::string> describe_tiles(std::string_view metadata_json, std::string_view payload);

}  // namespace frontend_client
