/*
 * Clamps its input between two bounds that are saved with the layer, and checks their order on
 * construction, whether it comes from the builder or the loader.
 */
#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x clamped to [minValue, maxValue]
class HardTanh : public Activation {
   public:
    class Builder;

    HardTanh(double minValue = -1.0, double maxValue = 1.0) : minValue(minValue), maxValue(maxValue) {
        // Equal bounds pass and give a constant output.
        KAVO_CHECK(minValue <= maxValue);
    }
    KAVO_ACTIVATION_CLASS(HardTanh)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override {
        return input.hardTanh(minValue, maxValue);
    }
    nlohmann::json architectureJson() const override {
        nlohmann::json j = Activation::architectureJson();
        // These key names must stay the same as those the "hard_tanh" loader entry reads.
        j["min_value"] = minValue;
        j["max_value"] = maxValue;
        return j;
    }

    double minValue;
    double maxValue;
};

class HardTanh::Builder : public Activation::Builder {
   public:
    virtual Builder &minValue(double minValue) KAVO_SET_ONCE(_minValue, minValue)
    virtual Builder &maxValue(double maxValue) KAVO_SET_ONCE(_maxValue, maxValue)
    std::shared_ptr<Activation> build() override {
        // Defaults are filled in before the order check, so setting only a minimum of 2.0 fails
        // against the default maximum of 1.0.
        return finishBuild(std::make_shared<HardTanh>(_minValue.value_or(-1.0), _maxValue.value_or(1.0)));
    }

   private:
    std::optional<double> _minValue;
    std::optional<double> _maxValue;
};

}  // namespace Kavo
