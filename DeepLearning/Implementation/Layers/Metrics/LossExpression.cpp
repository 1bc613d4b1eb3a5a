/*
 * Translates regression loss formulas to and from their names and builds the matching per-element
 * expression. No reduction happens here, so callers choose how to mask and average.
 */
#include "DeepLearning/Implementation/Layers/Metrics/LossExpression.h"

#include <stdexcept>

namespace KavoImplementation {

std::string LossExpression::defaultDisplayName(Formula formula) {
    switch (formula) {
        case Formula::MEAN_SQUARED_ERROR: return "Mean Squared Error";
        case Formula::MEAN_ABSOLUTE_ERROR: return "Mean Absolute Error";
        case Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR: return "Mean Absolute Percentage Error";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throw std::invalid_argument("Unsupported loss expression formula.");
}

std::string LossExpression::formulaName(Formula formula) {
    switch (formula) {
        case Formula::MEAN_SQUARED_ERROR: return "mean_squared_error";
        case Formula::MEAN_ABSOLUTE_ERROR: return "mean_absolute_error";
        case Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR: return "mean_absolute_percentage_error";
    }
    throw std::invalid_argument("Unsupported loss expression formula.");
}

// Compares against formulaName, so both directions share one spelling and the match is exact,
// including case. A new formula must also be added to this list to be found.
LossExpression::Formula LossExpression::formulaFromName(const std::string &name) {
    for (Formula formula : {Formula::MEAN_SQUARED_ERROR, Formula::MEAN_ABSOLUTE_ERROR, Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR})
        if (formulaName(formula) == name)
            return formula;
    throw std::invalid_argument("Unsupported loss expression formula.");
}

Expression LossExpression::elementLoss(Formula formula, const Expression &predictions, const Expression &labels, float epsilon,
                                       float maxMagnitude) {
    const Expression difference = predictions - labels;
    switch (formula) {
        case Formula::MEAN_SQUARED_ERROR: return difference * difference;
        case Formula::MEAN_ABSOLUTE_ERROR: return difference.abs();
        case Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR: {
            const Expression scale = labels.abs().max(static_cast<double>(epsilon));
            // The cap applies after the division. With p = 3 and y = 2 the result is 50; with p =
            // 1, y = 0 and epsilon 0.01 it is 10000, or maxMagnitude if that is smaller.
            return (Expression(100.0) * difference.abs() / scale).min(static_cast<double>(maxMagnitude));
        }
    }
    throw std::invalid_argument("Unsupported loss expression formula.");
}

}  // namespace KavoImplementation
