/*
 * Connects, saves, stamps and reloads the softmax and log-softmax layers over ragged rows. Both
 * builders go through the shared connect(), which makes the output tensor and the tensor maps, and
 * only then add the layer to the network. stamp() produces a KernelLayer whose forward and
 * backward closures read the row offsets on each run and pass them to the segmented kernels. The
 * loaders at the end rebuild saved layers through the same builders, so a loaded layer passes the
 * same checks as a new one.
 */
#include "DeepLearning/Api/Layers/Ragged/SegmentedSoftmax.h"

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Ragged/RaggedLayerSupport.h"
#include "DeepLearning/Api/Network/Network.h"
#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"
#include "DeepLearning/Implementation/Layers/KernelLayer.h"

namespace Kavo {

void SegmentedNormalization::connect(const RaggedTensor &featureInput) {
    const DataType dataType = featureInput.getValuesDataType();
    if (dataType != DataType::FP16 && dataType != DataType::BF16 && dataType != DataType::FP32)
        refuseRaggedLayer(getLayerType(), "feature_input values must be FP16, BF16 or FP32, but they are " + dataTypeName(dataType) + ".");
    const Tensor values = featureInput.getValues();
    const Tensor output(dataType, values.getDimensions());
    _raggedFeatureInput = featureInput;
    _raggedFeatureOutput = featureInput.withValues(output);
    _featureInputs = {values, featureInput.getOffsets()};
    _featureOutputs = {output};
    // Both inputs lead to the one output, but the reverse map names only the values, since the
    // offsets merely describe the rows.
    _outputTensorFromInputTensor = {{values, output}, {featureInput.getOffsets(), output}};
    _inputTensorFromOutputTensor = {{output, values}};
    _initialized = true;
}

uint64_t SegmentedNormalization::getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const {
    return raggedLayerOutputBytes(_featureOutputs, {}, batchSize);
}

nlohmann::json SegmentedNormalization::architectureJson() const {
    nlohmann::json j = architectureJsonBase();
    j["feature_input"] = raggedArchitectureJson(_raggedFeatureInput);
    j["feature_output"] = raggedArchitectureJson(_raggedFeatureOutput);
    return j;
}

std::shared_ptr<KavoImplementation::Layer> SegmentedNormalization::stamp(StampContext &) const {
    using namespace KavoImplementation;
    const std::string layer = getLayerType();
    // Copied into a local so that the closures below hold plain values and do not depend on this
    // API object staying alive.
    const bool logarithmic = _logarithmic;
    KernelLayer::Definition definition;
    definition.layerType = layer;
    // The values receive a gradient; the offsets are row positions and get none.
    definition.differentiableInputs = {true, false};
    definition.numOutputs = 1;
    // The output has the type and shape of the values: FP16 values of [100, 8] give an FP16 output
    // of [100, 8].
    definition.outputDescriptors = [](const std::vector<TensorDescriptor> &inputs) {
        return std::vector<TensorDescriptor>{inputs[0]};
    };
    definition.forward = [layer, logarithmic](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], values.getDimensions()[0], layer);
        segmentedSoftmaxForward(values, offsets, arguments.outputs[0], logarithmic);
    };
    definition.backward = [layer, logarithmic](const KernelLayer::Arguments &arguments) {
        const KavoImplementation::Tensor &values = arguments.inputs[0];
        // Without an input error buffer there is nowhere to write a gradient, so the pass ends
        // before reading the offsets.
        if (!arguments.inputErrors[0].has_value())
            return;
        // No error arrived from the output, so the gradient is zero. It is written out because the
        // buffer exists and would otherwise keep its earlier contents.
        if (!arguments.outputErrors[0].has_value())
            return zeroFill(arguments.inputErrors[0].value());
        const std::vector<uint64_t> offsets = readRowOffsets(arguments.inputs[1], values.getDimensions()[0], layer);
        // Takes the forward result rather than the input values, so outputs[0] must still hold
        // what forward wrote. The values serve here only for their leading dimension.
        segmentedSoftmaxBackward(arguments.outputs[0], arguments.outputErrors[0].value(), offsets,
                                 arguments.inputErrors[0].value(), logarithmic);
    };
    return std::make_shared<KernelLayer>(std::move(definition));
}

SegmentedSoftmax::Builder &SegmentedSoftmax::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))

SegmentedSoftmax SegmentedSoftmax::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    SegmentedSoftmax layer;
    // Connecting first means that a refused data type throws before the network has been touched.
    layer.connect(_featureInput.value());
    layer.addToNetwork(_network.value());
    return layer;
}

SegmentedLogSoftmax::Builder &SegmentedLogSoftmax::Builder::featureInput(const RaggedTensor &featureInput)
    KAVO_SET_CHECKED(_featureInput, featureInput,
                     KAVO_CHECK(!_featureInput.has_value());
                     KAVO_CHECK(featureInput.isInitialized()))

SegmentedLogSoftmax SegmentedLogSoftmax::Builder::build() {
    KAVO_CHECK(_network.has_value());
    KAVO_CHECK(_featureInput.has_value());
    SegmentedLogSoftmax layer;
    layer.connect(_featureInput.value());
    layer.addToNetwork(_network.value());
    return layer;
}

}  // namespace Kavo

#include "DeepLearning/Api/Network/ArchitectureLoader.h"

namespace Kavo {
namespace {

// Works for both layers because their builders offer the same setters.
template <typename LayerType>
void loadSegmentedNormalization(const nlohmann::json &layer, ArchitectureLoader &loader) {
    typename LayerType::Builder builder;
    builder.network(loader.network());
    builder.featureInput(loadedRaggedTensor(layer, "feature_input", loader));
    bindRaggedTensor(requiredField(layer, "feature_output"), builder.build().getRaggedFeatureOutput(), loader);
}

// The constant exists for its initialiser, which registers the loader during static
// initialisation.
const bool segmentedSoftmaxLoaderRegistered =
    ArchitectureLoader::registerLayerLoader("segmented_softmax", loadSegmentedNormalization<SegmentedSoftmax>);
const bool segmentedLogSoftmaxLoaderRegistered =
    ArchitectureLoader::registerLayerLoader("segmented_log_softmax", loadSegmentedNormalization<SegmentedLogSoftmax>);

}  // namespace
}  // namespace Kavo
