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

}  // namespace quarrow::tb_manager
