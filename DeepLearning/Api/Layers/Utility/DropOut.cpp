#include "DeepLearning/Api/Layers/Utility/DropOut.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

DropOut DropOut::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_dropProportion.has_value());
    const DataType dataType = _featureInput->getDataType();
    if (dataType != DataType::FP16 && dataType != DataType::FP32 && dataType != DataType::FP64 && dataType != DataType::BF16)
        throw std::invalid_argument("DropOut supports FP16, FP32, FP64, and BF16 values.");
    DropOut layer;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(dataType, _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer._dropProportion = _dropProportion.value();
    layer.addToNetwork(_network.value());
    return layer;
}

std::vector<Tensor> DropOut::getAllInputTensors() const {
    std::vector<Tensor> inputs = Layer::getAllInputTensors();
    if (_raggedFeatureInput.has_value())
        inputs.push_back(_raggedFeatureInput->getOffsets());
    return inputs;
}

int DropOut::getConnectionType(Tensor tensor) const {
    if (_raggedFeatureInput.has_value() && tensor == _raggedFeatureInput->getOffsets())
        return 1;
    return Layer::getConnectionType(tensor);
}

nlohmann::json DropOut::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    if (_raggedFeatureInput.has_value())
        j["offsets"] = _raggedFeatureInput->getOffsets().architectureJson();
    j["drop_proportion"] = _dropProportion;
    j["ragged"] = isRagged();
    return j;
}

}  // namespace Kavo

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> DropOut::stamp(StampContext &context) const {
    KAVO_ERROR("DropOut layers cannot be placed yet: their computation is not available in this build.");
}

}  // namespace Kavo
