#include "DeepLearning/Api/Optimizers/Adamax.h"

#include <algorithm>
#include <cmath>

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adamax::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"u", parameterDimensions}};
}

Optimizer::ElementUpdate Adamax::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    const float stepSize = static_cast<float>(static_cast<double>(scaledLearningRate(alpha, update)) /
                                              (1.0 - std::pow(static_cast<double>(b1), t)));
    float *mBase = state.data("m");
    float *uBase = state.data("u");
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *m = mBase + offset;
        float *u = uBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            m[i] = b1 * m[i] + (1.0f - b1) * g[i];
            u[i] = std::max(b2 * u[i], std::fabs(g[i]));
            w[i] -= stepSize * m[i] / (u[i] + eps);
        }
    };
}

}  // namespace Kavo
