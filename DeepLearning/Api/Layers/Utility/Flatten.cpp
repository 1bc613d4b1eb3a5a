/*
 * Merges the trailing dimensions of an example into the last one that is kept, which changes the
 * shape but not the number of elements. The builder works out the output shape, and stamping
 * passes its per-row part to a reshape layer. Only the requested number of dimensions is saved as
 * a setting, so the loader has the builder derive the shape again.
 */
#include "DeepLearning/Api/Layers/Utility/Flatten.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {

Flatten::Builder &Flatten::Builder::network(Network &network) KAVO_SET_ONCE(_network, &network)
Flatten::Builder &Flatten::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_ONCE(_featureInput, featureInput,
                  KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                  KAVO_CHECK(featureInput.isInitialized()))

Flatten::Builder &Flatten::Builder::featureInput(const RaggedTensor &featureInput) {
    // _featureInput is set by both overloads, so a second input of either kind is refused.
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    _raggedFeatureInput = featureInput;
    _featureInput = featureInput.getValues();
    return *this;
}

Flatten::Builder &Flatten::Builder::numOutputDimensions(uint32_t numOutputDimensions)
    KAVO_SET_ONCE(_numOutputDimensions, numOutputDimensions, KAVO_CHECK(numOutputDimensions >= 1))

Flatten Flatten::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_numOutputDimensions.has_value());
    const bool ragged = _raggedFeatureInput.has_value();
    const std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    // Dimension 0 of packed ragged values is their capacity and not a feature dimension, so it is
    // left out of the rank and copied unchanged.
    const size_t first = ragged ? 1 : 0;
    const uint64_t rank = dimensions.size() - first;
    const uint32_t numOutputDimensions = _numOutputDimensions.value();
    // Strictly less, so at least two dimensions are merged.
    KAVO_CHECK(numOutputDimensions < rank);

    // [2, 3, 4] with two output dimensions gives [2, 12]; packed values [100, 3, 4] with one give
    // [100, 12]. As the setter demands at least 1, back() is a feature dimension and never the
    // capacity.
    std::vector<uint64_t> output(dimensions.begin(), dimensions.begin() + first + numOutputDimensions);
    for (size_t i = first + numOutputDimensions; i < dimensions.size(); ++i)
        output.back() *= dimensions[i];

    Flatten layer;
    layer._numOutputDimensions = numOutputDimensions;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(_featureInput->getDataType(), output);
    if (ragged) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json Flatten::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["num_output_dimensions"] = _numOutputDimensions;
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/ReshapeLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Flatten::stamp(StampContext &context) const {
    std::vector<uint64_t> dimensions = _featureOutput->getDimensions();
    // The packed axis is dropped so that the reshape layer gets the shape of one row: [100, 12]
    // becomes [12].
    if (isRagged())
        dimensions.erase(dimensions.begin());
    return std::make_shared<KavoImplementation::ReshapeLayer>(dimensions);
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool flattenLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "flatten", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        Flatten::Builder builder;
        builder.network(loader.network());
        setLoadedFeatureInput(builder, values, ragged);
        builder.numOutputDimensions(typedField<uint32_t>(layer, "num_output_dimensions"));
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
