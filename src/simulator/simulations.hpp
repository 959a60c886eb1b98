// The registry of connected simulations.
#pragma once

#include <map>
#include <memory>

#include "parkmeter/metered_mutex.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation {
// Declared but not defined here, so the map below can hold shared pointers to controllers, keyed
// by simulation id, without including their class.
class SimulationController;
}

namespace quarrow::simulator {

using SimulationMap = std::map<tavrin::SimulationId, std::shared_ptr<simulation::SimulationController>>;
using Simulations = parkmeter::MeteredMutex<SimulationMap>;

}  // namespace quarrow::simulator
