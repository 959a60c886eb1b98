/*
 * Maintains the map from simulation id to shared controller handle. insert and
 * get_design_hierarchies expect the caller to hold the registry lock and briefly take each
 * controller's own lock; find_simulation takes the registry lock itself.
 */
#include "shared/simulations.hpp"

#include "simulation/controller.hpp"

#include "simulation/controller.hpp"

namespace quarrow::shared {

void insert(SimulationMap& simulations, SharedSimulationController controller) {
    // The id is read before the move below, while controller still holds the handle.
    const tavrin::SimulationId id = controller->lock("Simulations::insert")->simulation_id();
    simulations.insert_or_assign(id, std::move(controller));
}

std::vector<tavrin::DesignHierarchy> get_design_hierarchies(const SimulationMap& simulations) {
    std::vector<tavrin::DesignHierarchy> hierarchies;
    hierarchies.reserve(simulations.size());
    for (const auto& entry : simulations) {
        auto controller = entry.second->lock("Simulations::get_design_hierarchies");
        hierarchies.push_back(controller->design_hierarchy());
    }
    return hierarchies;
}

SharedSimulationController find_simulation(Simulations& simulations, tavrin::SimulationId id,
                                           std::string_view lock_name) {
    auto registry = simulations.lock(lock_name);
    auto it = registry->find(id);
    if (it == registry->end()) return nullptr;
    return it->second;
}

}  // namespace quarrow::shared
