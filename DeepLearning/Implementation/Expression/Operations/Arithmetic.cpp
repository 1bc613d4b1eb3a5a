// Elementwise arithmetic, rounding, cast and where.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

constexpr ExprOpCategory E = ExprOpCategory::ELEMENTWISE;
constexpr OperationTraits kInteger = traits().withKeepsIntegerType();
// Rounding and sign are flat almost everywhere: they pass no gradient.
constexpr OperationTraits kIntegerStep = traits().withKeepsIntegerType().withStopsGradient(everyOperand());

void inferCast(TypeRuleContext &c) {
    c.r().shape = c.in(0).shape;
    // The optional is dereferenced directly, so the attribute must already name a known data type.
    c.r().dtype = *dataTypeFromName(c.node.attributes.at("dtype").get<std::string>());
}

void inferWhere(TypeRuleContext &c) {
    // A weak condition is accepted whatever its dtype; any other must be BOOLEAN.
    if (c.in(0).dtype != DataType::BOOLEAN && !c.in(0).weak)
        refuseType("where: the condition must be BOOLEAN, got " + typeName(c.in(0).dtype) + ".");
    // All three operands broadcast together: a condition of shape {4, 1} with values of shapes {1,
    // 3} and {4, 3} gives {4, 3}.
    c.r().shape = broadcastShapes(broadcastShapes(c.in(0).shape, c.in(1).shape, c.what), c.in(2).shape, c.what);
    // Only the two values decide the result dtype; the condition's type must not leak into it.
    ValueType promoted = promoteValues({&c.in(1), &c.in(2)});
    c.r().dtype = promoted.dtype;
    // The result is weak only when both the promoted values and the condition are.
    c.r().weak = promoted.weak && c.in(0).weak;
}

// Attributes (the expression JSON).
constexpr AttributeRule kCastAttributes[] = {{"dtype", AttrKind::DTYPE, true}};

// Compute-only types (tf32) hold no values of their own.
std::optional<std::string> checkCastType(const PhysicalNode &node) {
    // A returned text is the reason for refusal, and an empty optional accepts the node.
    if (!isStorageDataType(*dataTypeFromName(node.attributes.at("dtype").get<std::string>())))
        return "cannot cast to a compute-only type";
    return std::nullopt;
}

constexpr OperationDeclaration kOperations[] = {
    {ExprOp::ADD, "add", E, 2, 1, kInteger, inferElementwiseType,
     [](GradientContext &c) {
         c.toOperand(0, c.g());
         c.toOperand(1, c.g());
     }},
    {ExprOp::SUB, "sub", E, 2, 1, kInteger, inferElementwiseType,
     [](GradientContext &c) {
         c.toOperand(0, c.g());
         c.toOperand(1, -c.g());
     }},
    {ExprOp::MUL, "mul", E, 2, 1, kInteger, inferElementwiseType,
     [](GradientContext &c) {
         // Product rule: each side receives the gradient scaled by the other side.
         c.toOperand(0, c.g() * c.b());
         c.toOperand(1, c.g() * c.a());
     }},
    {ExprOp::DIV, "div", E, 2, 1, {}, inferElementwiseType,
     [](GradientContext &c) {
         c.toOperand(0, c.g() / c.b());
         // The slope in b is -a / (b * b), written as -(a / b) / b to reuse the result. For a = 6
         // and b = 2, the result is 3 and the slope -3 / 2 = -1.5.
         c.toOperand(1, -c.g() * c.result() / c.b());
     }},
    {ExprOp::POW, "pow", E, 2, 1, kInteger, inferElementwiseType,
     [](GradientContext &c) {
         // For a = 2 and b = 3, the slope in the base is 3 * 2^2 = 12.
         c.toOperand(0, c.g() * c.b() * c.a().pow(c.b() - Expression(1.0)));
         // The slope in the exponent is ln(a) * a^b, with a^b taken from the result: ln(2) * 8,
         // about 5.55, for the same operands.
         c.toOperand(1, c.g() * c.a().ln() * c.result());
     }},
    {ExprOp::MIN, "min", E, 2, 1, traits().withKeepsIntegerType().withKeepsBooleanType(), inferElementwiseType,
     [](GradientContext &c) {
         // On a tie the whole gradient goes to the first operand. The two masks are complementary
         // there, so min(x, x) passes g once rather than twice.
         c.toOperand(0, maskedBy(c.a().lessEqual(c.b()), c.g()));
         c.toOperand(1, maskedBy(c.a().greaterThan(c.b()), c.g()));
     }},
    {ExprOp::MAX, "max", E, 2, 1, traits().withKeepsIntegerType().withKeepsBooleanType(), inferElementwiseType,
     [](GradientContext &c) {
         // Ties go to the first operand here as well, hence greaterEqual paired with a strict
         // lessThan.
         c.toOperand(0, maskedBy(c.a().greaterEqual(c.b()), c.g()));
         c.toOperand(1, maskedBy(c.a().lessThan(c.b()), c.g()));
     }},
    {ExprOp::NEG, "neg", E, 1, 1, kInteger, inferElementwiseType, [](GradientContext &c) { c.toOperand(0, -c.g()); }},
    {ExprOp::ABS, "abs", E, 1, 1, kInteger, inferElementwiseType, [](GradientContext &c) { c.toOperand(0, c.g() * c.a().sign()); }},
    {ExprOp::SIGN, "sign", E, 1, 1, kIntegerStep, inferElementwiseType, noGradient},
    {ExprOp::CEIL, "ceil", E, 1, 1, kIntegerStep, inferElementwiseType, noGradient},
    {ExprOp::FLOOR, "floor", E, 1, 1, kIntegerStep, inferElementwiseType, noGradient},
    {ExprOp::ROUND, "round", E, 1, 1, kIntegerStep, inferElementwiseType, noGradient},
    {ExprOp::TRUNC, "trunc", E, 1, 1, kIntegerStep, inferElementwiseType, noGradient},
    {ExprOp::CAST, "cast", E, 1, 1, {}, inferCast, [](GradientContext &c) { c.toOperand(0, c.g()); }, kCastAttributes,
     kNoLibraryLowering, checkCastType},
    {ExprOp::WHERE, "where", E, 3, 1, traits().withKeepsIntegerType().withStopsGradient(operandAt(0)), inferWhere,
     [](GradientContext &c) {
         // The condition only selects and gets no toOperand call, in line with the stopped
         // gradient of operand 0 in the traits.
         Expression condition = c.operand(0);
         c.toOperand(1, maskedBy(condition, c.g()));
         // The complement of the mask above: at each element, g reaches exactly one of the two
         // values and the other receives 0.
         c.toOperand(2, Expression::where(condition, Expression(0.0), c.g()));
     }},
};

}  // namespace

// Views the static table above, so the span stays valid for the whole run.
std::span<const OperationDeclaration> arithmeticOperations() { return kOperations; }

}  // namespace KavoImplementation
