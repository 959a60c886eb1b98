#include "simulator/discovery.hpp"

namespace quarrow::simulator {

void listen_for_simulators(tb_manager::TbManager tb_manager) { (void)tb_manager; }

}  // namespace quarrow::simulator
