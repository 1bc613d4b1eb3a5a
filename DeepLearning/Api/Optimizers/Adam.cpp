#include "DeepLearning/Api/Optimizers/Adam.h"

#include <algorithm>
#include <cmath>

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
    const float correction1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
    const float correction2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    float *vMaxBase = amsgrad ? state.data("vhat") : nullptr;
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *m = mBase + offset;
        float *v = vBase + offset;
        float *vMax = vMaxBase ? vMaxBase + offset : nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            m[i] = b1 * m[i] + (1.0f - b1) * g[i];
            v[i] = b2 * v[i] + (1.0f - b2) * (g[i] * g[i]);
            float second = v[i];
            if (vMax) {
                vMax[i] = std::max(vMax[i], v[i]);
                second = vMax[i];
            }
            w[i] -= lr * (m[i] / correction1) / (std::sqrt(second / correction2) + eps);
        }
    };
}

}  // namespace Kavo
