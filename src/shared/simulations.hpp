// The registry of connected simulations: simulation id (the id of the
// announcement, not the one inside the hierarchy) -> the simulation's
// controller, which lives in a MeteredMutex of its own ("Controller(<id>)").
//
// Lock order: the registry first, then one controller. Nothing removes an
// entry: a simulation whose simulator has gone stays readable until the
// process ends. Inserting an id that is present replaces the entry.
//
//   std::shared_ptr<Simulations> simulations = ...;            // from the shared context
//   SharedSimulationController controller = find_simulation(*simulations, id, "MyType::my_method");
//   if (controller) {
//       auto c = controller->lock("MyType::my_method_2");       // registry lock already released
//       auto reports = c->get_reports();
//   }
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "parkmeter/metered_mutex.hpp"
#include "simulation/controller_handle.hpp"
#include "tavrin/src/design_hierarchy.hpp"
#include "tavrin/src/time.hpp"

namespace quarrow::shared {

using simulation::SharedSimulationController;

using SimulationMap = std::map<tavrin::SimulationId, SharedSimulationController>;
// Created once (empty mutex name) with the shared context.
using Simulations = parkmeter::MeteredMutex<SimulationMap>;

// Registers a controller under the id it holds (read under the controller's
// lock "Simulations::insert"), replacing an entry with the same id. The
// caller holds the registry's lock.
void insert(SimulationMap& simulations, SharedSimulationController controller);

// A deep copy of every registered simulation's design hierarchy, in registry
// order, each read under its controller's lock
// "Simulations::get_design_hierarchies". The copies keep the id inside the
// hierarchy. The caller holds the registry's lock.
std::vector<tavrin::DesignHierarchy> get_design_hierarchies(const SimulationMap& simulations);

// Looks an id up under the registry's lock (labelled `lock_name`, a static
// text) and releases it; nullptr when the id is not registered.
SharedSimulationController find_simulation(Simulations& simulations, tavrin::SimulationId id,
                                           std::string_view lock_name);

}  // namespace quarrow::shared
