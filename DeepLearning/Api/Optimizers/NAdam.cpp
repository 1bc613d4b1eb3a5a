/*
 * Turns the optimizer's settings and the update count into the scalars and state pointers for one
 * pass over a parameter. Optimizer calls describeState when it creates the state, and
 * elementUpdate once per step, after raising the count.
 */
#include "DeepLearning/Api/Optimizers/NAdam.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> NAdam::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"v", parameterDimensions}};
}

Optimizer::ElementUpdate NAdam::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    // The count is raised before this call, so t is at least 1 and 1 - beta1^t is not zero.
    const double t = static_cast<double>(state.updateCount);
    const double lr = scaledLearningRate(alpha, update);
    const double wideBeta1 = beta1;
    const double secondCorrection = std::sqrt(1.0 - std::pow(static_cast<double>(beta2), t));
    // With the default settings and t = 1: 0.002 * 0.0316 * 0.9 / 0.19, about 3.0e-4, while
    // gradientScale is about 6.3e-5.
    const float momentScale = static_cast<float>(lr * secondCorrection * wideBeta1 / (1.0 - std::pow(wideBeta1, t + 1.0)));
    const float gradientScale =
        static_cast<float>(lr * secondCorrection * (1.0 - wideBeta1) / (1.0 - std::pow(wideBeta1, t)));
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    float *vMaxBase = nullptr;
    // w -= (momentScale * m + gradientScale * g) / (sqrt(v) + eps)
    KavoImplementation::OptimizerKernels::MomentUpdate u;
    u.kind = KavoImplementation::OptimizerKernels::MomentUpdate::Kind::NADAM;
    u.b1 = b1, u.b2 = b2, u.eps = eps, u.a = momentScale, u.c1 = gradientScale;
    return KavoImplementation::OptimizerKernels::momentTiles(u, mBase, vBase, vMaxBase);
}

}  // namespace Kavo
