/*
 * Pairs an initializer holding two bounds with a builder that requires both. Neither bound has a
 * default, and their order is checked in build(), before the initializer is made.
 */
#pragma once

#include <optional>

#include "DeepLearning/Api/BuilderSetters.h"
#include "DeepLearning/Api/Initializers/Initializer.h"

namespace Kavo {

// Every value drawn from U[minValue, maxValue); equal bounds write the constant.
class UniformRandom : public Initializer {
   public:
    class Builder;

    // Callers must pass minValue <= maxValue themselves, as the order check is in the builder.
    UniformRandom(float minValue, float maxValue) : _minValue(minValue), _maxValue(maxValue) {}

    float getMinValue() const { return _minValue; }
    float getMaxValue() const { return _maxValue; }
    std::shared_ptr<Initializer> clone() const override { return std::make_shared<UniformRandom>(*this); }
    std::string getInitializerType() const override { return "UniformRandom"; }
    nlohmann::json architectureJson() const override;
    void fill(const KavoImplementation::Tensor &parameter, uint64_t fanIn, uint64_t fanOut, uint64_t seed) const override;

   private:
    float _minValue;
    float _maxValue;
};

class UniformRandom::Builder : public Initializer::Builder {
   public:
    std::shared_ptr<Initializer> build() override {
        // Both presence checks come before the comparison, which reads the values.
        KAVO_CHECK(this->_minValue.has_value());
        KAVO_CHECK(this->_maxValue.has_value());
        // Equal bounds pass, so 0.5 and 0.5 build a constant fill, while 1 and -1 fail. A NaN
        // bound fails too, since its comparison is false.
        KAVO_CHECK(_minValue.value() <= _maxValue.value());
        auto uniform = std::make_shared<UniformRandom>(_minValue.value(), _maxValue.value());
        uniform->_built = true;
        return uniform;
    }
    std::shared_ptr<Initializer::Builder> clone() const override { return std::make_shared<Builder>(*this); }
    virtual Builder &minValue(float minValue) KAVO_SET_ONCE(_minValue, minValue)
    virtual Builder &maxValue(float maxValue) KAVO_SET_ONCE(_maxValue, maxValue)

   private:
    // Optional, so that an unset bound differs from one set to 0.
    std::optional<float> _minValue;
    std::optional<float> _maxValue;
};

}  // namespace Kavo
