#include "DeepLearning/Api/Optimizers/RMSprop.h"

#include <cmath>

namespace Kavo {

std::vector<Optimizer::StateTensorShape> RMSprop::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"square_average", parameterDimensions}};
}

Optimizer::ElementUpdate RMSprop::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = scaledLearningRate(alpha, update);
    const float decay = rho, eps = epsilon;
    float *averageBase = state.data("square_average");
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *average = averageBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            average[i] = decay * average[i] + (1.0f - decay) * g[i] * g[i];
            w[i] -= lr * g[i] / (std::sqrt(average[i]) + eps);
        }
    };
}

}  // namespace Kavo
