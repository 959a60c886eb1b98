// The operations of the process-wide marker record.
#include "shared/client_markers.hpp"

#include <iterator>

namespace quarrow::shared {

void ClientMarkersData::set_marker(ConnectionId client, tavrin::SimulationId simulation,
                                   tavrin::LogicalTime time, std::optional<std::string> name) {
    Marker& m = markers_[client];
    m = Marker{simulation, std::move(name), time};
    auto focused = focused_clients_.find(simulation);
    if (focused != focused_clients_.end() && focused->second == client)
        focused_markers_[simulation] = position_of(m);
}

void ClientMarkersData::set_focused_client(ConnectionId client, tavrin::SimulationId simulation) {
    focused_clients_[simulation] = client;
    // The marker's own simulation is not compared: a client has one simulation.
    if (auto it = markers_.find(client); it != markers_.end())
        focused_markers_[simulation] = position_of(it->second);
}

void ClientMarkersData::remove_client(ConnectionId client) {
    if (auto it = markers_.find(client); it != markers_.end()) {
        const tavrin::SimulationId s = it->second.simulation_id;
        markers_.erase(it);
        auto focused = focused_clients_.find(s);
        if (focused != focused_clients_.end() && focused->second == client) {
            focused_clients_.erase(focused);
            focused_markers_.erase(s);
        }
    }
    // A focused client that never set a marker must not stay focused: the next
    // connection from the same port would inherit the focus. What it reported
    // (another client's marker) stays until a focused client sets one.
    for (auto it = focused_clients_.begin(); it != focused_clients_.end();) {
        it = it->second == client ? focused_clients_.erase(it) : std::next(it);
    }
}

std::optional<MarkerPosition> ClientMarkersData::get_marker_position(tavrin::SimulationId simulation) const {
    auto it = focused_markers_.find(simulation);
    if (it == focused_markers_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quarrow::shared
