#pragma once

// The element arithmetic of the optimizers, in fp32 over the tiles of OptimizerKernels: the API
// floor's optimizers compute a step's coefficients (learning-rate schedule, bias corrections) and
// hand them here. State pointers are the bases of fp32 state tensors of the parameter's shape,
// indexed by each tile's offset.

#include <cstdint>

#include "DeepLearning/Implementation/Optimizers/MomentUpdates.h"
#include "DeepLearning/Implementation/Optimizers/OptimizerKernels.h"

namespace KavoImplementation::OptimizerKernels {

// The Adam family (MomentUpdates.h); vMax may be null.
TileBody momentTiles(const MomentUpdate &update, float *m, float *v, float *vMax);

// w -= lr g.
TileBody sgdTiles(float lr);
// u = mu u - lr g; w += u.
TileBody sgdMomentumTiles(float lr, float mu, float *velocity);
// projected = w + mu u, written from the parameter.
void projectMomentum(Tensor &projected, const Tensor &parameter, float mu, const float *velocity);

// s = decay s + (1 - decay) g g; w -= lr g / (sqrt(s) + eps).
TileBody rmspropTiles(float lr, float decay, float eps, float *squareAverage);
// sg = decay sg + (1 - decay) g g; d = sqrt(su + eps) / sqrt(sg + eps) g;
// su = decay su + (1 - decay) d d; w -= lr d.
TileBody adadeltaTiles(float lr, float decay, float eps, float *gradientSquareAverage, float *updateSquareAverage);
// s += g g; w -= lr g / (sqrt(s) + eps).
TileBody adagradTiles(float lr, float eps, float *accumulator);
// m = b1 m + (1 - b1) g; u = max(b2 u, |g|); w -= stepSize m / (u + eps).
TileBody adamaxTiles(float stepSize, float b1, float b2, float eps, float *m, float *u);

// w = shrink w - eta (g + decay w); once averaging, a += (w - a) averageWeight.
struct AsgdStep {
    float eta = 0.0f, shrink = 1.0f, decay = 0.0f, averageWeight = 0.0f;
    bool averaging = false;
};
TileBody asgdTiles(const AsgdStep &step, float *averaged);

// Layer-wise trust ratios: a first pass takes the norms, a second updates.
// LARS: ratio = coefficient |w| / (|g| + decay |w| + eps) for matrices with both norms above
// zero (else 1); d = lr ratio (g + decay w); v = mu v + d; w -= nesterov ? mu v + d : v.
struct LarsStep {
    float learningRate = 0.0f, momentum = 0.0f, weightDecay = 0.0f, trustCoefficient = 0.0f, epsilon = 0.0f;
    bool nesterov = false;
};
void larsUpdate(Tensor &parameter, const Tensor &gradient, float *velocity, const LarsStep &step);
// LAMB: m and v as Adam; d = (m / c1) / (sqrt(v / c2) + eps) + decay w; ratio = |w| / (|d| +
// trustRatioEpsilon) for matrices with |w| above zero (else 1); w -= lr ratio d.
struct LambStep {
    float learningRate = 0.0f, b1 = 0.0f, b2 = 0.0f, eps = 0.0f, weightDecay = 0.0f, correction1 = 1.0f, correction2 = 1.0f;
    float trustRatioEpsilon = 0.0f;
};
void lambUpdate(Tensor &parameter, const Tensor &gradient, float *m, float *v, const LambStep &step);

}  // namespace KavoImplementation::OptimizerKernels
