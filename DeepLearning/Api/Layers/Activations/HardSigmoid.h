/*
 * Declares a piecewise linear activation with fixed constants, so its builder has nothing to
 * configure beyond the common settings.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// clip(0.2 x + 0.5, 0, 1)
class HardSigmoid : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(HardSigmoid)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class HardSigmoid::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<HardSigmoid>()); }
};

}  // namespace Kavo
