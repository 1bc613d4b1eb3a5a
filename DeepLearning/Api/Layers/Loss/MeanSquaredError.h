/*
 * Declares the squared-error loss and its builder, whose build() checks the inputs, settles the
 * defaults, fills a new loss and finally adds it to the network.
 */
#pragma once

#include "DeepLearning/Api/Layers/Loss/RegressionLossBuilder.h"

namespace Kavo {

// Mean squared error: the raw loss of each element is (prediction - label)^2.
class MSE : public ElementwiseLoss {
   public:
    class Builder;

    MSE() = default;
    KAVO_LAYER_COPY_OPERATIONS(MSE)

    std::string getLayerType() const override { return "MSE"; }
    Expression elementLoss(const std::map<std::string, Expression> &inputs) const override;
};

class MSE::Builder : public RegressionLossBuilder<MSE::Builder> {
   public:
    static constexpr const char *lossName = "MSE";

    virtual MSE build() {
        KAVO_LOSS_BUILDER_CHECK_REQUIRED();
        KAVO_REGRESSION_BUILDER_CHECK_DIMENSIONS();
        // Runs before fill(), so the loss is filled after shape and data type are settled.
        resolveShapeAndDataType();
        MSE loss;
        fill(loss);
        loss.buildSupportLayersAndAddToNetwork();
        return loss;
    }
};

}  // namespace Kavo
