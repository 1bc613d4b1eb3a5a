/*
 * Builds, saves, stamps and reloads a layer whose output has the type and shape of its input and
 * whose only parameter is the gradient scale. The input checks sit in the builder's setters, so
 * build() mainly assembles the layer, and the loader passes through those same setters when it
 * restores a saved network.
 */
#include "DeepLearning/Api/Layers/Utility/ScaleGradient.h"

#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

bool ScaleGradient::isFloatingStorageType(DataType dataType) { return KavoImplementation::isFloatingStorageType(dataType); }

ScaleGradient ScaleGradient::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_scale.has_value());
    KAVO_CHECK(std::isfinite(_scale.value()));
    ScaleGradient layer;
    layer._featureInput = _featureInput.value();
    // The output is a tensor object of its own, not a copy of the input's, so that later layers
    // can refer to it separately.
    layer._featureOutput = Tensor(_featureInput->getDataType(), _featureInput->getDimensions());
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        // Rows and offsets carry over unchanged, since scaling a gradient does not alter the
        // partition.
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
    // Reading through getScale() makes a layer without a scale fail its check here.
    j["scale"] = getScale();
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/ScaleGradientLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> ScaleGradient::stamp(StampContext &context) const {
    return std::make_shared<KavoImplementation::ScaleGradientLayer>(getScale());
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool scaleGradientLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "scale_gradient", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        ScaleGradient::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        builder.scale(typedField<float>(layer, "scale"));
        // Ties the saved output description to the newly built tensor, for the layers loaded
        // afterwards that take it as input.
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
