/*
 * Adds two layers that produce ragged tensors with a new row partition: one keeps a window of
 * tokens from each row, the other joins matching rows of several inputs. Their builders work out
 * how large the result can get and declare fresh values and offsets tensors of that capacity. At
 * run time both read row offsets, turn them into a token move plan, copy the values along it and
 * write the plan's destination offsets as the new partition. Backward rebuilds the plan from the
 * same offsets and moves gradients the other way. Loader registrations at the end rebuild both
 * layers from saved descriptions.
 */
#include "DeepLearning/Api/Layers/Ragged/RaggedSequenceSlice.h"

#include <algorithm>
#include <limits>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"
#include "Utilities/Common/CheckedArithmetic.h"

namespace Kavo {
namespace {

using KavoImplementation::addChecked;
using KavoImplementation::multiplyChecked;

// Output connections of the layers that make a new row partition.
constexpr uint32_t VALUES_OUTPUT = 0;
// These positions index both the outputs and the output errors, and must match the order in
// newPartitionDescriptors() and in each layer's _featureOutputs.
constexpr uint32_t OFFSETS_OUTPUT = 1;

// Physical outputs of a new partition: values [capacity, *trailing] and offsets [rows + 1].
std::vector<KavoImplementation::TensorDescriptor> newPartitionDescriptors(const RaggedTensor &output) {
    // The declared dimensions already include the total capacity and the rows, so they serve as
    // physical dimensions without a batch dimension being added.
    const Tensor values = output.getValues(), offsets = output.getOffsets();
    return {KavoImplementation::TensorDescriptor(values.getDataType(), values.getDimensions()),
            KavoImplementation::TensorDescriptor(offsets.getDataType(), offsets.getDimensions())};
}

}  // namespace

// ---------------------------------------------------------------- RaggedSequenceSlice

RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))
RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::start(uint64_t start)
    KAVO_SET_CHECKED(_start, start, KAVO_CHECK(!_start.has_value()))
RaggedSequenceSlice::Builder &RaggedSequenceSlice::Builder::length(uint64_t length)
    KAVO_SET_CHECKED(_length, length, KAVO_CHECK(!_length.has_value()))

RaggedSequenceSlice RaggedSequenceSlice::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    // Tests that a start was given, not its value, so an explicit start of 0 is accepted.
    KAVO_CHECK(_start.has_value());
    KAVO_CHECK(_length.has_value());
    // A zero length would leave every output row empty and make the computed capacity zero.
    if (_length.value() == 0)
        refuseRaggedLayer("RaggedSequenceSlice", "length must be > 0.");
    const RaggedTensor &input = _featureInput.value();
    const uint64_t length = _length.value();
    // Every output row has at most `length` tokens, and no more than the input had.
    bool overflowed = false;
    // For 4 rows, length 10 and an input capacity of 25, the product 40 is cut to 25.
    uint64_t capacity = multiplyChecked(input.getBatchSize(), length, overflowed);
    // If the product overflows, it is certainly larger than the input capacity, so the input
    // capacity is the smaller bound.
    capacity = overflowed ? input.getMaxTotalValues() : std::min(capacity, input.getMaxTotalValues());
    // A row can exceed neither the window nor the whole output. Continuing the example, min(10,
    // 25) gives 10, and an input row bound of 6 lowers it to 6. The output therefore has a row
    // bound even when the input has none.
    uint64_t maxValuesPerRow = std::min(length, capacity);
    if (input.hasMaxValuesPerRow())
        maxValuesPerRow = std::min(maxValuesPerRow, input.getMaxValuesPerRow());

    RaggedSequenceSlice layer;
    layer._start = _start.value();
    layer._length = length;
    layer._raggedFeatureInput = input;
    // Slicing changes row lengths, so the output needs offsets of its own; their data type is
    // taken from the input.
    layer._raggedFeatureOutput = newRaggedTensor(input.getValuesDataType(), input.getTrailingDimensions(), input.getBatchSize(),
                                                 capacity, input.getOffsetsDataType(), maxValuesPerRow);
    const Tensor values = input.getValues(), output = layer._raggedFeatureOutput.getValues();
    layer._featureInputs = {values, input.getOffsets()};
    layer._featureOutputs = {output, layer._raggedFeatureOutput.getOffsets()};
    // Both inputs lead to the output values, while in the reverse map each output leads back to
    // its counterpart: values to values, offsets to offsets.
    layer._outputTensorFromInputTensor = {{values, output}, {input.getOffsets(), output}};
    layer._inputTensorFromOutputTensor = {{output, values}, {layer._raggedFeatureOutput.getOffsets(), input.getOffsets()}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t RaggedSequenceSlice::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    // Values and offsets are both counted as declared; the batch size has no effect because no
    // dense outputs are passed.
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json RaggedSequenceSlice::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = raggedArchitectureJson(_raggedFeatureInput);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    // The loader needs both numbers to rebuild the layer, and reads them back as uint64_t under
    // these keys.
    j["start"] = _start;
    j["length"] = _length;
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedSequenceSlice::stamp(StampContext &) const {
    using namespace KavoImplementation;
    // Local copies let the closures capture plain values instead of the layer object.
    const uint64_t start = _start, length = _length;
    const std::vector<TensorDescriptor> outputs = newPartitionDescriptors(_raggedFeatureOutput);
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    // Gradients flow to the values only, not to the integer offsets.
    definition.differentiableInputs = {true, false};
    definition.numOutputs = 2;
    // The output shapes were fixed at build time, so the input descriptors are ignored.
    definition.outputDescriptors = [outputs](const std::vector<TensorDescriptor> &) { return outputs; };
    definition.forward = [start, length](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], values.getDimensions()[0], "RaggedSequenceSlice");
        // With start 1 and length 2, a row of four tokens keeps its second and third.
        const TokenMovePlan plan = planSequenceSlice(offsets, start, length);
        // The values and the offsets written next come from one plan, so they describe the same
        // rows. The last destination offset is the number of tokens kept, often less than the
        // capacity.
        moveTokensForward(plan, {values}, arguments.outputs[VALUES_OUTPUT], plan.destinationOffsets.back());
        writeRowOffsets(plan.destinationOffsets, arguments.outputs[OFFSETS_OUTPUT]);
    };
    // Active input tokens outside the window get exact zeros.
    definition.backward = [start, length](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        // Both early exits come before the offsets are read, so no plan is built when there is no
        // gradient to move.
        if (!arguments.inputErrors[0].has_value())
            return;
        if (!arguments.outputErrors[VALUES_OUTPUT].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], values.getDimensions()[0], "RaggedSequenceSlice");
        // Planning with the same offsets, start and length reproduces the forward plan, so each
        // gradient returns to the token it came from.
        moveTokensBackward(planSequenceSlice(offsets, start, length), arguments.outputErrors[VALUES_OUTPUT].value(),
                           {arguments.inputErrors[0]});
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

// ---------------------------------------------------------------- RaggedSequenceConcatenate

RaggedSequenceConcatenate::Builder &RaggedSequenceConcatenate::Builder::featureInput(const RaggedTensor &featureInput) {
    // Unlike the other setters, this one may be called repeatedly and appends each time. The call
    // order becomes the input order used in messages, connections and the saved description.
    KAVO_CHECK(featureInput.isInitialized());
    _featureInputs.push_back(featureInput);
    return *this;
}

RaggedSequenceConcatenate RaggedSequenceConcatenate::Builder::build() {
    KAVO_CHECK(_network.has_value());
    const std::string layerName = "RaggedSequenceConcatenate";
    // Must precede the reference to the first input below, which would be invalid for an empty
    // list.
    if (_featureInputs.size() < 2)
        refuseRaggedLayer(layerName, "feature_inputs must hold at least two ragged tensors, but " +
                                         std::to_string(_featureInputs.size()) + " were given.");
    const RaggedTensor &first = _featureInputs[0];
    bool overflowed = false;
    uint64_t capacity = 0;
    // Starts as a known bound of zero so that row bounds can be summed. Bounds of 3 and 5 give 8.
    std::optional<uint64_t> maxValuesPerRow = 0;
    // Index 0 is compared with itself, which passes trivially, but it has to be visited so that
    // its capacity and row bound enter the sums.
    for (size_t i = 0; i < _featureInputs.size(); ++i) {
        const RaggedTensor &input = _featureInputs[i];
        const std::string which = "feature_inputs[" + std::to_string(i) + "]";
        if (input.getBatchSize() != first.getBatchSize())
            refuseRaggedLayer(layerName, which + " has a batch size of " + std::to_string(input.getBatchSize()) +
                                             ", but feature_inputs[0] has " + std::to_string(first.getBatchSize()) + ".");
        if (input.getValuesDataType() != first.getValuesDataType())
            refuseRaggedLayer(layerName, which + " has " + dataTypeName(input.getValuesDataType()) + " values, but feature_inputs[0] has " +
                                             dataTypeName(first.getValuesDataType()) + " values.");
        if (input.getOffsetsDataType() != first.getOffsetsDataType())
            refuseRaggedLayer(layerName, which + " has " + dataTypeName(input.getOffsetsDataType()) +
                                             " offsets, but feature_inputs[0] has " + dataTypeName(first.getOffsetsDataType()) +
                                             " offsets.");
        if (input.getTrailingDimensions() != first.getTrailingDimensions())
            refuseRaggedLayer(layerName, which + " has trailing dimensions " + dimensionsText(input.getTrailingDimensions()) +
                                             ", but feature_inputs[0] has " + dimensionsText(first.getTrailingDimensions()) + ".");
        capacity = addChecked(capacity, input.getMaxTotalValues(), overflowed);
        // One input without a row bound makes the sum unknown. After the reset the first condition
        // stays false, so later inputs cannot bring a partial bound back.
        if (maxValuesPerRow.has_value() && input.hasMaxValuesPerRow())
            maxValuesPerRow = addChecked(maxValuesPerRow.value(), input.getMaxValuesPerRow(), overflowed);
        else
            maxValuesPerRow.reset();
    }
    // Offsets can reach the total number of values, so the total must fit their type. Two inputs
    // of 3,000,000,000 values each need 6,000,000,000, above the UINT32 maximum of 4,294,967,295.
    // The flag covers sums that pass 64 bits, for the capacity and the row bound alike.
    if (overflowed || (first.getOffsetsDataType() == DataType::UINT32 && capacity > std::numeric_limits<uint32_t>::max()))
        refuseRaggedLayer(layerName, "the inputs hold more values together than " + dataTypeName(first.getOffsetsDataType()) +
                                         " offsets can address; use uint64 offsets.");
    // A single row cannot hold more than the whole output.
    if (maxValuesPerRow.has_value())
        maxValuesPerRow = std::min(maxValuesPerRow.value(), capacity);

    RaggedSequenceConcatenate layer;
    layer._raggedFeatureInputs = _featureInputs;
    layer._raggedFeatureOutput = newRaggedTensor(first.getValuesDataType(), first.getTrailingDimensions(), first.getBatchSize(),
                                                 capacity, first.getOffsetsDataType(), maxValuesPerRow);
    const Tensor output = layer._raggedFeatureOutput.getValues();
    // Values and offsets are interleaved per input; stamp() depends on this layout to find input i
    // at connections 2i and 2i + 1.
    for (const RaggedTensor &input : _featureInputs) {
        layer._featureInputs.push_back(input.getValues());
        layer._featureInputs.push_back(input.getOffsets());
        layer._outputTensorFromInputTensor[input.getValues()] = output;
        layer._outputTensorFromInputTensor[input.getOffsets()] = output;
    }
    layer._featureOutputs = {output, layer._raggedFeatureOutput.getOffsets()};
    // An output can point back to only one input here, so the first one stands for all of them.
    layer._inputTensorFromOutputTensor = {{output, first.getValues()}, {layer._raggedFeatureOutput.getOffsets(), first.getOffsets()}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

uint64_t RaggedSequenceConcatenate::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json RaggedSequenceConcatenate::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    nlohmann::json inputs = nlohmann::json::array();
    // An array keeps the input order, which the loader replays when it rebuilds the layer.
    for (const RaggedTensor &input : _raggedFeatureInputs)
        inputs.push_back(raggedArchitectureJson(input));
    j["feature_inputs"] = std::move(inputs);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> RaggedSequenceConcatenate::stamp(StampContext &) const {
    using namespace KavoImplementation;
    const size_t count = _raggedFeatureInputs.size();
    const std::vector<TensorDescriptor> outputs = newPartitionDescriptors(_raggedFeatureOutput);
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    // Adds one pair per input to match the interleaved connections: two inputs give true, false,
    // true, false.
    for (size_t i = 0; i < count; ++i)
        definition.differentiableInputs.insert(definition.differentiableInputs.end(), {true, false});
    definition.numOutputs = 2;
    definition.outputDescriptors = [outputs](const std::vector<TensorDescriptor> &) { return outputs; };
    // Input i arrives as its values (connection 2i) and offsets (connection 2i + 1).
    auto planOf = [count](const KernelLayer::Arguments &arguments) {
        std::vector<std::vector<uint64_t>> offsets;
        // Input 1, for example, has its values at connection 2 and its offsets at connection 3.
        // The first dimension of the values is passed as the capacity its offsets refer to.
        for (size_t i = 0; i < count; ++i)
            offsets.push_back(readRowOffsets(arguments.inputs[2 * i + 1], arguments.inputs[2 * i].getDimensions()[0],
                                             "RaggedSequenceConcatenate"));
        return planSequenceConcatenate(offsets);
    };
    definition.forward = [count, planOf](const KernelLayer::Arguments &arguments) {
        const TokenMovePlan plan = planOf(arguments);
        std::vector<KavoImplementation::Tensor> sources;
        // Sources are collected in the same order as the offsets given to the plan, so a source
        // number in the plan selects the right tensor.
        for (size_t i = 0; i < count; ++i)
            sources.push_back(arguments.inputs[2 * i]);
        moveTokensForward(plan, sources, arguments.outputs[VALUES_OUTPUT], plan.destinationOffsets.back());
        // Written from the plan that placed the values, so the new partition matches them.
        writeRowOffsets(plan.destinationOffsets, arguments.outputs[OFFSETS_OUTPUT]);
    };
    definition.backward = [count, planOf](const KernelLayer::Arguments &arguments) {
        std::vector<std::optional<KavoImplementation::Tensor>> errors;
        // Inputs that want no gradient keep an empty slot; dropping them would shift the later
        // ones away from their source numbers in the plan.
        for (size_t i = 0; i < count; ++i)
            errors.push_back(arguments.inputErrors[2 * i]);
        // Without an incoming gradient, each requested input gradient is cleared and no plan is
        // needed.
        if (!arguments.outputErrors[VALUES_OUTPUT].has_value()) {
            for (const std::optional<KavoImplementation::Tensor> &error : errors)
                if (error.has_value())
                    zeroFill(error.value());
            return;
        }
        moveTokensBackward(planOf(arguments), arguments.outputErrors[VALUES_OUTPUT].value(), errors);
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// The registration runs when this constant is initialized. Input, start and length are all set
// before build(), which requires each of them and derives the output capacity again instead of
// reading it from the description.
const bool raggedSequenceSliceLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_sequence_slice", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RaggedSequenceSlice::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loadedRaggedTensor(layer, "feature_input", loader));
        builder.start(typedField<uint64_t>(layer, "start"));
        builder.length(typedField<uint64_t>(layer, "length"));
        bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
    });

const bool raggedSequenceConcatenateLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "ragged_sequence_concatenate", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        RaggedSequenceConcatenate::Builder builder;
        builder.network(loader.network());
        // Adding the inputs in saved order restores their original connection numbers. Each array
        // element is itself a ragged description, so the overload without a field name is used.
        for (const nlohmann::json &input : requiredField(layer, "feature_inputs"))
            builder.featureInput(loadedRaggedTensor(input, loader));
        bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
    });

}  // namespace
}  // namespace Kavo
