/*
 * Joins dense or ragged tensors along one axis, from checking the inputs to running the copy in
 * both directions. build() hands over to a dense or a ragged variant, which validates the inputs
 * and fills the layer's ports; build() then records the tensor mappings and adds the layer to the
 * network. In ragged mode the shared offsets tensor is the last input port, and both
 * architectureJson() and stamp() depend on that position to separate it from the values. Axes in
 * the API leave out the leading batch or packed row axis, so code working on physical tensors adds
 * one.
 */
#include "DeepLearning/Api/Layers/Utility/Concatenate.h"

#include <set>
#include <string>

#include "DeepLearning/Api/Layers/Utility/RaggedArchitecture.h"
#include "DeepLearning/Api/Network/Network.h"

namespace Kavo {
namespace {

// {input[0]=[2,4,5,7], input[1]=[2,6,5,7]}
std::string describeInputShapes(const std::vector<Tensor> &inputs) {
    // Used for the error messages of buildDense(), so that one failed check shows the shapes of
    // all inputs.
    std::string text = "{";
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (i)
            text += ", ";
        text += "input[" + std::to_string(i) + "]=[";
        const std::vector<uint64_t> dimensions = inputs[i].getDimensions();
        for (size_t d = 0; d < dimensions.size(); ++d)
            text += (d ? "," : "") + std::to_string(dimensions[d]);
        text += "]";
    }
    return text + "}";
}

}  // namespace

Concatenate Concatenate::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_concatenationAxis.has_value());
    // The two tests are equal both when no input was given and when both kinds were, so this
    // rejects an empty builder as well as a mixture.
    if (_featureInputs.empty() == _raggedFeatureInputs.empty())
        KAVO_ERROR("Concatenate requires either dense Tensor inputs or RaggedTensor inputs, but not a mixture.");
    Concatenate layer;
    // The axis has to be stored before the call below, since both variants read it from the layer
    // they receive.
    layer._concatenationAxis = _concatenationAxis.value();
    layer = _raggedFeatureInputs.empty() ? buildDense(std::move(layer)) : buildRagged(std::move(layer));
    // Every input port leads to the single output, including the offsets port of a ragged layer.
    for (const Tensor &input : layer._featureInputs)
        layer._outputTensorFromInputTensor[input] = layer._featureOutputs[0];
    // The reverse map can hold one input per output, so the first input stands for all of them.
    layer._inputTensorFromOutputTensor[layer._featureOutputs[0]] = layer._featureInputs[0];
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

// Fills the ports for ragged inputs. The axis counts within the trailing dimensions, those after
// the packed row axis, so rows themselves cannot be joined here.
Concatenate Concatenate::Builder::buildRagged(Concatenate layer) {
    KAVO_CHECK(_raggedFeatureInputs.size() >= 2);
    const uint32_t axis = layer._concatenationAxis;
    const RaggedTensor &first = _raggedFeatureInputs[0];
    const std::vector<uint64_t> firstTrailing = first.getTrailingDimensions();
    if (axis >= firstTrailing.size())
        KAVO_ERROR("Concatenate ragged API concatenation axis " + std::to_string(int64_t(axis)) +
                   " is out of range for trailing rank " + std::to_string(firstTrailing.size()) + ".");
    // The sum starts at zero because the loop also visits the first input, which passes its
    // comparison with itself.
    uint64_t axisTotal = 0;
    for (const RaggedTensor &input : _raggedFeatureInputs) {
        // One offsets tensor describes the rows of the output too, so row boundaries must be
        // identical for all inputs; equal capacities alone would not ensure that.
        if (input.getOffsets() != first.getOffsets())
            KAVO_ERROR("Concatenate RaggedTensor inputs must share the exact same offsets tensor.");
        const bool sameCapacity =
            input.getBatchSize() == first.getBatchSize() && input.getMaxTotalValues() == first.getMaxTotalValues() &&
            input.getOffsetsDataType() == first.getOffsetsDataType() &&
            input.getValuesDataType() == first.getValuesDataType() &&
            input.hasMaxValuesPerRow() == first.hasMaxValuesPerRow() &&
            (!input.hasMaxValuesPerRow() || input.getMaxValuesPerRow() == first.getMaxValuesPerRow());
        if (!sameCapacity)
            KAVO_ERROR("Concatenate RaggedTensor inputs must share row-partition capacity metadata and values dtype.");
        const std::vector<uint64_t> trailing = input.getTrailingDimensions();
        if (trailing.size() != firstTrailing.size())
            KAVO_ERROR("Concatenate RaggedTensor inputs must have the same trailing rank.");
        for (size_t d = 0; d < trailing.size(); ++d)
            if (d != axis && trailing[d] != firstTrailing[d])
                KAVO_ERROR("Concatenate RaggedTensor non-concatenated trailing dimensions must match.");
        axisTotal += trailing[axis];
    }
    // Distinct RaggedTensor objects can still wrap the same values tensor, so the ids of the
    // values are compared.
    std::set<uint64_t> valueIds;
    for (const RaggedTensor &input : _raggedFeatureInputs)
        if (!valueIds.insert(input.getValues().getId()).second)
            KAVO_ERROR("Concatenate RaggedTensor values inputs must be distinct tensors. Duplicate graph inputs cannot "
                       "represent separate Concatenate ports.");

    layer._raggedFeatureInputs = _raggedFeatureInputs;
    for (const RaggedTensor &input : _raggedFeatureInputs)
        layer._featureInputs.push_back(input.getValues());
    // Added once and after all values. Code that takes the port count minus one as the number of
    // values depends on this order.
    layer._featureInputs.push_back(first.getOffsets());
    std::vector<uint64_t> valueDimensions = first.getValues().getDimensions();
    // The values carry the packed row axis in front, hence the + 1: trailing shapes [8,3] and
    // [8,5] joined on axis 1 turn values of [1000,8,3] into [1000,8,8].
    valueDimensions[axis + 1] = axisTotal;
    Tensor output(first.getValuesDataType(), valueDimensions);
    layer._featureOutputs = {output};
    // The output takes over the row partition of the first input, which the checks above have
    // shown to fit all of them.
    layer._raggedFeatureOutput = first.withValues(output);
    return layer;
}

// Fills the ports for dense inputs. Rank is compared before the single dimensions, because the
// dimension loop indexes the first input's shape with the other input's indices.
Concatenate Concatenate::Builder::buildDense(Concatenate layer) {
    KAVO_CHECK(_featureInputs.size() >= 2);
    const uint32_t axis = layer._concatenationAxis;
    const std::vector<uint64_t> firstDimensions = _featureInputs[0].getDimensions();
    const std::string shapes = describeInputShapes(_featureInputs);
    const std::string axisText = std::to_string(int64_t(axis));
    if (axis >= firstDimensions.size())
        KAVO_ERROR("Concatenate API concatenation axis " + axisText + " is out of range for input rank " +
                   std::to_string(firstDimensions.size()) + ". input_shapes=" + shapes +
                   ". API tensor dimensions exclude the batch dimension, so valid axes are 0 through rank - 1.");
    // The first input is counted here and the loop starts at 1, so it is not added twice.
    uint64_t axisTotal = firstDimensions[axis];
    for (size_t i = 1; i < _featureInputs.size(); ++i) {
        const std::vector<uint64_t> dimensions = _featureInputs[i].getDimensions();
        const std::string index = std::to_string(int64_t(i));
        if (dimensions.size() != firstDimensions.size())
            KAVO_ERROR("Concatenate API rank mismatch at input[" + index + "]. concatenation_axis=" + axisText +
                       ", expected_rank=" + std::to_string(firstDimensions.size()) + ", actual_rank=" +
                       std::to_string(dimensions.size()) + ", input_shapes=" + shapes +
                       ". All inputs must have the same rank and identical logical dimensions except on the "
                       "concatenation axis.");
        if (_featureInputs[i].getDataType() != _featureInputs[0].getDataType())
            KAVO_ERROR("Concatenate API data type mismatch between input[0] and input[" + index + "]. input_shapes=" +
                       shapes + ". Convert inputs to the same storage data type before concatenating them.");
        for (size_t d = 0; d < dimensions.size(); ++d) {
            // The concatenation axis is the one place where sizes may differ.
            if (d == axis || dimensions[d] == firstDimensions[d])
                continue;
            KAVO_ERROR("Concatenate API input shape mismatch at input[" + index + "], logical dimension " +
                       std::to_string(int64_t(d)) + ". concatenation_axis=" + axisText + ", expected_dimension=" +
                       std::to_string(firstDimensions[d]) + ", actual_dimension=" + std::to_string(dimensions[d]) +
                       ", input_shapes=" + shapes +
                       ". All inputs must have identical logical dimensions except on concatenation axis " + axisText +
                       ". Check sequence/window lengths, preserved prefix dimensions, and whether the intended axis "
                       "was selected.");
        }
        axisTotal += dimensions[axis];
    }
    // A set drops repeats, so a smaller size means the same tensor was given twice; tensors key
    // the input map in build(), where a repeat could not have an entry of its own.
    std::set<Tensor> uniqueFeatureInputs(_featureInputs.begin(), _featureInputs.end());
    KAVO_CHECK(uniqueFeatureInputs.size() == _featureInputs.size());

    layer._featureInputs = _featureInputs;
    std::vector<uint64_t> outputDimensions = firstDimensions;
    // Shapes [2,4,5,7] and [2,6,5,7] joined on axis 1 give [2,10,5,7].
    outputDimensions[axis] = axisTotal;
    layer._featureOutputs = {Tensor(_featureInputs[0].getDataType(), outputDimensions)};
    return layer;
}

nlohmann::json Concatenate::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    nlohmann::json inputs = nlohmann::json::array();
    // The offsets port is left out of the value list; the ragged description below covers the row
    // partition.
    const size_t numValueInputs = isRagged() ? _featureInputs.size() - 1 : _featureInputs.size();
    for (size_t i = 0; i < numValueInputs; ++i)
        inputs.push_back(_featureInputs[i].architectureJson());
    j["feature_inputs"] = inputs;
    j["feature_output"] = _featureOutputs[0].architectureJson();
    j["concatenation_axis"] = _concatenationAxis;
    if (isRagged())
        describeRaggedInput(j, _raggedFeatureInputs[0]);
    return j;
}

}  // namespace Kavo

#include "DeepLearning/Implementation/Layers/KernelLayer.h"
#include "DeepLearning/Implementation/Kernels/Movement/AxisCopy.h"

namespace Kavo {

// Each value input fills its range of the physical axis (the concatenation axis + 1: the batch or
// packed row axis comes first); backward hands each input its range of the error. The shared
// offsets of a ragged concatenation are a last, non-differentiable input.
std::shared_ptr<KavoImplementation::Layer> Concatenate::stamp(StampContext &context) const {
    using KavoImplementation::KernelLayer;
    using KavoImplementation::TensorDescriptor;
    const uint32_t axis = _concatenationAxis + 1;
    const size_t numValues = isRagged() ? _featureInputs.size() - 1 : _featureInputs.size();
    KernelLayer::Definition definition;
    definition.layerType = "Concatenate";
    // One flag per input port in port order, so the false for the offsets must come after the
    // values.
    definition.differentiableInputs.assign(numValues, true);
    if (isRagged())
        definition.differentiableInputs.push_back(false);
    // The output extent is summed from the descriptors given at this point, not from the
    // dimensions stored in the layer. Type and rank are checked again, while the sizes of the
    // other axes are taken from input 0.
    definition.outputDescriptors = [axis, numValues](const std::vector<TensorDescriptor> &inputs) {
        std::vector<uint64_t> dimensions = inputs[0].getDimensions();
        // Cleared first because the loop adds input 0 as well; at() throws if the rank is too
        // small for the axis.
        dimensions.at(axis) = 0;
        for (size_t i = 0; i < numValues; ++i) {
            KAVO_CHECK(inputs[i].getDataType() == inputs[0].getDataType());
            KAVO_CHECK(inputs[i].getDimensions().size() == dimensions.size());
            dimensions[axis] += inputs[i].getDimensions()[axis];
        }
        return std::vector<TensorDescriptor>{{inputs[0].getDataType(), dimensions}};
    };
    // Copies the inputs side by side: extents 4 and 6 land at positions 0 to 3 and 4 to 9. The
    // loop bound leaves the offsets out, as they hold no values to copy.
    definition.forward = [axis, numValues](const KernelLayer::Arguments &arguments) {
        uint64_t position = 0;
        for (size_t i = 0; i < numValues; ++i) {
            const uint64_t extent = arguments.inputs[i].getDimensions()[axis];
            KavoImplementation::copyAlongAxis(arguments.inputs[i], 0, arguments.outputs[0], position, extent, axis);
            position += extent;
        }
    };
    // Mirrors the forward copy with source and destination exchanged, so it must walk the inputs
    // in the same order with the same extents.
    definition.backward = [axis, numValues](const KernelLayer::Arguments &arguments) {
        uint64_t position = 0;
        for (size_t i = 0; i < numValues; ++i) {
            const uint64_t extent = arguments.inputs[i].getDimensions()[axis];
            if (arguments.inputErrors[i].has_value()) {
                if (arguments.outputErrors[0].has_value())
                    KavoImplementation::copyAlongAxis(arguments.outputErrors[0].value(), position, arguments.inputErrors[i].value(),
                                                      0, extent, axis);
                else
                    KavoImplementation::fillZero(arguments.inputErrors[i].value());
            }
            // Advances even for an input that wants no error; otherwise the inputs after it would
            // read the wrong range.
            position += extent;
        }
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

const bool concatenateLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "concatenate", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        Concatenate::Builder builder;
        builder.network(loader.network());
        builder.concatenationAxis(typedField<uint32_t>(layer, "concatenation_axis"));
        // The saved order is kept, as it decides which range of the output each input fills.
        for (const nlohmann::json &input : requiredField(layer, "feature_inputs")) {
            Tensor values = loader.tensor(input);
            // Each values tensor is combined with the partition information of the same layer
            // entry, matching the single description that architectureJson() writes.
            std::optional<RaggedTensor> ragged = loadRaggedInput(layer, loader, values);
            setLoadedFeatureInput(builder, values, ragged);
        }
        // The layer is built only after the axis and all inputs are set, and its new output is
        // then bound to the saved one for later lookups.
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutputs()[0]);
    });

}  // namespace
}  // namespace Kavo
