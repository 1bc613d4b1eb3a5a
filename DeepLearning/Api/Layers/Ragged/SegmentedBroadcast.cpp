/*
 * Copies one dense value per example to all tokens of the matching ragged row. The builder checks
 * the data type, gives the output the partition's offsets and adds the layer to the network; stamp
 * then wraps the work in a KernelLayer. Both passes read the offsets afresh and build the same
 * broadcast plan, forward to spread values and backward to bring token gradients back to their
 * example. A loader registered at the end rebuilds the layer from its saved JSON.
 */
#include "DeepLearning/Api/Layers/Ragged/SegmentedBroadcast.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

SegmentedBroadcast::Builder &SegmentedBroadcast::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))
SegmentedBroadcast::Builder &SegmentedBroadcast::Builder::partitionInput(const RaggedTensor &partitionInput)
    KAVO_SET_CHECKED(_partitionInput, partitionInput,
                     KAVO_CHECK(!_partitionInput.has_value());
                     KAVO_CHECK(partitionInput.isInitialized()))

SegmentedBroadcast SegmentedBroadcast::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_partitionInput.has_value());
    const Tensor &input = _featureInput.value();
    const RaggedTensor &partition = _partitionInput.value();
    const DataType dataType = input.getDataType();
    // The check comes before any layer or tensor is created, so a refused type leaves the network
    // unchanged.
    if (dataType != DataType::FP16 && dataType != DataType::BF16 && dataType != DataType::FP32)
        refuseRaggedLayer("SegmentedBroadcast", "feature_input must be FP16, BF16 or FP32, but it is " + dataTypeName(dataType) + ".");

    SegmentedBroadcast layer;
    // All API dimensions of the dense input describe one token, as there is no padded width to
    // remove. An input of {8} and a capacity of 100 give {100, 8}.
    const Tensor output(dataType, packedDimensions(partition.getMaxTotalValues(), input.getDimensions()));
    layer._denseFeatureInput = input;
    layer._partitionInput = partition;
    layer._raggedFeatureOutput = partition.withValues(output);
    // The order matters to stamp, where input 0 is the dense tensor and input 1 the offsets. The
    // partition's own values are not connected.
    layer._featureInputs = {input, partition.getOffsets()};
    layer._featureOutputs = {output};
    layer._outputTensorFromInputTensor = {{input, output}, {partition.getOffsets(), output}};
    layer._inputTensorFromOutputTensor = {{output, input}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t SegmentedBroadcast::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json SegmentedBroadcast::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    // The loader below looks up these same keys, so both must change together.
    j["feature_input"] = _denseFeatureInput.architectureJson();
    j["partition_input"] = raggedArchitectureJson(_partitionInput);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> SegmentedBroadcast::stamp(StampContext &) const {
    using namespace KavoImplementation;
    const uint64_t capacity = _partitionInput.getMaxTotalValues();
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    definition.differentiableInputs = {true, false};
    definition.numOutputs = 1;
    definition.outputDescriptors = [capacity](const std::vector<TensorDescriptor> &inputs) {
        // The offsets pair each row with the example at the same index, so the dense batch and the
        // partition must have matching row counts.
        checkDenseBatchMatchesPartition("SegmentedBroadcast", inputs[0], inputs[1]);
        std::vector<uint64_t> tokenDimensions(inputs[0].getDimensions().begin() + 1, inputs[0].getDimensions().end());
        return std::vector<TensorDescriptor>{withBatchDimension(inputs[0].getDataType(), capacity, tokenDimensions)};
    };
    definition.forward = [capacity](const KernelLayer::Arguments &arguments) {
        // No separate row limit is passed, unlike in PaddedDenseToRagged, because one dense value
        // can fill a row of any length that the capacity allows.
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], capacity, "SegmentedBroadcast");
        // With offsets {0, 2, 2, 5}, example 0 is written to tokens 0 and 1, example 1 to none
        // because its row is empty, and example 2 to tokens 2 to 4.
        moveTokensForward(planSegmentedBroadcast(offsets), {arguments.inputs[0]}, arguments.outputs[0], offsets.back());
    };
    definition.backward = [capacity](const KernelLayer::Arguments &arguments) {
        if (!arguments.inputErrors[0].has_value())
            return;
        // A missing output gradient counts as zero, and the dense gradient is written as such
        // instead of being left untouched.
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], capacity, "SegmentedBroadcast");
        // One example feeds several tokens, so its gradient is the sum over them: token gradients
        // 1 and 2 in one row make 3 for that example.
        moveTokensBackward(planSegmentedBroadcast(offsets), arguments.outputErrors[0].value(), {arguments.inputErrors[0]});
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool segmentedBroadcastLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "segmented_broadcast", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        SegmentedBroadcast::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loader.tensor(requiredField(layer, "feature_input")));
        builder.partitionInput(loadedRaggedTensor(layer, "partition_input", loader));
        // The saved output is ragged, so the values are bound together with the partition they
        // share.
        bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
    });

}  // namespace
}  // namespace Kavo
