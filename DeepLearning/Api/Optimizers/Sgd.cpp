/*
 * Picks between plain and momentum SGD from the momentum value, and allocates a velocity buffer
 * only for the latter. Nesterov lookahead weights are written from that same buffer.
 */
#include "DeepLearning/Api/Optimizers/Sgd.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

std::vector<Optimizer::StateTensorShape> Sgd::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    if (momentum > 0.0f)
        return {{"velocity", parameterDimensions}};
    return {};
}

Optimizer::ElementUpdate Sgd::elementUpdate(OptimizerState &state, const OptimizerStep &update) const {
    // Decay compounds per epoch, not per update: a scaled rate of 0.1 with decay 0.1 gives 0.081
    // at epoch 2.
    const float lr = static_cast<float>(static_cast<double>(scaledLearningRate(initialLearningRate, update)) *
                                        std::pow(1.0 - static_cast<double>(decay), static_cast<double>(update.epoch)));
    if (momentum == 0.0f)
        return Kernels::sgdTiles(lr);
    return Kernels::sgdMomentumTiles(lr, momentum, state.data("velocity"));
}

void Sgd::writeProjection(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const {
    // Without Nesterov or with zero momentum there may be no velocity to read, so the base class
    // handles it.
    if (!projectsParameterForTraining()) {
        Optimizer::writeProjection(parameter, state, projected);
        return;
    }
    // p = w + momentum * u.
    Kernels::projectMomentum(projected, parameter, momentum, state.tensor("velocity").getMemPtr<float>());
}

}  // namespace Kavo
