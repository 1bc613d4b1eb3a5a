/*
 * Runs batches through the stamps of a placed network and ties the network's declared parameters
 * and tensors to their placed counterparts. Construction walks the trainable layers once and
 * builds a table from parameter reference to the physical copies in all stamps; later lookups only
 * read it. A batch takes one path in all three modes: the stamp index is checked, logical inputs
 * are translated to the physical names that stamp knows, and the stamp runs the pass. Switching
 * dropout is the exception to working on one stamp, as it has to hold the pass locks of all of
 * them together.
 */
#include "DeepLearning/Api/Network/PlacedNetwork.h"

#include <stdexcept>

#include "DeepLearning/Api/Layers/Utility/RaggedNetworkInput.h"
#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/TrainableLayer.h"

namespace Kavo {

// The dropout setting is read from the member _network, because the parameter has been moved from
// by then. This relies on _network being declared before _trainingDropoutEnabled.
PlacedNetwork::PlacedNetwork(Network network,
                             std::vector<std::shared_ptr<KavoImplementation::StampedNetwork>> stampedNetworks,
                             bool inferenceOnly)
    : _network(std::move(network)),
      _stampedNetworks(std::move(stampedNetworks)),
      _inferenceOnly(inferenceOnly),
      _trainingDropoutEnabled(_network.isTrainingDropoutEnabled()) {
    // Needs both _network and _stampedNetworks in place, since it looks up each declared parameter
    // in every stamp.
    bindParameters();
}

// Collects each parameter's physical copies from every stamp; the copies then share one
// training switch, so a BoundParameter switches them all.
void PlacedNetwork::bindParameters() {
    for (const std::shared_ptr<Layer> &layer : _network.getTrainableLayers()) {
        // The cast is unchecked: it relies on getTrainableLayers returning nothing but
        // TrainableLayer objects.
        auto trainable = std::static_pointer_cast<TrainableLayer>(layer);
        for (const std::shared_ptr<ParameterSpecification> &declared : trainable->getParameters()) {
            auto state = std::make_shared<BoundParameter::State>();
            state->reference = ParameterReference(trainable->getParameterizableId(), declared->getName());
            state->trainable = declared->isTrainable();
            // One flag is created per parameter, not per stamp, and starts from the declared
            // setting.
            state->trainingEnabled = std::make_shared<std::atomic<bool>>(declared->isTrainingInitiallyEnabled());
            // A parameter without an optimizer of its own still counts as having one when the
            // network has a default.
            state->hasOptimizer = declared->hasOptimizer() || _network.getDefaultOptimizer() != nullptr;
            for (const std::shared_ptr<KavoImplementation::StampedNetwork> &stamp : _stampedNetworks) {
                // The API layer's id finds its counterpart in this stamp. A missing or
                // non-trainable counterpart gives null here and is caught by the check, before it
                // is dereferenced.
                auto physical = std::dynamic_pointer_cast<KavoImplementation::TrainableLayer>(stamp->getLayerForApiLayer(layer->getId()));
                KAVO_CHECK(physical != nullptr);
                std::shared_ptr<KavoImplementation::PhysicalParameter> parameter = physical->getParameter(declared->getName());
                parameter->shareTrainingEnabledFlag(state->trainingEnabled);
                // Stamps are visited in index order, so entry i of this list belongs to stamp i.
                state->stamps.push_back(std::move(parameter));
            }
            // The map sorts by reference, so this list is what preserves the order of declaration.
            _boundParameterOrder.push_back(state->reference);
            _boundParameters.emplace(state->reference, BoundParameter(state));
        }
    }
}

// Both an uninitialized reference and one this network does not know throw std::invalid_argument,
// so a returned parameter is always one bound at construction.
BoundParameter PlacedNetwork::resolveParameterReference(const ParameterReference &parameterReference) const {
    if (!parameterReference.isInitialized())
        throw std::invalid_argument("PlacedNetwork.resolve_parameter_reference: the parameter reference is not initialized.");
    auto it = _boundParameters.find(parameterReference);
    if (it == _boundParameters.end())
        throw std::invalid_argument("Placed network " + getNetworkName() + " has no parameter '" +
                                    parameterReference.getParameterName() + "' of layer " +
                                    std::to_string(parameterReference.getParameterizableId()) + ".");
    return it->second;
}

// Results keep the order of the references, repeats included. The first one that cannot be
// resolved throws, and no partial list is returned.
std::vector<BoundParameter> PlacedNetwork::resolveParameterReferences(const std::vector<ParameterReference> &parameterReferences) const {
    std::vector<BoundParameter> bound;
    bound.reserve(parameterReferences.size());
    for (const ParameterReference &reference : parameterReferences)
        bound.push_back(resolveParameterReference(reference));
    return bound;
}

std::vector<BoundParameter> PlacedNetwork::getBoundParameters() const { return resolveParameterReferences(_boundParameterOrder); }

// The stamp is picked first because the translation of the inputs depends on which physical inputs
// it has; a bad index therefore throws before the batch is looked at.
std::map<std::string, KavoImplementation::LogicalTensor> PlacedNetwork::inferLogical(const Batch &batch, uint64_t stampIndex) {
    KavoImplementation::StampedNetwork &stamped = stampFor(stampIndex, "PlacedNetwork.infer");
    return stamped.infer(physicalInputs(batch, stamped));
}

std::map<std::string, KavoImplementation::LogicalTensor> PlacedNetwork::evaluateLogical(const Batch &batch,
                                                                                         uint64_t stampIndex,
                                                                                         uint32_t numValidExamples) {
    KavoImplementation::StampedNetwork &stamped = stampFor(stampIndex, "PlacedNetwork.evaluate");
    return stamped.evaluate(physicalInputs(batch, stamped), numValidExamples);
}

std::map<std::string, KavoImplementation::LogicalTensor> PlacedNetwork::trainLogical(const Batch &batch,
                                                                                      uint64_t stampIndex,
                                                                                      uint32_t numValidExamples,
                                                                                      const KavoImplementation::OptimizerStep &step) {
    KavoImplementation::StampedNetwork &stamped = stampFor(stampIndex, "PlacedNetwork.train");
    return stamped.train(physicalInputs(batch, stamped), numValidExamples, step);
}

// The operation name only serves the message, so the caller sees which call had the bad index.
// With two stamps, 0 and 1 pass and 2 throws; with no stamps every index throws.
KavoImplementation::StampedNetwork &PlacedNetwork::stampFor(uint64_t stampIndex, const char *operation) const {
    if (stampIndex >= _stampedNetworks.size())
        throw std::out_of_range(std::string(operation) + ": stamp index " + std::to_string(stampIndex) + " is out of range; " +
                                "the network has " + std::to_string(_stampedNetworks.size()) + " stamps.");
    return *_stampedNetworks[stampIndex];
}

std::map<std::string, KavoImplementation::Tensor> PlacedNetwork::physicalInputs(const Batch &batch,
                                                                                 const KavoImplementation::StampedNetwork &stamped) const {
    // A logical ragged input arrives as its values and offsets inputs; a ragged input that shares
    // another's partition may arrive as its values alone.
    std::map<std::string, KavoImplementation::Tensor> inputs;
    for (const auto &[name, value] : batch.getValues()) {
        // A dense input of the stamp's own (the usual case) needs no ragged component names.
        const auto *dense = std::get_if<KavoImplementation::Tensor>(&value);
        // Names the stamp does not know fall through, since they may be logical names of ragged
        // inputs.
        if (dense != nullptr && stamped.hasNetworkInput(name)) {
            inputs[name] = *dense;
            continue;
        }
        const std::string valuesName = RaggedNetworkInput::Builder::valuesInputName(name);
        const std::string offsetsName = RaggedNetworkInput::Builder::offsetsInputName(name);
        // A ragged value "x" becomes up to two entries, one under the values name and one under
        // the offsets name of "x".
        if (const auto *ragged = std::get_if<KavoImplementation::RaggedTensor>(&value)) {
            if (!stamped.hasNetworkInput(valuesName))
                throw std::invalid_argument("Network input '" + name + "' was given a ragged tensor, but the network has no "
                                            "ragged input of that name.");
            inputs[valuesName] = ragged->getValues();
            // No offsets input means the partition is taken from another input, so the offsets
            // given here are dropped.
            if (stamped.hasNetworkInput(offsetsName))
                inputs[offsetsName] = ragged->getRowPartitionRuntime().getOffsets();
            continue;
        }
        // A dense tensor carries no offsets, and this input needs them, so accepting it would
        // leave the offsets input unfed.
        if (stamped.hasNetworkInput(valuesName) && stamped.hasNetworkInput(offsetsName))
            throw std::invalid_argument("Network input '" + name + "' is a ragged input with its own row partition: give "
                                        "it a kavo.physical.PhysicalRaggedTensor.");
        // With a shared partition, a dense tensor is enough and is taken as the values. A name
        // that matches nothing is passed on unchanged; it is not rejected here.
        if (stamped.hasNetworkInput(valuesName))
            inputs[valuesName] = *dense;
        else
            inputs[name] = *dense;
    }
    return inputs;
}

void PlacedNetwork::setTrainingDropoutEnabled(bool enabled) {
    // Wait for the passes of other threads and drain submitted work, so that no batch runs half
    // with the old setting. Stamps are always locked in index order.
    std::vector<std::unique_lock<std::mutex>> passes;
    // The locks gather in the vector and are released together on return, so all stamps are held
    // while the setting changes. Each stamp is locked before it is drained; the other way round,
    // another thread could submit a pass in between.
    for (const std::shared_ptr<KavoImplementation::StampedNetwork> &stamp : _stampedNetworks) {
        passes.push_back(stamp->lockPasses());
        KavoImplementation::Stream(stamp->getStream()).synchronize();
    }
    _trainingDropoutEnabled = enabled;
    // The network description has its own copy of the setting, and both are updated under the
    // locks to stay equal.
    _network.setTrainingDropoutEnabled(enabled);
}

// Matching goes by original id, so a tensor of the API network finds its counterpart in the copy
// kept here, even where the two ids differ. The message reports the tensor's own id, not the
// original one used for the search.
Tensor PlacedNetwork::resolveApiTensor(const Tensor &tensor) const {
    std::optional<Tensor> own = _network.getApiTensorByOriginalId(tensor.getOriginalId());
    if (!own.has_value())
        throw std::invalid_argument("Tensor " + std::to_string(tensor.getId()) + " is not part of placed network " +
                                    getNetworkName() + ".");
    return own.value();
}

// Element i of the result belongs to element i of the argument; one foreign tensor makes the whole
// call throw.
std::vector<Tensor> PlacedNetwork::resolveApiTensors(const std::vector<Tensor> &tensors) const {
    std::vector<Tensor> resolved;
    resolved.reserve(tensors.size());
    for (const Tensor &tensor : tensors)
        resolved.push_back(resolveApiTensor(tensor));
    return resolved;
}

// Stamp 0 answers for all stamps, and a network without stamps has no inputs. The second test lets
// a ragged input be found by its logical name, which the stamp knows only through its values
// input.
bool PlacedNetwork::hasNetworkInput(const std::string &name) const {
    return !_stampedNetworks.empty() &&
           (_stampedNetworks[0]->hasNetworkInput(name) ||
            _stampedNetworks[0]->hasNetworkInput(RaggedNetworkInput::Builder::valuesInputName(name)));
}

// Returns the stamp's physical names, so a ragged input shows up under its component names and not
// its logical one. The index is checked in getStampedNetwork, not in stampFor.
std::vector<std::string> PlacedNetwork::getNetworkInputNames(uint64_t stampIndex) {
    return getStampedNetwork(stampIndex).getNetworkInputNames();
}

}  // namespace Kavo
