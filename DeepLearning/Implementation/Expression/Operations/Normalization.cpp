// Softmax, log-softmax, layer, RMS and batch normalization, with the engine-internal ops of their
// gradients.

#include <algorithm>

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

using nlohmann::json;

// Declares the softmax family, layer and RMS norms and batch norm, together with their backward
// ops. The norms return extra results beside the normalized value, and their gradient rules pass
// the inverse scale to the backward op in place of the input x. Those statistics cannot themselves
// be differentiated: a gradient arriving at one is refused. The type rules check operands against
// each other, while the check functions see only attribute values.
constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;

void inferSoftmax(TypeRuleContext &c) {
    c.r().shape = c.in(0).shape;
    c.r().dtype = isFloatingType(c.in(0).dtype) ? c.in(0).dtype : DataType::FP32;
}

// The gradient must match the output exactly, without broadcasting.
void inferSoftmaxBackward(TypeRuleContext &c) {
    if (c.in(0).shape != c.in(1).shape)
        refuseType(c.what + ": gradient " + shapeToString(c.in(0).shape) + " and output " + shapeToString(c.in(1).shape) + " differ.");
    c.r() = c.in(1);
}

// Gives the normalized value x's shape and the inverse scale the same rank with the normalized
// axes set to 1: x of [2, 5, 8] with normalized_rank 1 gives an inverse scale of [2, 5, 1].
void inferRowNorm(TypeRuleContext &c) {
    const ValueType &x = c.in(0);
    const uint64_t normalized = c.node.attributes.at("normalized_rank").get<uint64_t>();
    // Must come before the loop below, whose unsigned subtraction would wrap around for a rank
    // larger than x has.
    if (normalized > x.shape.size())
        refuseType(c.what + ": cannot normalize over " + std::to_string(normalized) + " trailing axes of a value of shape " +
                   shapeToString(x.shape) + ".");
    c.r().shape = x.shape;
    c.r().dtype = isFloatingType(x.dtype) ? x.dtype : DataType::FP32;
    ValueType &inverse = c.results[1];
    inverse.shape = x.shape;
    for (size_t d = x.shape.size() - normalized; d < x.shape.size(); ++d)
        inverse.shape[d] = 1;
    // The scale is never narrower than fp32: an fp16 x gives an fp16 normalized value but an fp32
    // inverse scale.
    inverse.dtype = x.dtype == DataType::FP64 ? DataType::FP64 : DataType::FP32;
}

void inferRowNormBackward(TypeRuleContext &c) {
    const ValueType &g = c.in(0), &n = c.in(1), &inverse = c.in(2);
    if (g.shape != n.shape)
        refuseType(c.what + ": gradient " + shapeToString(g.shape) + " and normalized value " + shapeToString(n.shape) + " differ.");
    const uint64_t normalized = c.node.attributes.at("normalized_rank").get<uint64_t>();
    uint64_t row = 1;
    // Runs before the rank has been checked, so min() keeps the unsigned subtraction from
    // wrapping; the test below then refuses the oversized rank.
    for (size_t d = n.shape.size() - std::min<size_t>(normalized, n.shape.size()); d < n.shape.size(); ++d)
        row *= n.shape[d];
    // Compares element counts, not shapes: for n of [2, 5, 8] and normalized_rank 1, row is 8 and
    // the scale needs 80 / 8 = 10 elements. max() avoids a division by zero when a normalized axis
    // is empty.
    if (normalized > n.shape.size() || inverse.numElements() != n.numElements() / std::max<uint64_t>(row, 1))
        refuseType(c.what + ": the inverse scale " + shapeToString(inverse.shape) + " does not match the normalized value " +
                   shapeToString(n.shape) + ".");
    // The gradient takes the type of the normalized value, but as a computed value it must not be
    // weak.
    c.r() = n;
    c.r().weak = false;
}

// For x of [32, 16, 7, 7] the mask must be [32, 1, 1, 1] and the three statistics are [1, 16, 1,
// 1].
void inferBatchNorm(TypeRuleContext &c) {
    const ValueType &x = c.in(0), &mask = c.in(1);
    std::vector<uint64_t> maskShape(x.shape.size(), 1), channel(x.shape.size(), 1);
    // Axes 0 and 1 are indexed right after this, so a rank below 2 has to be refused here.
    if (x.shape.size() < 2)
        refuseType(c.what + ": x must have a batch and a channel axis, but its shape is " + shapeToString(x.shape) + ".");
    maskShape[0] = x.shape[0];
    channel[1] = x.shape[1];
    if (mask.shape != maskShape)
        refuseType(c.what + ": the example mask must have shape " + shapeToString(maskShape) + ", but it has shape " +
                   shapeToString(mask.shape) + ".");
    c.r().shape = x.shape;
    c.r().dtype = isFloatingType(x.dtype) ? x.dtype : DataType::FP32;
    // Like the row norms' scale, the statistics are at least fp32 and become fp64 only with an
    // fp64 x.
    for (uint32_t k = 1; k < 4; ++k)
        c.results[k] = ValueType{channel, x.dtype == DataType::FP64 ? DataType::FP64 : DataType::FP32, false};
}

void inferBatchNormBackward(TypeRuleContext &c) {
    const ValueType &g = c.in(0), &n = c.in(1);
    // The rank test stands before the reads of shape[1] and shape[0] and guards them by
    // short-circuiting. The scale needs one element per channel and the mask one per example,
    // whatever their shapes.
    if (g.shape != n.shape || n.shape.size() < 2 || c.in(2).numElements() != n.shape[1] || c.in(3).numElements() != n.shape[0])
        refuseType(c.what + ": the gradient " + shapeToString(g.shape) + ", normalized value " + shapeToString(n.shape) +
                   ", inverse scale " + shapeToString(c.in(2).shape) + " and example mask " + shapeToString(c.in(3).shape) +
                   " do not match.");
    c.r() = n;
    c.r().weak = false;
}

// Handles both layer and RMS norm. A gradient on the inverse scale is refused first; without one
// on the normalized value there is nothing to add, and g() must not be read.
void rowNormGradient(GradientContext &c) {
    if (c.upstream(1))
        refuseGradient("the inverse scale computed by " + c.what() + " is not differentiable; differentiate its normalized result.");
    if (!c.upstream(0))
        return;
    // One backward op serves both norms, and "center" is true only for layer norm. Epsilon is not
    // passed on, as the backward op receives the inverse scale already computed.
    c.add(0, internalOp(ExprOp::RMS_NORM_BACKWARD, {c.g(), c.result(0), c.result(1)},
                        json{{"normalized_rank", c.attributes().at("normalized_rank")}, {"center", c.node().op == ExprOp::LAYER_NORM}}));
}

void batchNormGradient(GradientContext &c) {
    if (c.upstream(1) || c.upstream(2) || c.upstream(3))
        refuseGradient("the statistics computed by " + c.what() + " are not differentiable; differentiate its normalized result.");
    if (!c.upstream(0))
        return;
    // The example mask goes in as the fourth input so that the backward op knows which examples
    // were kept; it receives no gradient itself.
    c.add(0, internalOp(ExprOp::BATCH_NORM_BACKWARD, {c.g(), c.result(0), c.result(1), c.b()}));
}

// Makes the gradient rule run even when only the inverse scale has an upstream gradient, so that
// the case is refused with a message.
constexpr OperationTraits kStatistics = traits().withGradientOfEveryResult();

// Attributes (the expression JSON).
constexpr AttributeRule kBatchNormAttributes[] = {{"epsilon", AttrKind::NUMBER, true}};
constexpr AttributeRule kModeAttributes[] = {{"mode", AttrKind::MODE, true}};
constexpr AttributeRule kRowNormAttributes[] = {{"normalized_rank", AttrKind::UINT, true}, {"epsilon", AttrKind::NUMBER, true}};
// Has no epsilon, which is why this op is checked by checkRowNormBackwardAttributes alone.
constexpr AttributeRule kRowNormBackwardAttributes[] = {
    {"normalized_rank", AttrKind::UINT, true},
    {"center", AttrKind::BOOL, true},
};
constexpr AttributeRule kSoftmaxAttributes[] = {{"algorithm", AttrKind::ALGORITHM, true}, {"mode", AttrKind::MODE, true}};

// Attribute values beyond their kinds.
std::optional<std::string> checkEpsilon(const PhysicalNode &node) {
    // Zero is allowed; the negated comparison refuses NaN along with negative values.
    if (!(doubleFromJson(node.attributes.at("epsilon")) >= 0.0))
        return "epsilon must be >= 0";
    return std::nullopt;
}
// Only the lower bound can be tested from the attributes. The upper bound depends on the operand's
// rank and is left to the type rules.
std::optional<std::string> checkRowNormBackwardAttributes(const PhysicalNode &node) {
    if (node.attributes.at("normalized_rank").get<uint64_t>() < 1)
        return "normalized_rank must be >= 1";
    return std::nullopt;
}
// The rank is tested first, so its message is the one reported when both values are wrong.
std::optional<std::string> checkRowNormAttributes(const PhysicalNode &node) {
    if (std::optional<std::string> refusal = checkRowNormBackwardAttributes(node))
        return refusal;
    return checkEpsilon(node);
}

// Rows with several results carry withGradientOfEveryResult, which their gradient rules count on
// to see an upstream gradient on a statistic. Batch norm also stops the gradient at its mask,
// operand 1.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::SOFTMAX, "softmax", B, 1, 1, {}, inferSoftmax,
     [](GradientContext &c) {
         // With y the output and g the upstream gradient, the derivative is y * (g - sum(g * y))
         // along the softmax axis, so the output is enough and x is not needed. "algorithm" is
         // left out because the backward op does not declare it.
         c.add(0, internalOp(ExprOp::SOFTMAX_BACKWARD, {c.g(), c.result()}, json{{"mode", c.attributes().at("mode")}}));
     }, kSoftmaxAttributes, Planning::lowerSoftmax},
    {ExprOp::LOG_SOFTMAX, "log_softmax", B, 1, 1, {}, inferSoftmax,
     [](GradientContext &c) {
         // The derivative here is g - exp(y) * sum(g), again a function of the output alone.
         c.add(0, internalOp(ExprOp::LOG_SOFTMAX_BACKWARD, {c.g(), c.result()}, json{{"mode", c.attributes().at("mode")}}));
     }, kModeAttributes, Planning::lowerSoftmax},
    // (upstream gradient, softmax or log-softmax output).
    {ExprOp::SOFTMAX_BACKWARD, "softmax_backward", B, 2, 1, {}, inferSoftmaxBackward, nullptr, kModeAttributes, Planning::lowerSoftmax},
    {ExprOp::LOG_SOFTMAX_BACKWARD, "log_softmax_backward", B, 2, 1, {}, inferSoftmaxBackward, nullptr, kModeAttributes,
     Planning::lowerSoftmax},
    // x -> (normalized, inverse standard deviation or root mean square) over trailing axes.
    {ExprOp::LAYER_NORM, "layer_norm", B, 1, 2, kStatistics, inferRowNorm, rowNormGradient, kRowNormAttributes,
     Planning::lowerNormalization, checkRowNormAttributes},
    {ExprOp::RMS_NORM, "rms_norm", B, 1, 2, kStatistics, inferRowNorm, rowNormGradient, kRowNormAttributes,
     Planning::lowerNormalization, checkRowNormAttributes},
    // (upstream gradient, normalized, inverse scale); centred for layer norm.
    {ExprOp::RMS_NORM_BACKWARD, "rms_norm_backward", B, 3, 1, {}, inferRowNormBackward, nullptr, kRowNormBackwardAttributes,
     Planning::lowerNormalizationBackward, checkRowNormBackwardAttributes},
    // (x [N, C, ...], example mask [N, 1, ...]) -> (normalized, inverse standard deviation, mean,
    // biased variance) per channel over the examples the mask keeps.
    {ExprOp::BATCH_NORM, "batch_norm", B, 2, 4, traits().withStopsGradient(operandAt(1)).withGradientOfEveryResult(), inferBatchNorm,
     batchNormGradient, kBatchNormAttributes, Planning::lowerBatchNorm, checkEpsilon},
    // (upstream gradient, normalized, inverse standard deviation, example mask).
    {ExprOp::BATCH_NORM_BACKWARD, "batch_norm_backward", B, 4, 1, {}, inferBatchNormBackward, nullptr, {},
     Planning::lowerBatchNormBackward},
};

}  // namespace

std::span<const OperationDeclaration> normalizationOperations() { return kOperations; }

}  // namespace KavoImplementation
