// What the testbench manager hands every job of a workspace: the shared records
// it publishes through, the paths as the request spelled them, the workspace's
// shared state and the job's own cancellation token.
#pragma once

#include <memory>

#include "control/protocol/to_quarrow.hpp"
#include "runtime/sync.hpp"
#include "shared/control_clients.hpp"
#include "tb_manager/shared.hpp"
#include "tb_manager/vunit.hpp"

namespace quarrow::tb_manager {

struct JobContext {
    std::shared_ptr<shared::ControlClients> control_clients;
    SharedVunitHandle vunit;
    SharedString workspace_root;  // the request's text, unchanged
    SharedString config_path;
    std::shared_ptr<WorkspaceShared> workspace;
    runtime::CancellationToken token;  // a child of workspace->token
};

}  // namespace quarrow::tb_manager
