/*
 * Creates, fills and updates the parameters of a layer, while subclasses supply the computation.
 * At compile time each parameter is allocated, filled from a saved value or by its initializer
 * and, unless the layer is inference-only, bound to an optimizer; the subclass hook runs last. In
 * a backward pass the subclass enqueues errors and gradients first, then the updates are enqueued.
 * The same test, needsGradient, decides whether gradients are requested and which parameters are
 * updated.
 */
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Layers/StampedNetwork.h"
#include "Utilities/Random/Philox.h"

namespace KavoImplementation {

TrainableLayer::TrainableLayer(uint32_t numInputs,
                               uint32_t numOutputs,
                               const ParameterDeclarations &parameters,
                               TrainableLayerSettings settings)
    : MultiConnectionLayer(numInputs, numOutputs), _settings(std::move(settings)) {
    for (const std::shared_ptr<const ParameterDeclaration> &declared : parameters) {
        KAVO_CHECK(declared != nullptr);
        _parameters.push_back(std::make_shared<PhysicalParameter>(declared));
    }
}

// The first match in declaration order wins. An unknown name throws, so a miss never comes back as
// a null pointer.
std::shared_ptr<PhysicalParameter> TrainableLayer::getParameter(const std::string &name) const {
    for (const std::shared_ptr<PhysicalParameter> &parameter : _parameters)
        if (parameter->getName() == name)
            return parameter;
    throw std::invalid_argument(getLayerType() + " has no parameter named '" + name + "'.");
}

void TrainableLayer::refuseUnknownSavedParameter(const std::string &name, const std::string &what) const {
    for (const std::shared_ptr<PhysicalParameter> &parameter : _parameters)
        if (parameter->getName() == name)
            return;
    // Reached only when no name matched. Parameters w and b are listed as 'w', 'b'; a layer
    // without parameters leaves the string empty and the message says none.
    std::string names;
    for (const std::shared_ptr<PhysicalParameter> &parameter : _parameters)
        names += (names.empty() ? "'" : ", '") + parameter->getName() + "'";
    throw std::runtime_error("The saved network holds " + what + " for parameter '" + name + "' of " + getLayerType() +
                             ", which has no parameter of that name; its parameters are " +
                             (names.empty() ? std::string("none") : names) + ".");
}

bool TrainableLayer::learns() const { return !isInferenceOnly() && !isTrainingFrozen(); }

bool TrainableLayer::needsGradient(const PhysicalParameter &parameter) const {
    return learns() && parameter.getGradient().has_value() && parameter.isTrainingEnabled();
}

PhysicalParameter::StorageContext TrainableLayer::makeStorageContext() const {
    std::unordered_map<std::string, Tensor> inputs;
    // If the first input has no tensor, the context is built from an empty map.
    if (_inputs[0].featureInput.has_value())
        inputs.emplace("feature_input", _inputs[0].featureInput.value());
    return PhysicalParameter::StorageContext(std::move(inputs));
}

std::pair<uint64_t, uint64_t> TrainableLayer::getInitializerFans(const PhysicalParameter &parameter) const {
    // Reads the dimensions of the allocated storage, so compileImpl must call allocate before it
    // asks for the fans.
    return parameter.getDeclaration().getFans(parameter.getStorage().getDimensions());
}

void TrainableLayer::compileImpl() {
    KAVO_CHECK_TEXT(_stream.isInitialized(), "stream.isInitialized()");
    // A saved value or state that names none of the parameters would be dropped without a word,
    // and the parameter it was saved for would start from its initializer.
    for (const auto &[name, value] : _savedValues)
        refuseUnknownSavedParameter(name, "a value");
    for (const auto &[name, state] : _savedOptimizerStates)
        refuseUnknownSavedParameter(name, "an optimizer state");
    const PhysicalParameter::StorageContext context = makeStorageContext();
    for (const std::shared_ptr<PhysicalParameter> &parameter : _parameters) {
        parameter->allocate(context, getPlacement(), !isInferenceOnly());
        const auto [fanIn, fanOut] = getInitializerFans(*parameter);
        const std::string &name = parameter->getName();
        // The seed comes from the layer's seed and the parameter's name, not its position, so
        // reordering the declarations leaves each parameter's seed as it was.
        const uint64_t seed = Philox::mixString(_settings.parameterSeed, name.data(), name.size());
        auto saved = _savedValues.find(name);
        if (saved != _savedValues.end())
            parameter->enqueueLoad(saved->second, _stream);
        else
            parameter->enqueueInitialization(fanIn, fanOut, seed, _stream);
        if (!isInferenceOnly()) {
            parameter->bindOptimizer(_settings.defaultOptimizer);
            // Enqueued after the fill on the same stream, so it follows loaded and freshly
            // initialized values alike.
            parameter->enqueueProjection(_stream);
            // A saved optimizer state is loaded only after bindOptimizer, and an inference-only
            // layer leaves it unused.
            auto state = _savedOptimizerStates.find(name);
            if (state != _savedOptimizerStates.end())
                parameter->enqueueOptimizerStateLoad(state->second, _stream);
        }
    }
    compileTrainable();
}

void TrainableLayer::computeBackward(uint32_t batchSize) {
    // One parameter that needs a gradient is enough to request gradients for the pass.
    // backPropagate runs even when none does, because the layers before this one may still need
    // the error outputs.
    bool anyGradient = false;
    for (const std::shared_ptr<PhysicalParameter> &parameter : _parameters)
        anyGradient = anyGradient || needsGradient(*parameter);
    backPropagate(batchSize, anyGradient);
    if (anyGradient)
        enqueueParameterUpdates();
}

void TrainableLayer::enqueueParameterUpdates() {
    // Read once per pass, so all parameters are updated with the same step; a layer without a
    // stamp uses a default-constructed one.
    const OptimizerStep step = _settings.stampedNetwork ? _settings.stampedNetwork->getOptimizerStep() : OptimizerStep{};
    for (const std::shared_ptr<PhysicalParameter> &parameter : _parameters)
        if (needsGradient(*parameter))
            parameter->enqueueUpdate(step, _stream);
}

}  // namespace KavoImplementation
