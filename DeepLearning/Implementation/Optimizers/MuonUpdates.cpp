/*
 * Updates a matrix parameter along an orthogonalized momentum direction. One tiled pass advances
 * the momentum, writes the matrix to orthogonalize into a float buffer and sums its squares; the
 * buffer is then normalized and iterated as a whole, and a last pass applies it to the weights.
 * The buffer shares the parameter's row-major layout, so tile offsets index both.
 */
#include "DeepLearning/Implementation/Optimizers/MuonUpdates.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

namespace KavoImplementation::OptimizerKernels {

namespace {

// X (rows x columns, row-major) <- the Newton-Schulz iterate of X: numIterations times
// X <- a X + (b A + c A A) X with A = X X^T, each product one BLAS call.
void orthogonalize(std::vector<float> &x, uint64_t rows, uint64_t columns, const MuonStep &options) {
    const uint64_t p = rows, q = columns;
    const float a = options.coefficientA, b = options.coefficientB, c = options.coefficientC;
    std::vector<float> gram(rows * rows), polynomial(rows * rows), next(rows * columns);
    for (uint32_t iteration = 0; iteration < options.numIterations; ++iteration) {
        gemm(false, true, p, p, q, 1.0f, x.data(), q, x.data(), q, 0.0f, gram.data(), p);
        // gemm adds into its output, so polynomial starts as A and, scaled by b, becomes b A + c A
        // A. In the same way next starts as X and becomes a X + polynomial X.
        polynomial = gram;
        gemm(false, false, p, p, p, c, gram.data(), p, gram.data(), p, b, polynomial.data(), p);
        next = x;
        gemm(false, false, p, q, p, 1.0f, polynomial.data(), p, x.data(), q, a, next.data(), q);
        // Swapping reuses both buffers and leaves the newest iterate in x; with zero iterations x
        // stays unchanged.
        x.swap(next);
    }
}

std::vector<float> transposed(const std::vector<float> &x, uint64_t rows, uint64_t columns) {
    std::vector<float> result(x.size());
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < columns; ++j)
            result[j * rows + i] = x[i * columns + j];
    return result;
}

}  // namespace

void muonUpdate(Tensor &parameter, const Tensor &gradient, float *momentumBase, const MuonStep &step) {
    const uint64_t rows = parameter.getDimensions()[0];
    const uint64_t columns = parameter.getDimensions()[1];
    const float mu = step.momentum;
    const bool useNesterov = step.nesterov;

    // Momentum and the matrix to orthogonalize, with its squared Frobenius norm.
    std::vector<float> x(rows * columns);
    float *xBase = x.data();
    std::vector<double> squares = updateDense(
        parameter, &gradient, ParameterAccess::READ, 1,
        [=](float *, const float *g, uint64_t offset, uint64_t count, double *sums) {
            float *momentum = momentumBase + offset;
            float *target = xBase + offset;
            double total = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                // The momentum is updated before it is used, so the Nesterov form looks ahead with
                // the new value.
                momentum[i] = mu * momentum[i] + g[i];
                target[i] = useNesterov ? g[i] + mu * momentum[i] : momentum[i];
                total += static_cast<double>(target[i]) * target[i];
            }
            sums[0] = total;
        });
    // A positive epsilon keeps this finite when the whole matrix is zero.
    const float normalization = static_cast<float>(1.0 / (std::sqrt(squares[0]) + step.normalizationEpsilon));
    for (float &value : x)
        value *= normalization;

    // The Gram matrix is rows x rows, so a 1000 x 10 matrix is handled as 10 x 1000, with a 10 x
    // 10 product instead of 1000 x 1000. Transposing back restores the layout the last pass
    // expects.
    if (step.transposeTallMatrices && rows > columns) {
        x = transposed(x, rows, columns);
        orthogonalize(x, columns, rows, step);
        x = transposed(x, columns, rows);
    } else {
        orthogonalize(x, rows, columns, step);
    }

    const float lr = step.learningRate;
    const float decayStep = lr * step.weightDecay;
    // Tall matrices take a longer step: 400 x 100 gives sqrt(4) = 2 times the learning rate, while
    // square and wide ones use it as is.
    const float stepSize = static_cast<float>(
        static_cast<double>(lr) * std::sqrt(std::max(1.0, static_cast<double>(rows) / static_cast<double>(columns))));
    const float *orthogonal = x.data();
    // No gradient is passed because x already carries its contribution.
    updateDense(parameter, nullptr, ParameterAccess::READ_WRITE, 0, [=](float *w, const float *, uint64_t offset, uint64_t count, double *) {
        const float *o = orthogonal + offset;
        for (uint64_t i = 0; i < count; ++i)
            w[i] = w[i] - decayStep * w[i] - stepSize * o[i];
    });
}

}  // namespace KavoImplementation::OptimizerKernels
