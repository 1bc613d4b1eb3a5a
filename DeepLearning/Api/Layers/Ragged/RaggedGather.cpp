/*
 * Adds a layer that picks tokens row by row from one ragged tensor using the indices held in
 * another. The builder validates both inputs and declares a single values output that reuses the
 * row partition of the indices. Stamping then wraps two closures in a KernelLayer, both of which
 * derive a token move plan from the row offsets and index values at run time. Forward copies
 * tokens along that plan and backward sends gradients back along it. A static registration at the
 * end lets a saved description be rebuilt through the same builder.
 */
#include "DeepLearning/Api/Layers/Ragged/RaggedGather.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

RaggedGather::Builder &RaggedGather::Builder::sourceInput(const RaggedTensor &sourceInput)
    KAVO_SET_CHECKED(_sourceInput, sourceInput,
                     KAVO_CHECK(!_sourceInput.has_value());
                     KAVO_CHECK(sourceInput.isInitialized()))
RaggedGather::Builder &RaggedGather::Builder::indicesInput(const RaggedTensor &indicesInput)
    KAVO_SET_CHECKED(_indicesInput, indicesInput,
                     KAVO_CHECK(!_indicesInput.has_value());
                     KAVO_CHECK(indicesInput.isInitialized()))

RaggedGather RaggedGather::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_sourceInput.has_value());
    KAVO_CHECK(_indicesInput.has_value());
    const RaggedTensor &source = _sourceInput.value();
    const RaggedTensor &indices = _indicesInput.value();
    const DataType indexType = indices.getValuesDataType();
    // Only the two unsigned integer types pass, so a signed or floating index is refused while the
    // network is being built rather than when it runs.
    if (indexType != DataType::UINT32 && indexType != DataType::UINT64)
        refuseRaggedLayer("RaggedGather", "indices_input values must be UINT32 or UINT64, but they are " + dataTypeName(indexType) + ".");
    if (!indices.getTrailingDimensions().empty())
        refuseRaggedLayer("RaggedGather", "indices_input must hold one scalar index per token, but its trailing dimensions are " +
                                              dimensionsText(indices.getTrailingDimensions()) + ".");
    // Row b of the indices selects from row b of the source, so both sides need the same number of
    // rows.
    if (indices.getBatchSize() != source.getBatchSize())
        refuseRaggedLayer("RaggedGather", "indices_input has a batch size of " + std::to_string(indices.getBatchSize()) +
                                              ", but source_input has " + std::to_string(source.getBatchSize()) + ".");

    RaggedGather layer;
    // The capacity comes from the indices, not the source, because there is one output token per
    // index and a source token may be picked repeatedly. With room for 100 indices and source
    // trailing dimensions [8], the output is [100, 8].
    const Tensor output(source.getValuesDataType(), packedDimensions(indices.getMaxTotalValues(), source.getTrailingDimensions()));
    layer._sourceInput = source;
    layer._indicesInput = indices;
    // The output shares the offsets of the indices, so only the values are a produced tensor and
    // the layer has one feature output.
    layer._raggedFeatureOutput = indices.withValues(output);
    // This order fixes the connection numbers that the closures in stamp() use; change both
    // together.
    layer._featureInputs = {source.getValues(), source.getOffsets(), indices.getValues(), indices.getOffsets()};
    layer._featureOutputs = {output};
    for (const Tensor &input : layer._featureInputs)
        layer._outputTensorFromInputTensor[input] = output;
    layer._inputTensorFromOutputTensor = {{output, source.getValues()}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t RaggedGather::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    // Both dimensions of the sizing are already in the declared output, so with no dense outputs
    // passed the batch size does not scale the result.
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json RaggedGather::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["source_input"] = raggedArchitectureJson(_sourceInput);
    j["indices_input"] = raggedArchitectureJson(_indicesInput);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedGather::stamp(StampContext &) const {
    using namespace KavoImplementation;
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    // Follows the connection order: only the source values receive a gradient, while offsets and
    // indices are integers.
    definition.differentiableInputs = {true, false, false, false};
    definition.numOutputs = 1;
    const uint64_t capacity = _indicesInput.getMaxTotalValues();
    const std::vector<uint64_t> tokenDimensions = _sourceInput.getTrailingDimensions();
    // Capacity and token dimensions are captured by value, so the closure does not depend on this
    // layer object staying alive.
    definition.outputDescriptors = [capacity, tokenDimensions](const std::vector<TensorDescriptor> &inputs) {
        return std::vector<TensorDescriptor>{withBatchDimension(inputs[0].getDataType(), capacity, tokenDimensions)};
    };
    // Connections: source values 0, source offsets 1, index values 2, index offsets 3.
    auto planOf = [](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &source = arguments.inputs[0], &indices = arguments.inputs[2];
        const std::vector<uint64_t> sourceOffsets = readRowOffsets(arguments.inputs[1], source.getDimensions()[0], "RaggedGather");
        const std::vector<uint64_t> indexOffsets = readRowOffsets(arguments.inputs[3], indices.getDimensions()[0], "RaggedGather");
        // Each offsets vector has one entry more than its rows, so equal sizes mean equal row
        // counts.
        if (sourceOffsets.size() != indexOffsets.size())
            throw std::invalid_argument("RaggedGather: the source and index partitions have different numbers of rows.");
        return planGather(sourceOffsets, indexOffsets, indices, "RaggedGather");
    };
    definition.forward = [planOf](const KernelLayer::Arguments &arguments) {
        const TokenMovePlan plan = planOf(arguments);
        // The last destination offset is the number of tokens in the output, which can be below
        // the declared capacity.
        moveTokensForward(plan, {arguments.inputs[0]}, arguments.outputs[0], plan.destinationOffsets.back());
    };
    // Every occurrence of a source token adds its gradient to it.
    definition.backward = [planOf](const KernelLayer::Arguments &arguments) {
        if (!arguments.inputErrors[0].has_value())
            return;
        // With no gradient arriving, the source gradient is still written as zeros so that no
        // stale contents are read from it.
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        // The plan is computed again from the inputs, so they must still hold what forward saw.
        moveTokensBackward(planOf(arguments), arguments.outputErrors[0].value(), {arguments.inputErrors[0]});
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// Initializing this constant performs the registration; its value is not read here. Loading goes
// through build(), so a saved description meets the same checks as a layer built by hand.
const bool raggedGatherLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_gather", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RaggedGather::Builder builder;
        builder.network(loader.network());
        builder.sourceInput(loadedRaggedTensor(layer, "source_input", loader));
        builder.indicesInput(loadedRaggedTensor(layer, "indices_input", loader));
        bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
    });

}  // namespace
}  // namespace Kavo
