/*
 * Moves tokens between a packed ragged layout and a padded dense layout, one layer for each
 * direction. Each builder checks its inputs, creates the output tensor, records which tensors feed
 * which, and adds the finished layer to the network. Later, stamp captures the sizes by value in
 * lambdas for a KernelLayer, and these read the row offsets at run time and turn them into a token
 * move plan. Forward and backward build the same plan from the same offsets, so gradients return
 * along the paths the values took. The loaders at the end rebuild both layers from the JSON that
 * architectureJson writes.
 */
#include "DeepLearning/Api/Layers/Ragged/RaggedToPaddedDense.h"

#include <algorithm>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

// ---------------------------------------------------------------- RaggedToPaddedDense

RaggedToPaddedDense::Builder &RaggedToPaddedDense::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))
RaggedToPaddedDense::Builder &RaggedToPaddedDense::Builder::paddingValue(double paddingValue)
    KAVO_SET_CHECKED(_paddingValue, paddingValue, KAVO_CHECK(!_paddingValue.has_value()))

RaggedToPaddedDense RaggedToPaddedDense::Builder::build() {
    KAVO_CHECK(_network.has_value());
    // The padding value is not checked here because it is optional.
    KAVO_CHECK(_featureInput.has_value());
    const RaggedTensor &input = _featureInput.value();
    // Actual row lengths are known only from the offsets at run time, but the output shape is
    // fixed here, so the width has to come from the declared maximum.
    if (!input.hasMaxValuesPerRow())
        refuseRaggedLayer("RaggedToPaddedDense",
                          "feature_input must declare max_values_per_row, which sets the padded width of the output.");

    RaggedToPaddedDense layer;
    const Tensor values = input.getValues();
    // The batch dimension is left out of API shapes and added in stamp. A maximum of 4 values per
    // row with trailing dimensions {8} gives {4, 8}.
    const Tensor output(values.getDataType(), packedDimensions(input.getMaxValuesPerRow(), input.getTrailingDimensions()));
    layer._raggedFeatureInput = input;
    layer._paddingValue = _paddingValue.value_or(0.0);
    // The kernel lambdas in stamp address these by position, values as input 0 and offsets as
    // input 1, so the order here and there must agree.
    layer._featureInputs = {values, input.getOffsets()};
    layer._featureOutputs = {output};
    // The output depends on both inputs, but the reverse map names only the values, in line with
    // differentiableInputs in stamp, where the offsets take no gradient.
    layer._outputTensorFromInputTensor = {{values, output}, {input.getOffsets(), output}};
    layer._inputTensorFromOutputTensor = {{output, values}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json RaggedToPaddedDense::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    // The loader at the end of this file reads these keys back, so renaming one means changing it
    // in both places.
    j["feature_input"] = raggedArchitectureJson(_raggedFeatureInput);
    j["feature_output"] = _featureOutputs[0].architectureJson();
    j["padding_value"] = _paddingValue;
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedToPaddedDense::stamp(StampContext &) const {
    using namespace KavoImplementation;
    // The sizes are copied into locals so that the lambdas below hold their own copies and never
    // refer back to this API layer.
    const uint64_t width = _raggedFeatureInput.getMaxValuesPerRow();
    const std::vector<uint64_t> paddedDimensions = _featureOutputs[0].getDimensions();
    const std::vector<uint64_t> tokenDimensions = _raggedFeatureInput.getTrailingDimensions();
    const double paddingValue = _paddingValue;
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    definition.differentiableInputs = {true, false};
    definition.numOutputs = 1;
    // The number of output rows is taken from the offsets, because the leading dimension of the
    // values counts tokens and not rows.
    definition.outputDescriptors = [paddedDimensions](const std::vector<TensorDescriptor> &inputs) {
        return std::vector<TensorDescriptor>{
            withBatchDimension(inputs[0].getDataType(), physicalRowCount(inputs[1]), paddedDimensions)};
    };
    definition.forward = [width, tokenDimensions, paddingValue](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        // The width is passed as the longest row allowed, since a longer row would not fit its
        // padded slot. With width 3, offsets {0, 2, 2, 5} describe rows of 2, 0 and 3 tokens: the
        // first row gets one padding position, the second is all padding and the third has none.
        const std::vector<uint64_t> offsets =
            readRowOffsets(arguments.inputs[1], values.getDimensions()[0], "RaggedToPaddedDense", width);
        // Only the output goes through asTokens: it has a row and a width dimension ahead of the
        // token dimensions, whereas the values already have a single leading token dimension.
        moveTokensForward(planRaggedToPadded(offsets, width), {values}, asTokens(arguments.outputs[0], tokenDimensions), 0,
                          elementBytes(paddingValue, values.getDataType()));
    };
    // Gradients at padded positions belong to no token and are dropped.
    definition.backward = [width, tokenDimensions](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        // Without an error tensor for the values there is nowhere to write a gradient. This test
        // must come first, because the next branch dereferences that tensor.
        if (!arguments.inputErrors[0].has_value())
            return;
        // No gradient arriving from the output means a zero gradient for the values, which is
        // written out so that the buffer does not keep its earlier contents.
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        // The offsets are read again from the input rather than kept from the forward pass, so the
        // lambdas carry no state between calls.
        const std::vector<uint64_t> offsets =
            readRowOffsets(arguments.inputs[1], values.getDimensions()[0], "RaggedToPaddedDense", width);
        moveTokensBackward(planRaggedToPadded(offsets, width), asTokens(arguments.outputErrors[0].value(), tokenDimensions),
                           {arguments.inputErrors[0]});
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

// ---------------------------------------------------------------- PaddedDenseToRagged

PaddedDenseToRagged::Builder &PaddedDenseToRagged::Builder::featureInput(const Tensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))
PaddedDenseToRagged::Builder &PaddedDenseToRagged::Builder::partitionInput(const RaggedTensor &partitionInput)
    KAVO_SET_CHECKED(_partitionInput, partitionInput,
                     KAVO_CHECK(!_partitionInput.has_value());
                     KAVO_CHECK(partitionInput.isInitialized()))

PaddedDenseToRagged PaddedDenseToRagged::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_partitionInput.has_value());
    const Tensor &input = _featureInput.value();
    const RaggedTensor &partition = _partitionInput.value();
    const std::vector<uint64_t> dimensions = input.getDimensions();
    // This has to precede the code below, which reads dimensions[0] and skips the first element to
    // get the trailing dimensions.
    if (dimensions.empty())
        refuseRaggedLayer("PaddedDenseToRagged", "feature_input must have a padded width dimension [padded_width, *trailing].");
    // A wider input is accepted: width 6 with a declared maximum of 4 passes, and positions 4 and
    // 5 are then padding in every row. If the partition declares no maximum, row lengths are left
    // to the limit passed to readRowOffsets at run time.
    if (partition.hasMaxValuesPerRow() && dimensions[0] < partition.getMaxValuesPerRow())
        refuseRaggedLayer("PaddedDenseToRagged", "feature_input has a padded width of " + std::to_string(dimensions[0]) +
                                                     ", less than partition_input max_values_per_row (" +
                                                     std::to_string(partition.getMaxValuesPerRow()) + ").");

    PaddedDenseToRagged layer;
    // The width is dropped and the rest describes one token: {6, 8} leaves {8}, while {6} leaves
    // an empty list, meaning scalar tokens.
    const std::vector<uint64_t> trailing(dimensions.begin() + 1, dimensions.end());
    // The number of active tokens changes from batch to batch, so the output is sized for the
    // partition's full capacity.
    const Tensor output(input.getDataType(), packedDimensions(partition.getMaxTotalValues(), trailing));
    layer._denseFeatureInput = input;
    layer._partitionInput = partition;
    // The output reuses the partition's offsets with new values. No offsets are produced, which is
    // why the values are the only feature output.
    layer._raggedFeatureOutput = partition.withValues(output);
    // Only the offsets of the partition are connected. Its values play no part in this layer.
    layer._featureInputs = {input, partition.getOffsets()};
    layer._featureOutputs = {output};
    layer._outputTensorFromInputTensor = {{input, output}, {partition.getOffsets(), output}};
    layer._inputTensorFromOutputTensor = {{output, input}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t PaddedDenseToRagged::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    // The leading dimension of this output is the token capacity and not the batch size, so the
    // shared ragged helper works out the bytes.
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json PaddedDenseToRagged::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = _denseFeatureInput.architectureJson();
    j["partition_input"] = raggedArchitectureJson(_partitionInput);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> PaddedDenseToRagged::stamp(StampContext &) const {
    using namespace KavoImplementation;
    const uint64_t capacity = _partitionInput.getMaxTotalValues();
    const uint64_t width = _denseFeatureInput.getDimensions()[0];
    // No row may be longer than the padded width (nor, as always, than the capacity).
    const uint64_t maxRowLength = std::min(width, capacity);
    const std::vector<uint64_t> tokenDimensions = _raggedFeatureOutput.getTrailingDimensions();
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    definition.differentiableInputs = {true, false};
    definition.numOutputs = 1;
    definition.outputDescriptors = [capacity, tokenDimensions](const std::vector<TensorDescriptor> &inputs) {
        // The dense input and the partition arrive separately, so their batch sizes must be
        // compared. RaggedToPaddedDense needs no such test, as it takes its row count from the
        // offsets alone.
        checkDenseBatchMatchesPartition("PaddedDenseToRagged", inputs[0], inputs[1]);
        return std::vector<TensorDescriptor>{withBatchDimension(inputs[0].getDataType(), capacity, tokenDimensions)};
    };
    definition.forward = [capacity, width, maxRowLength, tokenDimensions](const KernelLayer::Arguments &arguments) {
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], capacity, "PaddedDenseToRagged", maxRowLength);
        // With width 4 and offsets {0, 2, 5}, packed tokens 0 and 1 come from positions 0 and 1 of
        // the first row, and tokens 2 to 4 from positions 0 to 2 of the second. The last offset,
        // 5, is the number of active tokens, which may be below the capacity.
        moveTokensForward(planPaddedToRagged(offsets, width), {asTokens(arguments.inputs[0], tokenDimensions)},
                          arguments.outputs[0], offsets.back());
    };
    // Padded positions get exact zeros.
    definition.backward = [capacity, width, maxRowLength, tokenDimensions](const KernelLayer::Arguments &arguments) {
        // The guards follow the same order as in RaggedToPaddedDense: no destination means no
        // work, and no incoming gradient means zeros.
        if (!arguments.inputErrors[0].has_value())
            return;
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], capacity, "PaddedDenseToRagged", maxRowLength);
        // Here the padded side is the destination, so it is the input error that is viewed as a
        // list of tokens.
        moveTokensBackward(planPaddedToRagged(offsets, width), arguments.outputErrors[0].value(),
                           {asTokens(arguments.inputErrors[0].value(), tokenDimensions)});
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// The constant exists so that its initializer runs and registers the loader under this layer name.
const bool raggedToPaddedDenseLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_to_padded_dense", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RaggedToPaddedDense::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loadedRaggedTensor(layer, "feature_input", loader));
        builder.paddingValue(typedField<double>(layer, "padding_value"));
        // This output was saved as a plain tensor, so it is bound with bind. The ragged output of
        // the next loader needs bindRaggedTensor.
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutputs()[0]);
    });

const bool paddedDenseToRaggedLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "padded_dense_to_ragged", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        PaddedDenseToRagged::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loader.tensor(requiredField(layer, "feature_input")));
        // The partition is loaded as a whole ragged tensor because the builder needs its capacity
        // and optional row maximum as well as its offsets.
        builder.partitionInput(loadedRaggedTensor(layer, "partition_input", loader));
        bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
    });

}  // namespace
}  // namespace Kavo
