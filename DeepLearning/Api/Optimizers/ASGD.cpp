/*
 * Turns the ASGD settings and a parameter's update count into the scalars of one step, computed in
 * double and narrowed to float, then passes them with the "averaged" state to the tile kernel.
 */
#include "DeepLearning/Api/Optimizers/ASGD.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> ASGD::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"averaged", parameterDimensions}};
}

Optimizer::ElementUpdate ASGD::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const double lr = scaledLearningRate(alpha, update);
    const double etaWide = lr / std::pow(1.0 + static_cast<double>(lambd) * lr * (t - 1.0), static_cast<double>(power));
    KavoImplementation::OptimizerKernels::AsgdStep step;
    step.eta = static_cast<float>(etaWide);
    step.shrink = static_cast<float>(1.0 - static_cast<double>(lambd) * etaWide);
    step.decay = weightDecay;
    // With t0 = 2.5 averaging starts at update 3 with weight 1, which replaces the old average
    // outright; update 4 weighs 1/2, update 5 1/3.
    const double firstAveragedUpdate = std::ceil(static_cast<double>(t0));
    step.averaging = t >= firstAveragedUpdate;
    step.averageWeight = step.averaging ? static_cast<float>(1.0 / (t - firstAveragedUpdate + 1.0)) : 0.0f;
    return KavoImplementation::OptimizerKernels::asgdTiles(step, state.data("averaged"));
}

}  // namespace Kavo
