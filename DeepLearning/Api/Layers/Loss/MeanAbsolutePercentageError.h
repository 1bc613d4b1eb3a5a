#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/ElementwiseLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

namespace Kavo {

// Mean absolute percentage error: the raw loss of each element is
//     100 |prediction - label| / max(|label|, 1e-7)
// (the floor keeps zero labels finite). Any element types are accepted; the loss data type
// defaults to the predictions'.
class MAPE : public ElementwiseLoss {
   public:
    class Builder;

    MAPE() = default;
    KAVO_LAYER_COPY_OPERATIONS(MAPE)

    std::string getLayerType() const override { return "MAPE"; }
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;
};

class MAPE::Builder : public LossBuilder<MAPE::Builder> {
   public:
    static constexpr const char *lossShapeCheckText = "!this->_lossShape.has_value()";

    virtual MAPE build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_CHECK(!_predictions.value().getDimensions().empty());
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions());
        if (!_lossShape.has_value())
            _lossShape = LossShape::BATCH;
        if (!_lossDataType.has_value())
            _lossDataType = _predictions->getDataType();
        MAPE loss;
        loss.setElementwiseFields(_network.value(), _predictions.value(), _labels.value(), std::nullopt, _lossDataType.value(),
                                  _lossWeight, _lossShape.value());
        if (loss._lossShape != LossShape::RAW) {
            loss.buildSupportLayersAndAddToNetwork();
            return loss;
        }
        // The raw loss is itself the report: no support layers.
        loss._lossTensor = Tensor(loss._lossDataType, loss._predictions.getDimensions());
        loss._lossShaperInput = loss._lossTensor;
        loss._featureInput = loss._predictions;
        loss._featureOutput = loss._lossShaperInput;
        loss.addToNetwork(_network.value());
        return loss;
    }
    virtual Builder &lossDataType(DataType _lossDataType) KAVO_SET_ONCE(_lossDataType, _lossDataType)
};

}  // namespace Kavo
