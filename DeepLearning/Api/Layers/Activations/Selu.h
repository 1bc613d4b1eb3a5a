/*
 * Declares an activation with fixed constants: large negative inputs approach -1.758099326, as
 * expm1 tends to -1, and positive ones are scaled by 1.05070098.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// 1.05070098 max(x, 0) + 1.758099326 expm1(min(x, 0))
class Selu : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Selu)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Selu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Selu>()); }
};

}  // namespace Kavo
