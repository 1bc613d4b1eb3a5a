/*
 * Declares a smooth activation that stays above zero mathematically, with log 2, about 0.693, at x
 * = 0; its builder creates the object and calls finishBuild.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// log(1 + exp(x)), formed stably
class SoftPlus : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(SoftPlus)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class SoftPlus::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<SoftPlus>()); }
};

}  // namespace Kavo
