/*
 * Reduces each ragged row to a single token by sum, mean, minimum or maximum. The builder fixes
 * the reduction and the output shape, and stamp passes both to a KernelLayer whose forward and
 * backward lambdas read the row offsets and call the segmented reduction kernels. The reduction is
 * saved by name, and the loader at the end turns that name back into the enum value through the
 * same typeName function that wrote it.
 */
#include "DeepLearning/Api/Layers/Ragged/SegmentedReduction.h"

#include <stdexcept>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

// These strings are part of the saved architecture, so changing one makes networks saved with the
// old name fail to load. The builder accepts only the four listed types, which keeps other values
// from reaching the unreachable line.
std::string SegmentedReduction::typeName(Type type) {
    switch (type) {
        case Type::SUM: return "sum";
        case Type::MEAN: return "mean";
        case Type::MIN: return "min";
        case Type::MAX: return "max";
    }
    KAVO_UNREACHABLE();
}

SegmentedReduction::Builder &SegmentedReduction::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))
SegmentedReduction::Builder &SegmentedReduction::Builder::reductionType(Type type)
    KAVO_SET_CHECKED(_reductionType, type,
                     KAVO_CHECK(!_reductionType.has_value());
                     KAVO_CHECK(type == Type::SUM || type == Type::MEAN || type == Type::MIN || type == Type::MAX))

SegmentedReduction SegmentedReduction::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    // There is no default reduction, so the caller must choose one.
    KAVO_CHECK(_reductionType.has_value());
    const RaggedTensor &input = _featureInput.value();
    const DataType dataType = input.getValuesDataType();
    if (dataType != DataType::FP16 && dataType != DataType::BF16 && dataType != DataType::FP32 && dataType != DataType::FP64)
        refuseRaggedLayer("SegmentedReduction", "feature_input values must be FP16, BF16, FP32 or FP64, but they are " +
                                                    dataTypeName(dataType) + ".");
    std::vector<uint64_t> outputDimensions = input.getTrailingDimensions();
    // Scalar tokens have no trailing dimensions, so the output gets a dimension of 1 to give each
    // row one number. Tokens of {8} keep {8}.
    if (outputDimensions.empty())
        outputDimensions = {1};

    SegmentedReduction layer;
    const Tensor values = input.getValues();
    // Neither a width nor a capacity appears in this shape, because each row leaves exactly one
    // token and stamp adds the row count in front.
    const Tensor output(dataType, outputDimensions);
    layer._raggedFeatureInput = input;
    layer._reductionType = _reductionType.value();
    layer._featureInputs = {values, input.getOffsets()};
    layer._featureOutputs = {output};
    layer._outputTensorFromInputTensor = {{values, output}, {input.getOffsets(), output}};
    // Only the values are listed as receiving a gradient. The offsets shape the result but are not
    // differentiable.
    layer._inputTensorFromOutputTensor = {{output, values}};
    layer._initialized = true;
    layer.addToNetwork(_network.value());
    return layer;
}

nlohmann::json SegmentedReduction::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = raggedArchitectureJson(_raggedFeatureInput);
    j["feature_output"] = _featureOutputs[0].architectureJson();
    j["reduction_type"] = typeName(_reductionType);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> SegmentedReduction::stamp(StampContext &) const {
    using namespace KavoImplementation;
    // The cast carries over the number and not the name, so the enumerators of Type and
    // SegmentReduction must keep matching values. Reordering just one of them would select a
    // different reduction without an error.
    const SegmentReduction kind = static_cast<SegmentReduction>(_reductionType);
    const std::vector<uint64_t> outputDimensions = _featureOutputs[0].getDimensions();
    KernelLayer::Definition definition;
    definition.layerType = getLayerType();
    definition.differentiableInputs = {true, false};
    definition.numOutputs = 1;
    definition.outputDescriptors = [outputDimensions](const std::vector<TensorDescriptor> &inputs) {
        // The row count comes from the offsets, as the values' leading dimension counts tokens.
        return std::vector<TensorDescriptor>{
            withBatchDimension(inputs[0].getDataType(), physicalRowCount(inputs[1]), outputDimensions)};
    };
    definition.forward = [kind](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        // The token capacity is taken from the values tensor itself, so nothing about the
        // partition has to be captured.
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], values.getDimensions()[0], "SegmentedReduction");
        // For offsets {0, 2, 5} and values 1, 3, 2, 4, 6, the two rows give sums 4 and 12, means 2
        // and 4, minima 1 and 2, and maxima 3 and 6.
        segmentedReduceForward(kind, values, offsets, arguments.outputs[0]);
    };
    definition.backward = [kind](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        if (!arguments.inputErrors[0].has_value())
            return;
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], values.getDimensions()[0], "SegmentedReduction");
        // The values are needed again here because the gradient of a minimum or maximum depends on
        // which token held it.
        segmentedReduceBackward(kind, values, arguments.outputErrors[0].value(), offsets, arguments.inputErrors[0].value());
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

SegmentedReduction::Type reductionTypeField(const nlohmann::json &layer) {
    const nlohmann::json &name = requiredField(layer, "reduction_type");
    // A new reduction type must be added to this list as well as to typeName and the builder's
    // check, or its saved name will not load.
    for (SegmentedReduction::Type type : {SegmentedReduction::Type::SUM, SegmentedReduction::Type::MEAN, SegmentedReduction::Type::MIN,
                                          SegmentedReduction::Type::MAX})
        if (name == SegmentedReduction::typeName(type))
            return type;
    // Reached for an unknown name, for different letter case such as "SUM", and for a field that
    // is not a string, since none of these compares equal. dump can print a JSON value of any
    // kind.
    throw std::runtime_error("Saved network architecture: field \"reduction_type\" is not a segmented reduction: " + name.dump());
}

const bool segmentedReductionLoaderRegistered = ArchitectureLoader::registerLayerLoader(
    "segmented_reduction", [](const nlohmann::json &layer, ArchitectureLoader &loader) {
        SegmentedReduction::Builder builder;
        builder.network(loader.network());
        builder.featureInput(loadedRaggedTensor(layer, "feature_input", loader));
        // The name is resolved before build is called, so an unknown reduction throws before the
        // layer is added to the network.
        builder.reductionType(reductionTypeField(layer));
        loader.bind(requiredField(layer, "feature_output"), builder.build().getFeatureOutputs()[0]);
    });

}  // namespace
}  // namespace Kavo
