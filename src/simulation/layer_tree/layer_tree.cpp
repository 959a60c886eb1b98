/*
 * Compiles LayerTree once for each of the five scalar value types, matching the header's extern
 * template declarations.
 */
#include "simulation/layer_tree/layer_tree.hpp"

namespace quarrow::simulation::layer_tree {

template class LayerTree<signal_values::Bit>;
template class LayerTree<signal_values::Logic>;
template class LayerTree<std::int32_t>;
template class LayerTree<std::int64_t>;
template class LayerTree<double>;

}  // namespace quarrow::simulation::layer_tree
