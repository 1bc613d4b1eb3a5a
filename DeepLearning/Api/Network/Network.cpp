/*
 * Records the layers of a network as they are added, indexes which layer produces and which layers
 * consume each tensor, and answers graph questions from those indexes. addLayer fills the lists
 * and maps; validation, the topological order and the lookups only read them, so their answers
 * cover just the layers added so far. validateGraph checks names, then missing producers, then
 * unread outputs, and compares the length of getTopologicalOrder with the layer count to find
 * cycles. The JSON description is built layer by layer in the order of adding, with tensor ids
 * from a saved network put back. The training and dropout switches are passed on to the layers
 * that support them.
 */
#include "DeepLearning/Api/Network/Network.h"

#include <algorithm>
#include <deque>
#include <sstream>
#include <stdexcept>

#include "DeepLearning/Api/Layers/TrainableLayer.h"
#include "DeepLearning/Implementation/Layers/TrainingDropoutControllable.h"
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"
#include "DeepLearning/Api/Network/SavedModel.h"
#include "Utilities/Random/Philox.h"

namespace Kavo {
namespace {

std::string describeLayer(const Layer &layer) { return layer.getLayerType() + " layer " + std::to_string(layer.getId()); }

// Used in error messages: the extents are separated by spaces, so a tensor with dimensions 64 and
// 128 ends in [64 128], and one without dimensions ends in [].
std::string describeTensorBriefly(const Tensor &tensor) {
    std::ostringstream text;
    text << "tensor " << tensor.getId() << " ("
         << KavoImplementation::TensorDescriptor::getElementTypeName(tensor.getDataType()) << " [";
    std::vector<uint64_t> dimensions = tensor.getDimensions();
    for (size_t i = 0; i < dimensions.size(); ++i)
        text << (i ? " " : "") << dimensions[i];
    text << "])";
    return text.str();
}

}  // namespace

// The seed hashes _networkName after the argument was moved into it, which relies on the name
// being declared before the seed in the class, since members are initialized in declaration order.
Network::Network(std::string networkName)
    : _networkName(std::move(networkName)),
      _parameterInitializationSeed(KavoImplementation::Philox::mixString(0, _networkName.data(), _networkName.size())) {}

std::string Network::statusCodeToString(StatusCode statusCode) const {
    switch (statusCode) {
        case StatusCode::SUCCESS: return "success";
        case StatusCode::FLOATING_INPUT: return "floating input";
        case StatusCode::DANGLING_OUTPUT: return "dangling output";
        case StatusCode::GPU_OUT_OF_MEMORY: return "GPU out of memory";
        case StatusCode::DUPLICATE_NAMED_NETWORK_INPUT: return "duplicate named network input";
        case StatusCode::DUPLICATE_NAMED_NETWORK_OUTPUT: return "duplicate named network output";
        case StatusCode::DEADLOCK_CYCLE: return "deadlock cycle";
    }
    // Reached only by a value outside the enumeration, such as a cast integer, because every
    // enumerator returns above.
    throw std::invalid_argument("Unknown Network::StatusCode " + std::to_string(static_cast<int32_t>(statusCode)) + ".");
}

void Network::addLayer(std::shared_ptr<Layer> layer) {
    KAVO_CHECK(layer != nullptr);
    // Everything is checked before anything is recorded, so a refused layer leaves no trace.
    for (const std::shared_ptr<Layer> &existing : _layers)
        if (existing->getId() == layer->getId())
            throw std::runtime_error(describeLayer(*layer) + " was already added to network " + _networkName + ".");
    std::vector<Tensor> outputs = layer->getAllOutputTensors();
    for (const Tensor &output : outputs) {
        auto producer = _producerByTensorId.find(output.getId());
        if (producer != _producerByTensorId.end())
            throw std::runtime_error(describeTensorBriefly(output) + " is already produced by " +
                                     describeLayer(*producer->second) + "; " + describeLayer(*layer) +
                                     " cannot produce it too.");
    }
    // Fetched before the first list is changed, so that an exception thrown here still leaves the
    // network as it was.
    std::vector<Tensor> inputs = layer->getAllInputTensors();

    _layers.push_back(layer);
    // Membership in _trainableLayers is decided here alone; the static casts to TrainableLayer
    // further down depend on it.
    if (std::dynamic_pointer_cast<TrainableLayer>(layer))
        _trainableLayers.push_back(layer);
    for (const Tensor &output : outputs) {
        _producerByTensorId[output.getId()] = layer;
        // emplace keeps the first tensor recorded under an original id, so a later tensor sharing
        // that id does not replace it. addApiTensorAlias, in contrast, overwrites the entry.
        _apiTensorByOriginalId.emplace(output.getOriginalId(), output);
    }
    for (const Tensor &input : inputs) {
        std::vector<std::shared_ptr<Layer>> &consumers = _consumersByTensorId[input.getId()];
        // A layer that reads the same tensor through two inputs is listed once as its consumer.
        // getTopologicalOrder relies on this and counts the repeated uses itself.
        if (std::find(consumers.begin(), consumers.end(), layer) == consumers.end())
            consumers.push_back(layer);
        _apiTensorByOriginalId.emplace(input.getOriginalId(), input);
    }
    // A layer added after setTrainingDropoutEnabled takes over the network's current setting, so
    // the order of the two calls does not matter.
    if (auto controllable = std::dynamic_pointer_cast<KavoImplementation::TrainingDropoutControllable>(layer))
        controllable->setTrainingDropoutEnabled(_trainingDropoutEnabled);
}

// The id may also be one from a saved network, registered through addApiTensorAlias. An unknown id
// gives an empty optional, not an exception.
std::optional<Tensor> Network::getApiTensorByOriginalId(uint64_t originalId) const {
    auto it = _apiTensorByOriginalId.find(originalId);
    if (it == _apiTensorByOriginalId.end())
        return std::nullopt;
    return it->second;
}

// Null means that no added layer outputs the tensor; validateGraph reports such an input as
// floating.
std::shared_ptr<Layer> Network::getProducer(const Tensor &tensor) const {
    auto it = _producerByTensorId.find(tensor.getId());
    return it == _producerByTensorId.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Layer>> Network::getConsumers(const Tensor &tensor) const {
    auto it = _consumersByTensorId.find(tensor.getId());
    return it == _consumersByTensorId.end() ? std::vector<std::shared_ptr<Layer>>{} : it->second;
}

// Stores the message and hands the code back, so that a check can record its failure and leave
// validateGraph in one return statement.
Network::StatusCode Network::failValidation(StatusCode code, const std::string &detail) {
    _lastGraphValidationError = "Network " + _networkName + " failed graph validation (" + statusCodeToString(code) + "): " + detail;
    return code;
}

// Stops at the first failure, so only one problem is reported per call. Inputs and outputs have
// separate name sets: an input and an output may share a name, but two inputs may not.
Network::StatusCode Network::validateGraph() {
    std::set<std::string> inputNames;
    std::set<std::string> outputNames;
    for (const std::shared_ptr<Layer> &layer : _layers) {
        if (auto input = std::dynamic_pointer_cast<NetworkInput>(layer)) {
            if (!inputNames.insert(input->getName()).second)
                return failValidation(StatusCode::DUPLICATE_NAMED_NETWORK_INPUT,
                                      "more than one NetworkInput is named \"" + input->getName() + "\".");
        }
        if (auto output = std::dynamic_pointer_cast<NetworkOutput>(layer)) {
            if (!outputNames.insert(output->getName()).second)
                return failValidation(StatusCode::DUPLICATE_NAMED_NETWORK_OUTPUT,
                                      "more than one NetworkOutput is named \"" + output->getName() + "\".");
        }
    }
    // Must come before the cycle check, because getTopologicalOrder ignores inputs without a
    // producer and would order their layers as if nothing were missing.
    for (const std::shared_ptr<Layer> &layer : _layers)
        for (const Tensor &input : layer->getAllInputTensors())
            if (getProducer(input) == nullptr)
                return failValidation(StatusCode::FLOATING_INPUT,
                                      describeTensorBriefly(input) + " is an input of " + describeLayer(*layer) +
                                          ", but no layer of the network produces it.");
    for (const std::shared_ptr<Layer> &layer : _layers) {
        // Layers whose outputs leave the network need no consumer inside it, so they are exempt
        // from the dangling check.
        if (layer->outputsLeaveNetwork())
            continue;
        for (const Tensor &output : layer->getAllOutputTensors())
            if (getConsumers(output).empty())
                return failValidation(StatusCode::DANGLING_OUTPUT,
                                      describeTensorBriefly(output) + " is produced by " + describeLayer(*layer) +
                                          ", but no layer of the network consumes it (connect it to a NetworkOutput, "
                                          "a loss or a Stub).");
    }
    std::vector<std::shared_ptr<Layer>> order = getTopologicalOrder();
    // A layer enters the order only once all its produced inputs are available, which never
    // happens on a cycle, so a shorter order proves that one exists.
    if (order.size() != _layers.size()) {
        std::set<uint64_t> ordered;
        for (const std::shared_ptr<Layer> &layer : order)
            ordered.insert(layer->getId());
        std::string members;
        for (const std::shared_ptr<Layer> &layer : _layers)
            if (!ordered.count(layer->getId()))
                members += (members.empty() ? "" : ", ") + describeLayer(*layer);
        return failValidation(StatusCode::DEADLOCK_CYCLE, "these layers depend on each other in a cycle: " + members + ".");
    }
    // Removes the message of an earlier failed call, so that a network that now passes does not
    // still report it.
    _lastGraphValidationError.clear();
    return StatusCode::SUCCESS;
}

// Counts for each layer the inputs still waiting for a producer, and releases the layer when that
// count reaches zero. The queue is first in, first out and seeded in the order of adding, so the
// same declaration gives the same order.
std::vector<std::shared_ptr<Layer>> Network::getTopologicalOrder() const {
    std::map<uint64_t, size_t> pendingInputs;
    std::deque<std::shared_ptr<Layer>> ready;
    for (const std::shared_ptr<Layer> &layer : _layers) {
        size_t produced = 0;
        for (const Tensor &input : layer->getAllInputTensors())
            if (getProducer(input) != nullptr)
                ++produced;
        pendingInputs[layer->getId()] = produced;
        if (produced == 0)
            ready.push_back(layer);
    }
    std::vector<std::shared_ptr<Layer>> order;
    while (!ready.empty()) {
        std::shared_ptr<Layer> layer = ready.front();
        ready.pop_front();
        order.push_back(layer);
        for (const Tensor &output : layer->getAllOutputTensors())
            for (const std::shared_ptr<Layer> &consumer : getConsumers(output)) {
                std::vector<Tensor> consumerInputs = consumer->getAllInputTensors();
                // Pending counts input slots, not distinct tensors, so all slots fed by this
                // output are settled at once. A layer using one tensor twice starts at 2 and drops
                // by 2 to 0; a layer fed by two different tensors goes from 2 to 1 to 0.
                size_t uses = std::count(consumerInputs.begin(), consumerInputs.end(), output);
                size_t &pending = pendingInputs[consumer->getId()];
                // The minimum keeps the unsigned count from wrapping below zero.
                pending -= std::min(pending, uses);
                if (pending == 0 && uses > 0)
                    ready.push_back(consumer);
            }
    }
    return order;
}

namespace {

// Rewrites the original id of every tensor description ({"id", "original_id", ...}) found in a
// layer's description whose tensor came from a saved network.
void restoreSavedOriginalIds(nlohmann::json &description, const std::map<uint64_t, uint64_t> &savedOriginalIdByTensorId) {
    if (description.is_object()) {
        auto id = description.find("id");
        auto original = description.find("original_id");
        // The lookup goes by the tensor's current id, not its original one. After
        // addApiTensorAlias(5, tensor) for a tensor with id 42, a description with id 42 gets
        // original_id 5, while its id stays 42.
        if (id != description.end() && original != description.end() && id->is_number_unsigned()) {
            auto saved = savedOriginalIdByTensorId.find(id->get<uint64_t>());
            if (saved != savedOriginalIdByTensorId.end())
                *original = saved->second;
        }
    }
    // Arrays and objects are both descended into, so descriptions nested at any depth are reached;
    // plain values end the recursion.
    if (description.is_structured())
        for (nlohmann::json &child : description)
            restoreSavedOriginalIds(child, savedOriginalIdByTensorId);
}

}  // namespace

nlohmann::json Network::architectureJson() const {
    nlohmann::json layers = nlohmann::json::array();
    for (const std::shared_ptr<Layer> &layer : _layers) {
        nlohmann::json description = layer->architectureJson();
        // A layer that describes itself as null is left out of the list altogether.
        if (description.is_null())
            continue;
        if (!_savedOriginalIdByTensorId.empty())
            restoreSavedOriginalIds(description, _savedOriginalIdByTensorId);
        layers.push_back(std::move(description));
    }
    nlohmann::json architecture;
    architecture["network_name"] = _networkName;
    architecture["layers"] = std::move(layers);
    return architecture;
}

// Non-finite settings are spelled as the saved model spells them: a plain dump would print null.
std::string Network::getArchitectureJson() const { return withNonFiniteNumbersSpelled(architectureJson()).dump(); }

void Network::freezeTraining() {
    for (const std::shared_ptr<Layer> &layer : _trainableLayers)
        std::static_pointer_cast<TrainableLayer>(layer)->freezeTraining();
}

void Network::unfreezeTraining() {
    for (const std::shared_ptr<Layer> &layer : _trainableLayers)
        std::static_pointer_cast<TrainableLayer>(layer)->unfreezeTraining();
}

// References are appended layer by layer, so their order follows the order in which the trainable
// layers were added.
std::vector<ParameterReference> Network::getTrainableParameterReferences(bool trainingEnabledOnly) const {
    std::vector<ParameterReference> references;
    for (const std::shared_ptr<Layer> &layer : _trainableLayers) {
        std::vector<ParameterReference> own =
            std::static_pointer_cast<TrainableLayer>(layer)->getParameterReferences(true, trainingEnabledOnly);
        references.insert(references.end(), own.begin(), own.end());
    }
    return references;
}

void Network::setTrainingDropoutEnabled(bool enabled) {
    // Remembered as well as passed on, because addLayer applies it to layers that join later.
    _trainingDropoutEnabled = enabled;
    for (const std::shared_ptr<Layer> &layer : _layers)
        if (auto controllable = std::dynamic_pointer_cast<KavoImplementation::TrainingDropoutControllable>(layer))
            controllable->setTrainingDropoutEnabled(enabled);
}

// Counts the layers that can be switched, whether dropout is currently on or off.
uint32_t Network::getNumTrainingDropoutControllableLayers() const {
    uint32_t count = 0;
    for (const std::shared_ptr<Layer> &layer : _layers)
        if (std::dynamic_pointer_cast<KavoImplementation::TrainingDropoutControllable>(layer))
            ++count;
    return count;
}

}  // namespace Kavo
