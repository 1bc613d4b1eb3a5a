/*
 * Supplies the Adamax update rule: two state tensors shaped like the parameter, and a per-step
 * kernel built from the bias-corrected step size and those tensors.
 */
#include "DeepLearning/Api/Optimizers/Adamax.h"

#include <algorithm>
#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adamax::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"u", parameterDimensions}};
}

Optimizer::ElementUpdate Adamax::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    // The correction covers m alone, as u is a maximum and not an average. At t = 1 the defaults
    // give 0.002 / (1 - 0.9) = 0.02; t = 0 would divide by zero.
    const float stepSize = static_cast<float>(static_cast<double>(scaledLearningRate(alpha, update)) /
                                              (1.0 - std::pow(static_cast<double>(b1), t)));
    return KavoImplementation::OptimizerKernels::adamaxTiles(stepSize, b1, b2, eps, state.data("m"), state.data("u"));
}

}  // namespace Kavo
