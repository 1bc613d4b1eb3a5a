#pragma once

#include "DeepLearning/Implementation/Layers/MergedExpressionChain.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// out = left + right; the error of out flows unchanged to both operands. A ragged sum has the
// row offsets as a third input and covers only the active packed prefix (the rest is zero).
class AddLayer : public MultiConnectionLayer, public MergeableExpressionLayer {
   public:
    // `operandType`, when known at stamping, lets the layer say before it is connected whether it
    // may merge (mayMergeForward).
    explicit AddLayer(bool ragged = false, std::optional<DataType> operandType = std::nullopt)
        : MultiConnectionLayer(ragged ? 3 : 2, 1), _ragged(ragged), _operandType(operandType) {}

    std::string getLayerType() const override { return "Add"; }

    // Dense fp32 or fp64 sums of one type merge into a chain as left + right.
    bool canMergeForward() const override;
    bool mayMergeForward() const override {
        return !_ragged && isInferenceOnly() &&
               (!_operandType.has_value() || *_operandType == DataType::FP32 || *_operandType == DataType::FP64);
    }
    Expression mergedForward(const std::vector<Expression> &inputs, const std::string &prefix,
                             FusedEquation::TensorMap &tensors) override;

   protected:
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override {
        // Offsets are structure, not values: no error flows to them.
        if (inputConnection == 2)
            return std::nullopt;
        return MultiConnectionLayer::createErrorOutputTensor(inputConnection, backPropagateError);
    }
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override;

   private:
    std::optional<Tensor> offsets() const { return _ragged ? _inputs[2].featureInput : std::nullopt; }
    bool _ragged;
    std::optional<DataType> _operandType;
};

}  // namespace KavoImplementation
