#pragma once

// Muon's step for a dense matrix: momentum u = mu u + g, the matrix M = u (or g + mu u with
// Nesterov momentum) scaled to a Frobenius norm of about 1, orthogonalized by Newton-Schulz
// iterations X <- a X + (b A + c A A) X with A = X X^T (each product one gemm; a tall matrix is
// orthogonalized transposed when asked), then w = w - lr decay w - lr sqrt(max(1, rows / columns)) X.

#include <cstdint>

#include "DeepLearning/Implementation/Optimizers/OptimizerKernels.h"

namespace KavoImplementation::OptimizerKernels {

struct MuonStep {
    float momentum = 0.0f;
    bool nesterov = false;
    double normalizationEpsilon = 0.0;  // added to the Frobenius norm before dividing by it
    uint32_t numIterations = 0;
    float coefficientA = 0.0f, coefficientB = 0.0f, coefficientC = 0.0f;
    bool transposeTallMatrices = false;
    float learningRate = 0.0f, weightDecay = 0.0f;
};

// `parameter` is a [rows, columns] matrix; `momentum` has its shape.
void muonUpdate(Tensor &parameter, const Tensor &gradient, float *momentum, const MuonStep &step);

}  // namespace KavoImplementation::OptimizerKernels
