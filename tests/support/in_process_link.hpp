// The simulator link run in process for tests: a runtime, the shared
// records, one control client's queue, and discovery on a directory that the
// test chooses. Fixtures derive from it beside ::testing::Test.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shared/control_clients.hpp"
#include "shared/simulations.hpp"
#include "simulation/controller.hpp"
#include "simulator/discovery.hpp"
#include "tb_manager/tb_manager.hpp"

namespace quarrow::testing {

struct InProcessLink {
    InProcessLink() {
        runtime = runtime::Runtime::build(4).value();
        tb = tb_manager::TbManager::create(runtime->executor());
        auto [tx, rx] = runtime::unbounded_queue<control::protocol::ControlMessageFromQuarrow>();
        tb.control_clients->insert_client(1, std::move(tx));
        control = std::move(rx);
    }
    ~InProcessLink() {
        if (discovery) discovery->stop();
        runtime->shutdown();
    }
    InProcessLink(const InProcessLink&) = delete;
    InProcessLink& operator=(const InProcessLink&) = delete;

    void start_discovery_in(const std::filesystem::path& directory, std::chrono::milliseconds timeout) {
        discovery = simulator::start_discovery(tb, directory, timeout);
    }

    simulation::SharedSimulationController controller(tavrin::SimulationId id) {
        return shared::find_simulation(*tb.simulations, id, "test");
    }
    bool registered(tavrin::SimulationId id) { return controller(id) != nullptr; }

    // Every broadcast so far, as JSON, in order.
    std::vector<std::string> broadcasts() {
        while (auto m = control.try_receive()) seen.push_back(m->to_json());
        return seen;
    }
    bool broadcast_seen(const std::string& prefix) {
        for (const auto& b : broadcasts())
            if (b.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::unique_ptr<runtime::Runtime> runtime;
    shared::Context tb;
    runtime::Receiver<control::protocol::ControlMessageFromQuarrow> control;
    std::vector<std::string> seen;
    std::unique_ptr<simulator::Discovery> discovery;
};

}  // namespace quarrow::testing
