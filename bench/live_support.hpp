// What the live benchmarks share: the events a simulation's element stores hold.
#pragma once

#include <cstdint>

#include "shared/simulations.hpp"
#include "simulation/controller.hpp"

namespace bench_support {

// Events stored in a simulation's element buffers (composites not counted).
inline std::uint64_t stored_element_events(const quarrow::simulation::SharedSimulationController& c) {
    auto s = c->lock("bench")->state();
    auto locked = s->lock("bench");
    std::uint64_t stored = 0;
    for (const auto& [element, buffer] : locked->waveforms()) {
        (void)element;
        stored += buffer->lock("bench")->statistics().count;
    }
    return stored;
}

}  // namespace bench_support
