/*
 * Declares an activation that is 0 at x = 0 and dips slightly below zero for negative inputs; its
 * builder creates the object and calls finishBuild.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x * sigmoid(x)
class Swish : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Swish)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Swish::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Swish>()); }
};

}  // namespace Kavo
