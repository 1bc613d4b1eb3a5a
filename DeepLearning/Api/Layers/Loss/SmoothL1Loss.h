/*
 * Defines an element-wise regression loss, quadratic for small residuals and linear for large
 * ones, and the builder that makes it. The builder collects the tensors and settings; build()
 * checks them, fills in defaults and adds the finished loss to its network. After that the loss
 * supplies its formula through elementLoss and its settings through architectureJson.
 */
#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/ElementwiseLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

namespace Kavo {

// Smooth L1 loss with threshold beta > 0: with residual r = prediction - label the raw loss of
// each element is 0.5 r^2 / beta for |r| < beta and |r| - 0.5 beta otherwise (a Huber loss with
// delta = beta divided by beta).
class SmoothL1Loss : public ElementwiseLoss {
   public:
    class Builder;

    SmoothL1Loss() = default;
    KAVO_LAYER_COPY_OPERATIONS(SmoothL1Loss)

    std::string getLayerType() const override { return "SmoothL1Loss"; }
    nlohmann::json architectureJson() const override;
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;

    float getBeta() const { return _beta; }

   private:
    // Both branches meet at |r| = beta with value beta / 2 and slope 1. For beta = 2, r = 1 gives
    // 0.25 and r = 3 gives 2.
    float _beta = 1.0f;
};

class SmoothL1Loss::Builder : public LossBuilder<SmoothL1Loss::Builder> {
   public:
    virtual SmoothL1Loss build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        if (!_lossShape.has_value())
            _lossShape = LossShape::BATCH;
        if (!_lossDataType.has_value())
            _lossDataType = _predictions->getDataType();
        // Repeats the setter's check because a type taken from the predictions never passed
        // through that setter.
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32);
        const float beta = _beta.value_or(1.0f);
        // Zero is refused because the quadratic branch divides by beta.
        KAVO_CHECK(beta > 0.0f);
        SmoothL1Loss loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), std::nullopt, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        loss._beta = beta;
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
    virtual Builder &beta(float _beta) KAVO_SET_ONCE(_beta, _beta, KAVO_CHECK(_beta > 0.0f))
    virtual Builder &lossDataType(DataType _lossDataType)
        KAVO_SET_ONCE(_lossDataType, _lossDataType,
                      KAVO_CHECK(_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32))

   private:
    std::optional<float> _beta;
};

}  // namespace Kavo
