/*
 * Supplies the AdamW update rule: describeState names two moment tensors shaped like the
 * parameter, and elementUpdate looks them up by the same names and hands them, with the step's
 * scalars, to the shared moment kernel.
 */
#include "DeepLearning/Api/Optimizers/AdamW.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> AdamW::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"v", parameterDimensions}};
}

Optimizer::ElementUpdate AdamW::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const float lr = scaledLearningRate(alpha, update);
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    // Decay uses the scheduled rate before bias correction, so early steps don't change its
    // strength.
    const float decayStep = lr * weightDecay;
    // Computed in double because 1 - b2^t is tiny at first. With the defaults at t = 1: 0.001 *
    // sqrt(0.001) / 0.1, about 0.000316. updateCount must be at least 1, since t = 0 makes this 0
    // / 0.
    const float correctedLr = static_cast<float>(static_cast<double>(lr) *
                                                 std::sqrt(1.0 - std::pow(static_cast<double>(b2), t)) /
                                                 (1.0 - std::pow(static_cast<double>(b1), t)));
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    float *vMaxBase = nullptr;
    // w = w - decayStep * w - correctedLr * m / (sqrt(v) + eps)
    KavoImplementation::OptimizerKernels::MomentUpdate u;
    u.kind = KavoImplementation::OptimizerKernels::MomentUpdate::Kind::ADAM_W;
    u.b1 = b1, u.b2 = b2, u.eps = eps, u.a = correctedLr, u.c1 = decayStep;
    return KavoImplementation::OptimizerKernels::momentTiles(u, mBase, vBase, vMaxBase);
}

}  // namespace Kavo
