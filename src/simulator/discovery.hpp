// Finds running simulators through their announcement files.
#pragma once

#include "tb_manager/tb_manager.hpp"

namespace quarrow::simulator {

// Runs on a blocking-pool thread for the life of the process.
void listen_for_simulators(tb_manager::TbManager tb_manager);

}  // namespace quarrow::simulator
