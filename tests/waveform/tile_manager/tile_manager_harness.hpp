// Drives a tile manager pass by pass against a fake simulation and a model
// client that applies every newTilesMetaData and tileData it receives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "simulation/trimming_manager.hpp"
#include "tests/waveform/tile/tile_test_support.hpp"
#include "tests/waveform/tile_manager/fake_simulation.hpp"
#include "waveform/tile_generation.hpp"
#include "waveform/tile_manager.hpp"

namespace quarrow::waveform::testing {

using protocol::TileUpdate;
using protocol::WaveformMessageFromQuarrow;
using tile::TileMetadata;

// One tile as the client holds it: its metadata without the payload offset,
// and its bytes.
struct ClientTile {
    TileMetadata meta;
    std::string bytes;
    friend bool operator==(const ClientTile&, const ClientTile&) = default;
};

// The tile as drawn: its elements with the part beyond the tile's width cut
// off (an element wholly beyond it dropped), and their labels. An element's end past the range depends on
// events after the range (its closing edge), which the client never shows.
inline std::string drawn(const ClientTile& t) {
    const std::vector<std::uint8_t> all(t.bytes.begin(), t.bytes.end());
    const auto split =
        static_cast<std::ptrdiff_t>(std::min<std::size_t>(t.meta.draw_elements_length, all.size()));
    const std::vector<std::uint8_t> elements(all.begin(), all.begin() + split),
        labels(all.begin() + split, all.end());
    std::string out;
    for (auto e : tile::testing::read_elements(elements, labels, t.meta.draw_value_encoding)) {
        const long end = std::min<long>(e.x + static_cast<long>(e.width), static_cast<long>(t.meta.width));
        if (end <= e.x) continue;  // wholly past the tile's width
        out += fmt::format("[{} {} '{}' {} {} {} {} {} {} {} {} {} {}]", e.x, end, e.label, e.flags, e.start,
                           e.end, e.mask, e.f[0], e.f[1], e.f[2], e.f[3], e.a, e.b);
    }
    return out;
}

// Equal bytes, or equal as drawn.
inline bool same_tile(const ClientTile& a, const ClientTile& b) {
    if (a == b) return true;
    return a.meta.width == b.meta.width && a.meta.draw_value_encoding == b.meta.draw_value_encoding &&
           a.meta.is_expanded == b.meta.is_expanded && drawn(a) == drawn(b);
}

inline ClientTile client_tile(TileMetadata meta, const std::string& payload) {
    const auto length = meta.draw_elements_length + meta.labels_length;
    std::string bytes;
    if (meta.start_index + length <= payload.size())
        bytes = payload.substr(meta.start_index, length);
    else
        ADD_FAILURE() << "tile outside the payload";
    meta.start_index = 0;
    return {meta, std::move(bytes)};
}

// The client side of the tile protocol, applying an update in its documented order.
struct ModelClient {
    std::map<FrontendSignalId, std::vector<ClientTile>> tiles;

    void apply(const TileUpdate& u, const std::string& payload) {
        for (const auto& e : u.removed_elements) tiles.erase(e);
        for (auto& [element, list] : tiles) {
            if (u.remove_front_count + u.remove_end_count > list.size()) {
                ADD_FAILURE() << "client asked to drop more tiles than it holds for "
                              << protocol::to_string(element);
                list.clear();
                continue;
            }
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(u.remove_front_count));
            list.erase(list.end() - static_cast<std::ptrdiff_t>(u.remove_end_count), list.end());
        }
        for (const auto& entry : u.tiles) {
            auto it = tiles.find(entry.element);
            if (it == tiles.end()) {
                ADD_FAILURE() << "added tiles for a signal the client does not hold: "
                              << protocol::to_string(entry.element);
                continue;
            }
            std::vector<ClientTile> fetched;
            for (const auto& m : entry.tiles) fetched.push_back(client_tile(m, payload));
            auto& list = it->second;
            list.insert(u.prepend ? list.begin() : list.end(), fetched.begin(), fetched.end());
        }
        for (const auto& entry : u.recreated_signals) {
            std::vector<ClientTile> fetched;
            for (const auto& m : entry.tiles) fetched.push_back(client_tile(m, payload));
            tiles[entry.element] = std::move(fetched);
        }
    }
};

// What one pass sent.
struct Sent {
    TileUpdate update;
    std::string bytes;
};

class TileManagerHarness {
public:
    TileManagerHarness(runtime::Runtime& runtime, std::uint32_t plain_signals, std::uint64_t seed = 1,
                       bool wide = false)
        : runtime_(runtime), sim(plain_signals, seed, wide), manager(sim.state) {
        trim = std::make_shared<simulation::TrimWakeup>();
        auto [tx, rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>();
        outgoing = std::move(tx);
        incoming = std::move(rx);
    }

    // Runs one pass over what the bucket holds; the messages it sent, applied
    // to the model client. None when nothing was sent.
    std::optional<Sent> pass() {
        // As the task's loop does, consuming the stored wake-up; without one
        // the pass runs over whatever is pending.
        auto record = bucket.is_raised() ? runtime_.block_on(bucket.wait_for_update()) : bucket.take();
        runtime_.block_on(manager.pass(std::move(record), bucket, *trim, outgoing));
        if (!incoming_open) return std::nullopt;
        auto first = incoming.try_receive();
        if (!first) return std::nullopt;
        auto second = incoming.try_receive();
        EXPECT_FALSE(incoming.try_receive().has_value()) << "more than two messages in one pass";
        const auto* meta = std::get_if<WaveformMessageFromQuarrow::NewTilesMetaData>(&first->v);
        if (!meta || !second) {
            ADD_FAILURE() << "a pass must send newTilesMetaData followed by tileData";
            return std::nullopt;
        }
        const auto* data = std::get_if<WaveformMessageFromQuarrow::TileData>(&second->v);
        if (!data) {
            ADD_FAILURE() << "tileData must follow newTilesMetaData";
            return std::nullopt;
        }
        client.apply(meta->data, data->bytes);
        return Sent{meta->data, data->bytes};
    }

    // The client goes away: sends fail from now on.
    void close_client() {
        incoming.reset();
        incoming_open = false;
    }

    // Advances the simulation and tells the bucket.
    void advance(std::uint64_t to) { bucket.set_simulation_time(sim.advance(to)); }

    // The client holds one tile per range for exactly the visible signals,
    // each equal to a fresh generation of the manager's ranges.
    void expect_in_step() {
        std::set<FrontendSignalId> held, visible;
        for (const auto& [e, list] : client.tiles) held.insert(e);
        for (const auto& [e, range] : manager.visible_signals()) visible.insert(e);
        EXPECT_EQ(held, visible) << "client and manager disagree on the visible signals";

        std::vector<tile_generation::SignalTileJob> jobs;
        auto ranges = std::make_shared<const std::vector<tile::TileRange>>(manager.tile_ranges());
        for (const auto& [element, range] : manager.visible_signals()) {
            simulation::BufferHandle waveform;
            {
                auto state = sim.state->lock("test");
                waveform = state->find_waveform(element);
            }
            std::optional<protocol::MinMax> y;
            if (range) y = range->min_max;
            if (waveform) jobs.push_back({y, waveform, ranges, element});
        }
        const tile_generation::TileGenerationContext context{
            manager.section().binning_factor, manager.glitch_binning_factor(), manager.simulation_time()};
        auto fresh = tile_generation::generate_tiles(jobs, context);
        ASSERT_TRUE(fresh.ok()) << fresh.error().report();
        const std::string& payload = fresh->bytes;
        for (const auto& signal : fresh->signals) {
            const auto it = client.tiles.find(signal.element);
            if (it == client.tiles.end()) continue;  // reported above
            const auto& held_tiles = it->second;
            ASSERT_EQ(held_tiles.size(), signal.tiles.size())
                << "tile count of " << protocol::to_string(signal.element) << " against "
                << manager.tile_ranges().size() << " ranges";
            for (std::size_t i = 0; i < held_tiles.size(); ++i) {
                EXPECT_TRUE(same_tile(held_tiles[i], client_tile(signal.tiles[i], payload)))
                    << "stale tile " << i << " (" << tile::to_string(manager.tile_ranges()[i]) << ") of "
                    << protocol::to_string(signal.element);
            }
        }
    }

private:
    runtime::Runtime& runtime_;

public:
    FakeSimulation sim;
    TileManager manager;
    TileUpdateBucket bucket;
    std::shared_ptr<simulation::TrimWakeup> trim;
    OutgoingSender outgoing;
    runtime::Receiver<WaveformMessageFromQuarrow> incoming;
    ModelClient client;
    bool incoming_open = true;
};

}  // namespace quarrow::waveform::testing
