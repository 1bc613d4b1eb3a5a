/*
 * Declares an activation that keeps the sign of its input and approaches -1 and 1 at the extremes;
 * its builder has no settings to add.
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x / (|x| + 1)
class SoftSign : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(SoftSign)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class SoftSign::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<SoftSign>()); }
};

}  // namespace Kavo
