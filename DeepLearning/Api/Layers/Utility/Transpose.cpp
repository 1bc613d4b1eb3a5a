#include "DeepLearning/Api/Layers/Utility/Transpose.h"

#include <utility>

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

Transpose::Builder &Transpose::Builder::network(Network &network) {
    KAVO_CHECK(!this->_network.has_value());
    _network = &network;
    return *this;
}

Transpose::Builder &Transpose::Builder::featureInput(const Tensor &featureInput) {
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    KAVO_CHECK(featureInput.getDimensions().size() >= 2);
    _featureInput = featureInput;
    return *this;
}

Transpose::Builder &Transpose::Builder::featureInput(const RaggedTensor &featureInput) {
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    KAVO_CHECK(featureInput.getTrailingDimensions().size() >= 2);
    _raggedFeatureInput = featureInput;
    _featureInput = featureInput.getValues();
    return *this;
}

Transpose::Builder &Transpose::Builder::outputDataType(DataType outputDataType) {
    KAVO_CHECK(!this->_outputDataType.has_value());
    KAVO_CHECK(KavoImplementation::isStorageDataType(outputDataType));
    _outputDataType = outputDataType;
    return *this;
}

Transpose Transpose::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    // A ragged values tensor is [capacity, ..., X, Y]: its last two axes are the trailing ones.
    std::swap(dimensions[dimensions.size() - 2], dimensions[dimensions.size() - 1]);

    Transpose layer;
    layer._outputDataType = _outputDataType.value_or(_featureInput->getDataType());
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(layer._outputDataType, dimensions);
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json Transpose::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["output_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_outputDataType);
    j["ragged"] = isRagged();
    return j;
}

}  // namespace Kavo

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Transpose::stamp(StampContext &context) const {
    KAVO_ERROR("Transpose layers cannot be placed yet: their computation is not available in this build.");
}

}  // namespace Kavo
