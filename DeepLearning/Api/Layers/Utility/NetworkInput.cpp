/*
 * Creates the entry points through which examples reach a network, and restores them from a saved
 * architecture. An ordinary input is stamped into a layer with its own device tensor, which is
 * registered under both the input's name and the id of its API output tensor. A pass-through input
 * instead has a source tensor in the graph and is stamped as a fanout with one output. build()
 * settles which of the two it is, and stamp(), architectureJson() and the loader follow the
 * presence of the source.
 */
#include "DeepLearning/Api/Layers/Utility/NetworkInput.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

NetworkInput::Builder &NetworkInput::Builder::name(const std::string &name)
    KAVO_SET_CHECKED(_name, name, KAVO_CHECK(!name.empty()); KAVO_CHECK(!this->_name.has_value()))
NetworkInput::Builder &NetworkInput::Builder::dimensions(const std::vector<uint64_t> &dimensions)
    KAVO_SET_CHECKED(_dimensions, dimensions,
                     KAVO_CHECK(!dimensions.empty());
                     KAVO_CHECK(!this->_dimensions.has_value()))
NetworkInput::Builder &NetworkInput::Builder::dataType(DataType dataType)
    KAVO_SET_CHECKED(_dataType, dataType,
                     KAVO_CHECK(KavoImplementation::isStorageDataType(dataType));
                     KAVO_CHECK(!this->_dataType.has_value()))
NetworkInput::Builder &NetworkInput::Builder::dimensionsIncludeBatch(bool include)
    KAVO_SET_ONCE(_dimensionsIncludeBatch, include)

NetworkInput::Builder &NetworkInput::Builder::external(bool external) {
    // A plain assignment: unlike the settings above, it may be repeated and the last call wins.
    _external = external;
    return *this;
}

NetworkInput NetworkInput::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_name.has_value());
    KAVO_CHECK(_dimensions.has_value());
    KAVO_CHECK(_dataType.has_value());
    const std::vector<uint64_t> &dimensions = _dimensions.value();
    // The setter refuses only an empty list, so zero extents such as [3, 0] are caught here.
    for (uint64_t dimension : dimensions)
        KAVO_CHECK(dimension > 0);
    if (_passThroughSource.has_value()) {
        // A pass-through input aliases its source: same element type and shape.
        KAVO_CHECK(_passThroughSource->getDataType() == _dataType.value());
        KAVO_CHECK(_passThroughSource->getDimensions() == dimensions);
    }

    NetworkInput input;
    input._name = _name.value();
    input._dimensions = dimensions;
    input._dataType = _dataType.value();
    input._dimensionsIncludeBatch = _dimensionsIncludeBatch.value_or(false);
    input._external = _external;
    input._passThroughSource = _passThroughSource;
    // Only a pass-through input has a feature input; an ordinary one has no predecessor in the
    // graph.
    if (_passThroughSource.has_value())
        input._featureInput = _passThroughSource;
    // The output is a new tensor object even for a pass-through input, with the same type and
    // shape as its source.
    input._featureOutput = Tensor(input._dataType, dimensions);
    input._initialized = true;
    input.addToNetwork(_network.value());
    return input;
}

// Saves the raw external flag, not the result of isExternal(), so the loader hands the builder the
// same value it was first given. The layer must be built, since the feature output is
// dereferenced.
nlohmann::json NetworkInput::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["name"] = _name;
    j["dimensions"] = _dimensions;
    j["data_type"] = KavoImplementation::TensorDescriptor::getElementTypeName(_dataType);
    j["dimensions_include_batch"] = _dimensionsIncludeBatch;
    j["external"] = _external;
    j["feature_output"] = _featureOutput->architectureJson();
    if (_passThroughSource.has_value())
        j["pass_through_source"] = _passThroughSource->architectureJson();
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/StampContext.h"
#include "DeepLearning/Implementation/Layers/StampedNetwork.h"
#include "DeepLearning/Implementation/Layers/Utility/NetworkInputLayer.h"
#include "DeepLearning/Implementation/Layers/Utility/TensorFanout.h"

namespace Kavo {

// A pass-through input returns before the registrations below, so it does not register its name or
// output tensor here.
std::shared_ptr<KavoImplementation::Layer> NetworkInput::stamp(StampContext &context) const {
    // A pass-through input only aliases its source inside the graph.
    if (_passThroughSource.has_value())
        return std::make_shared<KavoImplementation::TensorFanout>(1);
    std::vector<uint64_t> dimensions;
    // With a batch size of 8, dimensions [3, 32] become [8, 3, 32]. If they already include the
    // batch, they are used unchanged and the context's batch size is not consulted here.
    if (!_dimensionsIncludeBatch)
        dimensions.push_back(context.batchSize);
    dimensions.insert(dimensions.end(), _dimensions.begin(), _dimensions.end());
    auto layer = std::make_shared<KavoImplementation::NetworkInputLayer>(
        _name, KavoImplementation::TensorDescriptor(_dataType, dimensions), context.placement, context.stream);
    // The stamped network receives a raw pointer here, while ownership goes to the caller through
    // the returned shared_ptr. The layer must therefore outlive any use of that registration.
    context.stampedNetwork->registerNetworkInput(_name, layer.get());
    // Links the API tensor's id to the device tensor that holds the examples, so they can be
    // matched later during stamping.
    context.stampedNetwork->registerApiTensor(_featureOutput->getId(), layer->getDeviceTensor());
    return layer;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// Registration happens while this constant is initialized. The fields read here are the ones
// architectureJson() writes.
const bool networkInputLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "network_input", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        NetworkInput::Builder builder;
        builder.network(loader.network())
            .name(requiredField(layer, "name").get<std::string>())
            .dimensions(dimensionsField(layer, "dimensions"))
            .dataType(dataTypeField(layer, "data_type"))
            .dimensionsIncludeBatch(typedField<bool>(layer, "dimensions_include_batch"))
            .external(typedField<bool>(layer, "external"));
        // The key is written only for pass-through inputs, so its absence is normal and yields an
        // ordinary input.
        if (layer.contains("pass_through_source"))
            builder.passThroughSource(loader.tensor(layer.at("pass_through_source")));
        NetworkInput input = builder.build();
        // Ties the saved output reference to the new tensor, so layers loaded later can refer to
        // it.
        loader.bind(requiredField(layer, "feature_output"), input.getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
