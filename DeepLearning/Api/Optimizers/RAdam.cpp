/*
 * Computes one RAdam step: the bias-corrected step size is worked out once per update in double
 * precision, then handed with the moment buffers to the shared momentTiles kernel. The buffers "m"
 * and "v" declared by describeState are the ones elementUpdate looks up, so the names must match.
 */
#include "DeepLearning/Api/Optimizers/RAdam.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

std::vector<Optimizer::StateTensorShape> RAdam::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"v", parameterDimensions}};
}

Optimizer::ElementUpdate RAdam::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    // Must be at least 1: at 0 both 1 - beta2Power and firstCorrection are zero and get divided
    // by.
    const double t = static_cast<double>(state.updateCount);
    const double lr = scaledLearningRate(alpha, update);
    const double wideBeta2 = beta2;
    const double beta2Power = std::pow(wideBeta2, t);
    const double firstCorrection = 1.0 - std::pow(static_cast<double>(beta1), t);
    const double rhoInfinity = 2.0 / (1.0 - wideBeta2) - 1.0;
    const double rho = rhoInfinity - 2.0 * t * beta2Power / (1.0 - beta2Power);
    // With beta2 = 0.999, rhoInfinity is 1999 and rho is about 4.996 at t = 5 and 5.994 at t = 6,
    // so rectification starts at the sixth update.
    const bool rectified = rho >= 5.0;
    float stepSize;
    if (rectified) {
        const double rectification = std::sqrt((rho - 4.0) * (rho - 2.0) * rhoInfinity /
                                               ((rhoInfinity - 4.0) * (rhoInfinity - 2.0) * rho));
        stepSize = static_cast<float>(lr * rectification * std::sqrt(1.0 - beta2Power) / firstCorrection);
    } else {
        stepSize = static_cast<float>(lr / firstCorrection);
    }
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    float *vMaxBase = nullptr;
    // w -= rectified ? stepSize * m / (sqrt(v) + eps) : stepSize * m
    KavoImplementation::OptimizerKernels::MomentUpdate u;
    u.kind = KavoImplementation::OptimizerKernels::MomentUpdate::Kind::RADAM;
    u.b1 = b1, u.b2 = b2, u.eps = eps, u.a = stepSize, u.rectified = rectified;
    return KavoImplementation::OptimizerKernels::momentTiles(u, mBase, vBase, vMaxBase);
}

}  // namespace Kavo
