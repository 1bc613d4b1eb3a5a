/*
 * Runs a causal convolution over packed variable-length rows by pairing host kernels with a fused
 * activation equation on one stream. compileTrainable allocates the buffers and stamps the forward
 * plan; a forward pass queues the kernel work that fills the mask and the pre-activation, then
 * runs that plan. The backward pass goes the other way: the derivative plan first yields dz, which
 * the kernels turn into input, weight and bias gradients. It reads the offsets, mask and
 * pre-activation left by the latest forward, so a forward must come first.
 */
#include "DeepLearning/Implementation/Layers/Learning/RaggedCausalConvolution1dLayer.h"

#include <algorithm>
#include <cstring>

#include "DeepLearning/Implementation/Kernels/Ragged/RaggedKernels.h"

namespace KavoImplementation {

namespace {

const char *const LAYER = "Convolution1d";

void zero(const Tensor &tensor) { std::memset(tensor.getMemPtr<char>(), 0, tensor.getArraySizeInBytes()); }

}  // namespace

RaggedCausalConvolution1dLayer::RaggedCausalConvolution1dLayer(Settings settings,
                                                               const ParameterDeclarations &parameters,
                                                               TrainableLayerSettings trainableSettings)
    : TrainableLayer(2, 1, parameters, std::move(trainableSettings)),
      _settings(std::move(settings)),
      _offsets(std::make_shared<std::vector<uint64_t>>()) {
    // FP64 layers compute in FP64 and all other types in FP32. The pre-activation buffers use this
    // type, and the activation equation converts its result to the layer's own data type.
    _computeType = _settings.dataType == DataType::FP64 ? DataType::FP64 : DataType::FP32;
}

// Rows are kept and only the columns change: packed values of [8, C] give an output of [8,
// outChannels], whatever part of the 8 rows is active.
std::optional<Tensor> RaggedCausalConvolution1dLayer::createFeatureOutputTensor(uint32_t) {
    const std::optional<Tensor> &values = _inputs.at(0).featureInput;
    KAVO_CHECK_TEXT(values.has_value(), "featureInput.has_value()");
    return Tensor(values->getPlacement(),
                  TensorDescriptor(_settings.dataType, {values->getDimensions()[0], _settings.geometry.outChannels}));
}

std::optional<Tensor> RaggedCausalConvolution1dLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    // Input 1 holds row offsets, which carry no gradient, so it never gets an error tensor.
    if (inputConnection != 0)
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void RaggedCausalConvolution1dLayer::compileTrainable() {
    KAVO_CHECK_TEXT(_inputs[0].featureInput.has_value() && _inputs[1].featureInput.has_value(), "featureInput.has_value()");
    if (!_outputs[0].featureOutput.has_value())
        _outputs[0].featureOutput = createFeatureOutputTensor(0);
    const Tensor &values = _inputs[0].featureInput.value();
    const uint64_t capacity = values.getDimensions()[0];
    const TensorPlacement placement = values.getPlacement();
    _preActivation = Tensor(placement, TensorDescriptor(_computeType, {capacity, _settings.geometry.outChannels}));
    _preActivationGradient = _preActivation.clone();
    _active = Tensor(placement, TensorDescriptor(DataType::FP32, {capacity, 1}));

    const Expression z = Expression::input("z");
    Expression y = _settings.activation ? _settings.activation(z) : z;
    // The mask holds 1.0 or 0.0, so 0.5 separates the two cleanly. Rows past the active prefix
    // come out as zero whatever z holds there.
    y = Expression::where(Expression::input("__active").greaterThan(0.5), y, 0.0).withOutputDType(_settings.dataType);
    const int32_t deviceNum = placement.getMemDevice() == TensorPlacement::MemDevices::GPU ? placement.getDeviceNum() : 0;
    _activationEquation = FusedEquation::compile(Expression::outputs({{"y", y}}).physicalOutputs(), deviceNum);
    _activationPlan = _activationEquation->stamp({{"z", _preActivation}, {"__active", _active}}, _stream, {},
                                                 {{"y", _outputs[0].featureOutput.value()}}, {});
}

void RaggedCausalConvolution1dLayer::computeForward(bool validationPass, uint32_t batchSize) {
    const bool training = !validationPass && !isInferenceOnly();
    const Tensor values = _inputs[0].featureInput.value(), offsets = _inputs[1].featureInput.value();
    const Tensor weights = training ? getParameter("weights")->getTrainingView() : getParameter("weights")->getStorage();
    std::optional<Tensor> biases;
    if (_settings.hasBias)
        biases = training ? getParameter("biases")->getTrainingView() : getParameter("biases")->getStorage();
    const Tensor z = _preActivation, active = _active;
    const RaggedCausalConvolutionGeometry geometry = _settings.geometry;
    const std::optional<uint64_t> maxRow = _settings.maxValuesPerRow;
    std::shared_ptr<std::vector<uint64_t>> rowOffsets = _offsets;
    // The offsets are read when the stream reaches this work, not when it is queued. The lambda
    // captures tensor handles and the shared offsets vector by value, so they outlive this call,
    // and the backward work finds the partition in that same vector.
    _stream.enqueue([=]() {
        *rowOffsets = readRowOffsets(offsets, values.getDimensions()[0], LAYER, maxRow);
        float *mask = active.getMemPtr<float>();
        const uint64_t capacity = active.getTotalNumElements(), total = rowOffsets->back();
        // With offsets 0, 2, 5 and a capacity of 8, total is 5: rows 0 to 4 get 1 and rows 5 to 7
        // get 0. The total must not exceed the capacity, or these fills would run past the mask.
        std::fill(mask, mask + total, 1.0f);
        std::fill(mask + total, mask + capacity, 0.0f);
        raggedCausalConvolutionForward(geometry, *rowOffsets, values, weights, biases.has_value() ? &biases.value() : nullptr, z);
    });
    // Must stay after the enqueue above, since the plan reads the z and the mask which that work
    // writes.
    _activationPlan->run();
    _lastTraining = training;
}

void RaggedCausalConvolution1dLayer::backPropagate(uint32_t batchSize, bool computeGradients) {
    const bool weightsLearn = computeGradients && needsGradient(*getParameter("weights"));
    const bool biasesLearn = computeGradients && _settings.hasBias && needsGradient(*getParameter("biases"));
    const std::optional<Tensor> errorOutput = _inputs[0].errorOutput;
    const std::optional<Tensor> errorInput = _outputs[0].errorInput;
    std::optional<Tensor> weightsGradient, biasesGradient;
    if (weightsLearn)
        weightsGradient = getParameter("weights")->getGradient();
    if (biasesLearn)
        biasesGradient = getParameter("biases")->getGradient();
    if (!errorInput.has_value()) {
        // No error arrived: nothing flows back, and any update sees zero gradients.
        _stream.enqueue([=]() {
            for (const std::optional<Tensor> &tensor : {errorOutput, weightsGradient, biasesGradient})
                if (tensor.has_value())
                    zero(tensor.value());
        });
        return;
    }
    // Stamped on the first pass that has an error, because the plan needs the error tensor to
    // bind. Later passes reuse the plan and read the same bound tensors.
    if (!_activationBackwardPlan.has_value()) {
        FusedEquation backward = _activationEquation->compileBackward({"z"}, std::string("y_grad"), false);
        _activationBackwardPlan = backward.stamp({{"z", _preActivation}, {"__active", _active}, {"y_grad", errorInput.value()}}, _stream,
                                                 {}, {{"z_grad", _preActivationGradient}}, {});
    }
    // Fills _preActivationGradient, which the work queued below reads as dz.
    _activationBackwardPlan->run();
    const Tensor values = _inputs[0].featureInput.value(), dz = _preActivationGradient;
    // The same choice of weights as in the latest forward, so that the input error is the
    // derivative of what was actually computed.
    const Tensor weights = _lastTraining ? getParameter("weights")->getTrainingView() : getParameter("weights")->getStorage();
    const RaggedCausalConvolutionGeometry geometry = _settings.geometry;
    std::shared_ptr<std::vector<uint64_t>> rowOffsets = _offsets;
    _stream.enqueue([=]() {
        if (errorOutput.has_value())
            raggedCausalConvolutionBackwardData(geometry, *rowOffsets, dz, weights, errorOutput.value());
        if (weightsGradient.has_value() || biasesGradient.has_value()) {
            // Both gradients come from one pass; a bias gradient alone still needs a weights buffer.
            const Tensor dw = weightsGradient.has_value() ? weightsGradient.value() : weights.clone();
            raggedCausalConvolutionBackwardFilter(geometry, *rowOffsets, dz, values, dw,
                                                  biasesGradient.has_value() ? &biasesGradient.value() : nullptr);
        }
    });
}

}  // namespace KavoImplementation
