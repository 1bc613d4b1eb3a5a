#include "DeepLearning/Api/Optimizers/Muon.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

namespace {

// X (rows x columns, row-major) <- the Newton-Schulz iterate of X: numIterations times
// X <- a X + (b A + c A A) X with A = X X^T, each product one BLAS call.
void orthogonalize(std::vector<float> &x, uint64_t rows, uint64_t columns, const Muon::OrthogonalizationOptions &options) {
    const uint64_t p = rows, q = columns;
    const float a = static_cast<float>(options.coefficientA);
    const float b = static_cast<float>(options.coefficientB);
    const float c = static_cast<float>(options.coefficientC);
    std::vector<float> gram(rows * rows), polynomial(rows * rows), next(rows * columns);
    for (uint32_t iteration = 0; iteration < options.numIterations; ++iteration) {
        KavoImplementation::gemm(false, true, p, p, q, 1.0f, x.data(), q, x.data(), q, 0.0f, gram.data(), p);
        polynomial = gram;
        KavoImplementation::gemm(false, false, p, p, p, c, gram.data(), p, gram.data(), p, b, polynomial.data(), p);
        next = x;
        KavoImplementation::gemm(false, false, p, q, p, 1.0f, polynomial.data(), p, x.data(), q, a, next.data(), q);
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

bool isMatrixPath(const std::vector<uint64_t> &dimensions, bool sparseRowUpdates) {
    return dimensions.size() == 2 && !sparseRowUpdates;
}

}  // namespace

std::shared_ptr<Optimizer> Muon::clone() const {
    auto copy = std::make_shared<Muon>(*this);
    if (fallbackOptimizer)
        copy->fallbackOptimizer = fallbackOptimizer->clone();
    return copy;
}

std::shared_ptr<Optimizer> Muon::makeDefaultFallbackOptimizer() { return AdamW::Builder().build(); }

const Optimizer &Muon::requireFallback() const {
    if (!fallbackOptimizer)
        throw std::invalid_argument("Muon has no fallback optimizer for parameters that are not dense matrices");
    return *fallbackOptimizer;
}

Optimizer::OptimizerState Muon::createState(const Tensor &parameter, bool sparseRowUpdates) const {
    if (!parameter.isInitialized() || isMatrixPath(parameter.getDimensions(), sparseRowUpdates))
        return Optimizer::createState(parameter, sparseRowUpdates);
    checkParameter("Muon state", parameter);
    OptimizerState state;
    state.optimizerClassName = getClassName();
    state.parameterDimensions = parameter.getDimensions();
    state.sparseRowUpdates = sparseRowUpdates;
    state.fallback = std::make_shared<OptimizerState>(requireFallback().createState(parameter, sparseRowUpdates));
    return state;
}

const Optimizer *Muon::delegateFor(const OptimizerState &state) const {
    return state.fallback ? &requireFallback() : nullptr;
}

std::vector<Optimizer::StateTensorShape> Muon::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"momentum", parameterDimensions}};
}

void Muon::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    const uint64_t rows = parameter.getDimensions()[0];
    const uint64_t columns = parameter.getDimensions()[1];
    const float mu = beta;
    const bool useNesterov = nesterov;
    float *momentumBase = state.data("momentum");

    // Momentum and the matrix to orthogonalize, with its squared Frobenius norm.
    std::vector<float> x(rows * columns);
    float *xBase = x.data();
    std::vector<double> squares = Kernels::updateDense(
        parameter, &gradient, Kernels::ParameterAccess::READ, 1,
        [=](float *, const float *g, uint64_t offset, uint64_t count, double *sums) {
            float *momentum = momentumBase + offset;
            float *target = xBase + offset;
            double total = 0.0;
            for (uint64_t i = 0; i < count; ++i) {
                momentum[i] = mu * momentum[i] + g[i];
                target[i] = useNesterov ? g[i] + mu * momentum[i] : momentum[i];
                total += static_cast<double>(target[i]) * target[i];
            }
            sums[0] = total;
        });
    const float normalization = static_cast<float>(1.0 / (std::sqrt(squares[0]) + newtonSchulzEpsilon));
    for (float &value : x)
        value *= normalization;

    if (transposeTallMatrices && rows > columns) {
        x = transposed(x, rows, columns);
        orthogonalize(x, columns, rows, orthogonalizationOptions);
        x = transposed(x, columns, rows);
    } else {
        orthogonalize(x, rows, columns, orthogonalizationOptions);
    }

    const float lr = scaledLearningRate(alpha, update);
    const float decayStep = lr * weightDecay;
    const float stepSize = static_cast<float>(
        static_cast<double>(lr) * std::sqrt(std::max(1.0, static_cast<double>(rows) / static_cast<double>(columns))));
    const float *orthogonal = x.data();
    Kernels::updateDense(parameter, nullptr, Kernels::ParameterAccess::READ_WRITE, 0,
                         [=](float *w, const float *, uint64_t offset, uint64_t count, double *) {
                             const float *o = orthogonal + offset;
                             for (uint64_t i = 0; i < count; ++i)
                                 w[i] = w[i] - decayStep * w[i] - stepSize * o[i];
                         });
}

}  // namespace Kavo
