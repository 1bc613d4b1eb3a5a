/*
 * Declares an activation that maps inputs into the range -1 to 1, with 0 staying 0; the builder
 * adds no settings of its own.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// tanh(x)
class Tanh : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Tanh)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Tanh::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Tanh>()); }
};

}  // namespace Kavo
