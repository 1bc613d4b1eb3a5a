#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Implementation/Layers/Loss/LossShaperShapes.h"

namespace Kavo {

// Reduces a raw loss into a reported loss tensor: one value for the batch, one per example, or
// the batch average of every loss element. Never bound to Python; losses make it for themselves.
class LossShaper : public Layer {
   public:
    using OutputLossType = KavoImplementation::OutputLossType;
    class Builder;

    LossShaper() = default;
    KAVO_LAYER_COPY_OPERATIONS(LossShaper)

    std::string getLayerType() const override { return "LossShaper"; }
    bool outputsLeaveNetwork() const override { return true; }
    // The batch and per-output reports hold no batch dimension (they are one value or one row
    // for the whole batch); the per-example report has one row per example.
    bool outputTensorDimensionsIncludeBatch(Tensor tensor) const override { return _outputLossType != OutputLossType::PER_EXAMPLE; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

    Tensor getLossInput() const { return _lossInput; }
    Tensor getLossOutput() const { return _lossOutput; }
    OutputLossType getOutputLossType() const { return _outputLossType; }

   private:
    Tensor _lossInput;
    Tensor _lossOutput;
    OutputLossType _outputLossType = OutputLossType::BATCH;
};

class LossShaper::Builder {
   public:
    virtual ~Builder() = default;
    // The shaper, not added to any network.
    virtual LossShaper construct();
    // The shaper, added to the network.
    virtual LossShaper build();
    // Device memory one instance needs at this batch size: the reduced output (0 when nothing
    // is reduced).
    virtual uint64_t getFirstInstanceMemRequirementInBytes(uint32_t batchSize, int32_t gpu);
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &lossInput(Tensor lossInput);
    virtual Builder &reportsBatchLoss() {
        KAVO_CHECK(!_outputLossType.has_value());
        _outputLossType = OutputLossType::BATCH;
        return *this;
    }
    virtual Builder &reportsPerOutputLoss() {
        KAVO_CHECK(!_outputLossType.has_value());
        _outputLossType = OutputLossType::PER_OUTPUT;
        return *this;
    }
    virtual Builder &reportsPerExampleLoss() {
        KAVO_CHECK(!_outputLossType.has_value());
        _outputLossType = OutputLossType::PER_EXAMPLE;
        return *this;
    }

   private:
    std::vector<uint64_t> getApiOutputDimensions() const;

    std::optional<Network *> _network;
    std::optional<Tensor> _lossInput;
    std::optional<OutputLossType> _outputLossType;
};

}  // namespace Kavo
