#include "DeepLearning/Api/Optimizers/ASGD.h"

#include <cmath>

namespace Kavo {

std::vector<Optimizer::StateTensorShape> ASGD::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"averaged", parameterDimensions}};
}

Optimizer::ElementUpdate ASGD::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const double lr = scaledLearningRate(alpha, update);
    const double etaWide = lr / std::pow(1.0 + static_cast<double>(lambd) * lr * (t - 1.0), static_cast<double>(power));
    const float eta = static_cast<float>(etaWide);
    const float shrink = static_cast<float>(1.0 - static_cast<double>(lambd) * etaWide);
    const float decay = weightDecay;
    const double firstAveragedUpdate = std::ceil(static_cast<double>(t0));
    const bool averaging = t >= firstAveragedUpdate;
    const float averageWeight = averaging ? static_cast<float>(1.0 / (t - firstAveragedUpdate + 1.0)) : 0.0f;
    float *averaged = state.data("averaged");
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *ax = averaged + offset;
        for (uint64_t i = 0; i < count; ++i) {
            w[i] = shrink * w[i] - eta * (g[i] + decay * w[i]);
            if (averaging)
                ax[i] += (w[i] - ax[i]) * averageWeight;
        }
    };
}

}  // namespace Kavo
