// How the rest of the server holds a simulation's controller, and where a
// controller reports its run-state changes, without the controller's own
// header (and with it the store's): records that only keep controllers, such
// as the simulation registry, include this one.
#pragma once

#include <memory>

#include "parkmeter/metered_mutex.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::simulation {

class SimulationController;

using ControllerMutex = parkmeter::MeteredMutex<SimulationController>;
// A shared handle of one simulation's controller and its lock; locking it
// needs simulation/controller.hpp.
using SharedSimulationController = std::shared_ptr<ControllerMutex>;

// Where a controller reports its simulation's run-state changes (the control
// clients). Called with the controller's lock held; must not wait.
class RunStateListener {
public:
    virtual ~RunStateListener() = default;
    virtual void simulation_started(tavrin::SimulationId id) = 0;
    virtual void simulation_paused(tavrin::SimulationId id) = 0;
    virtual void simulation_resumed(tavrin::SimulationId id) = 0;
    virtual void simulation_stopped(tavrin::SimulationId id) = 0;
};

}  // namespace quarrow::simulation
