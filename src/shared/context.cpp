/*
 * Creates the shared context with empty registries and puts testbench requests on the manager's
 * queue. A request is looked up by its variant index for its error text, and an empty simulate
 * list is widened to every testcase before it is sent.
 */
#include "shared/context.hpp"

#include <string>
#include <utility>

// Making the registry instantiates its element type.
#include "simulation/controller.hpp"

namespace quarrow::shared {

Result<void> post_tb_request(const TbRequestSender& requests, TbManagerMessage request) {
    // Indexed by the variant's alternative index, so this order must match TbManagerMessage: a
    // ListTestbenches request has index 1 and is named "ListTestbenches".
    static constexpr const char* kNames[] = {"ClearTestbenchConfig", "ListTestbenches", "CompileTestbenches",
                                             "SimulateTestbenches"};
    const char* name = kNames[request.index()];
    using Simulate = control::protocol::ControlMessageToQuarrow::SimulateTestbenches;
    // Only a SimulateTestbenches with no simulations is rewritten; it then carries one request
    // with pattern "*" and no GUI.
    if (auto* simulate = std::get_if<Simulate>(&request); simulate && simulate->simulations.empty()) {
        simulate->simulations.push_back(control::protocol::SimulationRequest{"*", false});
    }
    // The name is looked up before the request is moved into the queue.
    return requests.send(std::move(request)).context(std::string("send ") + name + " to tb_manager");
}

Context Context::create(TbRequestSender tb_requests) {
    Context context;
    context.control_clients = std::make_shared<ControlClients>();
    context.simulations = std::make_shared<Simulations>(SimulationMap{});
    context.client_markers = std::make_shared<ClientMarkers>(ClientMarkersData{});
    context.tb_requests = std::move(tb_requests);
    return context;
}

}  // namespace quarrow::shared
