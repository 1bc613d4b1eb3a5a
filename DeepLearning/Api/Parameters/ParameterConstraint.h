#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "DeepLearning/Implementation/Device/Stream.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"

namespace Kavo {

// A post-update rule: after every optimizer update of a constrained parameter its values are
// clipped into the allowed range. Constraints are immutable; whoever keeps one keeps a copy.
class ParameterConstraint {
   public:
    ParameterConstraint() = default;
    ParameterConstraint(const ParameterConstraint &) = default;
    ParameterConstraint &operator=(const ParameterConstraint &) = default;
    virtual ~ParameterConstraint() = default;

    virtual std::shared_ptr<ParameterConstraint> clone() const = 0;
    // Enqueues the clipping of the parameter's values on the stream.
    virtual void apply(const KavoImplementation::Tensor &parameter, KavoImplementation::Stream stream) const;
    virtual std::string getConstraintType() const = 0;
    virtual nlohmann::json architectureJson() const;

    // The range the values are clipped into; an empty side is unbounded.
    virtual std::optional<double> getLowerBound() const { return std::nullopt; }
    virtual std::optional<double> getUpperBound() const { return std::nullopt; }
};

class NonNegativeParameterConstraint : public ParameterConstraint {
   public:
    std::shared_ptr<ParameterConstraint> clone() const override { return std::make_shared<NonNegativeParameterConstraint>(*this); }
    std::string getConstraintType() const override { return "non_negative"; }
    std::optional<double> getLowerBound() const override { return 0.0; }
};

class NonPositiveParameterConstraint : public ParameterConstraint {
   public:
    std::shared_ptr<ParameterConstraint> clone() const override { return std::make_shared<NonPositiveParameterConstraint>(*this); }
    std::string getConstraintType() const override { return "non_positive"; }
    std::optional<double> getUpperBound() const override { return 0.0; }
};

class MinParameterConstraint : public ParameterConstraint {
   public:
    explicit MinParameterConstraint(double minValue) : _minValue(minValue) {}
    std::shared_ptr<ParameterConstraint> clone() const override { return std::make_shared<MinParameterConstraint>(*this); }
    std::string getConstraintType() const override { return "min"; }
    std::optional<double> getLowerBound() const override { return _minValue; }
    double getMinValue() const { return _minValue; }

   private:
    double _minValue;
};

class MaxParameterConstraint : public ParameterConstraint {
   public:
    explicit MaxParameterConstraint(double maxValue) : _maxValue(maxValue) {}
    std::shared_ptr<ParameterConstraint> clone() const override { return std::make_shared<MaxParameterConstraint>(*this); }
    std::string getConstraintType() const override { return "max"; }
    std::optional<double> getUpperBound() const override { return _maxValue; }
    double getMaxValue() const { return _maxValue; }

   private:
    double _maxValue;
};

// Clips into [minValue, maxValue]: values below the minimum become the minimum, then values above
// the maximum become the maximum (so a minimum above the maximum leaves every value at the maximum).
class MinMaxParameterConstraint : public ParameterConstraint {
   public:
    MinMaxParameterConstraint(double minValue, double maxValue) : _minValue(minValue), _maxValue(maxValue) {}
    std::shared_ptr<ParameterConstraint> clone() const override { return std::make_shared<MinMaxParameterConstraint>(*this); }
    std::string getConstraintType() const override { return "min_max"; }
    std::optional<double> getLowerBound() const override { return _minValue; }
    std::optional<double> getUpperBound() const override { return _maxValue; }
    double getMinValue() const { return _minValue; }
    double getMaxValue() const { return _maxValue; }

   private:
    double _minValue;
    double _maxValue;
};

}  // namespace Kavo
