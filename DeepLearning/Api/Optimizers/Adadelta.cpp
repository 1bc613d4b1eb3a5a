#include "DeepLearning/Api/Optimizers/Adadelta.h"

#include <cmath>

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adadelta::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"gradient_square_average", parameterDimensions}, {"update_square_average", parameterDimensions}};
}

Optimizer::ElementUpdate Adadelta::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = scaledLearningRate(alpha, update);
    const float decay = rho, eps = epsilon;
    float *gradientAverageBase = state.data("gradient_square_average");
    float *updateAverageBase = state.data("update_square_average");
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *gradientAverage = gradientAverageBase + offset;
        float *updateAverage = updateAverageBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            gradientAverage[i] = decay * gradientAverage[i] + (1.0f - decay) * g[i] * g[i];
            const float step = std::sqrt(updateAverage[i] + eps) / std::sqrt(gradientAverage[i] + eps) * g[i];
            updateAverage[i] = decay * updateAverage[i] + (1.0f - decay) * step * step;
            w[i] -= lr * step;
        }
    };
}

}  // namespace Kavo
