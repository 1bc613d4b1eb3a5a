/*
 * Routes each parameter to one of two update paths, chosen when its state is created. Dense rank-2
 * parameters get a momentum tensor and go through muonUpdate. Others get a state that wraps one
 * made by the fallback optimizer, and delegateFor later recognizes that wrapper and names the
 * optimizer to use.
 */
#include "DeepLearning/Api/Optimizers/Muon.h"

#include <stdexcept>

#include "DeepLearning/Api/Optimizers/AdamW.h"
#include "DeepLearning/Implementation/Optimizers/MuonUpdates.h"

namespace Kavo {

namespace Kernels = KavoImplementation::OptimizerKernels;

namespace {

// A 64 x 32 weight updated densely qualifies; a bias of 64, a rank-4 filter, or the same 64 x 32
// weight with sparse-row updates does not.
bool isMatrixPath(const std::vector<uint64_t> &dimensions, bool sparseRowUpdates) {
    return dimensions.size() == 2 && !sparseRowUpdates;
}

}  // namespace

std::shared_ptr<Optimizer> Muon::clone() const {
    auto copy = std::make_shared<Muon>(*this);
    // The copy constructor shares the fallback pointer, so it is replaced by a clone here;
    // otherwise changing one Muon's fallback would change the other's.
    if (fallbackOptimizer)
        copy->fallbackOptimizer = fallbackOptimizer->clone();
    return copy;
}

std::shared_ptr<Optimizer> Muon::makeDefaultFallbackOptimizer() { return AdamW::Builder().build(); }

// A default-constructed Muon has a null fallback and works until a parameter needs one, at which
// point this throws.
const Optimizer &Muon::requireFallback() const {
    if (!fallbackOptimizer)
        throw std::invalid_argument("Muon has no fallback optimizer for parameters that are not dense matrices");
    return *fallbackOptimizer;
}

Optimizer::OptimizerState Muon::createState(const Tensor &parameter, bool sparseRowUpdates) const {
    // Testing initialization first means the dimensions of an uninitialized parameter aren't read
    // here.
    if (!parameter.isInitialized() || isMatrixPath(parameter.getDimensions(), sparseRowUpdates))
        return Optimizer::createState(parameter, sparseRowUpdates);
    checkParameter("Muon state", parameter);
    OptimizerState state;
    state.optimizerClassName = getClassName();
    state.parameterDimensions = parameter.getDimensions();
    state.sparseRowUpdates = sparseRowUpdates;
    // The nested state is created by the fallback itself, so it has the tensors that optimizer
    // expects, such as m and v for AdamW.
    state.fallback = std::make_shared<OptimizerState>(requireFallback().createState(parameter, sparseRowUpdates));
    return state;
}

// The decision rests on the state and not on the parameter's shape, so a parameter stays on the
// path its state was created for. Null means Muon does the update itself.
const Optimizer *Muon::delegateFor(const OptimizerState &state) const {
    return state.fallback ? &requireFallback() : nullptr;
}

std::vector<Optimizer::StateTensorShape> Muon::describeState(const std::vector<uint64_t> &parameterDimensions, bool) const {
    return {{"momentum", parameterDimensions}};
}

void Muon::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    Kernels::MuonStep step;
    step.momentum = beta;
    step.nesterov = nesterov;
    // This is the field the normalization reads; build() fills it from the builder's epsilon, but
    // assigning epsilon on a finished Muon leaves it unchanged.
    step.normalizationEpsilon = newtonSchulzEpsilon;
    step.numIterations = orthogonalizationOptions.numIterations;
    // The options hold doubles, while the kernel step takes floats.
    step.coefficientA = static_cast<float>(orthogonalizationOptions.coefficientA);
    step.coefficientB = static_cast<float>(orthogonalizationOptions.coefficientB);
    step.coefficientC = static_cast<float>(orthogonalizationOptions.coefficientC);
    step.transposeTallMatrices = transposeTallMatrices;
    step.learningRate = scaledLearningRate(alpha, update);
    step.weightDecay = weightDecay;
    Kernels::muonUpdate(parameter, gradient, state.data("momentum"), step);
}

}  // namespace Kavo
