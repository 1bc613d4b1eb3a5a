#pragma once

#include <map>
#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/Loss/Loss.h"
#include "DeepLearning/Implementation/Expression/Expression.h"

namespace Kavo {

// A loss whose raw loss is computed element by element over tensors of the predictions'
// dimensions: the regression and likelihood losses. Besides predictions and labels it may read
// parameter tensors of the same dimensions (learned ones receive a gradient), and example
// weights of dimensions [1] (one per example) or the predictions' dimensions, which multiply the
// raw loss, and so every gradient, before the report is shaped.
class ElementwiseLoss : public Loss {
   public:
    using Expression = KavoImplementation::Expression;

    // Predictions, labels, the parameter tensors, then the example weights.
    std::vector<Tensor> getLossInputTensors() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    // The loss of one element from fp32 values of the inputs, by name: "predictions", "labels"
    // and the names of the parameter inputs.
    virtual Expression elementLoss(const std::map<std::string, Expression> &inputs) const = 0;

    // The loss state every builder fills.
    void setElementwiseFields(Network *network, const Tensor &predictions, const Tensor &labels,
                              const std::optional<Tensor> &exampleWeights, DataType lossDataType, std::optional<float> lossWeight,
                              LossShape lossShape) {
        setCommonFields(network, predictions, labels, lossDataType, lossWeight, lossShape);
        _exampleWeights = exampleWeights;
    }

   protected:
    struct ParameterInput {
        std::string name;
        Tensor tensor;
        bool learned;
    };
    // The tensors read besides predictions and labels, in connection order.
    virtual std::vector<ParameterInput> parameterInputs() const { return {}; }
};

// max(x, 0) + log1p(exp(-|x|)) = log(1 + exp(x)), finite for every finite x.
KavoImplementation::Expression softplus(const KavoImplementation::Expression &x);
// value * exp(-exponent), the exponent not evaluated where value is 0: the product is 0 there
// even where exp(-exponent) overflows, and so is its gradient. For values that are data or whose
// own gradient vanishes where they are 0 (squares, magnitudes).
KavoImplementation::Expression timesExpNegative(const KavoImplementation::Expression &value,
                                                const KavoImplementation::Expression &exponent);

}  // namespace Kavo
