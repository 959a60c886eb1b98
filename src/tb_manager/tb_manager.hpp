// The testbench manager's handle: the four shared parts every connection carries.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "control/control_clients.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "simulator/simulations.hpp"
#include "waveform/client_markers.hpp"

namespace quarrow::tb_manager {

struct ListTestbenches {
    std::string workspace_root;
    std::string config_path;
};
struct CompileTestbenches {
    std::string workspace_root;
    std::string config_path;
};
struct ClearTestbenchConfig {
    std::string workspace_root;
};
using TbManagerMessage = std::variant<ListTestbenches, CompileTestbenches, ClearTestbenchConfig>;

class TbManager {
public:
    // Creates the shared records and starts the testbench manager task on `ex`.
    static TbManager create(runtime::Executor ex);

    std::shared_ptr<control::ControlClients> control_clients;
    std::shared_ptr<simulator::Simulations> simulations;
    runtime::Sender<TbManagerMessage> requests;
    std::shared_ptr<waveform::ClientMarkers> client_markers;
};

}  // namespace quarrow::tb_manager
