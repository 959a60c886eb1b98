// The posting operations of the testbench manager's handle: one request on the
// manager's queue each, never waiting for the manager.
#include "tb_manager/tb_manager.hpp"

namespace quarrow::tb_manager {

// Returns once the request is queued; an error means only that the send failed, and it gains a
// context naming the request kind.
Result<void> TbManager::list_testbenches(const RequestSender& requests, SharedString workspace_root,
                                         SharedString config_path) {
    return requests.send(ListTestbenches{std::move(workspace_root), std::move(config_path)})
        .context("send ListTestbenches to tb_manager");
}

// Same as list_testbenches but posts CompileTestbenches; the root and configuration path are moved
// into the request unchanged.
Result<void> TbManager::compile_testbenches(const RequestSender& requests, SharedString workspace_root,
                                            SharedString config_path) {
    return requests.send(CompileTestbenches{std::move(workspace_root), std::move(config_path)})
        .context("send CompileTestbenches to tb_manager");
}

// The simulation requests are forwarded in the order given.
Result<void> TbManager::simulate_testbenches(const RequestSender& requests,
                                             std::vector<SimulationRequest> simulations,
                                             SharedString workspace_root, SharedString config_path) {
    // An empty list is replaced by the single request {"*", false}, so the manager never receives
    // an empty simulation list.
    if (simulations.empty()) simulations.push_back(SimulationRequest{"*", false});
    return requests
        .send(SimulateTestbenches{std::move(simulations), std::move(workspace_root), std::move(config_path)})
        .context("send SimulateTestbenches to tb_manager");
}

// Unlike the other requests, this one carries no configuration path: only the workspace root names
// what to clear.
Result<void> TbManager::clear_testbench_config(const RequestSender& requests, SharedString workspace_root) {
    return requests.send(ClearTestbenchConfig{std::move(workspace_root)})
        .context("send ClearTestbenchConfig to tb_manager");
}

}  // namespace quarrow::tb_manager
