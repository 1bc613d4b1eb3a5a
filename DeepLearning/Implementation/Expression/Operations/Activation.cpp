// Elementwise activations.

#include "DeepLearning/Implementation/Expression/ActivationExpressions.h"
#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

constexpr ExprOpCategory E = ExprOpCategory::ELEMENTWISE;
// Given to relu and relu6 only; the other activations here take the default traits.
constexpr OperationTraits kInteger = traits().withKeepsIntegerType();

double attribute(const GradientContext &c, const char *key) { return doubleFromJson(c.attributes().at(key)); }

// Attributes (the expression JSON).
constexpr AttributeRule kHardTanhAttributes[] = {{"min_value", AttrKind::NUMBER, true}, {"max_value", AttrKind::NUMBER, true}};
// The gradient reads threshold alone: it passes where the input is above it and is 0 elsewhere,
// whatever value is.
constexpr AttributeRule kThresholdAttributes[] = {{"threshold", AttrKind::NUMBER, true}, {"value", AttrKind::NUMBER, true}};

constexpr OperationDeclaration kOperations[] = {
    {ExprOp::RELU, "relu", E, 1, 1, kInteger, inferElementwiseType,
     [](GradientContext &c) { c.toOperand(0, maskedBy(c.a().greaterThan(Expression(0.0)), c.g())); }},
    {ExprOp::MISH, "mish", E, 1, 1, {}, inferElementwiseType,
     [](GradientContext &c) {
         // The derivative of x * tanh(softplus(x)) is t + x * (1 - t * t) * sigmoid(x), as sigmoid
         // is the slope of softplus. At x = 0, t = tanh(ln 2) = 0.6, so the slope is 0.6.
         Expression t = softPlusExpression(c.a()).tanh();
         c.toOperand(0, c.g() * (t + c.a() * (Expression(1.0) - t * t) * sigmoidExpression(c.a())));
     }},
    {ExprOp::RELU6, "relu6", E, 1, 1, kInteger, inferElementwiseType,
     [](GradientContext &c) {
         // Both comparisons are strict, so inputs of exactly 0 or 6 get no gradient.
         c.toOperand(0, maskedBy(c.a().greaterThan(Expression(0.0)).logicalAnd(c.a().lessThan(Expression(6.0))), c.g()));
     }},
    {ExprOp::HARD_TANH, "hard_tanh", E, 1, 1, {}, inferElementwiseType,
     [](GradientContext &c) {
         Expression lo(attribute(c, "min_value")), hi(attribute(c, "max_value"));
         // An input equal to either bound counts as clipped and gets no gradient.
         c.toOperand(0, maskedBy(c.a().greaterThan(lo).logicalAnd(c.a().lessThan(hi)), c.g()));
     }, kHardTanhAttributes},
    {ExprOp::HARD_SWISH, "hard_swish", E, 1, 1, {}, inferElementwiseType,
     [](GradientContext &c) {
         // Slope of x * (x + 3) / 6, the curve between -3 and 3. The end points themselves use it
         // too: x = 3 gives 1.5, while anything above gives 1.
         Expression middle = c.g() * (Expression(2.0) * c.a() + Expression(3.0)) * Expression(1.0 / 6.0);
         c.toOperand(0, Expression::where(c.a().lessThan(Expression(-3.0)), Expression(0.0),
                                          Expression::where(c.a().greaterThan(Expression(3.0)), c.g(), middle)));
     }},
    {ExprOp::THRESHOLD, "threshold", E, 1, 1, {}, inferElementwiseType,
     [](GradientContext &c) { c.toOperand(0, maskedBy(c.a().greaterThan(Expression(attribute(c, "threshold"))), c.g())); }, kThresholdAttributes},
    {ExprOp::SWISH, "swish", E, 1, 1, {}, inferElementwiseType,
     [](GradientContext &c) {
         // With y = x * s, the slope s + x * s * (1 - s) equals y + s * (1 - y), so the forward
         // result is reused. At x = 0 this is 0.5.
         Expression s = sigmoidExpression(c.a());
         c.toOperand(0, c.g() * (c.result() + s * (Expression(1.0) - c.result())));
     }},
};

}  // namespace

// The span views a constant table with static lifetime, so callers own nothing.
std::span<const OperationDeclaration> activationOperations() { return kOperations; }

}  // namespace KavoImplementation
