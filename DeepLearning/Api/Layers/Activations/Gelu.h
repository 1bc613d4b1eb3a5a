/*
 * Declares a parameterless activation whose builder only creates the object and leaves any
 * attaching to finishBuild().
 */
#pragma once

#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x * normcdf(x), the exact form
class Gelu : public Activation {
   public:
    class Builder;

    KAVO_ACTIVATION_CLASS(Gelu)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
};

class Gelu::Builder : public Activation::Builder {
   public:
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Gelu>()); }
};

}  // namespace Kavo
