// Reductions over a set of axes (all when none are given), kept as singletons and then squeezed.

#include <algorithm>

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;
// Argmin and argmax return positions, which do not vary smoothly with the input.
constexpr OperationTraits kIndex = traits().withStopsGradient(everyOperand());

// Values are reduced to FP32 unless the input is FP64, so integer inputs also give FP32, even for
// min and max. The index reductions give UINT32 whatever the input type.
void inferReduction(TypeRuleContext &c) {
    ValueType &r = c.r();
    r.shape = reducedShape(c.in(0).shape, uintList(c.node.attributes.at("axes")), uintList(c.node.attributes.at("squeeze")), c.what);
    bool index = c.node.op == ExprOp::ARGMIN || c.node.op == ExprOp::ARGMAX;
    r.dtype = index ? DataType::UINT32 : (c.in(0).dtype == DataType::FP64 ? DataType::FP64 : DataType::FP32);
    if (index) {
        // The number of input elements behind each result element: [4,6] reduced over axis 1 gives
        // 24 / 4 = 6. The max avoids a division by zero when the result is empty.
        uint64_t reduced = c.in(0).numElements() / std::max<uint64_t>(1, r.numElements());
        if (reduced > UINT32_MAX)
            refuseType(c.what + ": UINT32 indices cannot address the reduced elements.");
    }
}

// The upstream gradient spread back over the reduced axes.
Expression spread(GradientContext &c, const Expression &g) { return expandReducedLike(g, c.a(), c.attributes()); }

// Shared equally by the elements that reach the extreme.
void extremeGradient(GradientContext &c) {
    // Marks with 1 the elements equal to their group's extreme. For a maximum over [3,5,5] the
    // hits are [0,1,1] and the count is 2, so an upstream gradient of 1 becomes [0,0.5,0.5].
    Expression hits = c.a().equal(spread(c, c.result())).cast(DataType::FP32);
    // Reduced with the node's own axes and squeeze, so that the count has the shape of the
    // upstream gradient it divides.
    Expression count = hits.reduce_sum(c.attributes().at("axes").get<std::vector<uint64_t>>(),
                                       c.attributes().at("squeeze").get<std::vector<uint64_t>>(), DataType::FP32);
    // The division happens in the reduced shape, before spreading; the mask then zeroes the
    // elements that did not reach the extreme.
    c.add(0, spread(c, c.g() / count) * hits);
}

// Attributes (the expression JSON).
constexpr AttributeRule kReductionAttributes[] = {{"axes", AttrKind::UINT_LIST, true}, {"squeeze", AttrKind::UINT_LIST, true}};

// Each gradient spreads the upstream value over the reduced axes and multiplies it by the local
// derivative. For reduce_prod that is result / a: [2,3,4] has product 24 and derivatives [12,8,6].
// For reduce_norm2 it is a / result: [3,4] has norm 5 and derivatives [0.6,0.8]. Factors that have
// the result's shape are applied before spreading, those of the input's shape after it.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::REDUCE_SUM, "reduce_sum", B, 1, 1, {}, inferReduction, [](GradientContext &c) { c.add(0, spread(c, c.g())); }, kReductionAttributes,
     Planning::lowerReduction},
    {ExprOp::REDUCE_PROD, "reduce_prod", B, 1, 1, {}, inferReduction,
     [](GradientContext &c) { c.add(0, spread(c, c.g() * c.result()) / c.a()); }, kReductionAttributes, Planning::lowerReduction},
    {ExprOp::REDUCE_MIN, "reduce_min", B, 1, 1, {}, inferReduction, extremeGradient, kReductionAttributes, Planning::lowerReduction},
    {ExprOp::REDUCE_MAX, "reduce_max", B, 1, 1, {}, inferReduction, extremeGradient, kReductionAttributes, Planning::lowerReduction},
    {ExprOp::REDUCE_MEAN, "reduce_mean", B, 1, 1, {}, inferReduction,
     [](GradientContext &c) { c.add(0, spread(c, c.g()) * internalOp(ExprOp::ELEMENT_COUNT_RATIO, {c.result(), c.a()})); }, kReductionAttributes,
     Planning::lowerReduction},
    {ExprOp::REDUCE_NORM1, "reduce_norm1", B, 1, 1, {}, inferReduction,
     [](GradientContext &c) { c.add(0, spread(c, c.g()) * c.a().sign()); }, kReductionAttributes, Planning::lowerReduction},
    {ExprOp::REDUCE_NORM2, "reduce_norm2", B, 1, 1, {}, inferReduction,
     [](GradientContext &c) { c.add(0, spread(c, c.g() / c.result()) * c.a()); }, kReductionAttributes, Planning::lowerReduction},
    {ExprOp::ARGMIN, "argmin", B, 1, 1, kIndex, inferReduction, noGradient, kReductionAttributes, Planning::lowerReduction},
    {ExprOp::ARGMAX, "argmax", B, 1, 1, kIndex, inferReduction, noGradient, kReductionAttributes, Planning::lowerReduction},
};

}  // namespace

// The table keeps pointers into this array, so it must stay at namespace scope.
std::span<const OperationDeclaration> reductionOperations() { return kOperations; }

}  // namespace KavoImplementation
