/*
 * Keeps one running average of squared gradients per parameter element and passes it, with the
 * scaled learning rate, to the rmspropTiles kernel; describeState and elementUpdate must agree on
 * the name "square_average".
 */
#include "DeepLearning/Api/Optimizers/RMSprop.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> RMSprop::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"square_average", parameterDimensions}};
}

Optimizer::ElementUpdate RMSprop::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = scaledLearningRate(alpha, update);
    const float decay = rho, eps = epsilon;
    return KavoImplementation::OptimizerKernels::rmspropTiles(lr, decay, eps, state.data("square_average"));
}

}  // namespace Kavo
