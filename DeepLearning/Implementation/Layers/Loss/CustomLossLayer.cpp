/*
 * Runs a user-supplied loss expression and gradient expression, and masks both results so padded
 * examples count as zero. Compilation stamps up to four plans in CustomLossPlans: each
 * expression's own plan, followed by a masking plan that reads its output and writes the layer's
 * raw loss or the predictions' error. Each forward pass first brings the validity masks in line
 * with the number of valid examples, then runs the loss pair. A training pass goes on to the
 * gradient pair and sends the error backward, which is why computeBackward has nothing to do.
 */
#include "DeepLearning/Implementation/Layers/Loss/CustomLossLayer.h"

#include <stdexcept>

#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/DynamicExpressionSupport.h"

namespace KavoImplementation {

namespace {

// The equation's input and the tensors bound in compileImpl must use this same key.
const char *const VALIDITY = "__validity";

// where(valid, value * scale, 0) in the target type; `scaled` adds the runtime scalar "scale".
FusedEquation maskedEquation(DataType target, bool scaled, int32_t deviceNum) {
    Expression value = Expression::input("value");
    if (scaled)
        value = value * Expression::runtimeScalar("scale");
    // The mask selects instead of multiplying, because NaN * 0 is still NaN and padded rows may
    // hold anything. The cast comes last, so scaling happens before the value is narrowed to the
    // target type.
    const Expression masked = Expression::where(Expression::input(VALIDITY).greaterThan(0.5), value, 0.0).cast(target);
    return FusedEquation::compile(Expression::outputs({{"result", masked}}).physicalOutputs(), deviceNum);
}

}  // namespace

// The two expressions' plans and what masks their results.
class CustomLossPlans {
   public:
    // Rows the tensors were compiled for, padding included.
    uint64_t batchSize = 0;
    // Number of valid examples the masks currently mark; computeForward compares against it to
    // skip needless refills.
    uint64_t validFor = 0;
    // Mask handed to the expressions themselves, present only when the settings name an input for
    // it.
    std::optional<Tensor> mask;
    Tensor lossValidity;
    // Set together with the gradient and error plans, and empty when the predictions receive no
    // error.
    std::optional<Tensor> gradientValidity;
    std::optional<StampedExecutionPlan> lossPlan;
    std::optional<StampedExecutionPlan> rawPlan;
    std::optional<StampedExecutionPlan> gradientPlan;
    std::optional<StampedExecutionPlan> errorPlan;
};

CustomLossLayer::CustomLossLayer(Settings settings)
    : MultiConnectionLayer(2, 1), _settings(std::move(settings)), _plans(std::make_unique<CustomLossPlans>()) {
    KAVO_CHECK(_settings.lossExpression != nullptr);
    KAVO_CHECK(_settings.gradientExpression != nullptr);
}

CustomLossLayer::~CustomLossLayer() = default;

std::optional<Tensor> CustomLossLayer::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &predictions = _inputs[0].featureInput;
    KAVO_CHECK_TEXT(predictions.has_value(), "featureInput.has_value()");
    // The batch dimension comes from the predictions and the rest from the settings: predictions
    // [8, 10] with raw loss dimensions {1} give [8, 1].
    std::vector<uint64_t> dimensions = {predictions->getDimensions()[0]};
    dimensions.insert(dimensions.end(), _settings.rawLossDimensions.begin(), _settings.rawLossDimensions.end());
    return Tensor(predictions->getPlacement(), TensorDescriptor(_settings.lossDataType, dimensions));
}

// Only the predictions receive an error; the labels are data.
std::optional<Tensor> CustomLossLayer::createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) {
    if (inputConnection != 0)
        return std::nullopt;
    return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
}

// Binds tensors to the names the expressions use. When a validity input is named, the mask must
// already exist, or value() throws.
NamedTensors CustomLossLayer::expressionInputs(const DynamicExpression &expression) const {
    NamedTensors inputs;
    inputs[_settings.predictionsName] = _inputs[0].featureInput.value();
    inputs[_settings.labelsName] = _inputs[1].featureInput.value();
    if (_settings.batchValidityInputName.has_value())
        inputs[_settings.batchValidityInputName.value()] = _plans->mask.value();
    return selectExpectedInputs(expression, inputs, _settings.owner);
}

void CustomLossLayer::compileImpl() {
    for (const InputConnection &input : _inputs)
        KAVO_CHECK_TEXT(input.featureInput.has_value(), "featureInput.has_value()");
    const Tensor &predictions = _inputs[0].featureInput.value();
    const TensorPlacement placement = predictions.getPlacement();
    const uint64_t batchSize = predictions.getDimensions()[0];
    _plans->batchSize = batchSize;
    _plans->validFor = batchSize;
    // An output tensor that is already connected is kept, and the plans below write into it.
    if (!_outputs[0].featureOutput.has_value())
        _outputs[0].featureOutput = createFeatureOutputTensor(0);
    // Builds a mask with every row valid. Its shape depends on the rank of the tensor it masks, so
    // the loss and the gradient each get their own.
    auto validityFor = [&](const Tensor &tensor) {
        Tensor validity(placement, TensorDescriptor(DataType::FP32, validityMaskDimensions(batchSize, tensor.getDimensions().size())));
        enqueueValidityFill(validity, batchSize, _stream);
        return validity;
    };
    // Has to precede both prepare calls, since expressionInputs reads this mask.
    if (_settings.batchValidityInputName.has_value())
        _plans->mask = validityFor(predictions);

    PreparedDynamicExpression loss = _settings.lossExpression->prepare(expressionInputs(*_settings.lossExpression), {}, _stream);
    requireDeclarativeBuild(loss, _settings.owner);
    _plans->lossPlan = loss.stamp();
    const Tensor lossValue = _plans->lossPlan->output(_settings.lossName);
    const Tensor &raw = _outputs[0].featureOutput.value();
    // Only element counts must agree, because the raw loss is viewed in the expression's shape
    // below: a result of [8] fits a raw loss of [8, 1], while [8, 2] throws.
    if (lossValue.getTotalNumElements() != raw.getTotalNumElements())
        throw std::runtime_error(_settings.owner + ": its loss expression gives " + std::to_string(lossValue.getTotalNumElements()) +
                                 " values for this batch, but the raw loss holds " + std::to_string(raw.getTotalNumElements()) + ".");
    _plans->lossValidity = validityFor(lossValue);
    // The unscaled equation has no runtime scalar, so this plan runs without arguments. Its result
    // goes straight into the raw loss through an alias, with no separate copy step.
    _plans->rawPlan = maskedEquation(_settings.lossDataType, false, placement.getDeviceNum())
                          .stamp({{"value", lossValue}, {VALIDITY, _plans->lossValidity}}, _stream, {},
                                 {{"result", raw.aliasAs(TensorDescriptor(_settings.lossDataType, lossValue.getDimensions()))}}, {});

    // Without an error tensor the gradient plan stays empty, and computeForward stops after the
    // loss.
    if (!_inputs[0].errorOutput.has_value())
        return;
    PreparedDynamicExpression gradient =
        _settings.gradientExpression->prepare(expressionInputs(*_settings.gradientExpression), {}, _stream);
    requireDeclarativeBuild(gradient, _settings.owner);
    _plans->gradientPlan = gradient.stamp();
    const Tensor gradientValue = _plans->gradientPlan->output(_settings.gradientName);
    const Tensor &error = _inputs[0].errorOutput.value();
    // Stricter than the check on the loss: the error tensor is bound as it is, without a reshaping
    // alias, so the dimensions must be equal.
    if (gradientValue.getDimensions() != error.getDimensions())
        throw std::runtime_error(_settings.owner + ": its gradient expression's output does not have the predictions' dimensions.");
    _plans->gradientValidity = validityFor(gradientValue);
    _plans->errorPlan = maskedEquation(error.getDataType(), true, placement.getDeviceNum())
                            .stamp({{"value", gradientValue}, {VALIDITY, _plans->gradientValidity.value()}}, _stream, {},
                                   {{"result", error}}, {});
}

void CustomLossLayer::computeForward(bool validationPass, uint32_t batchSize) {
    // Checked before any mask is refilled or plan run, so a rejected batch leaves validFor and the
    // masks consistent.
    if (_settings.requiresFullBatch && batchSize < _plans->batchSize)
        throw std::runtime_error(_settings.owner + " requires full batches, but a batch of " + std::to_string(batchSize) +
                                 " valid examples out of " + std::to_string(_plans->batchSize) + " was submitted.");
    // All masks change together, keeping validFor true for each of them. After a batch of 5 out of
    // 8, the next full batch refills them to 8, and further full batches skip this.
    if (batchSize != _plans->validFor) {
        enqueueValidityFill(_plans->lossValidity, batchSize, _stream);
        if (_plans->gradientValidity.has_value())
            enqueueValidityFill(_plans->gradientValidity.value(), batchSize, _stream);
        if (_plans->mask.has_value())
            enqueueValidityFill(_plans->mask.value(), batchSize, _stream);
        _plans->validFor = batchSize;
    }
    // The masking plan reads the output of the loss plan, so the order matters; the gradient and
    // error plans below depend on each other in the same way.
    _plans->lossPlan->run();
    _plans->rawPlan->run();
    const bool training = !validationPass && !isInferenceOnly();
    if (!training || !_plans->gradientPlan.has_value())
        return;
    _plans->gradientPlan->run();
    // The divisor is the valid count, not the compiled batch size: weight 0.5 with 4 valid
    // examples out of 8 gives a scale of 0.125.
    _plans->errorPlan->run({{"scale", _settings.lossWeight / static_cast<float>(batchSize)}});
    if (_inputs[0].previousLayer != nullptr)
        sendBackward(_inputs[0].previousLayer, _inputs[0].previousConnectionType, _inputs[0].errorOutput, batchSize);
}

}  // namespace KavoImplementation
