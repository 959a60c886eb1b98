// What every connection, the server and simulator discovery share: the three
// registries and the sending end of the testbench manager's request queue.
// A plain value; copies share the same records (shared ownership).
#pragma once

#include <memory>
#include <variant>

#include "common/error.hpp"
#include "control/protocol/to_quarrow.hpp"
#include "runtime/queue.hpp"
#include "shared/client_markers.hpp"
#include "shared/control_clients.hpp"
#include "shared/simulations.hpp"

namespace quarrow::shared {

// The testbench manager's requests: the control channel's records as they
// arrived. Kinds order the alternatives: Clear 0, List 1, Compile 2, Simulate 3.
using TbManagerMessage = std::variant<control::protocol::ControlMessageToQuarrow::ClearTestbenchConfig,
                                      control::protocol::ControlMessageToQuarrow::ListTestbenches,
                                      control::protocol::ControlMessageToQuarrow::CompileTestbenches,
                                      control::protocol::ControlMessageToQuarrow::SimulateTestbenches>;
using TbRequestSender = runtime::Sender<TbManagerMessage>;

// Puts one request on the manager's queue and never waits. An empty simulation
// list asks for every testcase: it becomes one request with pattern "*" and no
// GUI. Fails only when the manager task has ended (its queue is closed); the
// error names the request ("send ListTestbenches to tb_manager") and has the
// queue's error as its cause.
Result<void> post_tb_request(const TbRequestSender& requests, TbManagerMessage request);

struct Context {
    std::shared_ptr<ControlClients> control_clients;
    std::shared_ptr<Simulations> simulations;
    std::shared_ptr<ClientMarkers> client_markers;
    TbRequestSender tb_requests;

    // Fresh, empty records around the given sending end.
    static Context create(TbRequestSender tb_requests);
};

}  // namespace quarrow::shared
