#pragma once

// Regression loss formulas as expressions, per element of predictions p and labels y:
//   MEAN_SQUARED_ERROR               (p - y)^2
//   MEAN_ABSOLUTE_ERROR              |p - y|
//   MEAN_ABSOLUTE_PERCENTAGE_ERROR   min(100 * |p - y| / max(|y|, epsilon), maxMagnitude)
// epsilon keeps labels near zero from dividing by zero; maxMagnitude caps the percentage of a
// single element, so one such label cannot dominate the mean. The "mean" is taken by the caller.

#include <cstdint>
#include <string>

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {

class LossExpression {
   public:
    enum class Formula : int32_t {
        MEAN_SQUARED_ERROR = 1,
        MEAN_ABSOLUTE_ERROR = 2,
        MEAN_ABSOLUTE_PERCENTAGE_ERROR = 3,
    };

    static bool isSupported(Formula formula) {
        return formula == Formula::MEAN_SQUARED_ERROR || formula == Formula::MEAN_ABSOLUTE_ERROR ||
               formula == Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR;
    }
    // Throws std::invalid_argument "Unsupported loss expression formula." for other values.
    static std::string defaultDisplayName(Formula formula);
    // "mean_squared_error", "mean_absolute_error", "mean_absolute_percentage_error".
    static std::string formulaName(Formula formula);
    static Formula formulaFromName(const std::string &name);
    static Expression elementLoss(Formula formula, const Expression &predictions, const Expression &labels, float epsilon,
                                  float maxMagnitude);
};

}  // namespace KavoImplementation
