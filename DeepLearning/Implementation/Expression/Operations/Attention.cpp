// Scaled-dot-product attention and rotary position embeddings.

#include "DeepLearning/Implementation/Expression/AttentionGeometry.h"
#include "DeepLearning/Implementation/Expression/Operations/GradientRules.h"
#include "DeepLearning/Implementation/Expression/Operations/Lowerings.h"
#include "DeepLearning/Implementation/Expression/Operations/TypeRules.h"

namespace KavoImplementation {
namespace {

using nlohmann::json;

// Builds the table that declares rotary embedding, attention and attention's backward op, along
// with the rules its rows name. The type rules turn operand types into result types or refuse
// them, the check functions look at attribute values alone, and the gradient rules build new
// expression nodes. Forward and backward attention share one type rule, arity function, attribute
// check and lowering, so this code tells them apart by the node's op and shifts the operand
// indices to suit. Forward attention returns its output and a log-sum-exp, and attentionGradient
// feeds both back into the backward node.
constexpr ExprOpCategory B = ExprOpCategory::LIBRARY;

// The result keeps x's shape, because a rotation only mixes components within the head axis. A
// floating x keeps its type, while an int32 x, for example, gives fp32.
void inferRotary(TypeRuleContext &c) {
    const ValueType &x = c.in(0);
    rotaryGeometry(c.node.attributes, x.shape, c.what);
    c.r().shape = x.shape;
    c.r().dtype = isFloatingType(x.dtype) ? x.dtype : DataType::FP32;
}

// Serves both attention ops. Forward operands are q, k, v at 0 to 2 with the optional ones from 3;
// backward operands are the upstream gradient at 0, q, k, v at 1 to 3, the forward output at 4 and
// the optional ones from 5.
void inferAttention(TypeRuleContext &c) {
    const PhysicalNode &node = c.node;
    const std::string &what = c.what;
    const bool backward = node.op == ExprOp::ATTENTION_BACKWARD;
    const size_t qIndex = backward ? 1 : 0, first = backward ? 5 : 3;
    // The geometry gets q, k and v first, then the remaining operands in input order. On a
    // backward node that carries the saved log-sum-exp, that shape comes last in the list.
    std::vector<std::vector<uint64_t>> shapes{c.in(qIndex).shape, c.in(qIndex + 1).shape, c.in(qIndex + 2).shape};
    for (size_t k = first; k < node.inputs.size(); ++k)
        shapes.push_back(c.in(k).shape);
    AttentionGeometry g = attentionGeometry(node.attributes, shapes, what);
    for (size_t k = qIndex; k < qIndex + 3; ++k)
        if (!isFloatingType(c.in(k).dtype) || c.in(k).dtype == DataType::FP8_E4M3 || c.in(k).dtype == DataType::FP8_E5M2)
            refuseType(what + ": q, k and v must be fp16, bf16, fp32 or fp64 (FP8 attention is not served by this "
                              "expression), got " + typeName(c.in(k).dtype) + ".");
    // The returned indices already include the offset `first`, so they go straight into c.in(); a
    // negative index means the operand is absent.
    AttentionOperands ops = attentionOperands(node.attributes, static_cast<int>(first));
    for (int index : {ops.qSeqLen, ops.kvSeqLen, ops.pageTableK, ops.pageTableV, ops.seed, ops.offset})
        if (index >= 0 && !isIntegerType(c.in(index).dtype))
            refuseType(what + ": sequence lengths, page tables and dropout seeds must be integer tensors, got " +
                       typeName(c.in(index).dtype) + ".");
    // Row partitions are held to a narrower rule than the integer operands above: int32 offsets
    // are refused, though int32 lengths pass.
    for (int index : {ops.qOffsets, ops.kvOffsets})
        if (index >= 0 && c.in(index).dtype != DataType::UINT32 && c.in(index).dtype != DataType::UINT64)
            refuseType(what + ": ragged row partitions must be uint32 or uint64, got " + typeName(c.in(index).dtype) + ".");
    if (ops.bias >= 0 && !isFloatingType(c.in(ops.bias).dtype))
        refuseType(what + ": the bias must be a floating-point tensor, got " + typeName(c.in(ops.bias).dtype) + ".");
    std::vector<ValueType> &results = c.results;
    if (!backward) {
        // The output follows q's type even when k or v has another one.
        c.r().shape = g.outputShape;
        c.r().dtype = c.in(0).dtype;
        // The second result, each query row's log-sum-exp of its scores, in the compute type.
        bool wide = node.computeDType == DataType::FP64;
        // One fp64 operand, or an fp64 compute type, is enough to widen the log-sum-exp. With fp16
        // q, k and v and no fp64 compute type it is fp32, not fp16.
        for (size_t k = 0; k < 3; ++k)
            wide = wide || c.in(k).dtype == DataType::FP64;
        results[1] = ValueType{{g.batch, g.qHeads, g.qLength}, wide ? DataType::FP64 : DataType::FP32, false};
    } else {
        // Both the upstream gradient and the saved output must match the output shape worked out
        // from q, k and v; nothing is broadcast here.
        if (c.in(0).shape != g.outputShape || c.in(4).shape != g.outputShape)
            refuseType(what + ": the upstream gradient " + shapeToString(c.in(0).shape) + " and the forward output " +
                       shapeToString(c.in(4).shape) + " must have the output's shape " + shapeToString(g.outputShape) + ".");
        // A gradient has the shape and type of its own operand, so dq, dk and dv may differ in
        // type.
        for (size_t k = 0; k < 3; ++k)
            results[k] = ValueType{c.in(qIndex + k).shape, c.in(qIndex + k).dtype, false};
        // The fourth slot exists when bias_gradient is true. attentionGradient sets that only for
        // a node with has_bias, which is what lets ops.bias be used here without a test.
        if (results.size() == 4)
            results[3] = ValueType{c.in(ops.bias).shape, c.in(ops.bias).dtype, false};
    }
}

// The transpose of a rotation is the rotation by the opposite angles.
void rotaryGradient(GradientContext &c) {
    // Works on a copy in which only "inverse" flips. Base, offset and scaling must stay as they
    // are, or the backward rotation would use other angles than the forward one. Differentiating
    // an inverse rotation gives a forward one by the same step.
    json attributes = c.attributes();
    attributes["inverse"] = !attributes.at("inverse").get<bool>();
    auto rotated = std::make_shared<ExprNode>();
    rotated->op = ExprOp::ROTARY_EMBEDDING;
    rotated->inputs = {c.g()};
    rotated->attributes = std::move(attributes);
    rotated->computeDType = c.node().computeDType;
    c.add(0, Expression(std::move(rotated), 0));
}

// Builds one ATTENTION_BACKWARD node and hands its results to the operands. The order of the early
// exits matters: g() dereferences the upstream gradient of result 0, so it may be read only after
// that gradient is known to exist.
void attentionGradient(GradientContext &c) {
    if (c.upstream(1))
        refuseGradient("the log-sum-exp computed by attention is not differentiable; differentiate its output.");
    if (!c.upstream(0))
        return;
    const PhysicalNode &p = c.node();
    // These refusals come after the early return, so a paged node whose output receives no
    // gradient does not stop differentiation.
    if (p.attributes.at("paged").get<bool>())
        refuseGradient("paged KV attention is forward and inference only; it cannot be differentiated.");
    const bool hasBias = p.attributes.at("has_bias").get<bool>();
    if (hasBias && p.attributes.at("ragged").get<bool>())
        refuseGradient("ragged attention with an additive bias runs forward only; its backward pass is not available.");
    // Operand 3 is the bias only when has_bias is set; otherwise another optional input may sit
    // there, so hasBias is tested first.
    const bool biasGradient = hasBias && c.requiresGradient(3);
    json attributes = p.attributes;
    // These two attributes fix the node's signature: bias_gradient raises the result count from 3
    // to 4, and log_sum_exp adds one input to the arity.
    attributes["bias_gradient"] = biasGradient;
    attributes["log_sum_exp"] = true;
    auto node = std::make_shared<ExprNode>();
    node->op = ExprOp::ATTENTION_BACKWARD;
    // inferAttention reads the operands by position, so this order must match its indices:
    // gradient 0, q, k, v 1 to 3, output 4.
    node->inputs = {c.g(), c.operand(0), c.operand(1), c.operand(2), c.result(0)};
    // The optional inputs keep their relative order and move up by two, so a bias at operand 3
    // becomes input 5.
    for (size_t k = 3; k < p.inputs.size(); ++k)
        node->inputs.push_back(c.operand(k));
    // It must come last: attentionOperands numbers the optional inputs from index 5, and
    // attentionArity adds this one after them.
    node->inputs.push_back(c.result(1));  // the forward pass's log-sum-exp, so no block is scored twice
    node->attributes = std::move(attributes);
    node->computeDType = p.computeDType;
    // The gradient expressions share this single node and differ only in the result index they
    // select.
    std::shared_ptr<const ExprNode> gradients = std::move(node);
    for (size_t k = 0; k < 3; ++k)
        c.toOperand(k, Expression(gradients, static_cast<uint32_t>(k)));
    if (biasGradient)
        c.toOperand(3, Expression(gradients, 3));
}

// Attributes (the expression JSON).
constexpr AttributeRule kAttentionAttributes[] = {
    {"q_layout", AttrKind::LAYOUT, true},
    {"k_layout", AttrKind::LAYOUT, true},
    {"v_layout", AttrKind::LAYOUT, true},
    {"o_layout", AttrKind::LAYOUT, true},
    {"mask_kind", AttrKind::MASK, true},
    {"diagonal_left_bound", AttrKind::INT, true},
    {"diagonal_right_bound", AttrKind::INT, true},
    {"attention_scale", AttrKind::NUMBER, false},
    {"use_alibi", AttrKind::BOOL, true},
    {"dropout_probability", AttrKind::NUMBER, true},
    {"paged_kv_max_sequence_length", AttrKind::INT, true},
    {"has_bias", AttrKind::BOOL, true},
    {"padding_mask", AttrKind::BOOL, true},
    {"ragged", AttrKind::BOOL, true},
    {"paged", AttrKind::BOOL, true},
    {"dropout", AttrKind::BOOL, true},
};
// attentionGradient copies the forward attributes and adds bias_gradient and log_sum_exp, so an
// attribute added to the forward list belongs here too. log_sum_exp may be absent, which
// attentionArity reads as false.
constexpr AttributeRule kAttentionBackwardAttributes[] = {
    {"q_layout", AttrKind::LAYOUT, true},
    {"k_layout", AttrKind::LAYOUT, true},
    {"v_layout", AttrKind::LAYOUT, true},
    {"o_layout", AttrKind::LAYOUT, true},
    {"mask_kind", AttrKind::MASK, true},
    {"diagonal_left_bound", AttrKind::INT, true},
    {"diagonal_right_bound", AttrKind::INT, true},
    {"attention_scale", AttrKind::NUMBER, false},
    {"use_alibi", AttrKind::BOOL, true},
    {"dropout_probability", AttrKind::NUMBER, true},
    {"paged_kv_max_sequence_length", AttrKind::INT, true},
    {"has_bias", AttrKind::BOOL, true},
    {"padding_mask", AttrKind::BOOL, true},
    {"ragged", AttrKind::BOOL, true},
    {"paged", AttrKind::BOOL, true},
    {"dropout", AttrKind::BOOL, true},
    {"bias_gradient", AttrKind::BOOL, true},
    {"log_sum_exp", AttrKind::BOOL, false},
};
// "inverse" must be present because rotaryGradient reads it with at(). The two long-rope lists are
// required for other scaling kinds too, but they may be empty.
constexpr AttributeRule kRotaryAttributes[] = {
    {"sequence_axis", AttrKind::UINT, true},
    {"head_dim_axis", AttrKind::UINT, true},
    {"rotary_dim", AttrKind::UINT, true},
    {"base", AttrKind::NUMBER, true},
    {"position_offset", AttrKind::INT, true},
    {"interleaved", AttrKind::BOOL, true},
    {"inverse", AttrKind::BOOL, true},
    {"scaling_kind", AttrKind::ROTARY, true},
    {"scaling_factor", AttrKind::NUMBER, true},
    {"original_max_position_embeddings", AttrKind::UINT, true},
    {"attention_factor", AttrKind::NUMBER, false},
    {"yarn_beta_fast", AttrKind::NUMBER, true},
    {"yarn_beta_slow", AttrKind::NUMBER, true},
    {"llama3_low_freq_factor", AttrKind::NUMBER, true},
    {"llama3_high_freq_factor", AttrKind::NUMBER, true},
    {"long_rope_short_factors", AttrKind::NUMBER_LIST, true},
    {"long_rope_long_factors", AttrKind::NUMBER_LIST, true},
    {"allow_in_place_materialization", AttrKind::BOOL, true},
};

// (q, k, v) or (upstream gradient, q, k, v, output), then the optional inputs the attributes name;
// the backward node may end with the forward pass's per-row log-sum-exp.
int attentionArity(const PhysicalNode &node) {
    // For a backward node with one optional input and the saved log-sum-exp, the arity is 5 + 1 +
    // 1 = 7.
    const int fixed = node.op == ExprOp::ATTENTION ? 3 : 5;
    auto saved = node.attributes.find("log_sum_exp");
    const bool logSumExp = saved != node.attributes.end() && saved->is_boolean() && saved->get<bool>();
    return fixed + attentionOperands(node.attributes, fixed).count + (logSumExp ? 1 : 0);
}

// dq, dk, dv and, when the bias takes a gradient, dbias.
uint32_t attentionBackwardResults(const PhysicalNode &node) {
    // Must agree with the slots inferAttention fills. A missing or non-boolean attribute counts as
    // false instead of throwing.
    auto it = node.attributes.find("bias_gradient");
    return it != node.attributes.end() && it->is_boolean() && it->get<bool>() ? 4 : 3;
}

// Attribute values beyond their kinds.
std::optional<std::string> checkAttentionAttributes(const PhysicalNode &node) {
    const json &a = node.attributes;
    // The negated range test also refuses NaN. The flag and the probability must agree: 0.1 needs
    // dropout true, 0 needs it false, and 1 is refused either way.
    const double p = doubleFromJson(a.at("dropout_probability"));
    if (!(p >= 0.0 && p < 1.0) || a.at("dropout").get<bool>() != (p > 0.0))
        return "the dropout probability must be in [0, 1) and match the dropout inputs";
    if (a.at("diagonal_left_bound").get<int64_t>() < 0 || a.at("diagonal_right_bound").get<int64_t>() < 0)
        return "diagonal bounds must be >= 0";
    // The first test works in both directions: a paged node needs a positive maximum length, and a
    // node that is not paged must not carry one.
    if (a.at("paged").get<bool>() != (a.at("paged_kv_max_sequence_length").get<int64_t>() > 0) ||
        (a.at("paged").get<bool>() && !a.at("padding_mask").get<bool>()))
        return "paged attention needs sequence lengths and a positive paged_kv_max_sequence_length";
    const std::string mask = a.at("mask_kind").get<std::string>();
    if (a.at("use_alibi").get<bool>() && (mask == "none" || a.at("diagonal_right_bound").get<int64_t>() != 0))
        return "ALiBi needs a causal or sliding-window mask with diagonal_right_bound 0";
    return std::nullopt;
}

std::optional<std::string> checkRotaryAttributes(const PhysicalNode &node) {
    const json &a = node.attributes;
    // An odd rotary_dim would leave one component without a partner to rotate with. Zero passes
    // this test, and the negated comparisons refuse NaN as well as values of zero or less.
    if (a.at("rotary_dim").get<uint64_t>() % 2 != 0 || !(doubleFromJson(a.at("base")) > 0.0) ||
        !(doubleFromJson(a.at("scaling_factor")) > 0.0))
        return "rotary_dim must be even and base and scaling_factor positive";
    const std::string kind = a.at("scaling_kind").get<std::string>();
    // "none" and "linear" do not need the original length; the other scaling kinds do.
    if (kind != "none" && kind != "linear" && a.at("original_max_position_embeddings").get<uint64_t>() == 0)
        return "the scaling needs original_max_position_embeddings > 0";
    if (kind == "llama3" && !(doubleFromJson(a.at("llama3_high_freq_factor")) > doubleFromJson(a.at("llama3_low_freq_factor")) &&
                              doubleFromJson(a.at("llama3_low_freq_factor")) > 0.0))
        return "the llama3 scaling needs 0 < low_freq_factor < high_freq_factor";
    // The factors are checked whatever the scaling kind is; an empty list passes.
    for (const char *key : {"long_rope_short_factors", "long_rope_long_factors"})
        for (const json &factor : a.at(key))
            if (!(factor.get<double>() > 0.0))
                return "longrope factors must be positive";
    return std::nullopt;
}

// For attention, the gradient stops from operand 4 on. Operand 3 stays open because it may be the
// bias, and attentionGradient sorts out the case where it is not. The backward row has no gradient
// rule.
constexpr OperationDeclaration kOperations[] = {
    {ExprOp::ROTARY_EMBEDDING, "rotary_embedding", B, 1, 1, {}, inferRotary, rotaryGradient, kRotaryAttributes,
     Planning::lowerRotary, checkRotaryAttributes},
    // (q, k, v, optional inputs named by attributes) -> (output, log-sum-exp); the bias (3) is
    // differentiable, lengths, offsets, pages and seeds are not.
    {ExprOp::ATTENTION, "attention", B, attentionArity, 2, traits().withStopsGradient(operandsFrom(4)).withGradientOfEveryResult(),
     inferAttention, attentionGradient, kAttentionAttributes, Planning::lowerAttention, checkAttentionAttributes},
    // (upstream gradient, q, k, v, output, optional inputs) -> dq, dk, dv[, dbias].
    {ExprOp::ATTENTION_BACKWARD, "attention_backward", B, attentionArity, attentionBackwardResults, {}, inferAttention, nullptr,
     kAttentionBackwardAttributes, Planning::lowerAttention, checkAttentionAttributes},
};

}  // namespace

std::span<const OperationDeclaration> attentionOperations() { return kOperations; }

}  // namespace KavoImplementation
