// Tile generation: one pass of the tile manager turned into tiles. Every
// signal job reads its element's history under the element's lock (taken
// once for all its ranges), builds one tile per range, and the jobs' bytes are
// joined into the one tile payload of the pass.
//
// generate_tiles runs on a blocking-pool thread; its jobs fan out on the
// process-wide TBB worker pool, each holding only its own buffer's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "simulation/state.hpp"
#include "tavrin/src/time.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/tile/tile_metadata.hpp"
#include "waveform/tile/tile_range.hpp"

namespace quarrow::waveform::tile_generation {

using protocol::FrontendSignalId;
using tile::TileMetadata;
using tile::TileRange;

inline constexpr const char* kLogTarget = "quarrow::waveform::tile_generation";
inline constexpr const char* kLockSite = "tile_generation::generate_covered_tiles";

// One signal element of a pass.
struct SignalTileJob {
    std::optional<protocol::MinMax> y_range;               // the client's range for the element
    simulation::BufferHandle tree;                         // the element's waveform buffer
    std::shared_ptr<const std::vector<TileRange>> ranges;  // shared by the jobs of a pass
    FrontendSignalId element;
};

// What every job of a pass shares.
struct TileGenerationContext {
    std::uint64_t binning_factor = 1;         // B, time units per bin
    std::uint64_t glitch_binning_factor = 1;  // G, delta cycles per bin of expanded times
    tavrin::LogicalTime simulation_time;
    std::stop_token stop{};  // a requested stop ends the pass between two tiles
    // The pass's place in the order of reads that the budget of decoded
    // events keeps (layer_tree::DecodeBudget); 0: generate_tiles takes one.
    std::uint64_t read_stamp = 0;
};

// The payload of the failure of a pass that was stopped.
struct Stopped {};

// One job's tiles: metadata in range order, start indices relative to `bytes`.
struct JobTiles {
    std::vector<TileMetadata> tiles;
    std::vector<std::uint8_t> bytes;
};

// The tiles of one element in a pass's payload.
struct SignalTiles {
    FrontendSignalId element;
    std::vector<TileMetadata> tiles;
    friend bool operator==(const SignalTiles&, const SignalTiles&) = default;
};

struct GeneratedTiles {
    std::vector<SignalTiles> signals;  // job order
    std::string bytes;                 // the joined payload, in the form the socket sends
};

// The tiles of every job, in job order, and the joined bytes. A failure in any
// job fails the pass; so does a stop request (the error has a Stopped payload).
Result<GeneratedTiles> generate_tiles(const std::vector<SignalTileJob>& jobs,
                                      const TileGenerationContext& context);

// The tiles of one job; throws ErrorException on a broken invariant.
JobTiles generate_covered_tiles(const SignalTileJob& job, const TileGenerationContext& context);

// Joins per-job results into one payload, shifting each job's start indices
// by the bytes before it.
GeneratedTiles concatenate_tiles(std::vector<std::pair<FrontendSignalId, JobTiles>> results);

// The y range of a number element: the client's range converted to the value
// type when both bounds convert, else the tracked limits, else none.
std::optional<std::pair<std::int32_t, std::int32_t>> y_range_i32(
    const std::optional<protocol::MinMax>& client,
    const std::optional<simulation::NumberLimits<std::int32_t>>& tracked);
std::optional<std::pair<std::int64_t, std::int64_t>> y_range_i64(
    const std::optional<protocol::MinMax>& client,
    const std::optional<simulation::NumberLimits<std::int64_t>>& tracked);
std::optional<std::pair<double, double>> y_range_f64(
    const std::optional<protocol::MinMax>& client,
    const std::optional<simulation::NumberLimits<double>>& tracked);
// Vectors: 128-bit bounds; tracked limits by representation (signed or unsigned).
std::optional<std::pair<__int128, __int128>> y_range_composite(
    const std::optional<protocol::MinMax>& client, const std::optional<simulation::CompositeLimits>& tracked,
    signal_values::ArrayRepresentation representation);

}  // namespace quarrow::waveform::tile_generation
