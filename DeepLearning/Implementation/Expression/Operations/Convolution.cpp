// Convolutions (2-d and 3-d, grouped, strided, dilated, padded) and embedding lookups, with the
// engine-internal ops of their gradients.

#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

// Declares 2-d and 3-d convolution, embedding lookup and the backward ops their gradient rules
// create. The forward type rules derive the result from the operand shapes. A backward op takes
// the upstream gradient, the other forward operand and, last, the operand being differentiated,
// whose type becomes the result's type. The forward attributes are passed on unchanged, so forward
// and backward nodes describe the same geometry and share one attribute check and one lowering per
// family.
constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;
// (upstream gradient, the other forward operand, like the operand whose gradient this is).
constexpr OperationTraits kBackward = traits().withShapeOnly(operandAt(2));

// The result is laid out as batch, channels, then the spatial sizes: batch 8, 16 output channels
// and sizes 32 and 32 give [8, 16, 32, 32].
void inferConvolution(TypeRuleContext &c) {
    ConvolutionGeometry g = convolutionGeometry(c.in(0).shape, c.in(1).shape, c.node.attributes, c.what);
    c.r().shape = {g.batch, g.outChannels};
    c.r().shape.insert(c.r().shape.end(), g.outSize.begin(), g.outSize.end());
    c.r().dtype = promoteValues({&c.in(0), &c.in(1)}).dtype;
    // The test is on the promoted type, so it refuses a pair of operands only when their common
    // type is not floating.
    if (!isFloatingType(c.r().dtype))
        refuseType(c.what + " requires floating-point operands.");
}

// Appends the embedding width to the index shape: indices [4, 10] with weights [1000, 64] give [4,
// 10, 64]. Only types and shapes are compared here, not index values with the vocabulary size.
void inferEmbeddingLookup(TypeRuleContext &c) {
    const ValueType &idx = c.in(0), &w = c.in(1);
    if (idx.dtype != DataType::UINT8 && idx.dtype != DataType::UINT16 && idx.dtype != DataType::UINT32 && idx.dtype != DataType::UINT64)
        refuseType("embedding_lookup: indices must be uint8, uint16, uint32 or uint64, got " + typeName(idx.dtype) + ".");
    // Must come before shape[1] is read below.
    if (w.shape.size() != 2)
        refuseType("embedding_lookup: weights must have shape [vocabulary_size, embedding_dim], got " + shapeToString(w.shape) + ".");
    c.r().shape = idx.shape;
    c.r().shape.push_back(w.shape[1]);
    c.r().dtype = w.dtype;
}

// The two calls swap a and b so that the operand being differentiated comes last, where
// inferLikeOperand<2> takes the result type from. The gradient therefore already has the operand's
// shape, and add() suffices without a reduction.
void convolutionGradient(GradientContext &c) {
    if (c.requiresGradient(0))
        c.add(0, internalOp(ExprOp::CONV_BACKWARD_DATA, {c.g(), c.b(), c.a()}, c.attributes()));
    if (c.requiresGradient(1))
        c.add(1, internalOp(ExprOp::CONV_BACKWARD_FILTER, {c.g(), c.a(), c.b()}, c.attributes()));
}

// Attributes (the expression JSON).
constexpr AttributeRule kConvolutionAttributes[] = {
    {"stride", AttrKind::INT_LIST, true},
    {"dilation", AttrKind::INT_LIST, true},
    {"padding", AttrKind::INT_LIST, true},
    {"groups", AttrKind::UINT, true},
};
constexpr AttributeRule kEmbeddingAttributes[] = {{"padding_index", AttrKind::UINT, false}};

// The geometry must match the spatial rank (2 or 3; a gradient node's strides give it) and be
// positive; paddings may be zero.
std::optional<std::string> checkConvolutionAttributes(const PhysicalNode &node) {
    const nlohmann::json &a = node.attributes;
    // The op itself fixes the rank of a forward node. The backward ops serve both ranks, so theirs
    // is read from the stride length and then tested for 2 or 3 like the others.
    size_t spatial = (node.op == ExprOp::CONV3D) ? 3 : (node.op == ExprOp::CONV2D ? 2 : 0);
    const nlohmann::json &stride = a.at("stride");
    if (spatial == 0)
        spatial = stride.size();
    // Padding has two entries per spatial dimension, so a conv2d needs 2 strides, 2 dilations and
    // 4 paddings.
    if ((spatial != 2 && spatial != 3) || stride.size() != spatial || a.at("dilation").size() != spatial ||
        a.at("padding").size() != 2 * spatial)
        return "stride, dilation and padding do not match the number of spatial dimensions";
    for (const nlohmann::json &s : stride)
        if (s.get<int64_t>() < 1)
            return "strides must be >= 1";
    for (const nlohmann::json &d : a.at("dilation"))
        if (d.get<int64_t>() < 1)
            return "dilations must be >= 1";
    for (const nlohmann::json &p : a.at("padding"))
        if (p.get<int64_t>() < 0)
            return "paddings must be >= 0";
    if (a.at("groups").get<uint64_t>() < 1)
        return "groups must be >= 1";
    return std::nullopt;
}

// The embedding row's gradient rule does not ask requiresGradient, since the weights are the only
// operand that can take a gradient. The backward rows have no gradient rule of their own.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::CONV2D, "conv2d", B, 2, 1, {}, inferConvolution, convolutionGradient, kConvolutionAttributes, Planning::lowerConvolution,
     checkConvolutionAttributes},
    {ExprOp::CONV3D, "conv3d", B, 2, 1, {}, inferConvolution, convolutionGradient, kConvolutionAttributes, Planning::lowerConvolution,
     checkConvolutionAttributes},
    {ExprOp::CONV_BACKWARD_DATA, "conv_backward_data", B, 3, 1, kBackward, inferLikeOperand<2>, nullptr, kConvolutionAttributes,
     Planning::lowerConvolution, checkConvolutionAttributes},
    {ExprOp::CONV_BACKWARD_FILTER, "conv_backward_filter", B, 3, 1, kBackward, inferLikeOperand<2>, nullptr, kConvolutionAttributes,
     Planning::lowerConvolution, checkConvolutionAttributes},
    // (indices, weights): indices take no gradient.
    {ExprOp::EMBEDDING_LOOKUP, "embedding_lookup", B, 2, 1, traits().withStopsGradient(operandAt(0)), inferEmbeddingLookup,
     [](GradientContext &c) { c.add(1, internalOp(ExprOp::EMBEDDING_BACKWARD, {c.g(), c.a(), c.b()}, c.attributes())); }, kEmbeddingAttributes,
     Planning::lowerEmbedding},
    {ExprOp::EMBEDDING_BACKWARD, "embedding_backward", B, 3, 1, kBackward, inferLikeOperand<2>, nullptr, kEmbeddingAttributes,
     Planning::lowerEmbedding},
};

}  // namespace

// The span views an array with static storage, so it stays valid after the call.
std::span<const OperationDeclaration> convolutionOperations() { return kOperations; }

}  // namespace KavoImplementation
