/*
 * Builds CompositeLayerTree for BitComposite and LogicComposite once here; the header's extern
 * template declarations stop other files from building them.
 */
#include "simulation/layer_tree/composite_layer_tree.hpp"

namespace quarrow::simulation::layer_tree {

template class CompositeLayerTree<signal_values::BitComposite>;
template class CompositeLayerTree<signal_values::LogicComposite>;

}  // namespace quarrow::simulation::layer_tree
