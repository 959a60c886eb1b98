// Every waveform client's marker and, per simulation, the focused client and
// the copy of its marker that the control channel reports.
//
// One record for the whole process, behind a MeteredMutex; every operation is
// called with that lock held by the caller, takes no other lock and never
// waits, so the record is the innermost lock wherever it is taken. Keeps true:
// an entry of `focused_markers` is written only from the marker of the client
// that `focused_clients` names for that simulation at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "parkmeter/metered_mutex.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::shared {

// A waveform client's key: the TCP port of its peer address.
using ConnectionId = std::uint16_t;

struct Marker {
    tavrin::SimulationId simulation_id = 0;
    std::optional<std::string> name;
    tavrin::LogicalTime time;
};

// The marker reported for a simulation; the name is empty when the marker has none.
struct MarkerPosition {
    std::string name;
    tavrin::LogicalTime time;
    friend bool operator==(const MarkerPosition&, const MarkerPosition&) = default;
};

class ClientMarkersData {
public:
    // Replaces the client's marker; updates the reported one when the client is
    // its simulation's focused client.
    void set_marker(ConnectionId client, tavrin::SimulationId simulation, tavrin::LogicalTime time,
                    std::optional<std::string> name);
    // Makes the client the simulation's focused client; its marker, if it has
    // one, becomes the reported one at once. Without one, the previous report stays.
    void set_focused_client(ConnectionId client, tavrin::SimulationId simulation);
    // Forgets a client that left: its marker, the focus and reported marker of
    // its marker's simulation when it was focused there, and any other focus
    // entry naming it (a port is reused by later connections).
    void remove_client(ConnectionId client);
    std::optional<MarkerPosition> get_marker_position(tavrin::SimulationId simulation) const;

    const std::unordered_map<ConnectionId, Marker>& markers() const noexcept { return markers_; }
    const std::unordered_map<tavrin::SimulationId, ConnectionId>& focused_clients() const noexcept {
        return focused_clients_;
    }

private:
    static MarkerPosition position_of(const Marker& m) { return MarkerPosition{m.name.value_or(""), m.time}; }

    std::unordered_map<ConnectionId, Marker> markers_;
    std::unordered_map<tavrin::SimulationId, ConnectionId> focused_clients_;
    std::unordered_map<tavrin::SimulationId, MarkerPosition> focused_markers_;
};

using ClientMarkers = parkmeter::MeteredMutex<ClientMarkersData>;

}  // namespace quarrow::shared
