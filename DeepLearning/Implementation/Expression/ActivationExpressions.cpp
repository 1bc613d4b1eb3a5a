/*
 * Builds activation formulas as expression graphs; the arguments given to exp and expm1 here are
 * at most zero, so large inputs cannot overflow them.
 */
#include "DeepLearning/Implementation/Expression/ActivationExpressions.h"

namespace KavoImplementation {

Expression sigmoidExpression(const Expression &x) {
    Expression zero(0.0);
    Expression one(1.0);
    return (-(-x).max(zero)).exp() / (one + (-x.abs()).exp());
}

Expression geluExpression(const Expression &x) { return x * x.normcdf(); }

Expression softPlusExpression(const Expression &x) {
    Expression zero(0.0);
    // For x = 1000 this is 1000 + log1p(exp(-1000)), about 1000, where exp(x) would overflow.
    return x.max(zero) + (-x.abs()).exp().log1p();
}

Expression eluExpression(const Expression &x, double alpha) {
    Expression zero(0.0);
    return x.max(zero) + Expression(alpha) * x.min(zero).expm1();
}

Expression seluExpression(const Expression &x) {
    Expression zero(0.0);
    return Expression(1.05070098) * x.max(zero) + Expression(1.758099326) * x.min(zero).expm1();
}

}  // namespace KavoImplementation
