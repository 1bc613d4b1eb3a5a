/*
 * Declares the Mish activation with no settings of its own: its builder makes the object and
 * passes it to finishBuild, while toExpression is defined out of line.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x * tanh(softplus(x))
class Mish : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Mish)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Mish::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Mish>()); }
};

}  // namespace Kavo
