#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Implementation/Expression/Expression.h"
#include "DeepLearning/Implementation/Expression/FusedEquation.h"
#include "DeepLearning/Implementation/Layers/MultiConnectionLayer.h"

namespace KavoImplementation {

// The physical base of the losses. Input 0 is the predictions, input 1 (when there is one) the
// labels, further inputs are the loss's own (a mask); output 0 is the raw loss [batch, d...].
// Errors flow to the inputs a subclass calls differentiable (the predictions by default; both
// score tensors of a GAN loss).
//
// The batch size a pass carries is the number of valid examples: the raw loss of every padded
// example is 0, so neither the report nor the objective sees it. In a training pass the layer
// starts the backward pass: the training objective is
//     lossWeight / validExamples * sum over valid examples and non-batch positions of the raw loss
// and its gradient with respect to each differentiable input is sent to that input's producer.
//
// Subclasses describe the loss per element as an expression over canonical views of the inputs
// (each [batch, ...] reshaped as the subclass asks), the raw loss computed in fp32.
class LossLayer : public MultiConnectionLayer {
   public:
    struct Settings {
        std::string lossType;
        uint32_t numInputs = 2;
        // The raw loss of one example.
        std::vector<uint64_t> rawLossDimensions;
        DataType lossDataType = DataType::FP32;
        float lossWeight = 1.0f;
    };

    explicit LossLayer(Settings settings);

    std::string getLayerType() const override { return _settings.lossType; }
    bool startsBackwardPass() const override { return true; }

    // A reader of the raw loss after its passes outside the layers (the trainer's figures) asks
    // for it here: from then on every pass computes it. Otherwise it is computed only when a
    // layer reads it (a report that is taken, or another consumer of the raw loss).
    void keepRawLoss() { _rawLossKept = true; }

   protected:
    // Names of the inputs in the loss expression, in connection order.
    virtual std::vector<std::string> inputNames() const = 0;
    // The shape input connection i is seen in by the expression (batch dimension first), from
    // its physical tensor.
    virtual std::vector<uint64_t> canonicalShape(uint32_t connection, const Tensor &tensor) const = 0;
    // The shape of the raw loss in the expression (batch dimension first).
    virtual std::vector<uint64_t> canonicalRawShape(uint32_t batchSize) const = 0;
    // The raw loss per element, fp32. `validity` is 1 for a valid example and 0 for padding,
    // shaped [batch, 1, ...] with the raw loss's rank.
    virtual Expression rawLoss(const std::vector<Expression> &inputs, const Expression &validity) const = 0;
    // Work enqueued before the loss runs (checks of the labels, given the valid examples).
    virtual void enqueueChecks(uint32_t validExamples) {}
    // True for the input connections the objective is differentiated for (floating inputs only).
    virtual bool isDifferentiableInput(uint32_t connection) const { return connection == 0; }

    std::optional<Tensor> createFeatureOutputTensor(uint32_t outputConnection) override;
    std::optional<Tensor> createErrorOutputTensor(uint32_t inputConnection, bool backPropagateError) override;
    void compileImpl() override;
    void computeForward(bool validationPass, uint32_t batchSize) override;
    void computeBackward(uint32_t batchSize) override {}

    const Settings &settings() const { return _settings; }
    // The inputs in their canonical shapes.
    const std::vector<Tensor> &canonicalInputs() const { return _canonicalInputs; }
    uint32_t physicalBatchSize() const { return _batchSize; }

   private:
    void setValidExamples(uint32_t validExamples, bool training);
    bool rawLossRead() const;

    Settings _settings;
    uint32_t _batchSize = 0;
    std::vector<Tensor> _canonicalInputs;
    Tensor _raw;        // canonical raw loss
    Tensor _validity;   // [batch, 1, ...] fp32
    Tensor _seed;       // the objective's gradient with respect to the raw loss, [batch, 1, ...]
    FusedEquation _forward;
    FusedEquation _training;        // the raw loss and the errors of the differentiable inputs
    FusedEquation _trainingErrors;  // the errors alone
    std::optional<StampedExecutionPlan> _forwardPlan;
    std::optional<StampedExecutionPlan> _trainingPlan;
    // A batch without padding reads one validity and one seed value broadcast to every example
    // (the same equations stamped over [1, 1, ...] tensors), and skips the raw loss unless read.
    Tensor _fullValidity;
    Tensor _fullSeed;
    std::optional<StampedExecutionPlan> _fullBatchForwardPlan;
    std::optional<StampedExecutionPlan> _fullBatchTrainingPlan;
    std::optional<StampedExecutionPlan> _fullBatchErrorsPlan;
    uint32_t _validityFor = 0;
    uint32_t _seedFor = 0;
    bool _rawLossKept = false;
};

}  // namespace KavoImplementation
