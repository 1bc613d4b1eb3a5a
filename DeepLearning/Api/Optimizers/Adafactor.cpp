/*
 * Chooses between a factored and a full second moment for each parameter and runs the matching
 * kernel. The state's layout is fixed by describeState, so the apply methods must look up the
 * tensors that the same isFactored rule declared.
 */
#include "DeepLearning/Api/Optimizers/Adafactor.h"

#include <cmath>

#include "DeepLearning/Implementation/Optimizers/AdafactorUpdates.h"

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

bool Adafactor::isFactored(const std::vector<uint64_t> &parameterDimensions, bool sparseRowUpdates) const {
    return factorSecondMoment && !sparseRowUpdates && parameterDimensions.size() >= 2;
}

std::vector<Optimizer::StateTensorShape> Adafactor::describeState(const std::vector<uint64_t> &parameterDimensions,
                                                                  bool sparseRowUpdates) const {
    if (!isFactored(parameterDimensions, sparseRowUpdates))
        return {{"second_moment", parameterDimensions}};
    // Dimensions {8, 3, 5} give rows {8, 3} and columns {8, 5}, so 64 values stand in for 120.
    // Leading dimensions are kept as a batch of matrices; rank 2 or more keeps back() valid.
    std::vector<uint64_t> rows(parameterDimensions.begin(), parameterDimensions.end() - 1);
    std::vector<uint64_t> columns = rows;
    columns.back() = parameterDimensions.back();
    return {{"row_second_moment", rows}, {"column_second_moment", columns}};
}

namespace {

Kernels::AdafactorStep stepOf(const Adafactor &adafactor, const Optimizer::OptimizerState &state, float learningRate) {
    Kernels::AdafactorStep step;
    step.beta2 = adafactor.beta2;
    step.epsilon = adafactor.epsilon;
    // Undoes the bias of a zero start: with beta2 = 0.999 the first update gives about 0.001. A
    // count of 0 would give 0, so counting starts at 1.
    step.correction = static_cast<float>(1.0 - std::pow(static_cast<double>(adafactor.beta2), static_cast<double>(state.updateCount)));
    step.learningRate = learningRate;
    step.decayStep = learningRate * adafactor.weightDecay;
    return step;
}

}  // namespace

void Adafactor::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    const Kernels::AdafactorStep step = stepOf(*this, state, scaledLearningRate(alpha, update));
    if (!isFactored(parameter.getDimensions(), false))
        Kernels::adafactorUnfactored(parameter, gradient, step, state.data("second_moment"));
    else
        Kernels::adafactorFactored(parameter, gradient, step, state.data("row_second_moment"), state.data("column_second_moment"));
}

// Touched rows use the unfactored second moment; the clipping scale is that of the touched rows.
void Adafactor::applySparseRows(Tensor &parameter, const SparseRows &rows, OptimizerState &state, const OptimizerStep &update) const {
    // Sparse parameters are never factored, whatever their rank, so "second_moment" is the tensor
    // described for them.
    Kernels::adafactorSparseRows(parameter, rows, stepOf(*this, state, scaledLearningRate(alpha, update)), state.data("second_moment"));
}

}  // namespace Kavo
