// Rotary position embedding and scaled-dot-product attention nodes: option checks and attributes.

#include <cmath>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/AttentionOptions.h"
#include "DeepLearning/Implementation/Expression/ExpressionNode.h"

namespace KavoImplementation {

using nlohmann::json;

namespace {

// In these three tables the position of a name is the numeric value of its enumerator: fromName
// casts the index to the enum and nameOf indexes by the value. Reordering or inserting a name
// changes the meaning of the ones after it.
const char *const kRotaryNames[] = {"none", "linear", "dynamic_ntk", "yarn", "longrope", "llama3"};
const char *const kLayoutNames[] = {"bhsd", "bshd"};
const char *const kMaskNames[] = {"none", "causal_top_left", "causal_bottom_right", "sliding_window_top_left",
                                  "sliding_window_bottom_right"};

// Exact, case-sensitive search; an unknown name gives an empty optional and leaves the error to
// the caller.
template <typename E, size_t N>
std::optional<E> fromName(const char *const (&names)[N], const std::string &name) {
    for (size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<E>(i);
    return std::nullopt;
}

// The index arrives signed and wide, so a negative enum value is caught before the cast to size_t.
// With the two layout names, index 1 gives "bshd" and index 2 gives "<invalid>" instead of a read
// past the array.
template <size_t N>
const char *nameOf(const char *const (&names)[N], int64_t index) {
    return index >= 0 && static_cast<size_t>(index) < N ? names[index] : "<invalid>";
}

// Both refuse functions end by throwing, so the checks below can be written as plain guards: code
// after a failed one is not reached.
[[noreturn]] void refuseRope(const std::string &what) {
    throw std::invalid_argument("Expression::rotaryPositionEmbedding: " + what);
}
[[noreturn]] void refuseAttention(const std::string &what) {
    throw std::invalid_argument("Expression::scaledDotProductAttention: " + what);
}

// Unset types pass. The range check runs first, so isStorageDataType sees just values inside the
// range. The compute type skips the storage check, which is what lets tf32 be chosen there and not
// as the output. `refuse` must throw: a callback that returned would let the bad value through.
void checkDTypes(std::optional<DataType> output, std::optional<DataType> compute, void (*refuse)(const std::string &)) {
    for (const std::optional<DataType> &dtype : {output, compute})
        if (dtype && (static_cast<int32_t>(*dtype) < 10 || static_cast<int32_t>(*dtype) > 25))
            refuse("a data type argument is not a data type.");
    if (output && !isStorageDataType(*output))
        refuse("output_dtype must be a storage data type (tf32 is a compute-only mode).");
}

Expression makeOpNode(ExprOp op, std::vector<Expression> inputs, json attributes, std::optional<DataType> compute,
                std::optional<DataType> output) {
    // Checked before the node is made, so an empty expression passed as an operand is reported
    // under the operation's name and does not become an input of the graph.
    for (const Expression &input : inputs)
        if (input.isEmpty())
            throw std::invalid_argument(std::string("Expression::") + opName(op) + ": an operand is an empty expression.");
    // The node is filled in completely before its pointer is moved into the Expression; `made` is
    // null after that. Types left unset stay unset on the node.
    auto made = std::make_shared<ExprNode>();
    made->op = op;
    made->inputs = std::move(inputs);
    made->attributes = std::move(attributes);
    made->computeDType = compute;
    made->outputDType = output;
    return Expression(std::move(made), 0);
}

// The optional inputs of an attention node, in the order its operand list holds them.
struct AttentionInputs {
    // Members that belong together are set together by the overloads at the end of the file, so
    // attention() tests one of them for the group: qSeqLen, qOffsets, pageTableK or seed. The
    // overloads use designated initializers, which must follow the declaration order, so moving a
    // member here can stop them from compiling.
    std::optional<Expression> bias, qSeqLen, kvSeqLen, qOffsets, kvOffsets, pageTableK, pageTableV, seed, offset;
};

// The common path of the scaled-dot-product overloads: derives flags from the options and the
// operands present, refuses combinations that do not fit, then writes the attributes and the
// operand list. Shapes are not looked at here.
Expression attention(const Expression &q, const Expression &k, const Expression &v, const AttentionInputs &in,
                     const AttentionOptions &o) {
    const AttentionScoreSettings &s = o.scores;
    checkDTypes(o.outputDType, o.computeDType, [](const std::string &what) { refuseAttention(what); });
    const bool dropout = s.dropoutProbability > 0.0f;  // NaN is not above 0
    const bool ragged = in.qOffsets.has_value(), paged = in.pageTableK.has_value();
    const bool padding = in.qSeqLen.has_value();
    const bool causal = s.maskKind == AttentionMaskKind::CAUSAL_TOP_LEFT || s.maskKind == AttentionMaskKind::CAUSAL_BOTTOM_RIGHT;
    const bool sliding = s.maskKind == AttentionMaskKind::SLIDING_WINDOW_TOP_LEFT ||
                         s.maskKind == AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
    const bool bottomRight = s.maskKind == AttentionMaskKind::CAUSAL_BOTTOM_RIGHT ||
                             s.maskKind == AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT;
    // An out-of-range kind leaves causal, sliding and bottomRight false, so the later checks could
    // not recognize it and "<invalid>" would end up in the attributes. The bound 4 is the last
    // index of kMaskNames and has to grow with that table.
    if (static_cast<int32_t>(s.maskKind) < 0 || static_cast<int32_t>(s.maskKind) > 4)
        refuseAttention("unknown mask kind.");
    for (AttentionTensorLayout layout : {o.qLayout, o.kLayout, o.vLayout, o.oLayout})
        if (layout != AttentionTensorLayout::BHSD && layout != AttentionTensorLayout::BSHD)
            refuseAttention("unknown tensor layout.");
    if (!(s.dropoutProbability < 1.0f) && dropout)
        refuseAttention("dropout_probability must be below 1.");
    // Runs before the seed check so that -0.1 is reported as negative. It counts as no dropout
    // there, and with a seed given the message would wrongly call the probability zero.
    if (s.dropoutProbability < 0.0f)
        refuseAttention("dropout_probability must be >= 0.");
    // Refuses a mismatch in both directions: a probability of 0.1 without a seed, and a seed with
    // probability 0. The offset needs no test of its own, as the overloads that take a seed take
    // an offset too.
    if (dropout != in.seed.has_value())
        refuseAttention(dropout ? "dropout needs the dropout_seed and dropout_offset expressions."
                                : "dropout_seed/dropout_offset were given but dropout_probability is zero.");
    if (s.diagonalLeftBound < 0 || s.diagonalRightBound < 0)
        refuseAttention("diagonal bounds must be >= 0.");
    // Negative bounds are already gone, so a bound that tests true is a positive one.
    if (s.maskKind == AttentionMaskKind::NONE && (s.diagonalLeftBound || s.diagonalRightBound))
        refuseAttention("diagonal bounds need a causal or sliding-window mask kind.");
    // A left bound of 0 is accepted for the causal kinds but would leave a sliding window without
    // a length.
    if (sliding && s.diagonalLeftBound <= 0)
        refuseAttention("a sliding-window mask needs diagonal_left_bound > 0 (the window length).");
    if (s.useAlibiMask && (!(causal || sliding) || s.diagonalRightBound != 0))
        refuseAttention("ALiBi requires a causal or sliding-window diagonal mask with diagonal_right_bound 0.");
    // Bias, ALiBi and dropout are thus left to the top-left kinds and, apart from ALiBi, to no
    // mask at all.
    if (bottomRight && (in.bias || s.useAlibiMask || dropout))
        refuseAttention("bottom-right diagonal masks require additive bias, ALiBi and dropout to be off.");
    if (s.attentionScale && !std::isfinite(*s.attentionScale))
        refuseAttention("attention_scale must be finite.");
    // One layout in bhsd is enough to refuse. The ragged overloads do not set the layouts, so the
    // caller has to choose bshd for all four in the options.
    if (ragged)
        for (AttentionTensorLayout layout : {o.qLayout, o.kLayout, o.vLayout, o.oLayout})
            if (layout != AttentionTensorLayout::BSHD)
                refuseAttention("ragged attention needs bshd layouts for Q, K, V and O, so that the row offsets index packed, "
                                "token-contiguous storage.");
    // The paged overload has no bias, seed or offsets parameter and supplies both sequence
    // lengths, so through it the maximum length is what can fail here. The other conditions guard
    // any overload added later.
    if (paged) {
        if (in.bias || dropout || ragged)
            refuseAttention("paged KV attention cannot be combined with additive bias, dropout or ragged offsets.");
        if (!padding || o.pagedKvMaxSequenceLength <= 0)
            refuseAttention("paged KV attention requires q_seq_len, kv_seq_len and paged_kv_max_sequence_length > 0.");
    }
    // Dropout probability and paged length are written as 0 when their feature is off, so a
    // leftover value, say a paged length of 4096 on an unpaged node, does not make equal
    // attentions differ. The boolean flags at the end record which optional operands follow q, k
    // and v.
    json attributes{{"q_layout", attentionLayoutName(o.qLayout)},
                    {"k_layout", attentionLayoutName(o.kLayout)},
                    {"v_layout", attentionLayoutName(o.vLayout)},
                    {"o_layout", attentionLayoutName(o.oLayout)},
                    {"mask_kind", attentionMaskKindName(s.maskKind)},
                    {"diagonal_left_bound", s.diagonalLeftBound},
                    {"diagonal_right_bound", s.diagonalRightBound},
                    {"use_alibi", s.useAlibiMask},
                    {"dropout_probability", dropout ? static_cast<double>(s.dropoutProbability) : 0.0},
                    {"paged_kv_max_sequence_length", paged ? o.pagedKvMaxSequenceLength : 0},
                    {"has_bias", in.bias.has_value()},
                    {"padding_mask", padding},
                    {"ragged", ragged},
                    {"paged", paged},
                    {"dropout", dropout}};
    // The key is absent when no scale was given, which keeps that case apart from an explicit
    // scale of 1.
    if (s.attentionScale)
        attributes["attention_scale"] = static_cast<double>(*s.attentionScale);
    std::vector<Expression> operands{q, k, v};
    // Absent operands leave no gap, so a position has meaning only together with the flags above.
    // With bias and sequence lengths the list is q, k, v, bias, qSeqLen, kvSeqLen and qSeqLen sits
    // at index 5 - 1 = 4; without bias it sits at 3. Changing this order changes what existing
    // readers of the list find.
    for (const std::optional<Expression> &optional :
         {in.bias, in.qSeqLen, in.kvSeqLen, in.qOffsets, in.kvOffsets, in.pageTableK, in.pageTableV, in.seed, in.offset})
        if (optional)
            operands.push_back(*optional);
    return makeOpNode(ExprOp::ATTENTION, std::move(operands), std::move(attributes), o.computeDType, o.outputDType);
}

}  // namespace

// The public name functions pair each enum with its table. A value outside the table gives
// "<invalid>", which the FromName functions do not accept back.
const char *rotaryScalingKindName(RotaryScalingKind kind) { return nameOf(kRotaryNames, static_cast<int64_t>(kind)); }
std::optional<RotaryScalingKind> rotaryScalingKindFromName(const std::string &name) {
    return fromName<RotaryScalingKind>(kRotaryNames, name);
}
const char *attentionLayoutName(AttentionTensorLayout layout) { return nameOf(kLayoutNames, static_cast<int64_t>(layout)); }
std::optional<AttentionTensorLayout> attentionLayoutFromName(const std::string &name) {
    return fromName<AttentionTensorLayout>(kLayoutNames, name);
}
const char *attentionMaskKindName(AttentionMaskKind kind) { return nameOf(kMaskNames, static_cast<int64_t>(kind)); }
std::optional<AttentionMaskKind> attentionMaskKindFromName(const std::string &name) {
    return fromName<AttentionMaskKind>(kMaskNames, name);
}

// Checks the options, then makes a node whose single operand is this expression. Settings of the
// scaling kinds are checked for the kind that uses them.
Expression Expression::rotaryPositionEmbedding(const RotaryPositionEmbeddingOptions &o) const {
    checkDTypes(o.outputDType, o.computeDType, [](const std::string &what) { refuseRope(what); });
    if (o.sequenceAxis == o.headDimAxis)
        refuseRope("sequence_axis and head_dim_axis must differ.");
    // Rotary embedding turns values in pairs, so an odd count would leave one without a partner.
    // Zero passes this check.
    if (o.rotaryDim % 2 != 0)
        refuseRope("rotary_dim must be even, got " + std::to_string(o.rotaryDim) + ".");
    // Written as !(x > 0) rather than x <= 0 so that NaN, for which both comparisons are false, is
    // refused too; isfinite then removes infinity. The same form is used for the factors below.
    if (!(o.base > 0.0) || !std::isfinite(o.base))
        refuseRope("base must be a finite value > 0.");
    if (!(o.scalingFactor > 0.0) || !std::isfinite(o.scalingFactor))
        refuseRope("scaling_factor must be a finite value > 0.");
    if (o.attentionFactor && (!(*o.attentionFactor > 0.0) || !std::isfinite(*o.attentionFactor)))
        refuseRope("attention_factor must be a finite value > 0.");
    const char *kind = rotaryScalingKindName(o.scalingKind);
    // Converted to std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(kind) == "<invalid>")
        refuseRope("unknown scaling kind.");
    // Holds for dynamic_ntk, yarn, longrope and llama3. As it is written by exclusion, a kind
    // added later needs the original length unless it is named here.
    const bool needsOriginal = o.scalingKind != RotaryScalingKind::NONE && o.scalingKind != RotaryScalingKind::LINEAR;
    if (needsOriginal && o.originalMaxPositionEmbeddings == 0)
        refuseRope(std::string("the ") + kind + " scaling needs original_max_position_embeddings > 0.");
    if (o.scalingKind == RotaryScalingKind::YARN && (!std::isfinite(o.yarnBetaFast) || !std::isfinite(o.yarnBetaSlow)))
        refuseRope("yarn_beta_fast and yarn_beta_slow must be finite.");
    // Low needs no finiteness test: it must be below high, and high must be finite. Factors 1 and
    // 4 pass, 4 and 4 are refused, and NaN in either fails a comparison.
    if (o.scalingKind == RotaryScalingKind::LLAMA3 &&
        (!(o.llama3LowFreqFactor > 0.0) || !(o.llama3HighFreqFactor > o.llama3LowFreqFactor) || !std::isfinite(o.llama3HighFreqFactor)))
        refuseRope("the llama3 scaling needs 0 < llama3_low_freq_factor < llama3_high_freq_factor.");
    if (o.scalingKind == RotaryScalingKind::LONGROPE) {
        if (o.longRopeShortFactors.empty() || o.longRopeShortFactors.size() != o.longRopeLongFactors.size())
            refuseRope("the longrope scaling needs long_rope_short_factors and long_rope_long_factors of rotary_dim / 2 values each.");
        // Iterates over pointers because a braced list of the vectors themselves would copy both.
        for (const std::vector<double> *factors : {&o.longRopeShortFactors, &o.longRopeLongFactors})
            for (double factor : *factors)
                if (!(factor > 0.0) || !std::isfinite(factor))
                    refuseRope("longrope factors must be finite values > 0.");
    } else if (!o.longRopeShortFactors.empty() || !o.longRopeLongFactors.empty()) {
        // Factors given with another kind are refused instead of being silently ignored.
        refuseRope("long_rope_short_factors and long_rope_long_factors belong to the longrope scaling.");
    }
    // nlohmann::json turns a braced list into an object when its entries are pairs that start with
    // a string; one entry of another form would make the whole an array. Unlike the attention
    // attributes, settings of unused scaling kinds are written as given, so they still tell two
    // nodes apart.
    json attributes{{"sequence_axis", o.sequenceAxis},
                    {"head_dim_axis", o.headDimAxis},
                    {"rotary_dim", o.rotaryDim},
                    {"base", o.base},
                    {"position_offset", o.positionOffset},
                    {"interleaved", o.interleaved},
                    {"inverse", o.inverse},
                    {"scaling_kind", kind},
                    {"scaling_factor", o.scalingFactor},
                    {"original_max_position_embeddings", o.originalMaxPositionEmbeddings},
                    {"yarn_beta_fast", o.yarnBetaFast},
                    {"yarn_beta_slow", o.yarnBetaSlow},
                    {"llama3_low_freq_factor", o.llama3LowFreqFactor},
                    {"llama3_high_freq_factor", o.llama3HighFreqFactor},
                    {"long_rope_short_factors", o.longRopeShortFactors},
                    {"long_rope_long_factors", o.longRopeLongFactors},
                    {"allow_in_place_materialization", o.allowInPlaceMaterialization}};
    if (o.attentionFactor)
        attributes["attention_factor"] = *o.attentionFactor;
    return makeOpNode(ExprOp::ROTARY_EMBEDDING, {*this}, std::move(attributes), o.computeDType, o.outputDType);
}

using E = const Expression &;
using O = const AttentionOptions &;

// These overloads differ just in the number of expressions, and their parameters share one type,
// so the compiler cannot notice swapped arguments. The designated initializers name the role each
// argument takes.
Expression Expression::scaledDotProductAttention(E q, E k, E v, O o) { return attention(q, k, v, {}, o); }
Expression Expression::scaledDotProductAttention(E q, E k, E v, E bias, O o) {
    return attention(q, k, v, {.bias = bias}, o);
}
Expression Expression::scaledDotProductAttention(E q, E k, E v, E qSeqLen, E kvSeqLen, O o) {
    return attention(q, k, v, {.qSeqLen = qSeqLen, .kvSeqLen = kvSeqLen}, o);
}
Expression Expression::scaledDotProductAttention(E q, E k, E v, E bias, E qSeqLen, E kvSeqLen, O o) {
    return attention(q, k, v, {.bias = bias, .qSeqLen = qSeqLen, .kvSeqLen = kvSeqLen}, o);
}
// Taking a seed commits the caller to a dropout probability above 0; attention() refuses the call
// otherwise.
Expression Expression::scaledDotProductAttention(E q, E k, E v, E qSeqLen, E kvSeqLen, E seed, E offset, O o) {
    return attention(q, k, v, {.qSeqLen = qSeqLen, .kvSeqLen = kvSeqLen, .seed = seed, .offset = offset}, o);
}
Expression Expression::scaledDotProductAttention(E q, E k, E v, E bias, E qSeqLen, E kvSeqLen, E seed, E offset, O o) {
    return attention(q, k, v, {.bias = bias, .qSeqLen = qSeqLen, .kvSeqLen = kvSeqLen, .seed = seed, .offset = offset}, o);
}
// Has its own name because five expressions already mean q, k, v and the two sequence lengths in
// the plain overloads; likewise six with bias.
Expression Expression::scaledDotProductAttentionWithDropout(E q, E k, E v, E seed, E offset, O o) {
    return attention(q, k, v, {.seed = seed, .offset = offset}, o);
}
Expression Expression::scaledDotProductAttentionWithDropout(E q, E k, E v, E bias, E seed, E offset, O o) {
    return attention(q, k, v, {.bias = bias, .seed = seed, .offset = offset}, o);
}
// Five expressions again, so the name is what marks the last two as row offsets and not sequence
// lengths.
Expression Expression::scaledDotProductAttentionRagged(E q, E k, E v, E qOffsets, E kvOffsets, O o) {
    return attention(q, k, v, {.qOffsets = qOffsets, .kvOffsets = kvOffsets}, o);
}
Expression Expression::scaledDotProductAttentionRagged(E q, E k, E v, E bias, E qOffsets, E kvOffsets, O o) {
    return attention(q, k, v, {.bias = bias, .qOffsets = qOffsets, .kvOffsets = kvOffsets}, o);
}
Expression Expression::scaledDotProductAttentionRagged(E q, E k, E v, E qOffsets, E kvOffsets, E seed, E offset, O o) {
    return attention(q, k, v, {.qOffsets = qOffsets, .kvOffsets = kvOffsets, .seed = seed, .offset = offset}, o);
}
Expression Expression::scaledDotProductAttentionRagged(E q, E k, E v, E bias, E qOffsets, E kvOffsets, E seed, E offset, O o) {
    return attention(q, k, v, {.bias = bias, .qOffsets = qOffsets, .kvOffsets = kvOffsets, .seed = seed, .offset = offset}, o);
}
// Page tables come with sequence lengths here, which attention() demands;
// paged_kv_max_sequence_length still has to be set in the options.
Expression Expression::scaledDotProductAttentionPagedKv(E q, E k, E v, E qSeqLen, E kvSeqLen, E pageTableK, E pageTableV, O o) {
    return attention(q, k, v, {.qSeqLen = qSeqLen, .kvSeqLen = kvSeqLen, .pageTableK = pageTableK, .pageTableV = pageTableV}, o);
}

}  // namespace KavoImplementation
