/*
 * Builds, describes, stamps and reloads a layer that changes a tensor's element type and keeps its
 * shape. Unlike a layer with single input and output members, it records its tensors as a
 * connection, and the description reads them back from the first entry of the input and output
 * lists. The target type is the only setting the runtime layer receives.
 */
#include "DeepLearning/Api/Layers/Utility/TypeConverter.h"

#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

TypeConverter TypeConverter::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    // The plain-tensor setter does not check this itself, so an uninitialized tensor is caught
    // here, before its dimensions are read.
    KAVO_CHECK(_featureInput->isInitialized());
    KAVO_CHECK(_newDataType.has_value());
    TypeConverter layer;
    layer._newDataType = _newDataType.value();
    Tensor output(_newDataType.value(), _featureInput->getDimensions());
    // The connection stands in for assigning the input and output members directly. The same
    // output tensor feeds the ragged view below, so both describe the same converted values.
    layer.addConnection(_featureInput.value(), output);
    if (_raggedFeatureInput.has_value()) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(output);
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json TypeConverter::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInputs[0].architectureJson();
    j["feature_output"] = _featureOutputs[0].architectureJson();
    j["new_data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_newDataType);
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/TypeConverterLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> TypeConverter::stamp(StampContext &context) const {
    return std::make_shared<KavoImplementation::TypeConverterLayer>(_newDataType);
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool typeConverterLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "type_converter", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        TypeConverter::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        // The target type has no default in the Builder: build() checks that it was set, so the
        // saved field is required too.
        builder.newDataType(dataTypeField(layer, "new_data_type"));
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
