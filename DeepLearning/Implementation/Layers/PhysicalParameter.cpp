/*
 * Carries one parameter through its life on a stamp: the declaration creates the storage, a stream
 * fills or loads it, an optimizer is bound, and updates follow. Tensor work is mostly enqueued,
 * while bookkeeping such as the bound optimizer and the kept-gradient flag changes at the call
 * itself. allocate comes first, since filling, loading and binding go through getStorage, which
 * refuses a parameter without storage. The presence of a gradient decides whether the parameter
 * can be bound and updated at all.
 */
#include "DeepLearning/Implementation/Layers/PhysicalParameter.h"

#include <algorithm>
#include <stdexcept>

#include "DeepLearning/Implementation/Kernels/Elementwise/Elementwise.h"
#include "DeepLearning/Implementation/Layers/ParameterDeclaration.h"
#include "DeepLearning/Implementation/Optimizers/ParameterOptimizer.h"

namespace KavoImplementation {

const Tensor &PhysicalParameter::StorageContext::getInput(const std::string &name) const {
    auto it = _inputs.find(name);
    if (it == _inputs.end())
        throw std::runtime_error("Parameter::StorageContext: No input named \"" + name +
                                 "\". Available inputs: " + getInputNamesString());
    return it->second;
}

const Tensor &PhysicalParameter::StorageContext::getFeatureInput() const {
    // Zero inputs are refused as well as several, so begin() below is valid and names the one
    // input there is.
    if (_inputs.size() != 1)
        throw std::runtime_error(
            "Parameter::StorageContext::getFeatureInput: There is not exactly 1 input available; use "
            "Parameter::StorageContext::getInput(name) instead. Available inputs: " +
            getInputNamesString());
    return _inputs.begin()->second;
}

std::vector<std::string> PhysicalParameter::StorageContext::getInputNames() const {
    std::vector<std::string> names;
    for (const auto &[name, tensor] : _inputs)
        names.push_back(name);
    // The inputs sit in an unordered map, so without the sort the names, and the error messages
    // built from them, could change order between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string PhysicalParameter::StorageContext::getInputNamesString() const {
    std::vector<std::string> names = getInputNames();
    if (names.empty())
        return "<None>";
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// The flag's initializer reads _declaration, not the moved-from argument; this relies on
// _declaration being declared before _trainingEnabled in the class.
PhysicalParameter::PhysicalParameter(std::shared_ptr<const ParameterDeclaration> declaration)
    : _declaration(std::move(declaration)),
      _trainingEnabled(std::make_shared<std::atomic<bool>>(_declaration->isTrainingInitiallyEnabled())) {}

const std::string &PhysicalParameter::getName() const { return _declaration->getName(); }

bool PhysicalParameter::isTrainable() const { return _declaration->isTrainable(); }

void PhysicalParameter::allocate(const StorageContext &context, TensorPlacement placement, bool withGradient) {
    KAVO_CHECK(!isAllocated());
    _storage = _declaration->createStorage(context, placement);
    // Without a gradient, bindOptimizer and enqueueUpdate return early, so a frozen-by-declaration
    // or inference-only parameter never gets an optimizer or its state.
    if (withGradient && isTrainable())
        _gradient = _storage.clone();
}

const Tensor &PhysicalParameter::getStorage() const {
    KAVO_CHECK_TEXT(isAllocated(), "storage.isInitialized()");
    return _storage;
}

void PhysicalParameter::enqueueInitialization(uint64_t fanIn, uint64_t fanOut, uint64_t seed, Stream stream) {
    // The stream is remembered for synchronize and for a saved optimizer state that bindOptimizer
    // restores later.
    _stream = stream;
    _declaration->enqueueInitialization(getStorage(), fanIn, fanOut, seed, stream);
}

void PhysicalParameter::enqueueLoad(const Tensor &savedValue, Stream stream) {
    _stream = stream;
    // The comparison happens at the call, so a mismatch throws to the caller before any copy is
    // enqueued.
    if (savedValue.descriptor() != getStorage().descriptor())
        throw std::invalid_argument("The saved value of parameter '" + getName() + "' is " +
                                    TensorDescriptor::getElementTypeName(savedValue.getDataType()) +
                                    " of another shape than the parameter's " +
                                    TensorDescriptor::getElementTypeName(getStorage().getDataType()) + " storage.");
    Tensor storage = getStorage();
    storage.copyFromAsync(savedValue, stream);
}

namespace {

// Copies a saved optimizer state into one that already exists, descending into the fallback state
// in the same way.
void restoreState(OptimizerState &target, const OptimizerState &saved, Stream stream, const std::string &parameter) {
    // The equal tensor counts matter for the loop below: once every target name is also found in
    // the saved state, the two sets of names must be the same.
    if (target.optimizerClassName != saved.optimizerClassName || target.parameterDimensions != saved.parameterDimensions ||
        target.tensors.size() != saved.tensors.size())
        throw std::invalid_argument("The saved optimizer state of parameter '" + parameter + "' belongs to " +
                                    saved.optimizerClassName + ", not to this parameter's " + target.optimizerClassName + ".");
    // The count changes at once on the calling thread, while the tensors are copied in stream
    // order.
    target.updateCount = saved.updateCount;
    for (auto &[name, tensor] : target.tensors) {
        auto savedTensor = saved.tensors.find(name);
        if (savedTensor == saved.tensors.end() || savedTensor->second.descriptor() != tensor.descriptor())
            throw std::invalid_argument("The saved optimizer state of parameter '" + parameter + "' lacks a matching '" + name +
                                        "' tensor.");
        tensor.copyFromAsync(savedTensor->second, stream);
    }
    // A fallback state is restored only when both sides have one; otherwise the target's is left
    // as it is.
    if (target.fallback && saved.fallback)
        restoreState(*target.fallback, *saved.fallback, stream, parameter);
}

}  // namespace

void PhysicalParameter::enqueueOptimizerStateLoad(const OptimizerState &saved, Stream stream) {
    if (!_optimizerState.has_value()) {
        // The state is kept only if an optimizer may still be bound; without a gradient none ever
        // will be, and the saved state is dropped.
        if (!_optimizer && _gradient.has_value())
            _savedOptimizerState = saved;
        return;
    }
    restoreState(_optimizerState.value(), saved, stream, getName());
    // The projection depends on the optimizer state as well as the storage, so it is rewritten
    // after the state copies on the same stream.
    enqueueProjection(stream);
}

void PhysicalParameter::synchronize() const {
    if (_stream.isInitialized())
        Stream(_stream).synchronize();
}

void PhysicalParameter::shareTrainingEnabledFlag(std::shared_ptr<std::atomic<bool>> flag) {
    // isTrainingEnabled dereferences the flag without a test, so a null one must not get in.
    KAVO_CHECK(flag != nullptr);
    _trainingEnabled = std::move(flag);
}

std::shared_ptr<ParameterOptimizer> PhysicalParameter::getOwnOptimizer() const { return _declaration->getOwnOptimizer(); }

void PhysicalParameter::bindOptimizer(const std::shared_ptr<ParameterOptimizer> &fallback) {
    KAVO_CHECK(!_optimizer);
    if (!_gradient.has_value())
        return;
    // The declaration's own optimizer wins over the fallback; with neither, the parameter stays
    // unbound and enqueueUpdate does nothing.
    _optimizer = getOwnOptimizer() ? getOwnOptimizer() : fallback;
    if (!_optimizer)
        return;
    if (_sparseRows && !_optimizer->supportsSparseRowUpdates())
        throw std::invalid_argument("Parameter '" + getName() + "' is updated by sparse rows, but " + _optimizer->getClassName() +
                                    " cannot update only some rows of a parameter. Choose another optimizer or dense "
                                    "gradients (sparse_gradients=False).");
    _optimizerState = _optimizer->createState(getStorage(), _sparseRows != nullptr);
    if (_savedOptimizerState.has_value()) {
        try {
            restoreState(_optimizerState.value(), _savedOptimizerState.value(), _stream, getName());
        } catch (...) {
            // Unbinding lets bindOptimizer be called again despite its check for an existing
            // optimizer. The saved state is still held then, as it is released only after a
            // successful restore.
            _optimizer.reset();
            _optimizerState.reset();
            throw;
        }
        _savedOptimizerState.reset();
    }
    // From here on getTrainingView returns this second tensor instead of the storage;
    // enqueueProjection writes its contents.
    if (_optimizer->usesProjectedParameterForTraining(_optimizerState.value()))
        _projected = _storage.clone();
}

void PhysicalParameter::enqueueProjection(Stream stream) {
    // A projection exists only after bindOptimizer has set both the optimizer and its state, so
    // the enqueued work can use them without testing.
    if (!_projected.has_value())
        return;
    // The layer that owns this parameter outlives the work it enqueues (a stamp drains its
    // stream before its layers go), so the work refers to it directly.
    stream.enqueue([this]() { _optimizer->writeProjectedParameter(_storage, _optimizerState.value(), _projected.value()); });
}

void PhysicalParameter::useSparseRowUpdates() {
    // Binding checks that the optimizer supports sparse rows and creates its state accordingly, so
    // the choice can not change afterwards.
    KAVO_CHECK(!_optimizer);
    if (!_sparseRows)
        _sparseRows = std::make_shared<SparseRowGradient>();
}

void PhysicalParameter::enqueueUpdate(const OptimizerStep &step, Stream stream) {
    if (!_optimizer || !_gradient.has_value())
        return;
    // The trainer refuses accumulation for sparse-row parameters before any pass; nothing to keep.
    KAVO_CHECK(!(_sparseRows && step.accumulateGradients));
    // Accumulation is enqueued ahead of the step, so the step reads the summed gradient.
    if (!_sparseRows && (step.accumulateGradients || step.keepGradients))
        enqueueGradientAccumulation(step, stream);
    if (_sparseRows)
        stream.enqueue([this, step]() {
            // The rows and gradients are read when this work runs, not when it is enqueued, so
            // backward work queued earlier on the stream has filled them. The step is captured by
            // value because the caller's reference may be gone by then.
            _optimizer->stepSparseRows(_storage, _sparseRows->rows, _sparseRows->gradients, _optimizerState.value(), step);
        });
    else
        stream.enqueue([this, step]() { _optimizer->step(_storage, _gradient.value(), _optimizerState.value(), step); });
    // Constraints follow the step and the projection follows the constraints, so training passes
    // read a view of the constrained values.
    _declaration->enqueueConstraints(_storage, stream);
    enqueueProjection(stream);
}

void PhysicalParameter::enqueueGradientAccumulation(const OptimizerStep &step, Stream stream) {
    const Tensor gradient = _gradient.value();
    // The sum is written back into the gradient itself. With a first pass keeping 2 and a second
    // pass computing 3 with both flags set, the gradient becomes 5, the step uses 5, and 5 is kept
    // for the next pass.
    if (step.accumulateGradients && _keptGradientValid)
        enqueueSum({gradient, _keptGradient.value()}, gradient, stream);
    if (step.keepGradients) {
        // The tensor is created once and reused: forgetKeptGradient clears only the flag, and the
        // next kept gradient overwrites the old contents.
        if (!_keptGradient.has_value())
            _keptGradient = gradient.clone();
        _keptGradient->copyFromAsync(gradient, stream);
        _keptGradientValid = true;
    }
}

void PhysicalParameter::enqueueOptimizerReset(Stream stream) {
    if (!_optimizer)
        return;
    stream.enqueue([this]() { _optimizer->resetState(_optimizerState.value()); });
    // The reset changes the state the projection was computed from, so the projection is written
    // again even though the storage has not changed.
    enqueueProjection(stream);
}

}  // namespace KavoImplementation
