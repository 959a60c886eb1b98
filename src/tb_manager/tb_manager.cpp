#include "tb_manager/tb_manager.hpp"

namespace quarrow::tb_manager {

namespace {
// Owns all testbench state; for now it only takes requests off its queue.
runtime::Task<void> manager_task(runtime::Receiver<TbManagerMessage> requests,
                                 std::shared_ptr<control::ControlClients> clients) {
    while (auto message = co_await requests.receive()) {
        (void)message;
    }
    (void)clients;
}
}  // namespace

TbManager TbManager::create(runtime::Executor ex) {
    auto [tx, rx] = runtime::unbounded_queue<TbManagerMessage>();
    TbManager m;
    m.control_clients = std::make_shared<control::ControlClients>();
    m.simulations = std::make_shared<simulator::Simulations>(simulator::SimulationMap{});
    m.requests = std::move(tx);
    m.client_markers = std::make_shared<waveform::ClientMarkers>(waveform::ClientMarkersData{});
    runtime::spawn_detached(ex, manager_task(std::move(rx), m.control_clients), "tb_manager");
    return m;
}

Result<void> TbManager::list_testbenches(const RequestSender& requests, SharedString workspace_root,
                                         SharedString config_path) {
    return requests.send(ListTestbenches{std::move(workspace_root), std::move(config_path)})
        .context("send ListTestbenches to tb_manager");
}

Result<void> TbManager::compile_testbenches(const RequestSender& requests, SharedString workspace_root,
                                            SharedString config_path) {
    return requests.send(CompileTestbenches{std::move(workspace_root), std::move(config_path)})
        .context("send CompileTestbenches to tb_manager");
}

Result<void> TbManager::simulate_testbenches(const RequestSender& requests,
                                             std::vector<SimulationRequest> simulations,
                                             SharedString workspace_root, SharedString config_path) {
    if (simulations.empty()) simulations.push_back(SimulationRequest{"*", false});
    return requests
        .send(SimulateTestbenches{std::move(simulations), std::move(workspace_root), std::move(config_path)})
        .context("send SimulateTestbenches to tb_manager");
}

Result<void> TbManager::clear_testbench_config(const RequestSender& requests, SharedString workspace_root) {
    return requests.send(ClearTestbenchConfig{std::move(workspace_root)})
        .context("send ClearTestbenchConfig to tb_manager");
}

}  // namespace quarrow::tb_manager
