#pragma once

#include "DeepLearning/Api/Layers/Loss/ElementwiseLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

// The dimension checks of every regression build, reported in the calling build function.
#define KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS()                                             \
    do {                                                                                       \
        KAVO_CHECK(!_predictions.value().getDimensions().empty());                             \
        KAVO_CHECK(_predictions.value().getDimensions() == _labels.value().getDimensions()); \
    } while (0)

namespace Kavo {

// The loss data type of a regression loss given none: fp16 for fp16 predictions, fp32 for the
// other float types; std::runtime_error "Unsupported regression-loss predictions dtype: <type>"
// for predictions of any other type.
DataType defaultRegressionLossDataType(DataType predictionsDataType);

// The settings the pointwise, quantile, expectile and asymmetric power builders share: example
// weights, and a loss data type that must be fp16 or fp32 (Derived::lossName names the loss in
// the refusal).
template <class Derived>
class RegressionLossBuilder : public LossBuilder<Derived> {
   public:
    static constexpr const char *lossShapeCheckText = "!this->_lossShape.has_value()";

    virtual Derived &exampleWeights(const Tensor &_exampleWeights) {
        KAVO_CHECK(!this->_exampleWeights.has_value());
        KAVO_CHECK(_exampleWeights.isInitialized());
        this->_exampleWeights = _exampleWeights;
        return this->self();
    }
    virtual Derived &lossDataType(DataType _lossDataType) {
        KAVO_CHECK(!this->_lossDataType.has_value());
        validateReducedLossDataType(Derived::lossName, _lossDataType);
        this->_lossDataType = _lossDataType;
        return this->self();
    }

   protected:
    // An unset shape reports the batch loss; an unset data type follows the predictions.
    void resolveShapeAndDataType() {
        if (!this->_lossShape.has_value())
            this->_lossShape = Loss::LossShape::BATCH;
        if (!this->_lossDataType.has_value())
            this->_lossDataType = defaultRegressionLossDataType(this->_predictions->getDataType());
        validateReducedLossDataType(Derived::lossName, this->_lossDataType.value());
    }
    // The loss state every built regression loss holds.
    template <class LossClass>
    void fill(LossClass &loss) const {
        loss.setElementwiseFields(this->_network.value(), this->_predictions.value(), this->_labels.value(), this->_exampleWeights,
                                 this->_lossDataType.value(), this->_lossWeight, this->_lossShape.value());
    }

    std::optional<Tensor> _exampleWeights;
};

}  // namespace Kavo
