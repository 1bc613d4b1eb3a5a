/*
 * Supplies the shared behaviour of API layers: looking up which tensors belong to a layer,
 * estimating output memory, and starting the JSON description. The base class answers from one
 * optional input and output pair, while MultiConnectionLayer answers from parallel vectors and two
 * maps that addConnection() fills together. Adding a layer to a network hands over a duplicate, so
 * a layer should be complete by then.
 */
#include "DeepLearning/Api/Layers/Layer.h"

#include <cctype>

#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::multiplyChecked;

// Counting starts at 1, and both the constructor and cloneWithNewId() draw from this counter.
std::atomic<uint64_t> Layer::nextId{1};

std::vector<Tensor> Layer::getOutputsFromInput(Tensor inputTensor) {
    if (_featureInput.has_value() && _featureInput.value() == inputTensor && _featureOutput.has_value())
        return {_featureOutput.value()};
    return {};
}

uint64_t Layer::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    if (!_featureOutput.has_value())
        return 0;
    bool overflowed = false;
    uint64_t bytes = multiplyChecked(batchSize, _featureOutput->getTotalSizeInBytes(), overflowed);
    // Saturating makes an oversized estimate look too large to fit, where a wrapped product could
    // look small.
    return overflowed ? UINT64_MAX : bytes;
}

int Layer::getConnectionType(Tensor tensor) const {
    if ((_featureInput.has_value() && _featureInput.value() == tensor) ||
        (_featureOutput.has_value() && _featureOutput.value() == tensor))
        return 0;
    KAVO_UNREACHABLE();
}

std::vector<Tensor> Layer::getAllInputTensors() const {
    if (_featureInput.has_value())
        return {_featureInput.value()};
    return {};
}

std::vector<Tensor> Layer::getAllOutputTensors() const {
    if (_featureOutput.has_value())
        return {_featureOutput.value()};
    return {};
}

void Layer::addToNetwork(Network *network) {
    KAVO_CHECK(network != nullptr);
    network->addLayer(duplicate());
}

std::string Layer::toSnakeCase(const std::string &typeName) {
    std::string snake;
    for (size_t i = 0; i < typeName.size(); ++i) {
        // The cast matters because isupper() and tolower() are undefined for negative char values.
        unsigned char c = static_cast<unsigned char>(typeName[i]);
        if (std::isupper(c)) {
            // The first letter gets no underscore and each later capital gets its own, so
            // "FP8Layer" becomes "f_p8_layer".
            if (i != 0)
                snake += '_';
            snake += static_cast<char>(std::tolower(c));
        } else {
            snake += static_cast<char>(c);
        }
    }
    return snake;
}

nlohmann::json Layer::architectureJsonBase() const {
    nlohmann::json j;
    j["version"] = getLayerVersion();
    j["layer_type"] = toSnakeCase(getLayerType());
    j["id"] = _id;
    return j;
}

uint64_t MultiConnectionLayer::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    if (_featureOutputs.empty())
        return 0;
    bool overflowed = false;
    // The first output's size stands for all outputs: three outputs of 1000 bytes at batch size 8
    // give 8000, then 24000 bytes.
    uint64_t bytes = multiplyChecked(batchSize, _featureOutputs[0].getTotalSizeInBytes(), overflowed);
    bytes = multiplyChecked(bytes, _featureOutputs.size(), overflowed);
    return overflowed ? UINT64_MAX : bytes;
}

int MultiConnectionLayer::getConnectionType(Tensor tensor) const {
    for (size_t i = 0; i < _featureInputs.size(); ++i)
        if (_featureInputs[i] == tensor)
            return 0;
    for (size_t i = 0; i < _featureOutputs.size(); ++i)
        if (_featureOutputs[i] == tensor)
            return 0;
    KAVO_UNREACHABLE();
}

Tensor MultiConnectionLayer::getFeatureOutput(Tensor inputTensor) const {
    auto it = _outputTensorFromInputTensor.find(inputTensor);
    KAVO_CHECK_TEXT(it != _outputTensorFromInputTensor.end(), "it != outputTensorFromInputTensor.end()");
    return it->second;
}

Tensor MultiConnectionLayer::getFeatureInput(Tensor outputTensor) const {
    auto it = _inputTensorFromOutputTensor.find(outputTensor);
    KAVO_CHECK_TEXT(it != _inputTensorFromOutputTensor.end(), "it != inputTensorFromOutputTensor.end()");
    return it->second;
}

// Vectors and maps must change together, since the lookups by tensor read the maps while
// enumeration and memory estimates read the vectors.
void MultiConnectionLayer::addConnection(const Tensor &input, const Tensor &output) {
    _featureInputs.push_back(input);
    _featureOutputs.push_back(output);
    _outputTensorFromInputTensor[input] = output;
    _inputTensorFromOutputTensor[output] = input;
}

}  // namespace Kavo
