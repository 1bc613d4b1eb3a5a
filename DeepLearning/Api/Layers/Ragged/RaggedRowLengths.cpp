/*
 * Adds a layer that turns the row offsets of a ragged tensor into one INT32 length per row. The
 * builder keeps the whole ragged tensor for its description and capacity but connects only the
 * offsets. The stamped KernelLayer reads and checks those offsets in forward and has no backward
 * step, since nothing here is differentiable. A static registration rebuilds the layer from saved
 * descriptions.
 */
#include "DeepLearning/Api/Layers/Ragged/RaggedRowLengths.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

RaggedRowLengths::Builder &RaggedRowLengths::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))

RaggedRowLengths RaggedRowLengths::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    RaggedRowLengths layer;
    layer._raggedFeatureInput = _featureInput.value();
    layer._featureInput = _featureInput->getOffsets();
    // The declared shape is per example; the row dimension is added when the layer is stamped.
    layer._featureOutput = Tensor(DataType::INT32, {1});
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json RaggedRowLengths::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    // Values are saved along with the offsets because loading needs both to recreate the ragged
    // tensor.
    j["feature_input"] = raggedArchitectureJson(_raggedFeatureInput);
    j["feature_output"] = _featureOutput->architectureJson();
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedRowLengths::stamp(StampContext &) const {
    using namespace KavoImplementation;
    // The values are not a connection, so their capacity cannot be read from the arguments at run
    // time and is captured here instead.
    const uint64_t capacity = _raggedFeatureInput.getMaxTotalValues();
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    definition.differentiableInputs = {false};
    definition.numOutputs = 1;
    definition.outputDescriptors = [](const std::vector<TensorDescriptor> &inputs) {
        // The row count comes from the physical offsets: a descriptor of [5] gives an output of
        // [4, 1].
        return std::vector<TensorDescriptor>{withBatchDimension(DataType::INT32, physicalRowCount(inputs[0]), {1})};
    };
    definition.forward = [capacity](const KernelLayer::Arguments &arguments) {
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[0], capacity, "RaggedRowLengths");
        // Each length is the difference of neighbouring offsets: 0, 2, 2, 5 describe rows of 2, 0
        // and 3 tokens.
        raggedRowLengths(offsets, arguments.outputs[0], "RaggedRowLengths");
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool raggedRowLengthsLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_row_lengths", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RaggedRowLengths::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loadedRaggedTensor(layer, "feature_input", loader));
        // The output is a dense tensor, so it is bound directly instead of through
        // bindRaggedTensor().
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutput().value());
    });

}  // namespace
}  // namespace Kavo
