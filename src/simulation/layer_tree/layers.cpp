/*
 * Explicitly instantiates Layer for seven signal value types, so their non-template members are
 * compiled once in this translation unit.
 */
#include "simulation/layer_tree/layers.hpp"

namespace quarrow::simulation::layer_tree {

template class Layer<signal_values::Bit>;
template class Layer<signal_values::Logic>;
template class Layer<std::int32_t>;
template class Layer<std::int64_t>;
template class Layer<double>;
template class Layer<signal_values::BitComposite>;
template class Layer<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
