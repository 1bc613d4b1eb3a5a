/*
 * Builds an output layer, stamps it into a runnable layer and reloads it from a saved
 * architecture. build() settles the name and element type, then either keeps the input's type or
 * goes through buildSupportLayersAndAddToNetwork() when the type changes; both paths create the
 * output tensor before joining the network. stamp() later turns the settled fields into a
 * NetworkOutputLayer, and the loader at the end feeds the keys written by architectureJson() back
 * through the same Builder.
 */
#include "DeepLearning/Api/Layers/Utility/NetworkOutput.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

NetworkOutput NetworkOutput::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_inputTensor.has_value());
    // With no chosen type the output takes the input's, so isMultiLayer() is false below.
    if (!_dataType.has_value())
        _dataType = _inputTensor->getDataType();

    NetworkOutput output;
    // An unnamed output is named after its own layer id, so id 7 gives "NetworkOutput7".
    output._name = _name.has_value() ? _name.value() : "NetworkOutput" + std::to_string(output.getId());
    output._dataType = _dataType.value();
    output._external = _external;
    output._featureInput = _inputTensor.value();
    output._initialized = true;
    output._network = _network.value();
    // isMultiLayer() compares _featureInput with _dataType, and the support path checks _network,
    // so all three must be set by now.
    if (output.isMultiLayer()) {
        output.buildSupportLayersAndAddToNetwork();
    } else {
        output._featureOutput = Tensor(_inputTensor->getDataType(), _inputTensor->getDimensions());
        output.addToNetwork(_network.value());
    }
    return output;
}

// The element type changes on the way out: the physical output converts while it copies, so the
// only support needed is the output tensor of the new type.
void NetworkOutput::buildSupportLayersAndAddToNetwork() {
    KAVO_CHECK(_network != nullptr);
    _featureOutput = Tensor(_dataType, _featureInput->getDimensions());
    addToNetwork(_network);
}

nlohmann::json NetworkOutput::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["name"] = _name;
    j["data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_dataType);
    j["external"] = _external;
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkOutputLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> NetworkOutput::stamp(StampContext &context) const {
    // Unless the context keeps outputs on the GPU, the result is placed in CPU memory, whatever
    // the stamp's own placement is.
    KavoImplementation::TensorPlacement outputPlacement =
        context.networkOutputsOnGpu ? context.placement
                                    : KavoImplementation::TensorPlacement(KavoImplementation::TensorPlacement::MemDevices::CPU, 0);
    auto layer = std::make_shared<KavoImplementation::NetworkOutputLayer>(_name, _dataType, outputPlacement);
    // Only external outputs are registered by name. The raw pointer adds no ownership; the
    // returned shared_ptr holds the layer.
    if (_external)
        context.stampedNetwork->registerNetworkOutput(_name, layer.get());
    return layer;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// The initializer registers the loader as a side effect during static initialization. The saved
// name is passed on explicitly, so a generated name survives a reload even if the layer gets
// another id.
const bool networkOutputLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "network_output", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        NetworkOutput::Builder builder;
        builder.network(loader.network())
            .name(requiredField(layer, "name").get<std::string>())
            .inputTensor(loader.tensor(requiredField(layer, "feature_input")))
            .dataType(dataTypeField(layer, "data_type"))
            .external(typedField<bool>(layer, "external"));
        NetworkOutput output = builder.build();
        loader.bind(requiredField(layer, "feature_output"), output.getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
