#include "DeepLearning/Implementation/Layers/Loss/LossLayer.h"

#include <algorithm>

#include "DeepLearning/Implementation/Layers/Loss/LossShaperLayer.h"

namespace KavoImplementation {
namespace {

const char *const VALIDITY = "__validity";

// Enqueues: rows [0, validRows) of a [rows, rowElements] fp32 tensor hold `value`, the rest 0.
void enqueueRowFill(const Tensor &tensor, uint32_t validRows, float value, Stream stream) {
    stream.enqueue([tensor, validRows, value]() {
        float *data = tensor.getMemPtr<float>();
        const uint64_t rows = tensor.getDimensions()[0];
        const uint64_t rowElements = tensor.getTotalNumElements() / rows;
        std::fill(data, data + validRows * rowElements, value);
        std::fill(data + validRows * rowElements, data + rows * rowElements, 0.0f);
    });
}

// Enqueues: rows [validRows, rows) of a [rows, ...] tensor of a floating type become 0.
void enqueueRowClear(const Tensor &tensor, uint32_t validRows, Stream stream) {
    stream.enqueue([tensor, validRows]() {
        const uint64_t rows = tensor.getDimensions()[0];
        const uint64_t rowBytes = tensor.getArraySizeInBytes() / rows;
        uint8_t *data = tensor.getMemPtr<uint8_t>();
        std::fill(data + validRows * rowBytes, data + rows * rowBytes, uint8_t(0));
    });
}

}  // namespace

LossLayer::LossLayer(Settings settings) : MultiConnectionLayer(settings.numInputs, 1), _settings(std::move(settings)) {
    KAVO_CHECK(_settings.numInputs >= 1);
}

std::optional<Tensor> LossLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &predictions = _inputs[0].featureInput;
    KAVO_CHECK_TEXT(predictions.has_value(), "featureInput.has_value()");
    std::vector<uint64_t> dimensions = {predictions->getDimensions()[0]};
    dimensions.insert(dimensions.end(), _settings.rawLossDimensions.begin(), _settings.rawLossDimensions.end());
    return Tensor(predictions->getPlacement(), TensorDescriptor(_settings.lossDataType, dimensions));
}

// Only the differentiable inputs receive an error; labels and masks are data.
std::optional<Tensor> LossLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (!isDifferentiableInput(inputConnection))
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

void LossLayer::compileImpl() {
    for (uint32_t i = 0; i < _inputs.size(); ++i)
        KAVO_CHECK_TEXT(_inputs[i].featureInput.has_value(), "featureInput.has_value()");
    const Tensor &predictions = _inputs[0].featureInput.value();
    const TensorPlacement placement = predictions.getPlacement();
    _batchSize = static_cast<uint32_t>(predictions.getDimensions()[0]);
    if (!_outputs[0].featureOutput.has_value())
        _outputs[0].featureOutput = createFeatureOutputTensor(0);

    const std::vector<std::string> names = inputNames();
    KAVO_CHECK(names.size() == _inputs.size());
    FusedEquation::TensorMap inputs;
    std::vector<Expression> expressions;
    for (uint32_t i = 0; i < _inputs.size(); ++i) {
        const Tensor &tensor = _inputs[i].featureInput.value();
        _canonicalInputs.push_back(tensor.aliasAs(TensorDescriptor(tensor.getDataType(), canonicalShape(i, tensor))));
        inputs[names[i]] = _canonicalInputs.back();
        expressions.push_back(Expression::input(names[i]));
    }
    const std::vector<uint64_t> rawShape = canonicalRawShape(_batchSize);
    _raw = _outputs[0].featureOutput->aliasAs(TensorDescriptor(_settings.lossDataType, rawShape));
    std::vector<uint64_t> validityShape(rawShape.size(), 1);
    validityShape[0] = _batchSize;
    _validity = Tensor(placement, TensorDescriptor(DataType::FP32, validityShape));
    inputs[VALIDITY] = _validity;
    enqueueRowFill(_validity, _batchSize, 1.0f, _stream);
    _validityFor = _batchSize;

    const Expression validity = Expression::input(VALIDITY);
    // Padded examples are selected away, so not even a NaN computed from their garbage survives.
    const Expression raw = Expression::where(validity.greaterThan(0.5), rawLoss(expressions, validity), 0.0);
    _forward = FusedEquation::compile(Expression::outputs({{"raw", raw.cast(_settings.lossDataType)}}).physicalOutputs(),
                                      placement.getDeviceNum());
    _forwardPlan = _forward.stamp(inputs, _stream, {}, {{"raw", _raw}}, {});
    _fullValidity = Tensor(placement, TensorDescriptor(DataType::FP32, std::vector<uint64_t>(rawShape.size(), 1)));
    enqueueRowFill(_fullValidity, 1, 1.0f, _stream);
    FusedEquation::TensorMap fullInputs = inputs;
    fullInputs[VALIDITY] = _fullValidity;
    _fullBatchForwardPlan = _forward.stamp(fullInputs, _stream, {}, {{"raw", _raw}}, {});

    std::vector<std::string> differentiated;
    FusedEquation::TensorMap errors;
    for (uint32_t i = 0; i < _inputs.size(); ++i) {
        if (!_inputs[i].errorOutput.has_value())
            continue;
        differentiated.push_back(names[i]);
        const Tensor &input = _inputs[i].featureInput.value();
        errors[names[i] + "_grad"] = _inputs[i].errorOutput->aliasAs(TensorDescriptor(input.getDataType(), _canonicalInputs[i].getDimensions()));
    }
    if (!differentiated.empty()) {
        // A training pass computes the raw loss and the errors in one pass over the inputs; the
        // objective's gradient with respect to the raw loss is one value per example.
        const FusedEquation objective = FusedEquation::compile(
            Expression::outputs({{"raw", raw.cast(_settings.lossDataType)}, {"objective", raw}}).physicalOutputs(),
            placement.getDeviceNum());
        _training = objective.compileWithGradients(differentiated, "objective", "objective_grad", {"raw"});
        _trainingErrors = objective.compileWithGradients(differentiated, "objective", "objective_grad", {});
        _seed = Tensor(placement, TensorDescriptor(DataType::FP32, validityShape));
        FusedEquation::TensorMap trainingInputs = inputs;
        trainingInputs["objective_grad"] = _seed;
        FusedEquation::TensorMap trainingOutputs = errors;
        trainingOutputs["raw"] = _raw;
        _trainingPlan = _training.stamp(trainingInputs, _stream, {}, trainingOutputs, {});

        _fullSeed = Tensor(placement, TensorDescriptor(DataType::FP32, _fullValidity.getDimensions()));
        enqueueRowFill(_fullSeed, 1, _settings.lossWeight / static_cast<float>(_batchSize), _stream);
        FusedEquation::TensorMap fullTrainingInputs = fullInputs;
        fullTrainingInputs["objective_grad"] = _fullSeed;
        _fullBatchTrainingPlan = _training.stamp(fullTrainingInputs, _stream, {}, trainingOutputs, {});
        _fullBatchErrorsPlan = _trainingErrors.stamp(fullTrainingInputs, _stream, {}, errors, {});
    }
}

// The raw loss output feeds a report (which reads it only when the report is taken) or another
// layer; a reader outside the layers asked for it with keepRawLoss().
bool LossLayer::rawLossRead() const {
    if (_rawLossKept)
        return true;
    const OutputConnection &output = _outputs[0];
    if (output.nextLayer == nullptr)
        return false;
    if (const auto *shaper = dynamic_cast<const LossShaper *>(output.nextLayer))
        return shaper->reportsLoss();
    return true;
}

void LossLayer::setValidExamples(uint32_t validExamples, bool training) {
    KAVO_CHECK(validExamples >= 1 && validExamples <= _batchSize);
    if (validExamples != _validityFor) {
        enqueueRowFill(_validity, validExamples, 1.0f, _stream);
        _validityFor = validExamples;
    }
    if (training && _trainingPlan.has_value() && validExamples != _seedFor) {
        enqueueRowFill(_seed, validExamples, _settings.lossWeight / static_cast<float>(validExamples), _stream);
        _seedFor = validExamples;
    }
}

void LossLayer::computeForward(bool validationPass, uint32_t batchSize) {
    const bool training = !validationPass && !isInferenceOnly();
    const bool fullBatch = batchSize == _batchSize;
    if (!fullBatch)
        setValidExamples(batchSize, training);
    enqueueChecks(batchSize);
    if (!training || !_trainingPlan.has_value()) {
        // An inference pass computes the loss only for a reader of it; the checks of the inputs
        // above run either way.
        if (rawLossRead())
            (fullBatch ? _fullBatchForwardPlan : _forwardPlan)->run();
        return;
    }
    if (!fullBatch)
        _trainingPlan->run();
    else if (rawLossRead())
        _fullBatchTrainingPlan->run();
    else
        _fullBatchErrorsPlan->run();
    // Padded examples send no error back, even where the loss of their contents is undefined
    // (a NaN there would reach every weight gradient through the producers' products).
    if (batchSize < _batchSize)
        for (const InputConnection &input : _inputs)
            if (input.errorOutput.has_value())
                enqueueRowClear(input.errorOutput.value(), batchSize, _stream);
    for (InputConnection &input : _inputs)
        if (input.errorOutput.has_value() && input.previousLayer != nullptr)
            sendBackward(input.previousLayer, input.previousConnectionType, input.errorOutput, batchSize);
}

}  // namespace KavoImplementation
