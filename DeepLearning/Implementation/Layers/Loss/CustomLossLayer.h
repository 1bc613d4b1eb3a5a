#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/DynamicExpression.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

class CustomLossPlans;

// The physical custom loss. Input 0 is the predictions, input 1 the labels; output 0 the raw
// loss [batch, ...] in the loss data type. Both expressions are prepared when the layer compiles.
//
// Forward: the loss expression runs, and its result, zero for padded examples, is written to the
// raw loss. A training pass then runs the gradient expression and sends
//     where(valid, gradient * lossWeight / validExamples, 0)
// to the predictions' producer: the gradient of the objective (the mean over the valid examples
// of their summed raw loss, times the weight).
class CustomLossLayer : public MultiConnectionLayer {
   public:
    struct Settings {
        // "CustomLoss layer 9", for messages.
        std::string owner;
        std::shared_ptr<DynamicExpression> lossExpression;
        std::shared_ptr<DynamicExpression> gradientExpression;
        std::string predictionsName;
        std::string labelsName;
        std::string lossName;
        std::string gradientName;
        std::optional<std::string> batchValidityInputName;
        bool requiresFullBatch = false;
        // The raw loss of one example.
        std::vector<uint64_t> rawLossDimensions;
        DataType lossDataType = DataType::FP32;
        float lossWeight = 1.0f;
    };

    explicit CustomLossLayer(Settings settings);
    ~CustomLossLayer() override;

    std::string getLayerType() const override { return "CustomLoss"; }
    bool startsBackwardPass() const override { return true; }

   protected:
    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileImpl() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override {}

   private:
    NamedTensors expressionInputs(const DynamicExpression &expression) const;

    Settings _settings;
    std::unique_ptr<CustomLossPlans> _plans;
};

}  // namespace KavoImplementation
