/*
 * Gives a tensor new dimensions after proving that the element count stays the same. Both
 * featureInput overloads feed one build(), which treats the first dimension of ragged values as
 * fixed capacity and reshapes only what follows it. The resulting layer can be written to JSON,
 * stamped into a runtime layer, or rebuilt by the loader, which goes through the same builder and
 * so repeats the same checks.
 */
#include "DeepLearning/Api/Layers/Utility/Reshape.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {

using KavoImplementation::productChecked;

Reshape::Builder &Reshape::Builder::network(Network &network) KAVO_SET_ONCE(_network, &network)

Reshape::Builder &Reshape::Builder::newDimensions(const std::vector<uint64_t> &newDimensions) {
    KAVO_CHECK(!this->_newDimensions.has_value());
    KAVO_CHECK(!newDimensions.empty());
    for (uint64_t dimension : newDimensions)
        KAVO_CHECK(dimension > 0);
    _newDimensions = newDimensions;
    return *this;
}

Reshape::Builder &Reshape::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_ONCE(_featureInput, featureInput,
                  KAVO_CHECK(!this->_raggedFeatureInput.has_value());
                  KAVO_CHECK(featureInput.isInitialized()))

Reshape::Builder &Reshape::Builder::featureInput(const RaggedTensor &featureInput) {
    // Dense and ragged input exclude each other, whichever is set first.
    KAVO_CHECK(!this->_featureInput.has_value());
    KAVO_CHECK(!this->_raggedFeatureInput.has_value());
    KAVO_CHECK(featureInput.isInitialized());
    _raggedFeatureInput = featureInput;
    // The packed values are stored as the plain input as well, so build() reads type and shape the
    // same way for both forms.
    _featureInput = featureInput.getValues();
    return *this;
}

Reshape Reshape::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_newDimensions.has_value());
    KAVO_CHECK(_featureInput.has_value());
    const bool ragged = _raggedFeatureInput.has_value();
    const std::vector<uint64_t> dimensions = _featureInput->getDimensions();
    const std::vector<uint64_t> &newDimensions = _newDimensions.value();
    // The capacity of ragged values stays out of the count because the new dimensions describe one
    // packed entry. Values of [100, 12] with new dimensions {3, 4} compare 12 with 12 and give an
    // output of [100, 3, 4].
    std::vector<uint64_t> fromDimensions(dimensions.begin() + (ragged ? 1 : 0), dimensions.end());
    bool overflowed = false;
    // Both products report into one flag, which is checked before the comparison result: equality
    // of overflowed products would prove nothing.
    const bool elementCountPreserved = productChecked(fromDimensions, overflowed) == productChecked(newDimensions, overflowed);
    KAVO_CHECK(!overflowed);
    KAVO_CHECK(elementCountPreserved);

    std::vector<uint64_t> output;
    if (ragged)
        output.push_back(dimensions[0]);
    output.insert(output.end(), newDimensions.begin(), newDimensions.end());

    Reshape layer;
    layer._newDimensions = newDimensions;
    layer._featureInput = _featureInput.value();
    layer._featureOutput = Tensor(_featureInput->getDataType(), output);
    if (ragged) {
        layer._raggedFeatureInput = _raggedFeatureInput;
        // The output keeps the input's partition and only swaps in the reshaped values.
        layer._raggedFeatureOutput = _raggedFeatureInput->withValues(layer._featureOutput.value());
    }
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json Reshape::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _featureInput->architectureJson();
    j["feature_output"] = _featureOutput->architectureJson();
    j["new_dimensions"] = _newDimensions;
    describeRaggedInput(j, _raggedFeatureInput);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/Utility/ReshapeLayer.h"

namespace Kavo {

std::shared_ptr<KavoImplementation::Layer> Reshape::stamp(StampContext &context) const {
    std::vector<uint64_t> dimensions = _featureOutput->getDimensions();
    // The runtime layer receives the shape of one entry: a ragged output of [100, 3, 4] is passed
    // on as {3, 4}. A dense output has no capacity axis here and is passed on whole.
    if (isRagged())
        dimensions.erase(dimensions.begin());
    return std::make_shared<KavoImplementation::ReshapeLayer>(dimensions);
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool reshapeLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "reshape", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Tensor values = loader.tensor(requiredField(layer, "feature_input"));
        std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
        Reshape::Builder builder;
        builder.network(loader.network());
        // The saved new dimensions are used instead of the output's shape, which for ragged input
        // also holds the capacity.
        builder.newDimensions(dimensionsField(layer, "new_dimensions"));
        setLoadedFeatureInput(builder, values, ragged);
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
