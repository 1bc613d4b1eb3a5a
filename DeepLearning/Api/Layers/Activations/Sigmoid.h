#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// 1 / (1 + exp(-x)), formed without exp of a positive argument
class Sigmoid : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Sigmoid)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Sigmoid::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Sigmoid>()); }
};

}  // namespace Kavo
