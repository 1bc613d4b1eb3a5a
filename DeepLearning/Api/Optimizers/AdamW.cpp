#include "DeepLearning/Api/Optimizers/AdamW.h"

#include <cmath>

namespace Kavo {

std::vector<Optimizer::StateTensorShape> AdamW::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"v", parameterDimensions}};
}

Optimizer::ElementUpdate AdamW::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const float lr = scaledLearningRate(alpha, update);
    const float b1 = beta1, b2 = beta2, eps = epsilon;
    const float decayStep = lr * weightDecay;
    const float correctedLr = static_cast<float>(static_cast<double>(lr) *
                                                 std::sqrt(1.0 - std::pow(static_cast<double>(b2), t)) /
                                                 (1.0 - std::pow(static_cast<double>(b1), t)));
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *m = mBase + offset;
        float *v = vBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            m[i] = b1 * m[i] + (1.0f - b1) * g[i];
            v[i] = b2 * v[i] + (1.0f - b2) * (g[i] * g[i]);
            w[i] = w[i] - decayStep * w[i] - correctedLr * m[i] / (std::sqrt(v[i]) + eps);
        }
    };
}

}  // namespace Kavo
