#pragma once

// Adafactor's passes over a parameter: the second moment of g g + epsilon decayed by beta2,
// factored into row and column statistics for matrices; u = g / sqrt(V / correction), clipped to
// a root mean square of at most 1; w = w - decayStep w - lr u.

#include <cstdint>

#include "DeepLearning/Implementation/Optimizers/OptimizerKernels.h"

namespace KavoImplementation::OptimizerKernels {

struct AdafactorStep {
    float beta2 = 0.0f, epsilon = 0.0f, correction = 1.0f, learningRate = 0.0f, decayStep = 0.0f;
};

// `secondMoment` has the parameter's shape.
void adafactorUnfactored(Tensor &parameter, const Tensor &gradient, const AdafactorStep &step, float *secondMoment);
// Matrices of the last two dimensions: one row statistic per row, one column statistic per
// column of each matrix.
void adafactorFactored(Tensor &parameter, const Tensor &gradient, const AdafactorStep &step, float *rowMoment, float *columnMoment);
// The touched rows, with the unfactored second moment; the clipping scale is that of the touched rows.
void adafactorSparseRows(Tensor &parameter, const SparseRows &rows, const AdafactorStep &step, float *secondMoment);

}  // namespace KavoImplementation::OptimizerKernels
