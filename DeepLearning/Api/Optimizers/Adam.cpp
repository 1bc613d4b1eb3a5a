/*
 * Declares Adam's moment tensors and packs the step's scalars and state pointers for the moment
 * kernel. The amsgrad flag must be the same when the state is described and when it is updated,
 * since it decides whether "vhat" exists.
 */
#include "DeepLearning/Api/Optimizers/Adam.h"

#include <algorithm>
#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adam::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    std::vector<StateTensorShape> shapes{{"m", parameterDimensions}, {"v", parameterDimensions}};
    if (amsgrad)
        shapes.push_back({"vhat", parameterDimensions});
    return shapes;
}

Optimizer::ElementUpdate Adam::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const float lr = scaledLearningRate(alpha, update);
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    // With beta1 = 0.9 the correction is 0.1 at update 1 and 0.19 at update 2, nearing 1 later.
    // The count must be at least 1, as 0 would make both divisors zero.
    const float correction1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
    const float correction2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    // Null when amsgrad is off, as describeState then declares no such tensor.
    float *vMaxBase = amsgrad ? state.data("vhat") : nullptr;
    // w -= lr * (m / correction1) / (sqrt(v or max(vhat, v) / correction2) + eps)
    KavoImplementation::OptimizerKernels::MomentUpdate u;
    u.kind = KavoImplementation::OptimizerKernels::MomentUpdate::Kind::ADAM;
    u.b1 = b1, u.b2 = b2, u.eps = eps, u.a = lr, u.c1 = correction1, u.c2 = correction2;
    return KavoImplementation::OptimizerKernels::momentTiles(u, mBase, vBase, vMaxBase);
}

}  // namespace Kavo
