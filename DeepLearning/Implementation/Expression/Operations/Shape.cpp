// Shape and layout: reshapes, broadcasts, strided views, squeezes, transposes and gathers along
// an axis, with the engine-internal ops their gradients are made of.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

using nlohmann::json;

constexpr ExprOpCategory V = ExprOpCategory::VIEW;
constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;
// Marks the ops whose result lists the operand's elements in the same flat order, so that just the
// shape differs.
constexpr OperationTraits kFlat = traits().withKeepsFlatOrder();
// For two-operand ops that need operand 1 for its type and not its values.
constexpr OperationTraits kShapeFromSecond = traits().withShapeOnly(operandAt(1));

// Two target values are special: 0 copies the source dimension at the same axis, and UINT64_MAX
// stands for a dimension worked out from the element count. Source {2, 3, 4} with target {0,
// UINT64_MAX} gives known = 2 and count = 24, so the result is {2, 12}.
void inferReshape(TypeRuleContext &c) {
    std::vector<uint64_t> target = uintList(c.node.attributes.at("shape"));
    const std::vector<uint64_t> &source = c.in(0).shape;
    uint64_t known = 1;
    int inferAt = -1;
    for (size_t d = 0; d < target.size(); ++d) {
        // A copied dimension must be filled in before the product below is formed, otherwise the 0
        // would make known 0.
        if (target[d] == 0) {
            if (d >= source.size())
                refuseType("reshape: COPY_DIM at axis " + std::to_string(d) + " has no source axis in " + shapeToString(source) + ".");
            target[d] = source[d];
        }
        if (target[d] == UINT64_MAX)
            inferAt = static_cast<int>(d);
        else
            known *= target[d];
    }
    uint64_t count = c.in(0).numElements();
    if (inferAt >= 0) {
        // Testing known for 0 first keeps the modulo from dividing by zero; with a zero-sized axis
        // the open dimension has no single answer. A count of 24 with known = 5 is refused because
        // 5 does not divide it.
        if (known == 0 || count % known != 0)
            refuseType("reshape: cannot infer a dimension reshaping " + shapeToString(source) + " to the given shape.");
        target[inferAt] = count / known;
        // The inferred dimension makes the products equal by construction, so the check below
        // decides for shapes given in full.
        known = count;
    }
    if (known != count)
        refuseType("reshape: cannot reshape " + shapeToString(source) + " (" + std::to_string(count) + " elements) to " +
                   shapeToString(target) + " (" + std::to_string(known) + " elements).");
    c.r().shape = target;
    c.r().dtype = c.in(0).dtype;
    // Keeping weak lets a reshaped constant still adopt the type of the values it is later
    // combined with, see promoteValues.
    c.r().weak = c.in(0).weak;
}

void inferBroadcastTo(TypeRuleContext &c) {
    std::vector<uint64_t> target = uintList(c.node.attributes.at("shape"));
    // Broadcasting works in both directions, so the result is compared with the target: {3} and
    // {1} broadcast to {3}, which is not the requested {1}, and the op is refused.
    if (target.size() < c.in(0).shape.size() || broadcastShapes(c.in(0).shape, target, c.what) != target)
        refuseType("broadcast_to: cannot broadcast " + shapeToString(c.in(0).shape) + " to " + shapeToString(target) + ".");
    c.r() = c.in(0);
    c.r().shape = target;
}

void inferStridedView(TypeRuleContext &c) {
    c.r() = c.in(0);
    c.r().shape = uintList(c.node.attributes.at("shape"));
}

// Does nothing unless the node carries require_rank. The message speaks of outer_product, not of
// the squeeze or unsqueeze whose rule is running.
void checkRequiredRank(TypeRuleContext &c) {
    if (c.node.attributes.contains("require_rank") && c.in(0).shape.size() != c.node.attributes.at("require_rank").get<uint64_t>())
        refuseType("outer_product requires rank-1 operands, got an operand of shape " + shapeToString(c.in(0).shape) + ".");
}

void inferSqueeze(TypeRuleContext &c) {
    // Runs ahead of the axis handling, so an operand of the wrong rank is reported as such and not
    // as a bad axis.
    checkRequiredRank(c);
    c.r() = c.in(0);
    c.r().shape = squeezeShape(c.in(0).shape, uintList(c.node.attributes.at("axes")), c.what);
}

void inferUnsqueeze(TypeRuleContext &c) {
    checkRequiredRank(c);
    c.r() = c.in(0);
    std::vector<uint64_t> axes = uintList(c.node.attributes.at("axes"));
    // The axes are positions in the output, not in the input. Input {3, 4} with axes {0, 2} has
    // output rank 4 and becomes {1, 3, 1, 4}.
    size_t rank = c.in(0).shape.size() + axes.size();
    std::vector<bool> inserted(rank, false);
    for (uint64_t axis : axes) {
        if (axis >= rank)
            refuseType("unsqueeze: axis " + std::to_string(axis) + " is out of range for an output of rank " + std::to_string(rank) + ".");
        // A repeated axis would mark fewer positions than rank allows for, and the loop below
        // would read past the input's shape: {3} with axes {0, 0} has rank 3 and one mark, leaving
        // two reads of a single dimension.
        if (inserted[axis])
            refuseType("unsqueeze: axis " + std::to_string(axis) + " is listed twice.");
        inserted[axis] = true;
    }
    c.r().shape.clear();
    size_t next = 0;
    for (size_t d = 0; d < rank; ++d)
        c.r().shape.push_back(inserted[d] ? 1 : c.in(0).shape[next++]);
}

void inferTranspose(TypeRuleContext &c) {
    if (c.in(0).shape.size() < 2)
        refuseType("transpose requires rank >= 2, got shape " + shapeToString(c.in(0).shape) + ".");
    c.r() = c.in(0);
    // Swaps the last two dimensions and leaves the leading ones alone: {5, 2, 3} becomes {5, 3,
    // 2}.
    std::swap(c.r().shape[c.r().shape.size() - 1], c.r().shape[c.r().shape.size() - 2]);
}

// The result takes its shape from the indices and its type from the input. Input {4, 6} with
// indices {4, 2} on axis 1 gives {4, 2}; on every other axis the two must agree exactly, without
// broadcasting.
void inferTakeAlongAxis(TypeRuleContext &c) {
    const ValueType &x = c.in(0), &idx = c.in(1);
    if (idx.dtype != DataType::UINT32 && idx.dtype != DataType::UINT64)
        refuseType("take_along_axis: indices must be UINT32 or UINT64, got " + typeName(idx.dtype) + ".");
    if (x.shape.size() != idx.shape.size())
        refuseType("take_along_axis: input " + shapeToString(x.shape) + " and indices " + shapeToString(idx.shape) +
                   " must have the same rank.");
    uint64_t axis = normalizeAxis(c.node.attributes.at("axis").get<int64_t>(), x.shape.size(), c.what);
    for (size_t d = 0; d < x.shape.size(); ++d)
        if (d != axis && x.shape[d] != idx.shape[d])
            refuseType("take_along_axis: input " + shapeToString(x.shape) + " and indices " + shapeToString(idx.shape) +
                       " differ on axis " + std::to_string(d) + ".");
    c.r().shape = idx.shape;
    c.r().dtype = x.dtype;
}

void inferSumToLike(TypeRuleContext &c) {
    const ValueType &g = c.in(0), &like = c.in(1);
    // The gradient must have the very shape that the like operand broadcasts to. Gradient {4, 3}
    // and like {3} pass and give {3}; gradient {1, 3} and like {4, 3} fail, as they broadcast to
    // {4, 3}.
    if (broadcastShapes(like.shape, g.shape, c.what) != g.shape)
        refuseType("sum_to_like: " + shapeToString(g.shape) + " is not a broadcast of " + shapeToString(like.shape) + ".");
    c.r().shape = like.shape;
    // For an integer like operand the gradient keeps its own type, so that its fractions are not
    // lost.
    c.r().dtype = isFloatingType(like.dtype) ? like.dtype : g.dtype;
}

void inferBroadcastLike(TypeRuleContext &c) {
    // The same test as in inferBroadcastTo, with the target read from operand 1. Type and weakness
    // still come from operand 0.
    if (broadcastShapes(c.in(0).shape, c.in(1).shape, c.what) != c.in(1).shape)
        refuseType("broadcast_like: cannot broadcast " + shapeToString(c.in(0).shape) + " to " + shapeToString(c.in(1).shape) + ".");
    c.r() = c.in(0);
    c.r().shape = c.in(1).shape;
}

void inferReshapeLike(TypeRuleContext &c) {
    if (c.in(0).numElements() != c.in(1).numElements())
        refuseType("reshape_like: " + shapeToString(c.in(0).shape) + " and " + shapeToString(c.in(1).shape) +
                   " have different element counts.");
    c.r() = c.in(0);
    c.r().shape = c.in(1).shape;
}

// Repeats the shape computation of the reduction with its own axes and squeeze lists and demands
// that operand 0 has exactly that shape. The result then gets the shape from before the reduction.
void inferExpandReducedLike(TypeRuleContext &c) {
    std::vector<uint64_t> expected =
        reducedShape(c.in(1).shape, uintList(c.node.attributes.at("axes")), uintList(c.node.attributes.at("squeeze")), c.what);
    if (expected != c.in(0).shape)
        refuseType("expand_reduced_like: expected a reduction result of shape " + shapeToString(expected) + ", got " +
                   shapeToString(c.in(0).shape) + ".");
    c.r() = c.in(0);
    c.r().shape = c.in(1).shape;
}

// Reshapes and squeezes keep flat order: the gradient is reshaped back.
void reshapeGradient(GradientContext &c) { c.add(0, reshapeLike(c.g(), c.a())); }
// An element that was repeated collects the sum of the gradients at all its copies: from {3}
// broadcast to {4, 3}, each element receives four terms.
void broadcastGradient(GradientContext &c) { c.add(0, sumToLike(c.g(), c.a())); }

// Attributes (the expression JSON).
constexpr AttributeRule kAxisAttributes[] = {{"axis", AttrKind::INT, true}};
constexpr AttributeRule kReductionAttributes[] = {{"axes", AttrKind::UINT_LIST, true}, {"squeeze", AttrKind::UINT_LIST, true}};
constexpr AttributeRule kShapeAttributes[] = {{"shape", AttrKind::UINT_LIST, true}};
constexpr AttributeRule kSqueezeAttributes[] = {{"axes", AttrKind::UINT_LIST, true}, {"require_rank", AttrKind::UINT, false}};
constexpr AttributeRule kStridedViewAttributes[] = {
    {"shape", AttrKind::UINT_LIST, true},
    {"strides", AttrKind::UINT_LIST, true},
    {"element_offset", AttrKind::UINT, true},
};
// Needs no shape: the gradient operand already has the view's shape, and the result's shape comes
// from operand 1.
constexpr AttributeRule kStridedViewBackwardAttributes[] = {
    {"strides", AttrKind::UINT_LIST, true},
    {"element_offset", AttrKind::UINT, true},
};

// Attribute values beyond their kinds.
std::optional<std::string> checkShapeHasDimensions(const PhysicalNode &node) {
    // Rules out rank 0 as a target of reshape and broadcast_to.
    if (node.attributes.at("shape").empty())
        return "the shape must have at least one dimension";
    return std::nullopt;
}
std::optional<std::string> checkStridedViewAttributes(const PhysicalNode &node) {
    if (node.attributes.at("shape").size() != node.attributes.at("strides").size() || node.attributes.at("shape").empty())
        return "shape and strides must be non-empty and of equal length";
    return std::nullopt;
}

// Each entry lists op, name, category, operand count, result count, traits, type rule, gradient
// rule, attributes, lowering and attribute check; trailing parts may be left out. The operand
// count must cover each operand that the type and gradient rules read.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::RESHAPE, "reshape", V, 1, 1, kFlat, inferReshape, reshapeGradient, kShapeAttributes, kNoLibraryLowering,
     checkShapeHasDimensions},
    {ExprOp::BROADCAST_TO, "broadcast_to", V, 1, 1, {}, inferBroadcastTo, broadcastGradient, kShapeAttributes, kNoLibraryLowering,
     checkShapeHasDimensions},
    {ExprOp::STRIDED_VIEW, "strided_view", V, 1, 1, {}, inferStridedView,
     [](GradientContext &c) {
         // Strides and offset are handed on unchanged, so the backward op addresses the same
         // source elements as the view did.
         c.add(0, internalOp(ExprOp::STRIDED_VIEW_BACKWARD, {c.g(), c.a()},
                             json{{"strides", c.attributes().at("strides")}, {"element_offset", c.attributes().at("element_offset")}}));
     }, kStridedViewAttributes, kNoLibraryLowering, checkStridedViewAttributes},
    {ExprOp::SQUEEZE, "squeeze", V, 1, 1, kFlat, inferSqueeze, reshapeGradient, kSqueezeAttributes},
    {ExprOp::UNSQUEEZE, "unsqueeze", V, 1, 1, kFlat, inferUnsqueeze, reshapeGradient, kSqueezeAttributes},
    {ExprOp::TRANSPOSE, "transpose", V, 1, 1, {}, inferTranspose, [](GradientContext &c) { c.add(0, c.g().transpose()); }},
    {ExprOp::TAKE_ALONG_AXIS, "take_along_axis", B, 2, 1, traits().withStopsGradient(operandAt(1)), inferTakeAlongAxis,
     [](GradientContext &c) {
         // The indices tell where each gradient element goes, and the input is passed for its
         // shape and type. The indices themselves get no gradient, as the traits stop it at
         // operand 1.
         c.add(0, internalOp(ExprOp::SCATTER_ALONG_AXIS, {c.g(), c.b(), c.a()}, json{{"axis", c.attributes().at("axis")}}));
     }, kAxisAttributes, Planning::lowerAxisGather},
    // Made by differentiation: the second operand gives the shape.
    {ExprOp::SUM_TO_LIKE, "sum_to_like", B, 2, 1, kShapeFromSecond, inferSumToLike,
     [](GradientContext &c) { c.add(0, broadcastLike(c.g(), c.a())); }, {}, Planning::lowerReduction},
    {ExprOp::BROADCAST_LIKE, "broadcast_like", V, 2, 1, kShapeFromSecond, inferBroadcastLike, broadcastGradient},
    {ExprOp::RESHAPE_LIKE, "reshape_like", V, 2, 1, traits().withKeepsFlatOrder().withShapeOnly(operandAt(1)), inferReshapeLike,
     reshapeGradient},
    {ExprOp::EXPAND_REDUCED_LIKE, "expand_reduced_like", V, 2, 1, kShapeFromSecond, inferExpandReducedLike,
     [](GradientContext &c) {
         // Expanding repeats a value along the reduced axes, so its gradient is the sum over those
         // axes. The same axes and squeeze lists bring back the shape of operand 0.
         c.add(0, c.g().reduce_sum(c.attributes().at("axes").get<std::vector<uint64_t>>(),
                                   c.attributes().at("squeeze").get<std::vector<uint64_t>>(), DataType::FP32));
     }, kReductionAttributes},
    {ExprOp::SCATTER_ALONG_AXIS, "scatter_along_axis", B, 3, 1, traits().withShapeOnly(operandAt(2)), inferScatteredGradient, nullptr,
     kAxisAttributes, Planning::lowerAxisGather},
    {ExprOp::STRIDED_VIEW_BACKWARD, "strided_view_backward", B, 2, 1, kShapeFromSecond, inferGradientLikeSource, nullptr,
     kStridedViewBackwardAttributes, Planning::lowerStridedViewBackward},
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const OperationDeclaration> shapeOperations() { return kOperations; }

}  // namespace KavoImplementation
