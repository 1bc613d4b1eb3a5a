#include "DeepLearning/Api/Optimizers/Lars.h"

#include <cmath>

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

std::vector<Optimizer::StateTensorShape> Lars::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"velocity", parameterDimensions}};
}

// Two passes: the norms of the parameter and its gradient, then the momentum update.
void Lars::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    std::vector<double> squares = Kernels::updateDense(
        parameter, &gradient, Kernels::ParameterAccess::READ, 2,
        [](float *w, const float *g, uint64_t, uint64_t count, double *sums) {
            double weightSquares = 0.0, gradientSquares = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                weightSquares += static_cast<double>(w[i]) * w[i];
                gradientSquares += static_cast<double>(g[i]) * g[i];
            }
            sums[0] = weightSquares;
            sums[1] = gradientSquares;
        });

    const double weightNorm = std::sqrt(squares[0]);
    const double gradientNorm = std::sqrt(squares[1]);
    double trustRatio = 1.0;
    if (parameter.getDimensions().size() > 1 && weightNorm > 0.0 && gradientNorm > 0.0)
        trustRatio = static_cast<double>(trustCoefficient) * weightNorm /
                     (gradientNorm + static_cast<double>(weightDecay) * weightNorm + static_cast<double>(epsilon));
    const float stepSize = static_cast<float>(static_cast<double>(scaledLearningRate(alpha, update)) * trustRatio);
    const float mu = momentum, decay = weightDecay;
    const bool nesterov = useNesterovMomentum;
    float *velocityBase = state.data("velocity");

    Kernels::updateDense(parameter, &gradient, Kernels::ParameterAccess::READ_WRITE, 0,
                         [=](float *w, const float *g, uint64_t offset, uint64_t count, double *) {
                             float *v = velocityBase + offset;
                             for (uint64_t i = 0; i < count; ++i) {
                                 const float step = stepSize * (g[i] + decay * w[i]);
                                 v[i] = mu * v[i] + step;
                                 w[i] -= nesterov ? mu * v[i] + step : v[i];
                             }
                         });
}

}  // namespace Kavo
