/*
 * Reduces a raw loss to the figure to report: one value per batch, per example or per output
 * position. Compilation picks the reduction and stamps a single plan, and each forward pass runs
 * it with the current number of valid examples. The averages rely on padded rows already being
 * zero, as the loss layers here leave them.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossShaperLayer.h"

namespace KavoImplementation {

std::optional<Tensor> LossShaper::createFeatureOutputTensor(uint32_t outputConnection) {
    const std::optional<Tensor> &input = _inputs[0].featureInput;
    KAVO_CHECK_TEXT(input.has_value(), "featureInput.has_value()");
    std::vector<uint64_t> dimensions = getOutputDimensions(input->getDimensions(), _type);
    // The reported tensor has no batch axis in this mode; compileImpl views it as [1, elements] to
    // write it.
    if (_type == OutputLossType::PER_OUTPUT)
        dimensions.erase(dimensions.begin());
    return Tensor(input->getPlacement(), TensorDescriptor(input->getDataType(), dimensions));
}

void LossShaper::compileImpl() {
    const std::optional<Tensor> &input = _inputs[0].featureInput;
    KAVO_CHECK_TEXT(input.has_value(), "featureInput.has_value()");
    // With no output to fill, the plan stays empty and computeForward does nothing.
    if (!_outputs[0].featureOutput.has_value())
        return;
    const uint64_t batch = input->getDimensions()[0];
    const uint64_t elements = input->getTotalNumElements() / batch;
    // Flattening the positions of each example lets the same two axes serve raw losses of any
    // rank.
    const Tensor raw = input->aliasAs(TensorDescriptor(input->getDataType(), {batch, elements}));
    const Expression x = Expression::input("raw");
    const Expression inverseValidExamples = Expression::runtimeScalar("inverse_valid_examples");
    Expression reported;
    std::vector<uint64_t> outputShape;
    switch (_type) {
        case OutputLossType::BATCH:
            // With row sums 2, 4, 6 and a padded 0, three valid examples give 12 / 3 = 4; dividing
            // by all four rows would give 3.
            reported = x.reduce_sum({0, 1}, {0}, DataType::FP32) * inverseValidExamples;
            outputShape = {1};
            break;
        case OutputLossType::PER_EXAMPLE:
            reported = x.reduce_sum({1}, {}, DataType::FP32);
            outputShape = {batch, 1};
            break;
        case OutputLossType::PER_OUTPUT:
            reported = x.reduce_sum({0}, {}, DataType::FP32) * inverseValidExamples;
            outputShape = {1, elements};
            break;
    }
    const FusedEquation equation =
        FusedEquation::compile(Expression::outputs({{"reported", reported.cast(input->getDataType())}}).physicalOutputs(),
                               input->getPlacement().getDeviceNum());
    const Tensor output = _outputs[0].featureOutput->aliasAs(TensorDescriptor(input->getDataType(), outputShape));
    _plan = equation.stamp({{"raw", raw}}, _stream, {}, {{"reported", output}}, {});
}

void LossShaper::computeForward(bool validationPass, uint32_t batchSize) {
    if (!_plan.has_value())
        return;
    // The per-example equation never uses the scalar, so none is passed.
    if (_type == OutputLossType::PER_EXAMPLE)
        _plan->run();
    else
        _plan->run({{"inverse_valid_examples", 1.0f / static_cast<float>(batchSize)}});
}

}  // namespace KavoImplementation
