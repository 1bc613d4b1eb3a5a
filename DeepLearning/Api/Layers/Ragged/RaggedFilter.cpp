/*
 * Builds the ragged filter layer, stamps it as a kernel layer and registers its loader. The
 * builder checks that the mask lines up with the input token for token, then allocates an output
 * with the input's capacity. At run time forward and backward each derive a token move plan from
 * the row offsets and the mask; forward compacts the kept tokens and writes new offsets, and
 * backward sends errors back along the same moves. The order values, offsets, mask is shared by
 * the builder and the kernel callbacks and must stay the same in both.
 */
#include "DeepLearning/Api/Layers/Ragged/RaggedFilter.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

// Each input can be set only once and must already be initialized; checks between the two inputs
// wait for build().
RaggedFilter::Builder &RaggedFilter::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))
RaggedFilter::Builder &RaggedFilter::Builder::maskInput(const RaggedTensor &maskInput)
    KAVO_SET_CHECKED(_maskInput, maskInput, KAVO_CHECK(!_maskInput.has_value()); KAVO_CHECK(maskInput.isInitialized()))

RaggedFilter RaggedFilter::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    KAVO_CHECK(_maskInput.has_value());
    const RaggedTensor &input = _featureInput.value();
    const RaggedTensor &mask = _maskInput.value();
    if (mask.getValuesDataType() != DataType::BOOLEAN)
        refuseRaggedLayer("RaggedFilter", "mask_input values must be BOOLEAN, but they are " + dataTypeName(mask.getValuesDataType()) + ".");
    if (!mask.getTrailingDimensions().empty())
        refuseRaggedLayer("RaggedFilter", "mask_input must hold one scalar predicate per token, but its trailing dimensions are " +
                                              dimensionsText(mask.getTrailingDimensions()) + ".");
    // Offset contents are only known at run time, so requiring the same offsets tensor is what
    // guarantees at build time that both inputs have equal row lengths.
    if (mask.getOffsets() != input.getOffsets())
        refuseRaggedLayer("RaggedFilter", "mask_input must share the exact row-partition offsets tensor of feature_input.");
    // The capacity and the row bound are stored beside the offsets, so sharing the offsets tensor
    // does not by itself prove that these agree.
    if (mask.getMaxTotalValues() != input.getMaxTotalValues() || maxValuesPerRowOf(mask) != maxValuesPerRowOf(input))
        refuseRaggedLayer("RaggedFilter",
                          "mask_input must have the row-partition descriptor of feature_input (the same max_total_values and "
                          "max_values_per_row).");

    RaggedFilter layer;
    layer._raggedFeatureInput = input;
    layer._maskInput = mask;
    // Rows only shrink: the input's capacity and row bound hold for the output.
    layer._raggedFeatureOutput = newRaggedTensor(input.getValuesDataType(), input.getTrailingDimensions(), input.getBatchSize(),
                                                 input.getMaxTotalValues(), input.getOffsetsDataType(), maxValuesPerRowOf(input));
    const Tensor values = input.getValues(), output = layer._raggedFeatureOutput.getValues();
    // These positions become inputs[0], inputs[1] and inputs[2] in the stamped callbacks, and the
    // outputs are indexed the same way.
    layer._featureInputs = {values, input.getOffsets(), mask.getValues()};
    layer._featureOutputs = {output, layer._raggedFeatureOutput.getOffsets()};
    // Every input, including the offsets and the mask, leads to the output values, while the
    // reverse map below pairs values with values and offsets with offsets.
    for (const Tensor &tensor : layer._featureInputs)
        layer._outputTensorFromInputTensor[tensor] = output;
    layer._inputTensorFromOutputTensor = {{output, values}, {layer._raggedFeatureOutput.getOffsets(), input.getOffsets()}};
    layer._initialized = true;
    // Comes last so that the network receives a layer whose tensors and connection maps are
    // complete.
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t RaggedFilter::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json RaggedFilter::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = raggedArchitectureJson(_raggedFeatureInput);
    j["mask_input"] = raggedArchitectureJson(_maskInput);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedFilter::stamp(StampContext &) const {
    using namespace KavoImplementation;
    const Tensor values = _raggedFeatureOutput.getValues(), offsets = _raggedFeatureOutput.getOffsets();
    // Copied into the callback below, so the stamped layer does not depend on this object staying
    // alive.
    const std::vector<TensorDescriptor> outputs{TensorDescriptor(values.getDataType(), values.getDimensions()),
                                                TensorDescriptor(offsets.getDataType(), offsets.getDimensions())};
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    // Connections: values 0, offsets 1, mask 2. The mask is not differentiable.
    definition.differentiableInputs = {true, false, false};
    definition.numOutputs = 2;
    // Output shapes ignore the actual inputs: the number of kept tokens changes with the mask, so
    // the buffers keep their full declared size.
    definition.outputDescriptors = [outputs](const std::vector<TensorDescriptor> &) { return outputs; };
    // Turns offsets and mask into a move plan. With offsets 0, 3, 5 and mask true, false, true,
    // false, true, the first row keeps two tokens and the second keeps one, so the destination
    // offsets are 0, 2, 3. The first dimension of the values is passed as the limit when the
    // offsets are read.
    auto planOf = [](const KernelLayer::Arguments &arguments) {
        const std::vector<uint64_t> rows = readRowOffsets(arguments.inputs[1], arguments.inputs[0].getDimensions()[0], "RaggedFilter");
        return planFilter(rows, arguments.inputs[2]);
    };
    definition.forward = [planOf](const KernelLayer::Arguments &arguments) {
        const TokenMovePlan plan = planOf(arguments);
        // The last destination offset is the total number of kept tokens, 3 in the example above.
        moveTokensForward(plan, {arguments.inputs[0]}, arguments.outputs[0], plan.destinationOffsets.back());
        writeRowOffsets(plan.destinationOffsets, arguments.outputs[1]);
    };
    // Filtered-out active tokens get exact zeros.
    definition.backward = [planOf](const KernelLayer::Arguments &arguments) {
        // Without an input error buffer nobody needs this gradient, so there is nothing to
        // compute.
        if (!arguments.inputErrors[0].has_value())
            return;
        // With no error arriving from downstream the gradient is zero, and it must be written out
        // because the buffer may hold old contents.
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        // The plan is rebuilt rather than saved from the forward pass, so the offsets and mask
        // must still hold the values forward saw.
        moveTokensBackward(planOf(arguments), arguments.outputErrors[0].value(), {arguments.inputErrors[0]});
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// Registered during static initialization. The three keys read here match those written by
// RaggedFilter::architectureJson().
const bool raggedFilterLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_filter", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RaggedFilter::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loadedRaggedTensor(layer, "feature_input", loader));
        builder.maskInput(loadedRaggedTensor(layer, "mask_input", loader));
        // Building adds the layer to the network; its new output is then bound to the
        // description's "feature_output".
        bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
    });

}  // namespace
}  // namespace Kavo
