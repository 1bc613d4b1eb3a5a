#include "DeepLearning/Api/Optimizers/Adagrad.h"

#include <cmath>

namespace Kavo {

std::vector<Optimizer::StateTensorShape> Adagrad::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"accumulator", parameterDimensions}};
}

Optimizer::ElementUpdate Adagrad::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = scaledLearningRate(alpha, update);
    const float eps = epsilon;
    float *accumulatorBase = state.data("accumulator");
    return [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *accumulator = accumulatorBase + offset;
        for (uint64_t i = 0; i < count; ++i) {
            accumulator[i] += g[i] * g[i];
            w[i] -= lr * g[i] / (std::sqrt(accumulator[i]) + eps);
        }
    };
}

}  // namespace Kavo
