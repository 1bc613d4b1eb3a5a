#pragma once

#include "DeepLearning/Api/Layers/Loss/ElementwiseLoss.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

// The defaults of every likelihood build, reported in the calling build function: the batch
// report, and the data type of the reference tensor (predictions, location or mean), which must
// be fp16 or fp32.
#define KAVO_LIKELIHOOD_BUILDER_RESOLVE_DEFAULTS(reference)                                              \
    do {                                                                                                 \
        if (!_lossShape.has_value())                                                                     \
            _lossShape = LossShape::BATCH;                                                               \
        if (!_lossDataType.has_value())                                                                  \
            _lossDataType = (reference).value().getDataType();                                          \
        KAVO_CHECK(_lossDataType.value() == DataType::FP16 || _lossDataType.value() == DataType::FP32); \
    } while (0)

namespace Kavo {

// The settings the likelihood and deviance builders share: example weights and a loss data type
// of fp16 or fp32.
template <class Derived>
class LikelihoodLossBuilder : public LossBuilder<Derived> {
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
        KAVO_CHECK(_lossDataType == DataType::FP16 || _lossDataType == DataType::FP32);
        this->_lossDataType = _lossDataType;
        return this->self();
    }

   protected:
    std::optional<Tensor> _exampleWeights;
};

}  // namespace Kavo
