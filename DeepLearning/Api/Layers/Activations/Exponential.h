/*
 * Declares an activation without parameters, whose builder only creates the object and leaves any
 * attaching to finishBuild().
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// exp(x)
class Exponential : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Exponential)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Exponential::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Exponential>()); }
};

}  // namespace Kavo
