#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Loss/LossBuilder.h"

namespace Kavo {

// Sigmoid cross-entropy of independent binary targets. predictions are logits z and labels
// targets y in [0, 1] of the same dimensions; the raw loss of each element is
//     max(z, 0) - z y + log(1 + exp(-|z|))    (= -y log(sigmoid(z)) - (1 - y) log(1 - sigmoid(z)))
class BinaryCrossEntropy : public Loss {
   public:
    class Builder;

    BinaryCrossEntropy() = default;
    KAVO_LAYER_COPY_OPERATIONS(BinaryCrossEntropy)

    std::string getLayerType() const override { return "BinaryCrossEntropy"; }
    std::shared_ptr<KavoImplementation::Layer> stamp(StampContext &context) const override;

   private:
    bool _rawLossAddedToNetwork = false;
};

class BinaryCrossEntropy::Builder : public LossBuilder<BinaryCrossEntropy::Builder> {
   public:
    virtual BinaryCrossEntropy build();
    virtual Builder &lossDataType(DataType _lossDataType)
        KAVO_SET_ONCE(_lossDataType, _lossDataType,
                      KAVO_CHECK(_lossDataType == DataType::FP32 || _lossDataType == DataType::FP16))
    // The loss adds itself without support layers, reporting its raw loss per example.
    virtual Builder &rawLossAddedToNetwork() {
        KAVO_CHECK(!_rawLossAddedToNetwork.has_value());
        _rawLossAddedToNetwork = true;
        return *this;
    }

   private:
    std::optional<bool> _rawLossAddedToNetwork;
};

}  // namespace Kavo
