/*
 * Declares the Relu activation, which has no setting to choose; its builder only creates the
 * object and lets finishBuild complete it, with the graph defined elsewhere.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// max(x, 0)
class Relu : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Relu)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Relu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Relu>()); }
};

}  // namespace Kavo
