#pragma once

#include "DeepLearning/Implementation/Expression/Expression.h"

namespace KavoImplementation {

// The graphs of the activations that are written as formulas over expression operations. The
// activations sub-module and the expression language both build them here, so the same
// activation always gives the same graph.

// exp(-max(-x, 0)) / (1 + exp(-abs(x))): never overflows.
Expression sigmoidExpression(const Expression &x);
// x * normcdf(x): the exact GELU.
Expression geluExpression(const Expression &x);
// max(x, 0) + log1p(exp(-abs(x))).
Expression softPlusExpression(const Expression &x);
// max(x, 0) + alpha * expm1(min(x, 0)).
Expression eluExpression(const Expression &x, double alpha);
// 1.05070098 * max(x, 0) + 1.758099326 * expm1(min(x, 0)).
Expression seluExpression(const Expression &x);

}  // namespace KavoImplementation
