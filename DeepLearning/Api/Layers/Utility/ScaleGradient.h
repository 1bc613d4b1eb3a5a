/*
 * Declares a layer that changes only the gradient, together with the builder that creates it. The
 * builder collects a network, a finite scale and either a dense or a ragged input of
 * floating-point type, and build() moves them into the layer. A ragged input is held twice, as the
 * ragged tensor and as its packed values, so code that needs only type and shape can ignore the
 * difference.
 */
#pragma once

#include <cmath>
#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Layer.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Kavo {

// Identity forward (the output aliases the input's storage); backward multiplies the error by a
// finite scale (0 blocks the gradient numerically, a negative scale reverses it).
class ScaleGradient : public Layer {
   public:
    class Builder;

    ScaleGradient() = default;
    KAVO_LAYER_COPY_OPERATIONS(ScaleGradient)

    std::string getLayerType() const override { return "ScaleGradient"; }
    nlohmann::json architectureJson() const override;
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;
    // The output is the input's storage: nothing is allocated for it.
    uint64_t getFeatureOutputMemRequirementInBytes(uint32_t batchSize) const override { return 0; }

    // A default-constructed layer has no scale, so this check fails until the layer comes from
    // build().
    float getScale() const {
        KAVO_CHECK_TEXT(_scale.has_value(), "scale.has_value()");
        return _scale.value();
    }
    bool isRagged() const { return _raggedFeatureInput.has_value(); }
    std::optional<RaggedTensor> getRaggedFeatureInput() const { return _raggedFeatureInput; }
    std::optional<RaggedTensor> getRaggedFeatureOutput() const { return _raggedFeatureOutput; }

    // Floating-point storage types: fp16, fp32, fp64, fp8_e4m3, fp8_e5m2 and bf16.
    static bool isFloatingStorageType(DataType dataType);

   private:
    std::optional<float> _scale;
    // Both ragged fields are set together by build() or stay empty together; isRagged() relies on
    // the input one alone.
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<RaggedTensor> _raggedFeatureOutput;
};

class ScaleGradient::Builder {
   public:
    virtual ScaleGradient build();
    virtual Builder &network(Network &network) KAVO_SET_ONCE(_network, &network)
    virtual Builder &featureInput(const Tensor &featureInput) {
        // Testing both fields lets only one input be set, in either form.
        KAVO_CHECK(!this->_featureInput.has_value());
        KAVO_CHECK(!this->_raggedFeatureInput.has_value());
        KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
        // An integer tensor is refused here, before a layer exists, because a fractional scale has
        // no use without a floating-point error.
        if (!isFloatingStorageType(featureInput.getDataType()))
            KAVO_ERROR("ScaleGradient requires a floating-point tensor storage type.");
        _featureInput = featureInput;
        return *this;
    }
    virtual Builder &featureInput(const RaggedTensor &featureInput) {
        KAVO_CHECK(!this->_featureInput.has_value());
        KAVO_CHECK(!this->_raggedFeatureInput.has_value());
        KAVO_CHECK_TEXT(featureInput.isInitialized(), "_featureInput.isInitialized()");
        if (!isFloatingStorageType(featureInput.getValuesDataType()))
            KAVO_ERROR("ScaleGradient requires a floating-point ragged values storage type.");
        _raggedFeatureInput = featureInput;
        // build() requires this field in the ragged case too and derives the output from it.
        _featureInput = featureInput.getValues();
        return *this;
    }
    virtual Builder &scale(float scale)
        KAVO_SET_ONCE(_scale, scale, KAVO_CHECK_TEXT(std::isfinite(scale), "std::isfinite(_scale)"))

   private:
    std::optional<Network *> _network;
    std::optional<Tensor> _featureInput;
    std::optional<RaggedTensor> _raggedFeatureInput;
    std::optional<float> _scale;
};

}  // namespace Kavo
