/*
 * Declares an activation bounded on both sides, so that -1 gives 0, 4 gives 4 and 9 gives 6; its
 * builder adds no settings.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// min(max(x, 0), 6)
class Relu6 : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Relu6)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Relu6::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Relu6>()); }
};

}  // namespace Kavo
