/*
 * Builds the gradient-stopping layer, writes it to a saved architecture, creates its runtime
 * counterpart and registers a loader that rebuilds it. The loader goes through the same Builder as
 * direct callers, so a loaded layer meets the same checks. It then binds the saved output id to
 * the new output tensor, which lets later entries of the architecture refer to it.
 */
#include "DeepLearning/Api/Layers/Utility/StopGradient.h"

#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

StopGradient StopGradient::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    StopGradient layer;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(_featureInput->getDataType(), _featureInput->getDimensions());
    // Both ragged members are set together or not at all. The ragged output is made from the plain
    // output tensor, so both describe the same values.
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json StopGradient::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/StopGradientLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> StopGradient::stamp(StampContext &context) const {
    return std::make_shared<KavoImplementation::StopGradientLayer>();
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// The constant is there for its initializer, which registers the loader during static
// initialization.
const bool stopGradientLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "stop_gradient", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        StopGradient::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
