#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Layer normalisation over the trailing normalised shape whose scale and bias arrive as inputs
// (for example from a conditioning network) instead of being parameters:
//     y = (x - mean) / sqrt(var + epsilon) * scale + bias
// A dense input gets one scale and bias per example (of the normalised shape); a ragged input one
// per row, shared by that row's tokens, and keeps its row partition.
//
// Feature inputs, in order: the data input (a ragged input's values), the scale, the bias, and
// for a ragged input its row offsets.
class AdaptiveLayerNorm : public MultiConnectionLayer {
   public:
    class Builder;

    AdaptiveLayerNorm() = default;
    KAVO_LAYER_COPY_OPERATIONS(AdaptiveLayerNorm)

    std::string getLayerType() const override { return "AdaptiveLayerNorm"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    bool requiresAllInputsBeforeOutput() const override { return true; }
    std::vector<Tensor> getOutputsFromInput(Tensor inputTensor) override { return _featureOutputs; }

    const std::vector<uint64_t> &getNormalizedShape() const { return _normalizedShape; }
    double getEpsilon() const { return _epsilon; }
    DataType getScaleBiasDataType() const { return _scaleBiasDataType; }
    bool getUseRagged() const { return _raggedFeatureInput.has_value(); }
    const std::optional<RaggedTensor> &getRaggedFeatureInput() const { return _raggedFeatureInput; }
    const std::optional<RaggedTensor> &getRaggedOutput() const { return _raggedOutput; }

   private:
    friend class Builder;

    std::vector<uint64_t> _normalizedShape;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedOutput;
    double _epsilon = 1e-5;
    DataType _scaleBiasDataType = DataType::FP32;
    std::set<uint64_t> _tensorIds;
};

class AdaptiveLayerNorm::Builder {
   public:
    virtual ~Builder() = default;
    virtual AdaptiveLayerNorm build();

    Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    Builder &featureInput(const Tensor &featureInput)
        KAVO_SET_CHECKED(_featureInput, featureInput,
                         KAVO_CHECK(featureInput.isInitialized());
                         KAVO_CHECK(!this->_raggedFeatureInput.has_value()))
    Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(featureInput.isInitialized());
        KAVO_CHECK(!this->_featureInput.has_value());
        KAVO_CHECK(!this->_raggedFeatureInput.has_value());
        _raggedFeatureInput = featureInput;
        _featureInput = featureInput.getValues();
        return *this;
    }
    Builder &scaleInput(const Tensor &scaleInput)
        KAVO_SET_CHECKED(_scaleInput, scaleInput, KAVO_CHECK(scaleInput.isInitialized()))

    virtual Builder &biasInput(const Tensor &biasInput);
    virtual Builder &normalizedShape(const std::vector<uint64_t> &normalizedShape);
    virtual Builder &epsilon(double epsilon);
    virtual Builder &scaleBiasDataType(DataType dataType);

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<Tensor> _scaleInput;
    std::optional<Tensor> _biasInput;
    std::vector<uint64_t> _normalizedShape;
    std::optional<double> _epsilon;
    std::optional<DataType> _scaleBiasDataType;
};

}  // namespace Kavo
