#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss/LossDataTypes.h"

namespace Kavo {

// A training objective over predictions and labels. The loss layer computes the raw, unreduced
// loss (the training objective: its sum over the non-batch dimensions, averaged over the valid
// examples of a batch and times the loss weight); a loss shaper reduces it into the reported
// loss tensor of the requested shape, which changes only what is reported.
//
// In a training pass the physical loss layer starts the backward pass: it sends the gradient of
// the objective to the producer of the predictions.
class ArchitectureLoader;

class Loss : public Layer {
   public:
    // Shape of the reported loss tensor.
    enum class LossShape : int32_t {
        NONE = 0,         // no reported loss tensor; the raw loss still trains
        BATCH = 1,        // non-batch values summed per example, then averaged over the batch: one value
        PER_EXAMPLE = 2,  // non-batch values summed per example: one value per example
        PER_OUTPUT = 3,   // averaged over the batch, every non-batch dimension kept
        RAW = 4,          // the unreduced loss
    };
    // How classification labels are given.
    enum class LabelType : int32_t {
        INDEX = 5,    // class indices
        ONE_HOT = 6,  // one-hot or dense class distributions
    };

    Loss() = default;
    Loss(const Loss &) = default;
    Loss &operator=(const Loss &) = default;
    ~Loss() override = default;

    virtual Tensor getPredictions() const { return _predictions; }
    virtual Tensor getLabels() const { return _labels; }
    // The reported loss tensor; refused for LossShape::NONE.
    virtual Tensor getLoss() const;
    virtual Tensor getRawLoss() const {
        KAVO_CHECK_TEXT(_lossShaperInput.isInitialized(), "lossShaperInput.isInitialized()");
        return _lossShaperInput;
    }
    virtual std::optional<Tensor> getExampleWeights() const { return _exampleWeights; }
    // Predictions and labels first, then the class's optional inputs.
    virtual std::vector<Tensor> getLossInputTensors() const { return {_predictions, _labels}; }
    // Creates the layers that compute the raw loss and shape the report, and adds them and the
    // loss to the network.
    virtual void buildSupportLayersAndAddToNetwork();

    LossShape getLossShape() const { return _lossShape; }
    DataType getLossDataType() const { return _lossDataType; }
    // Empty means weight 1.
    std::optional<float> getLossWeight() const { return _lossWeight; }
    float getEffectiveLossWeight() const { return _lossWeight.value_or(1.0f); }

    // Layer operations shared by every loss. The first loss input is the feature input.
    std::optional<Tensor> getFeatureInput() const override { return getLossInputTensors().front(); }
    std::optional<Tensor> getFeatureOutput() const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    void informThatInputConnectionMade(Tensor inputTensor) override;
    void resetGraphTraversalState() override { _numInputConnectionsMade = 0; }
    std::optional<std::string> getInputTensorName(Tensor tensor) const override;
    std::optional<std::string> getOutputTensorName(Tensor tensor) const override;
    bool outputsLeaveNetwork() const override { return true; }
    std::vector<Tensor> getAllInputTensors() const override { return getLossInputTensors(); }
    std::vector<Tensor> getAllOutputTensors() const override { return {_lossShaperInput}; }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override { return {_lossShaperInput}; }
    int getConnectionType(Tensor tensor) const override;
    uint64_t getMemRequirementInBytes(uint32_t batchSize) const override;
    nlohmann::json architectureJson() const override;

    // "Loss weight must be finite." for an infinite or NaN weight (std::invalid_argument).
    static void validateLossWeight(float weight);
    // Validated; exactly 1 becomes no weight.
    static std::optional<float> normalizeLossWeight(std::optional<float> weight);
    static std::string lossShapeName(LossShape shape);
    // The shape named by lossShapeName; std::runtime_error for another name.
    static LossShape lossShapeFromName(const std::string &name);

    // Saved-network loading: the reported shape and weight of a saved loss description, and the
    // binding of its raw loss and report to the tensors of the loss just rebuilt from it.
    static LossShape loadedLossShape(const nlohmann::json &layer);
    static float loadedLossWeight(const nlohmann::json &layer);
    void bindLoadedTensors(const nlohmann::json &layer, ArchitectureLoader &loader) const;

   protected:
    // The raw-loss tensor's dimensions (without the batch dimension).
    virtual std::vector<uint64_t> getRawLossDimensions() const { return _predictions.getDimensions(); }
    // Names the loss's own input tensors in connection descriptions (predictions, labels and
    // example weights are named by the base).
    virtual std::optional<std::string> getOwnInputTensorName(Tensor tensor) const { return std::nullopt; }
    // Fills the fields every loss builder sets.
    void setCommonFields(Network *network, const Tensor &predictions, const Tensor &labels, DataType lossDataType,
                         std::optional<float> lossWeight, LossShape lossShape);
    // The same for losses over tensors of their own, which leave predictions and labels unset.
    void setReportFields(Network *network, DataType lossDataType, std::optional<float> lossWeight, LossShape lossShape);

    Tensor _labels;
    Tensor _predictions;
    Tensor _lossTensor;
    std::optional<Tensor> _exampleWeights;
    DataType _lossDataType = DataType::FP32;
    std::optional<float> _lossWeight;
    Network *_network = nullptr;
    LossShape _lossShape = LossShape::BATCH;
    Tensor _lossShaperInput;
    uint32_t _numInputConnectionsMade = 0;
};

}  // namespace Kavo
