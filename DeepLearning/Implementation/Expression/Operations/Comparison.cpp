// Elementwise comparisons and logic: BOOLEAN results, no gradient.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

// Declares six comparisons and three logical operations in one table. The rows share a type rule,
// a set of traits and the empty gradient rule, and differ only in op, name and arity: logical_not
// takes one operand, the others two.
constexpr ExprOpCategory E = ExprOpCategory::ELEMENTWISE;
// The results are step functions, whose derivative is zero wherever it exists, so stopping the
// gradient at the operands loses nothing and agrees with noGradient.
constexpr OperationTraits kBoolean = traits().withComparisonOrLogical().withStopsGradient(everyOperand());

constexpr OperationDeclaration kOperations[] = {
    {ExprOp::EQUAL, "equal", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::NOT_EQUAL, "not_equal", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::LESS_THAN, "less_than", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::LESS_EQUAL, "less_equal", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::GREATER_THAN, "greater_than", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::GREATER_EQUAL, "greater_equal", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::LOGICAL_AND, "logical_and", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::LOGICAL_OR, "logical_or", E, 2, 1, kBoolean, inferElementwiseType, noGradient},
    {ExprOp::LOGICAL_NOT, "logical_not", E, 1, 1, kBoolean, inferElementwiseType, noGradient},
};

}  // namespace

std::span<const OperationDeclaration> comparisonOperations() { return kOperations; }

}  // namespace KavoImplementation
