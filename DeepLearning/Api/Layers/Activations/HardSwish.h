/*
 * Declares an activation with fixed constants, so its builder adds no setters and build() goes
 * straight to finishBuild().
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x * relu6(x + 3) / 6
class HardSwish : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(HardSwish)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class HardSwish::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<HardSwish>()); }
};

}  // namespace Kavo
