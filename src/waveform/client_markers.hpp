// Every waveform client's marker and, per simulation, the focused client's marker.
#pragma once

#include <map>
#include <string>

#include "parkmeter/metered_mutex.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::waveform {

struct MarkerPosition {
    std::string name;  // empty when the client set its marker without a name
    tavrin::LogicalTime time;
};

struct ClientMarkersData {
    std::map<tavrin::SimulationId, MarkerPosition> focused_markers;
};

using ClientMarkers = parkmeter::MeteredMutex<ClientMarkersData>;

}  // namespace quarrow::waveform
