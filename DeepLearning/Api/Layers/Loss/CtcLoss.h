#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LossSettingsBuilder.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"
#include "DeepLearning/Implementation/Layers/Loss/CtcLoss.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"

namespace Kavo {

// Connectionist temporal classification over logits [T, C] per example (class 0 the blank), label
// sequences given as a ragged tensor of int32 class ids (one row per example) and the number of
// time steps each example uses, input lengths [1] int32. One raw loss per example ([1], fp32);
// the report is none, batch, per_example or raw. KavoImplementation::CtcLoss computes it.
class CtcLoss : public Loss {
   public:
    class Builder;
    using OutOfBoundsGradients = KavoImplementation::CtcLoss::OutOfBoundsGradients;

    CtcLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(CtcLoss)

    std::string getLayerType() const override { return "CtcLoss"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    nlohmann::json architectureJson() const override;
    // The logits, the labels' values and offsets, then the input lengths.
    std::vector<Tensor> getLossInputTensors() const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;

    RaggedTensor getRaggedLabels() const {
        KAVO_CHECK_TEXT(_labelsRaggedTensor.isInitialized(), "labelsRaggedTensor.isInitialized()");
        return _labelsRaggedTensor;
    }
    Tensor getInputLengths() const { return _inputLengths; }
    OutOfBoundsGradients getOutOfBoundsGradients() const { return _oobGradientMode; }

   protected:
    std::vector<uint64_t> getRawLossDimensions() const override { return {1}; }
    std::optional<std::string> getOwnInputTensorName(Tensor tensor) const override;

   private:
    bool _rawLossAddedToNetwork = false;
    RaggedTensor _labelsRaggedTensor;
    Tensor _inputLengths;
    OutOfBoundsGradients _oobGradientMode = OutOfBoundsGradients::ZERO;
};

class CtcLoss::Builder : public LossSettingsBuilder<CtcLoss::Builder> {
   public:
    virtual Builder &predictions(const Tensor &predictions) {
        KAVO_CHECK(!this->_predictions.has_value());
        KAVO_CHECK(predictions.getDataType() == DataType::FP32);
        const std::vector<uint64_t> dims = predictions.getDimensions();
        KAVO_CHECK(dims.size() == 2);
        KAVO_CHECK(dims[0] > 0);
        KAVO_CHECK(dims[1] > 1);
        _predictions = predictions;
        return *this;
    }
    virtual Builder &labels(const RaggedTensor &labels)
        KAVO_SET_ONCE(_labels, labels,
                      KAVO_CHECK(labels.isInitialized());
                      KAVO_CHECK(labels.getValuesDataType() == DataType::INT32);
                      KAVO_CHECK(labels.getTrailingDimensions().empty());
                      KAVO_CHECK(labels.getBatchSize() > 0);
                      KAVO_CHECK(labels.getMaxTotalValues() > 0);
                      KAVO_CHECK(KavoImplementation::RowPartitionDescriptor::isValidOffsetsDataType(labels.getOffsetsDataType())))
    virtual Builder &inputLengths(const Tensor &inputLengths)
        KAVO_SET_ONCE(_inputLengths, inputLengths,
                      KAVO_CHECK(KavoImplementation::isCudnnCtcLengthDataType(inputLengths.getDataType()));
                      KAVO_CHECK(inputLengths.getDimensions() == std::vector<uint64_t>{1}))
    Builder &lossDataType(DataType lossDataType) override
        KAVO_SET_ONCE(_lossDataType, lossDataType, KAVO_CHECK(lossDataType == DataType::FP32))
    virtual Builder &zeroOutOfBoundsGradients() { return outOfBoundsGradients(OutOfBoundsGradients::ZERO); }
    virtual Builder &skipOutOfBoundsGradients() { return outOfBoundsGradients(OutOfBoundsGradients::SKIP); }
    // The loss reports its raw loss itself, without support layers (RAW reports only).
    virtual Builder &rawLossAddedToNetwork() {
        KAVO_CHECK(!_rawLossAddedToNetwork.has_value());
        _rawLossAddedToNetwork = true;
        return *this;
    }
    // Fills `loss`, an empty CtcLoss, and adds it (and its report) to the network.
    void populateAndAdd(CtcLoss &loss);

   private:
    Builder &outOfBoundsGradients(OutOfBoundsGradients mode)
        KAVO_SET_CHECKED(_oobGradientMode, mode, KAVO_CHECK(!_oobGradientMode.has_value()))
    // The loss reports one value per example: no per-output shape.
    using LossSettingsBuilder<Builder>::reportsPerOutputLoss;

    std::optional<Tensor> _predictions;
    std::optional<RaggedTensor> _labels;
    std::optional<Tensor> _inputLengths;
    std::optional<OutOfBoundsGradients> _oobGradientMode;
    std::optional<bool> _rawLossAddedToNetwork;
};

}  // namespace Kavo
