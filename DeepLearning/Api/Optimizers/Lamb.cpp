/*
 * Supplies the LAMB update: two moment tensors shaped like the parameter, and a whole-parameter
 * step that packs the settings for lambUpdate. It overrides applyDense and not a per-element rule
 * because the trust ratio needs norms over the entire parameter.
 */
#include "DeepLearning/Api/Optimizers/Lamb.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

std::vector<Optimizer::StateTensorShape> Lamb::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"v", parameterDimensions}};
}

// Two passes: the moments and both norms, then the update scaled by the layer's trust ratio (lambUpdate).
void Lamb::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    Kernels::LambStep step;
    step.learningRate = scaledLearningRate(alpha, update);
    step.b1 = beta1, step.b2 = beta2, step.eps = epsilon, step.weightDecay = weightDecay;
    // Passed separately and not folded into the learning rate, since the trust ratio is taken from
    // the corrected update. At t = 1 the defaults give 0.1 here and 0.001 below; t = 0 would give
    // zero divisors.
    step.correction1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
    step.correction2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
    step.trustRatioEpsilon = trustRatioEpsilon;
    Kernels::lambUpdate(parameter, gradient, state.data("m"), state.data("v"), step);
}

}  // namespace Kavo
