/*
 * Replaces inputs that do not exceed a limit with a fixed value. The builder collects the two
 * settings, the object keeps them, and both the graph and the saved description read them from
 * there.
 */
#pragma once

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Layers/Activations/Activation.h"

namespace Kavo {

// x where x > threshold, else value
class Threshold : public Activation {
   public:
    class Builder;

    Threshold(double threshold = 0.0, double value = 0.0) : threshold(threshold), value(value) {}
    KAVO_ACTIVATION_CLASS(Threshold)
    KavoImplementation::Expression toExpression(const KavoImplementation::Expression &input) const override {
        // An input equal to the threshold is replaced: with threshold 1 and value 5, 1 becomes 5
        // and 2 stays 2.
        return input.threshold(threshold, value);
    }
    nlohmann::json architectureJson() const override {
        // The base description comes first and the two settings are added to it.
        nlohmann::json j = Activation::architectureJson();
        j["threshold"] = threshold;
        j["value"] = value;
        return j;
    }

    double threshold;
    double value;
};

class Threshold::Builder : public Activation::Builder {
   public:
    virtual Builder &threshold(double threshold) KAVO_SET_ONCE(_threshold, threshold)
    virtual Builder &value(double value) KAVO_SET_ONCE(_value, value)
    std::shared_ptr<Activation> build() override {
        // Settings left out default to 0, which gives the same curve as max(x, 0).
        return finishBuild(std::make_shared<Threshold>(_threshold.value_or(0.0), _value.value_or(0.0)));
    }

   private:
    std::optional<double> _threshold;
    std::optional<double> _value;
};

}  // namespace Kavo
