/*
 * Runs the checked entry points through which a caller creates, advances, projects and resets the
 * state of one parameter, and leaves the arithmetic to virtual hooks. createState comes first,
 * because the step and projection calls compare the state with the class name, dimensions and
 * sparse flag recorded there. Both step methods refuse bad input, then either hand over to a
 * delegate with its own nested state or raise the update count and run the subclass's update.
 */
#include "DeepLearning/Api/Optimizers/Optimizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/Check.h"

namespace Kavo {

using KavoImplementation::DataType;
using KavoImplementation::TensorDescriptor;
namespace Kernels = KavoImplementation::OptimizerKernels;

namespace {

// Formats dimensions for error messages: {3, 4} gives "[3 4]" and an empty list gives "[]".
std::string describeDimensions(const std::vector<uint64_t> &dimensions) {
    std::string text = "[";
    for (size_t i = 0; i < dimensions.size(); ++i)
        text += (i ? " " : "") + std::to_string(dimensions[i]);
    return text + "]";
}

std::string typeName(DataType dataType) { return TensorDescriptor::getElementTypeName(dataType); }

}  // namespace

void Optimizer::addToNetwork(Network *network) const {
    KAVO_CHECK(network != nullptr);
    // The network gets a clone because this object may be short-lived: NAdam's builder calls this
    // on a local variable.
    network->setDefaultOptimizer(clone());
}

void Optimizer::checkParameter(const std::string &who, const Tensor &parameter) const {
    // Tested before the data type, so that the type is asked only of an initialized tensor.
    if (!parameter.isInitialized())
        throw std::invalid_argument(who + ": the parameter tensor is uninitialized");
    if (!Kernels::isSupportedParameterType(parameter.getDataType()))
        throw std::invalid_argument(who + ": parameter data type " + typeName(parameter.getDataType()) +
                                    " is not supported (fp32, fp16 or bf16)");
}

void Optimizer::checkState(const std::string &who,
                           const OptimizerState &state,
                           const Tensor &parameter,
                           bool sparseRowUpdates) const {
    // Another class may keep other tensors under other names, so the class is compared first. A
    // state with an empty class name is reported as made by "no optimizer".
    if (state.optimizerClassName != getClassName())
        throw std::invalid_argument(who + ": the state was made by " +
                                    (state.optimizerClassName.empty() ? std::string("no optimizer")
                                                                      : state.optimizerClassName));
    if (state.parameterDimensions != parameter.getDimensions())
        throw std::invalid_argument(who + ": the state was made for a parameter of dimensions " +
                                    describeDimensions(state.parameterDimensions) + ", not " +
                                    describeDimensions(parameter.getDimensions()));
    // describeState receives this flag and may lay the state out differently for sparse rows, so
    // the two kinds of state are not interchangeable.
    if (state.sparseRowUpdates != sparseRowUpdates)
        throw std::invalid_argument(who + (sparseRowUpdates ? ": the state was made for dense updates"
                                                            : ": the state was made for sparse-row updates"));
    for (const auto &[name, tensor] : state.tensors)
        if (tensor.getPlacement() != parameter.getPlacement())
            throw std::invalid_argument(who + ": state tensor " + name + " is on " + tensor.getPlacement().toString() +
                                        ", the parameter on " + parameter.getPlacement().toString());
}

void Optimizer::checkStep(const std::string &who, const OptimizerStep &update) const {
    // NaN and infinity fail isfinite. A multiplier of 0 is allowed and makes scaledLearningRate
    // return 0 for a finite base; a negative one would reverse the direction of the update.
    if (!std::isfinite(update.learningRateMultiplier) || update.learningRateMultiplier < 0.0f)
        throw std::invalid_argument(who + ": the learning rate multiplier must be finite and >= 0, got " +
                                    std::to_string(update.learningRateMultiplier));
}

Optimizer::OptimizerState Optimizer::createState(const Tensor &parameter, bool sparseRowUpdates) const {
    const std::string who = getClassName() + " state";
    checkParameter(who, parameter);
    if (sparseRowUpdates && !supportsSparseRowUpdates())
        throw std::invalid_argument(getClassName() + " does not support sparse-row updates: " +
                                    sparseRowUpdatesUnsupportedReason());
    // These fields are the state's identity, which checkState compares on later calls.
    OptimizerState state;
    state.optimizerClassName = getClassName();
    state.parameterDimensions = parameter.getDimensions();
    state.sparseRowUpdates = sparseRowUpdates;
    for (const StateTensorShape &shape : describeState(parameter.getDimensions(), sparseRowUpdates)) {
        // State is fp32 even when the parameter is fp16 or bf16, so the running values do not lose
        // precision to the parameter's storage type.
        Tensor tensor(parameter.getPlacement(), TensorDescriptor(DataType::FP32, shape.dimensions));
        Kernels::zeroFill(tensor);
        state.tensors.emplace(shape.name, std::move(tensor));
    }
    return state;
}

void Optimizer::step(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    const std::string who = getClassName() + " step";
    checkParameter(who, parameter);
    checkState(who, state, parameter, false);
    checkStep(who, update);
    if (!gradient.isInitialized() || gradient.getDimensions() != parameter.getDimensions())
        throw std::invalid_argument(who + ": gradient dimensions " +
                                    (gradient.isInitialized() ? describeDimensions(gradient.getDimensions())
                                                              : std::string("<uninitialized>")) +
                                    " differ from parameter dimensions " + describeDimensions(parameter.getDimensions()));
    if (!Kernels::isSupportedParameterType(gradient.getDataType()))
        throw std::invalid_argument(who + ": gradient data type " + typeName(gradient.getDataType()) +
                                    " is not supported (fp32, fp16 or bf16)");
    if (gradient.getPlacement() != parameter.getPlacement())
        throw std::invalid_argument(who + ": the gradient is on " + gradient.getPlacement().toString() +
                                    ", the parameter on " + parameter.getPlacement().toString());
    // The delegate repeats the checks against the fallback state, which carries its own class
    // name. Only the fallback's count is raised; this state's count stays as it was. An override
    // of delegateFor that returns an optimizer must therefore guarantee that state.fallback is
    // set.
    if (const Optimizer *delegate = delegateFor(state)) {
        delegate->step(parameter, gradient, *state.fallback, update);
        return;
    }
    // Counted before the update, so the first one runs as number 1. Bias corrections such as
    // NAdam's division by 1 - beta1^t would divide by zero at 0.
    state.updateCount += 1;
    applyDense(parameter, gradient, state, update);
}

void Optimizer::stepSparseRows(Tensor &parameter,
                               const std::vector<uint64_t> &rowIndices,
                               const Tensor &rowGradients,
                               OptimizerState &state,
                               const OptimizerStep &update) const {
    const std::string who = getClassName() + " sparse-row step";
    checkParameter(who, parameter);
    if (!supportsSparseRowUpdates())
        throw std::invalid_argument(getClassName() + " does not support sparse-row updates: " +
                                    sparseRowUpdatesUnsupportedReason());
    checkState(who, state, parameter, true);
    // The learning rate multiplier is not checked yet at this point; the delegate's own
    // stepSparseRows does that.
    if (const Optimizer *delegate = delegateFor(state)) {
        delegate->stepSparseRows(parameter, rowIndices, rowGradients, *state.fallback, update);
        return;
    }
    checkStep(who, update);
    // Placement matters only when there are rows to apply. Uninitialized row gradients pass this
    // test and go on to gatherSparseRows.
    if (!rowIndices.empty() && rowGradients.isInitialized() && rowGradients.getPlacement() != parameter.getPlacement())
        throw std::invalid_argument(who + ": the row gradients are on " + rowGradients.getPlacement().toString() +
                                    ", the parameter on " + parameter.getPlacement().toString());
    // Gathering comes before the count is raised, so an exception from it leaves updateCount
    // unchanged.
    SparseRows rows = Kernels::gatherSparseRows(who, parameter, rowIndices, rowGradients);
    state.updateCount += 1;
    applySparseRows(parameter, rows, state, update);
}

bool Optimizer::usesProjectedParameterForTraining(const OptimizerState &state) const {
    // The answer depends on the state as well as the class: a delegated parameter follows the
    // delegate's choice, even where this optimizer would choose otherwise.
    if (const Optimizer *delegate = delegateFor(state))
        return delegate->usesProjectedParameterForTraining(*state.fallback);
    return projectsParameterForTraining();
}

void Optimizer::writeProjectedParameter(const Tensor &parameter, const OptimizerState &state, Tensor &projected) const {
    const std::string who = getClassName() + " projection";
    checkParameter(who, parameter);
    // Passing the state's own flag makes the sparse-or-dense comparison succeed, so a projection
    // can be written for either kind of state.
    checkState(who, state, parameter, state.sparseRowUpdates);
    if (!projected.isInitialized() || projected.getDimensions() != parameter.getDimensions() ||
        projected.getDataType() != parameter.getDataType() || projected.getPlacement() != parameter.getPlacement())
        throw std::invalid_argument(who + ": the projected tensor must have the parameter's data type, dimensions "
                                    "and placement");
    if (const Optimizer *delegate = delegateFor(state)) {
        delegate->writeProjectedParameter(parameter, *state.fallback, projected);
        return;
    }
    writeProjection(parameter, state, projected);
}

void Optimizer::writeProjection(const Tensor &parameter, const OptimizerState &, Tensor &projected) const {
    // The default projection is a plain copy. The projected tensor takes the place of the
    // parameter being updated and the real parameter that of the gradient, so p is the output and
    // w the current weights.
    Kernels::updateDense(projected, &parameter, Kernels::ParameterAccess::READ_WRITE, 0,
                         [](float *p, const float *w, uint64_t, uint64_t count, double *) {
                             std::copy(w, w + count, p);
                         });
}

void Optimizer::resetState(OptimizerState &state) const {
    for (auto &[name, tensor] : state.tensors)
        Kernels::zeroFill(tensor);
    // Bias corrections depend on the count, so it must return to zero together with the tensors;
    // zeroed moments with an old count would be corrected as if they were well warmed up.
    state.updateCount = 0;
    if (const Optimizer *delegate = delegateFor(state))
        delegate->resetState(*state.fallback);
}

// Reached only when a subclass overrides neither this method nor the apply method that called it.
// A subclass that replaces both applyDense and applySparseRows can do without it.
Optimizer::ElementUpdate Optimizer::elementUpdate(OptimizerState &, const OptimizerStep &) const { KAVO_UNREACHABLE(); }

void Optimizer::applyDense(Tensor &parameter, const Tensor &gradient, OptimizerState &state, const OptimizerStep &update) const {
    // elementUpdate runs once per step, so its scalars are computed a single time and shared by
    // the whole pass.
    Kernels::updateDense(parameter, &gradient, Kernels::ParameterAccess::READ_WRITE, 0, elementUpdate(state, update));
}

void Optimizer::applySparseRows(Tensor &parameter, const SparseRows &rows, OptimizerState &state, const OptimizerStep &update) const {
    // The same body serves dense and sparse updates; only the rows gathered by stepSparseRows are
    // passed to the kernel here.
    Kernels::updateSparseRows(parameter, rows, Kernels::ParameterAccess::READ_WRITE, 0, elementUpdate(state, update));
}

}  // namespace Kavo
