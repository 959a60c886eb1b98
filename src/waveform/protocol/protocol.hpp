// Messages the server sends to a waveform client: ten as one compact JSON
// text each ("kind" first, keys in a fixed order), and the tile bytes as one
// binary message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrin/src/time.hpp"
#include "waveform/protocol/records.hpp"
#include "waveform/protocol/tile_update.hpp"

namespace quarrow::websocket {
struct Message;
}

namespace quarrow::waveform::protocol {

// Where a searched value was found: the entry as the request named it, and
// the physical time.
struct NextTimestampOfValueResult {
    std::uint32_t frontend_identifier = 0;
    tavrin::PhysicalTime timestamp = 0;
    friend bool operator==(const NextTimestampOfValueResult&, const NextTimestampOfValueResult&) = default;
};

// {"frontendIdentifier":n,"timestamp":"…"}
void write_json(json::Writer& w, const NextTimestampOfValueResult& r);

struct WaveformMessageFromQuarrow {
    struct SimulationStatus {
        std::uint8_t simulation_status = 0;  // 0 paused, 1 running, 2 stopped
        tavrin::PhysicalTime simulation_time = 0;
    };
    struct NewTilesMetaData {
        TileUpdate data;
    };
    struct GetGreatestDeltaAtPhysicalTime {
        tavrin::LogicalTime time;
    };
    struct NextTransition {
        std::optional<tavrin::LogicalTime> transition;
    };
    struct GotSelectedValues {
        std::vector<SelectedValue> values;
    };
    struct GotSubscribedSignalValues {
        std::vector<SelectedValue> values;
    };
    struct GotStatusBarValue {
        std::optional<std::string> value;
    };
    struct GotNextTimestampOfValue {
        std::optional<NextTimestampOfValueResult> result;
    };
    struct NewSimulationTime {
        tavrin::PhysicalTime physical_time = 0;
    };
    struct SimulationInformationUpdate {
        std::vector<SignalInformation> signals;
    };
    // The bytes of every tile of one update (no JSON form).
    struct TileData {
        std::string bytes;
    };

    // Alternative index = declaration order of the kinds (0..10).
    using Variant =
        std::variant<SimulationStatus, NewTilesMetaData, GetGreatestDeltaAtPhysicalTime, NextTransition,
                     GotSelectedValues, GotSubscribedSignalValues, GotStatusBarValue, GotNextTimestampOfValue,
                     NewSimulationTime, SimulationInformationUpdate, TileData>;
    Variant v;

    static constexpr std::array<std::string_view, 11> kTags = {"simulationStatus",
                                                               "newTilesMetaData",
                                                               "getGreatestDeltaAtPhysicalTime",
                                                               "nextTransition",
                                                               "gotSelectedValues",
                                                               "gotSubscribedSignalValues",
                                                               "gotStatusBarValue",
                                                               "gotNextTimestampOfValue",
                                                               "newSimulationTime",
                                                               "simulationInformationUpdate",
                                                               "tileData"};

    std::string_view tag() const noexcept { return kTags[v.index()]; }
    bool is_binary() const noexcept { return std::holds_alternative<TileData>(v); }

    // The compact JSON text of every kind but TileData, which has none (an
    // empty text). Writing into memory cannot fail for these records.
    std::string to_json() const;
    // What goes on the wire: a text message holding to_json(), or for
    // TileData one binary message whose payload is the tile bytes, moved.
    websocket::Message into_websocket_message() &&;
};

}  // namespace quarrow::waveform::protocol
