/*
 * Defines a regression loss that is quadratic near zero and linear beyond a threshold. The builder
 * collects settings in optionals, and build() checks them, fills in defaults, copies them into the
 * layer and adds it to the network as its last step.
 */
#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/ElementwiseLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

namespace Kavo {

// Huber loss with threshold delta > 0: with residual r = prediction - label the raw loss of each
// element is 0.5 r^2 for |r| <= delta and delta (|r| - 0.5 delta) otherwise.
class HuberLoss : public ElementwiseLoss {
   public:
    class Builder;

    HuberLoss() = default;
    KAVO_LAYER_COPY_OPERATIONS(HuberLoss)

    std::string getLayerType() const override { return "HuberLoss"; }
    nlohmann::json architectureJson() const override;
    // The two pieces meet at |r| = delta, where both give 0.5 delta^2. With delta 1, a residual of
    // 0.5 costs 0.125 and one of 3 costs 2.5.
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getDelta() const { return _delta; }

   private:
    float _delta = 1.0f;
};

class HuberLoss::Builder : public LossBuilder<HuberLoss::Builder> {
   public:
    virtual HuberLoss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        if (!_lossShape.has_value())
            _lossShape = LossShape::BATCH;
        if (!_lossDataType.has_value())
            _lossDataType = _predictions->getDataType();
        // Repeats the setter's check because a type defaulted from the predictions never went
        // through the setter.
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
        const float delta = _delta.value_or(1.0f);
        KAVO_CHECK(delta > 0.0f);
        HuberLoss loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), std::nullopt, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        // Must precede the next call, which adds the loss to the network.
        loss._delta = delta;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &delta(float _delta) KAVO_SET_ONCE(_delta, _delta, KAVO_CHECK(_delta > 0.0f))
    virtual Builder &lossDataType(DataType _lossDataType)
        KAVO_SET_ONCE(_lossDataType, _lossDataType,
                      KAVO_CHECK(_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32))

   private:
    std::optional<float> _delta;
};

}  // namespace Kavo
