/*
 * Declares Adadelta's two running averages, each shaped like the parameter, and binds them with
 * the scaled rate to the tile kernel. The names in describeState must match those looked up in
 * elementUpdate.
 */
#include "DeepLearning/Api/Optimizers/Adadelta.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adadelta::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"gradient_square_average", parameterDimensions}, {"update_square_average", parameterDimensions}};
}

Optimizer::ElementUpdate Adadelta::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = scaledLearningRate(alpha, update);
    const float decay = rho, eps = epsilon;
    return KavoImplementation::OptimizerKernels::adadeltaTiles(lr, decay, eps, state.data("gradient_square_average"), state.data("update_square_average"));
}

}  // namespace Kavo
