#include "DeepLearning/Api/Optimizers/Sgd.h"

#include <cmath>

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

std::vector<Optimizer::StateTensorShape> Sgd::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    if (momentum > 0.0f)
        return {{"velocity", parameterDimensions}};
    return {};
}

Optimizer::ElementUpdate Sgd::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    const float lr = static_cast<float>(static_cast<double>(scaledLearningRate(initialLearningRate, update)) *
                                        std::pow(1.0 - static_cast<double>(decay), static_cast<double>(update.epoch)));
    if (momentum == 0.0f)
        return [lr](float *w, const float *g, uint64_t, uint64_t count, double *) {
            for (uint64_t i = 0; i < count; ++i)
                w[i] -= lr * g[i];
        };
    float *velocity = state.data("velocity");
    const float mu = momentum;
    return [lr, mu, velocity](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
        float *u = velocity + offset;
        for (uint64_t i = 0; i < count; ++i) {
            u[i] = mu * u[i] - lr * g[i];
            w[i] += u[i];
        }
    };
}

void Sgd::writeProjection(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const {
    if (!projectsParameterForTraining()) {
        Optimizer::writeProjection(parameter, state, projected);
        return;
    }
    // p = w + momentum * u: the projected tensor is written from the parameter, read as the pass's input.
    const float *velocity = state.tensor("velocity").getMemPtr<float>();
    const float mu = momentum;
    Kernels::updateDense(projected, &parameter, Kernels::ParameterAccess::READ_WRITE, 0,
                         [mu, velocity](float *p, const float *w, uint64_t offset, uint64_t count, double *) {
                             const float *u = velocity + offset;
                             for (uint64_t i = 0; i < count; ++i)
                                 p[i] = w[i] + mu * u[i];
                         });
}

}  // namespace Kavo
