/*
 * Defines an activation with one parameter, alpha, which the builder checks and the saved
 * description carries.
 */
#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// max(x, 0) + alpha * expm1(min(x, 0))
class Elu : public Activation {
   public:
    class Builder;

    explicit Elu(float alpha = 1.0f) : alpha(alpha) {}
    KAVO_ACTIVATION_CLASS(Elu)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override;
    nlohmann::json architectureJson() const override {
        nlohmann::json j = Activation::architectureJson();
        // The loader reads this back as a float; widening to double and narrowing again keeps the
        // value exact.
        j["alpha"] = static_cast<double>(alpha);
        return j;
    }

    float alpha;
};

class Elu::Builder : public Activation::Builder {
   public:
    // Zero is accepted, while negative values and NaN fail the check.
    virtual Builder &alpha(float alpha) KAVO_SET_ONCE(_alpha, alpha, KAVO_CHECK_TEXT(alpha >= 0, "_alpha >= 0"))
    std::shared_ptr<Activation> build() override { return finishBuild(std::make_shared<Elu>(_alpha.value_or(1.0f))); }

   private:
    std::optional<float> _alpha;
};

}  // namespace Kavo
