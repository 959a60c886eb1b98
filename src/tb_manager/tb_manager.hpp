// The testbench manager's handle: the four shared parts every connection carries,
// and the requests that control connections post on its queue.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "control/control_clients.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "simulation/controller.hpp"  // the registry's element type, complete for every holder
#include "simulator/simulations.hpp"
#include "waveform/client_markers.hpp"

namespace quarrow::tb_manager {

using control::protocol::SharedString;
using control::protocol::SimulationRequest;

struct ListTestbenches {
    SharedString workspace_root;
    SharedString config_path;
};
struct CompileTestbenches {
    SharedString workspace_root;
    SharedString config_path;
};
struct SimulateTestbenches {
    std::vector<SimulationRequest> simulations;  // never empty once posted
    SharedString workspace_root;
    SharedString config_path;
};
struct ClearTestbenchConfig {
    SharedString workspace_root;
};
using TbManagerMessage =
    std::variant<ListTestbenches, CompileTestbenches, SimulateTestbenches, ClearTestbenchConfig>;

using RequestSender = runtime::Sender<TbManagerMessage>;

class TbManager {
public:
    // Creates the shared records and starts the testbench manager task on `ex`.
    static TbManager create(runtime::Executor ex);

    // Posting functions: each puts one request on the manager's queue and never
    // waits. They fail only when the manager task has ended (its queue is closed);
    // the error names the request ("send ListTestbenches to tb_manager") and has
    // the queue's error as its cause.
    static Result<void> list_testbenches(const RequestSender& requests, SharedString workspace_root,
                                         SharedString config_path);
    static Result<void> compile_testbenches(const RequestSender& requests, SharedString workspace_root,
                                            SharedString config_path);
    // An empty list asks for every testcase: it becomes one request with pattern "*"
    // and no GUI.
    static Result<void> simulate_testbenches(const RequestSender& requests,
                                             std::vector<SimulationRequest> simulations,
                                             SharedString workspace_root, SharedString config_path);
    static Result<void> clear_testbench_config(const RequestSender& requests, SharedString workspace_root);

    std::shared_ptr<control::ControlClients> control_clients;
    std::shared_ptr<simulator::Simulations> simulations;
    RequestSender requests;
    std::shared_ptr<waveform::ClientMarkers> client_markers;
};

}  // namespace quarrow::tb_manager
