/*
 * Declares the absolute-error loss and its builder, whose build() checks the inputs, settles the
 * defaults, fills a new loss and finally adds it to the network.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo {

// Mean absolute error: the raw loss of each element is |prediction - label|.
class MAE : public ElementwiseLoss {
   public:
    class Builder;

    MAE() = default;
    KAVO_LAYER_COPY_OPERATIONS(MAE)

    std::string getLayerType() const override { return "MAE"; }
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;
};

class MAE::Builder : public RegressionLossBuilder<MAE::Builder> {
   public:
    static constexpr const char *lossName = "MAE";

    virtual MAE build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS();
        // Runs before fill(), so the loss is filled after shape and data type are settled.
        resolveShapeAndDataType();
        MAE loss;
        fill(loss);
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
};

}  // namespace Kavo
