#include "DeepLearning/Api/Layers/Utility/ScaleGradient.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

bool ScaleGradient::isFloatingStorageType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16: return true;
        default: return false;
    }
}

ScaleGradient ScaleGradient::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_scale.has_value());
    KAVO_CHECK(std::isfinite(_scale.value()));
    ScaleGradient layer;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(_featureInput->getDataType(), _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._scale = _scale;
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json ScaleGradient::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["scale"] = getScale();
    j["ragged"] = isRagged();
    return j;
}

}  // namespace Kavo

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> ScaleGradient::stamp(StampContext &context) const {
    KAVO_ERROR("ScaleGradient layers cannot be placed yet: their computation is not available in this build.");
}

}  // namespace Kavo
