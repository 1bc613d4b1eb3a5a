// Elementwise transcendental functions: trigonometric and hyperbolic functions and their
// inverses, the error and gamma families, exponentials, logarithms, square root, normal cdf.
// Of integers they compute in fp32.

#include <cmath>

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

constexpr ExprOpCategory E = ExprOpCategory::ELEMENTWISE;
// The factors 2/√π and √π/2 are reciprocals of each other, as the derivative of an inverse
// function is the reciprocal of the function's own: erf and its relatives use the first, erfinv
// and erfcinv the second.
constexpr double kTwoOverSqrtPi = 1.1283791670955126, kSqrtPiOverTwo = 0.88622692545275801;
// Makes the constant an Expression, so that formulas such as one() - x * x build graph nodes.
Expression one() { return Expression(1.0); }

// The gradient of the operand x, from the upstream gradient g and the result y; then the
// attributes, if any.
#define UNARY(OP, NAME, GRADIENT, ...)                                             \
    {ExprOp::OP, NAME, E, 1, 1, {}, inferElementwiseType, [](GradientContext &c) { \
         const Expression &g = c.g();                                              \
         const Expression x = c.a(), y = c.result();                               \
         (void)x;                                                                  \
         (void)y;                                                                  \
         c.toOperand(0, GRADIENT);                                                 \
     } __VA_OPT__(,) __VA_ARGS__}

// Attributes (the expression JSON).
constexpr AttributeRule kBaseAttributes[] = {{"base", AttrKind::NUMBER, true}};

// Where the derivative can be written in the result y, the formula reuses y instead of computing
// the function again. For sqrt at x = 4, y is 2 and the gradient g * 0.5 / 2 = 0.25 g, which
// equals 1 / (2√4) times g. The x.abs() in acsc, asec and acsch keeps the sign of the derivative
// the same on both sides of zero. A formula may also read c, as log does for its base. A comma in
// a formula must stand inside parentheses, or the macro takes what follows for the attributes.
// ERFINV and ERFCINV square y and not x, since their derivatives depend on the result.
constexpr OperationDeclaration kOperations[] = {
    UNARY(SIN, "sin", g * x.cos()),
    UNARY(COS, "cos", -g * x.sin()),
    UNARY(TAN, "tan", g * (one() + y * y)),
    UNARY(CSC, "csc", -g * y * x.cot()),
    UNARY(SEC, "sec", g * y * x.tan()),
    UNARY(COT, "cot", -g * (one() + y * y)),
    UNARY(ASIN, "asin", g / (one() - x * x).sqrt()),
    UNARY(ACOS, "acos", -g / (one() - x * x).sqrt()),
    UNARY(ATAN, "atan", g / (one() + x * x)),
    UNARY(ACSC, "acsc", -g / (x.abs() * (x * x - one()).sqrt())),
    UNARY(ASEC, "asec", g / (x.abs() * (x * x - one()).sqrt())),
    UNARY(ACOT, "acot", -g / (one() + x * x)),
    UNARY(SINH, "sinh", g * x.cosh()),
    UNARY(COSH, "cosh", g * x.sinh()),
    UNARY(CSCH, "csch", -g * y * x.coth()),
    UNARY(SECH, "sech", -g * y * x.tanh()),
    UNARY(COTH, "coth", g * (one() - y * y)),
    UNARY(ASINH, "asinh", g / (x * x + one()).sqrt()),
    UNARY(ACOSH, "acosh", g / (x * x - one()).sqrt()),
    UNARY(ATANH, "atanh", g / (one() - x * x)),
    UNARY(ACSCH, "acsch", -g / (x.abs() * (one() + x * x).sqrt())),
    UNARY(ASECH, "asech", -g / (x * (one() - x * x).sqrt())),
    UNARY(ACOTH, "acoth", g / (one() - x * x)),
    UNARY(ERF, "erf", g * Expression(kTwoOverSqrtPi) * (-(x * x)).exp()),
    UNARY(ERFC, "erfc", -g * Expression(kTwoOverSqrtPi) * (-(x * x)).exp()),
    UNARY(ERFCX, "erfcx", g * (Expression(2.0) * x * y - Expression(kTwoOverSqrtPi))),
    UNARY(ERFINV, "erfinv", g * Expression(kSqrtPiOverTwo) * (y * y).exp()),
    UNARY(ERFCINV, "erfcinv", -g * Expression(kSqrtPiOverTwo) * (y * y).exp()),
    UNARY(TGAMMA, "tgamma", g * y * x.digamma()),
    UNARY(LGAMMA, "lgamma", g * x.digamma()),
    UNARY(DIGAMMA, "digamma", g * internalOp(ExprOp::TRIGAMMA, {x})),
    UNARY(EXP, "exp", g * y),
    UNARY(EXPM1, "expm1", g * (y + one())),
    UNARY(EXP2, "exp2", g * y * Expression(std::log(2.0))),
    UNARY(EXP10, "exp10", g * y * Expression(std::log(10.0))),
    UNARY(LN, "ln", g / x),
    UNARY(LOG, "log", g / (x * Expression(std::log(doubleFromJson(c.attributes().at("base"))))), kBaseAttributes),
    UNARY(LOG1P, "log1p", g / (one() + x)),
    UNARY(LOG2, "log2", g / (x * Expression(std::log(2.0)))),
    UNARY(LOG10, "log10", g / (x * Expression(std::log(10.0)))),
    UNARY(SQRT, "sqrt", g * Expression(0.5) / y),
    UNARY(TANH, "tanh", g * (one() - y * y)),
    UNARY(NORMCDF, "normcdf", g * Expression(0.3989422804014327) * (-(x * x) * Expression(0.5)).exp()),
    // The derivative of digamma; not differentiable itself.
    {ExprOp::TRIGAMMA, "trigamma", E, 1, 1, {}, inferElementwiseType, nullptr},
};
#undef UNARY

}  // namespace

// Hands out a view of the static table, not a copy, so callers may keep the span. An op added to
// the table is part of it without further changes here.
std::span<const OperationDeclaration> transcendentalOperations() { return kOperations; }

}  // namespace KavoImplementation
