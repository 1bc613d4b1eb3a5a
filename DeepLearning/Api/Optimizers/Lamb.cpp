#include "DeepLearning/Api/Optimizers/Lamb.h"

#include <cmath>

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

std::vector<Optimizer::StateTensorShape> Lamb::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"m", parameterDimensions}, {"v", parameterDimensions}};
}

// Two passes: the moments and both norms, then the update scaled by the layer's trust ratio.
void Lamb::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    const double t = static_cast<double>(state.updateCount);
    const float b1 = beta1, b2 = beta2, eps = epsilon, decay = weightDecay;
    const float correction1 = static_cast<float>(1.0 - std::pow(static_cast<double>(b1), t));
    const float correction2 = static_cast<float>(1.0 - std::pow(static_cast<double>(b2), t));
    float *mBase = state.data("m");
    float *vBase = state.data("v");
    auto direction = [=](float m, float v, float w) {
        return (m / correction1) / (std::sqrt(v / correction2) + eps) + decay * w;
    };

    std::vector<double> squares = Kernels::updateDense(
        parameter, &gradient, Kernels::ParameterAccess::READ, 2,
        [=](float *w, const float *g, uint64_t offset, uint64_t count, double *sums) {
            float *m = mBase + offset;
            float *v = vBase + offset;
            double weightSquares = 0.0, directionSquares = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                m[i] = b1 * m[i] + (1.0f - b1) * g[i];
                v[i] = b2 * v[i] + (1.0f - b2) * (g[i] * g[i]);
                const float u = direction(m[i], v[i], w[i]);
                weightSquares += static_cast<double>(w[i]) * w[i];
                directionSquares += static_cast<double>(u) * u;
            }
            sums[0] = weightSquares;
            sums[1] = directionSquares;
        });

    const double weightNorm = std::sqrt(squares[0]);
    const double directionNorm = std::sqrt(squares[1]);
    double trustRatio = 1.0;
    if (parameter.getDimensions().size() > 1 && weightNorm > 0.0)
        trustRatio = weightNorm / (directionNorm + static_cast<double>(trustRatioEpsilon));
    const float stepSize = static_cast<float>(static_cast<double>(scaledLearningRate(alpha, update)) * trustRatio);

    Kernels::updateDense(parameter, nullptr, Kernels::ParameterAccess::READ_WRITE, 0,
                         [=](float *w, const float *, uint64_t offset, uint64_t count, double *) {
                             const float *m = mBase + offset;
                             const float *v = vBase + offset;
                             for (uint64_t i = 0; i < count; ++i)
                                 w[i] -= stepSize * direction(m[i], v[i], w[i]);
                         });
}

}  // namespace Kavo
