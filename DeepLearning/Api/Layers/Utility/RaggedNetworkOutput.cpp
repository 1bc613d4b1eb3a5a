/*
 * Ends a ragged tensor's way through the network at a named output. build() records the values and
 * offsets as the layer's inputs and joins the network, stamp() creates the runtime layer and
 * registers it under the name, and the loader at the bottom rebuilds the layer from its JSON.
 */
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"

#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/RaggedNetworkOutputLayer.h"

namespace Kavo {

RaggedNetworkOutput RaggedNetworkOutput::Builder::build() {
    KAVO_CHECK(network_.has_value());
    KAVO_CHECK(name_.has_value());
    KAVO_CHECK(input_.has_value());
    RaggedNetworkOutput output;
    output._name = name_.value();
    output._input = input_.value();
    // The order matters: architectureJson() reads the values at index 0 and the offsets at index
    // 1.
    output._featureInputs = {input_->getValues(), input_->getOffsets()};
    output._initialized = true;
    output.addToNetwork(network_.value());
    return output;
}

nlohmann::json RaggedNetworkOutput::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["name"] = _name;
    j["values"] = _featureInputs[0].architectureJson();
    j["offsets"] = _featureInputs[1].architectureJson();
    if (_input.hasMaxValuesPerRow())
        j["max_values_per_row"] = _input.getMaxValuesPerRow();
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedNetworkOutput::stamp(StampContext &context) const {
    // Stays empty when the partition declares no maximum, which keeps "no limit" distinct from a
    // number.
    std::optional<uint64_t> maxValuesPerRow;
    if (_input.hasMaxValuesPerRow())
        maxValuesPerRow = _input.getMaxValuesPerRow();
    auto layer = std::make_shared<KavoImplementation::RaggedNetworkOutputLayer>(
        _name, KavoImplementation::TensorPlacement(KavoImplementation::TensorPlacement::MemDevices::CPU, 0), maxValuesPerRow);
    // This passes a plain pointer; ownership travels with the returned shared_ptr, which must live
    // as long as the pointer is used.
    context.stampedNetwork->registerRaggedNetworkOutput(_name, layer.get());
    return layer;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// The loader is registered when this constant is initialized. It binds no output, as the layer
// offers no tensor to later layers.
const bool raggedNetworkOutputLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_network_output", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "values"));
        Tensor offsets = loader.tensor(requiredField(layer, "offsets"));
        RaggedTensor input = layer.contains("max_values_per_row")
                                 ? RaggedTensor(values, offsets, typedField<uint64_t>(layer, "max_values_per_row"))
                                 : RaggedTensor(values, offsets);
        RaggedNetworkOutput::Builder builder;
        builder.network(loader.network()).name(requiredField(layer, "name").get<std::string>()).inputTensor(input);
        builder.build();
    });

}  // namespace
}  // namespace Kavo
