/*
 * Turns an elementwise loss into an expression layer, leaving the formula itself to the subclass.
 * Stamping lists names, flattened shapes and gradient flags for predictions, labels, parameters
 * and optional weights. It then wraps elementLoss in a function that hands it the inputs by name.
 * The position of each input in these lists ties them together, so their order must agree with
 * getLossInputTensors. Two helpers at the end keep exponentials finite for the subclasses'
 * formulas.
 */
#include "DeepLearning/Api/Layers/Loss/ElementwiseLoss.h"

#include "DeepLearning/Api/Layers/Loss/LossStamping.h"

namespace Kavo {

using KavoImplementation::Expression;

std::vector<Tensor> ElementwiseLoss::getLossInputTensors() const {
    std::vector<Tensor> inputs = {_predictions, _labels};
    for (const ParameterInput &parameter : parameterInputs())
        inputs.push_back(parameter.tensor);
    if (_exampleWeights.has_value())
        inputs.push_back(_exampleWeights.value());
    return inputs;
}

// Every input is seen as [batch, elements], example weights of one value per example as
// [batch, 1]; the raw loss [batch, elements] is the element loss, times the weights.
std::shared_ptr<KavoImplementation::Layer> ElementwiseLoss::stamp(StampContext &context) const {
    const std::vector<uint64_t> elements = flatShape(_predictions.getDimensions());
    KavoImplementation::ExpressionLoss::Definition definition;
    definition.inputNames = {"predictions", "labels"};
    definition.differentiableInputs = {true, false};
    for (const ParameterInput &parameter : parameterInputs()) {
        definition.inputNames.push_back(parameter.name);
        definition.differentiableInputs.push_back(parameter.learned);
    }
    // Assigned before the weights are appended, since weights of one value per example have their
    // own shape.
    definition.inputShapes.assign(definition.inputNames.size(), elements);
    const bool weighted = _exampleWeights.has_value();
    if (weighted) {
        definition.inputNames.push_back("example_weights");
        definition.inputShapes.push_back(flatShape(_exampleWeights->getDimensions()));
        definition.differentiableInputs.push_back(false);
    }
    definition.rawShape = elements;
    // The formula outlives this call: it keeps its own copy of the loss's settings.
    std::shared_ptr<const ElementwiseLoss> loss = std::static_pointer_cast<const ElementwiseLoss>(duplicate());
    // Copied because the lambda captures it by value while definition itself is moved away below.
    const std::vector<std::string> names = definition.inputNames;
    definition.rawLoss = [loss, names, weighted](const std::vector<Expression> &inputs, uint64_t) {
        // The weights, when present, are the last input; they are left out of the map and only
        // multiply the result.
        const size_t valueInputs = inputs.size() - (weighted ? 1 : 0);
        std::map<std::string, Expression> values;
        for (size_t i = 0; i < valueInputs; ++i)
            values[names[i]] = inputs[i].cast(DataType::FP32);
        const Expression elementLoss = loss->elementLoss(values);
        return weighted ? elementLoss * inputs.back().cast(DataType::FP32) : elementLoss;
    };
    return stampExpressionLoss(*this, std::move(definition));
}

// For x = 100 this gives 100 + log1p(exp(-100)), about 100, without ever forming exp(100).
Expression softplus(const Expression &x) { return x.max(0.0) + (-x.abs()).exp().log1p(); }

// With value 0 and exponent -1000 the inner where yields exponent 0, so the result is 0 * 1 = 0
// instead of 0 * infinity, which is NaN.
Expression timesExpNegative(const Expression &value, const Expression &exponent) {
    return value * (-Expression::where(value.notEqual(0.0), exponent, 0.0)).exp();
}

}  // namespace Kavo
