/*
 * Declares Adagrad's single accumulator, shaped like the parameter, and binds it with the scaled
 * learning rate and epsilon to the tile kernel. The update count plays no part in the scalars
 * here.
 */
#include "DeepLearning/Api/Optimizers/Adagrad.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adagrad::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"accumulator", parameterDimensions}};
}

Optimizer::ElementUpdate Adagrad::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = scaledLearningRate(alpha, update);
    const float eps = epsilon;
    return KavoImplementation::OptimizerKernels::adagradTiles(lr, eps, state.data("accumulator"));
}

}  // namespace Kavo
