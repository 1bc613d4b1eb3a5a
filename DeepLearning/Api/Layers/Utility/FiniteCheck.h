#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// A diagnostic pass-through: the output aliases the input's storage (and the error sent back
// aliases the error received), while the forward activation and the incoming gradient are
// checked for NaN and infinities. For a ragged input only the active packed prefix (rows before
// offsets[B]) is checked: the offsets are a second input of the layer.
class FiniteCheck : public Layer {
   public:
    class Builder;

    static constexpr uint32_t MAX_REPORTED_INDICES = 32;

    FiniteCheck() = default;
    KAVO_LAYER_COPY_OPERATIONS(FiniteCheck)

    std::string getLayerType() const override { return "FiniteCheck"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // The output is the input's storage: nothing is allocated for it.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override { return 0; }
    std::vector<Tensor> getAllInputTensors() const override;
    int getConnectionType(Tensor tensor) const override;

    const std::string &getTensorLabel() const { return _tensorLabel; }
    bool isEnabled() const { return _enabled; }
    bool getCheckForward() const { return _checkForward; }
    bool getCheckBackward() const { return _checkBackward; }
    bool getFailOnNonFinite() const { return _failOnNonFinite; }
    uint32_t getMaxReportedIndices() const { return _maxReportedIndices; }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

   private:
    std::string _tensorLabel;
    bool _enabled = true;
    bool _checkForward = true;
    bool _checkBackward = true;
    bool _failOnNonFinite = true;
    uint32_t _maxReportedIndices = 8;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class FiniteCheck::Builder {
   public:
    virtual FiniteCheck build();
    virtual Builder &network(Network &network);
    virtual Builder &featureInput(const Tensor &featureInput);
    virtual Builder &featureInput(const RaggedTensor &featureInput);
    virtual Builder &tensorLabel(const std::string &tensorLabel);
    virtual Builder &enabled(bool enabled);
    virtual Builder &checkForward(bool checkForward);
    virtual Builder &checkBackward(bool checkBackward);
    virtual Builder &failOnNonFinite(bool failOnNonFinite);
    virtual Builder &maxReportedIndices(uint32_t maxReportedIndices);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<std::string> _tensorLabel;
    std::optional<bool> _enabled;
    std::optional<bool> _checkForward;
    std::optional<bool> _checkBackward;
    std::optional<bool> _failOnNonFinite;
    std::optional<uint32_t> _maxReportedIndices;
};

}  // namespace Kavo
