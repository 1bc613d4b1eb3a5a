#include "DeepLearning/Api/Optimizers/Lars.h"

#include "DeepLearning/Implementation/Optimizers/UpdateRules.h"

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

std::vector<Optimizer::StateTensorShape> Lars::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"velocity", parameterDimensions}};
}

// Two passes: the norms of the parameter and its gradient, then the momentum update (larsUpdate).
void Lars::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    Kernels::LarsStep step;
    step.learningRate = scaledLearningRate(alpha, update);
    step.momentum = momentum;
    step.weightDecay = weightDecay;
    step.trustCoefficient = trustCoefficient;
    step.epsilon = epsilon;
    step.nesterov = useNesterovMomentum;
    Kernels::larsUpdate(parameter, gradient, state.data("velocity"), step);
}

}  // namespace Kavo
