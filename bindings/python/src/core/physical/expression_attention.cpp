// kavo.physical: the attention enumerations, cudnn_frontend_attention_available, and the rotary
// position embedding and scaled-dot-product attention functions of Expression.

#include "core/physical/ExpressionArgument.h"
#include "core/physical/ExpressionBinders.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Implementation/Expression/AttentionOptions.h"

namespace Kavo::PythonBindings {

using KavoImplementation::AttentionMaskKind;
using KavoImplementation::AttentionOptions;
using KavoImplementation::AttentionTensorLayout;
using KavoImplementation::DataType;
using KavoImplementation::Expression;
using KavoImplementation::RotaryPositionEmbeddingOptions;
using KavoImplementation::RotaryScalingKind;

namespace {

// Binds rotary position embedding and scaled-dot-product attention as static functions of
// Expression, together with the enumerations they take. Both wrappers gather a flat list of Python
// arguments into an options struct and build a graph node from it. attention does more: it works
// out from the None-ness of the optional inputs which features are requested, refuses combinations
// that do not fit together, and then picks the C++ overload for the rest.
// bindAttentionEnumerations has to run before bindExpressionAttention, as the latter's default
// arguments are members of those enumerations. The constant here names the function in conversion
// errors, also for calls made through the attention alias.
constexpr const char *kAttentionName = "Expression.scaled_dot_product_attention";

// Attached to the long name; the rope alias gets a one-line pointer to it instead.
const char *kRopeDoc =
    "Apply rotary position embedding (RoPE) to an expression.\n\n"
    "The tensor is read as having a sequence axis and an innermost head-dimension axis. Each pair of channels of the head "
    "dimension is rotated by an angle that grows with the position (position_offset plus the index along sequence_axis) at "
    "a frequency that falls with the channel pair, base ** (-2 i / rotary_dim), before the chosen scaling_kind rescales "
    "them for context extension.\n\n"
    "Parameters\n----------\n"
    "input : kavo.physical.Expression\n"
    "sequence_axis, head_dim_axis : int\n    The positions axis and the innermost head-dimension axis.\n"
    "rotary_dim : int\n    0 rotates the whole head dimension; otherwise only the leading rotary_dim channels are rotated.\n"
    "base : float\n    The frequency base.\n"
    "position_offset : int\n    The position of the first element along sequence_axis.\n"
    "interleaved : bool\n    Rotate the pairs (2i, 2i + 1) rather than (i, i + rotary_dim / 2).\n"
    "inverse : bool\n    Apply the transposed rotation, which automatic differentiation uses.\n"
    "scaling_kind, scaling_factor, original_max_position_embeddings, attention_factor, yarn_beta_fast, yarn_beta_slow, "
    "llama3_low_freq_factor, llama3_high_freq_factor, long_rope_short_factors, long_rope_long_factors\n"
    "    The context-extension scaling and its parameters.\n"
    "output_dtype, compute_dtype : kavo.DataType or None\n"
    "allow_in_place_materialization : bool\n    Allow the stage to write its result over a value no one else reads.\n\n"
    "Returns\n-------\nkavo.physical.Expression\n";

// Of the rules listed in this text, attention() below checks which optional inputs may appear
// together, the dropout pairing and the paged maximum length. Dtypes, shapes, layouts and mask
// bounds are passed on unchecked by it, so a change to those rules belongs with the code that
// receives the options.
const char *kAttentionDoc =
    "Create a scaled-dot-product attention stage (cuDNN SDPA).\n\n"
    "All tensors have the semantic shape [B, H, S, D]; the layout arguments say how each is stored (bhsd, the default, is "
    "the framework's row-major rank-4 layout; bshd stores batch, sequence, heads, head dimension). output_dtype should "
    "normally match Q, K and V, and compute_dtype should normally be fp32.\n\n"
    "FP16 and BF16: Q, K, V and O share one of these types. Forward and backward work for self- and cross-attention and "
    "for multi-head, grouped-query and multi-query attention (Hq a multiple of Hkv). The five mask kinds are supported; "
    "ALiBi needs a causal or sliding diagonal mask with diagonal_right_bound 0.\n\n"
    "bias is an additive score-space bias of semantic shape [1|B, 1|Hq, 1|Sq, 1|Skv] in the compute type, broadcast over "
    "sequence in the forward pass, materialized densely for the backward pass and reduced back to the bias shape.\n\n"
    "q_ragged_offsets and kv_ragged_offsets are canonical uint32 or uint64 GPU row partitions of shape [B + 1]; they "
    "exclude q_seq_len/kv_seq_len, and the framework derives the int32 sequence lengths and element offsets on the device. "
    "Ragged attention with bias works forward, but its backward is refused.\n\n"
    "With dropout_probability above 0, dropout_seed and dropout_offset must be int64 GPU scalar expressions of shape "
    "[1, 1, 1, 1], passed to Philox dropout.\n\n"
    "Paged KV cache: page_table_k and page_table_v are int32 GPU tensors of shape [B, 1, ceil(Skv / block_size), 1]. "
    "Paged attention needs q_seq_len, kv_seq_len and a positive paged_kv_max_sequence_length; it is FP16/BF16, forward "
    "and inference only, and refuses bias, dropout, ragged offsets and backward.\n\n"
    "FP8 is served by a lower-level path and by kavo.layers.ScaledDotProductAttention; the documented FP8 surface is "
    "forward only, with one FP8 format for Q, K, V and O, head dimensions multiples of 16 up to 128, and no bias, dropout, "
    "ALiBi, ragged, paged KV, bottom-right or sliding-window masks, nor the decode shape Sq = 1 with Skv > 1; padding masks "
    "and sequence lengths work forward.\n\n"
    "Bottom-right masks need bias, ALiBi and dropout off.\n";

// Turns a raw Python object into an Expression, passing along the function and argument names as
// context. It has no branch for None, so callers must first establish that the argument was given.
Expression convertOptional(nb::handle value, const char *argument) {
    return castExpressionArgument(value, keywordContext(kAttentionName, argument));
}

// Builds one attention node in three steps: derive feature flags, reject conflicting inputs, then
// dispatch. Q, K and V arrive as Expressions already converted by nanobind, while the optional
// inputs stay raw handles so that None can be told apart from a value. Those handles become
// Expressions only after every combination check has passed, so a conflict is reported before any
// problem with converting them.
Expression attention(const Expression &q, const Expression &k, const Expression &v, AttentionTensorLayout qLayout,
                     AttentionTensorLayout kLayout, AttentionTensorLayout vLayout, AttentionTensorLayout oLayout,
                     AttentionMaskKind maskKind, int64_t left, int64_t right, nb::handle scale, bool alibi, nb::handle outputDType,
                     nb::handle computeDType, nb::handle bias, nb::handle qSeqLen, nb::handle kvSeqLen, nb::handle qOffsets,
                     nb::handle kvOffsets, nb::handle pageK, nb::handle pageV, int64_t pagedMax, float dropout,
                     nb::handle dropoutSeed, nb::handle dropoutOffset) {
    // Stays empty when the caller passes None, which keeps "no scale given" distinct from every
    // number, 0.0 included.
    std::optional<double> attentionScale;
    if (!scale.is_none())
        attentionScale = castDoubleArgument(scale, keywordContext(kAttentionName, "attention_scale"), "float or None", true);
    std::optional<DataType> output = loadOptionalDataTypeArgument(outputDType, "dtype argument");
    std::optional<DataType> compute = loadOptionalDataTypeArgument(computeDType, "dtype argument");
    // A paired feature counts as present only when both halves are given. With q_seq_len alone,
    // lengths is false, just as if neither had been passed, so the checks below compare the halves
    // directly to keep a lone one from being silently dropped.
    const bool hasBias = !bias.is_none(), lengths = !qSeqLen.is_none() && !kvSeqLen.is_none();
    const bool ragged = !qOffsets.is_none() && !kvOffsets.is_none(), paged = !pageK.is_none() && !pageV.is_none();
    // Dropout is on for strictly positive probabilities, so the default 0.0 leaves it off and
    // needs no seed.
    const bool seeds = !dropoutSeed.is_none() && !dropoutOffset.is_none(), withDropout = dropout > 0.0f;
    // The is_none() results differ exactly when one half of the pair is missing. The same test
    // guards the ragged offsets, the page tables and the dropout inputs.
    if (qSeqLen.is_none() != kvSeqLen.is_none())
        throw nb::value_error("q_seq_len and kv_seq_len must be provided together for padding-mask attention.");
    if (qOffsets.is_none() != kvOffsets.is_none())
        throw nb::value_error("q_ragged_offsets and kv_ragged_offsets must be provided together for ragged attention.");
    if (pageK.is_none() != pageV.is_none())
        throw nb::value_error("page_table_k and page_table_v must be provided together for paged KV attention.");
    // The length rules below would refuse this pair anyway, since paged attention needs the
    // sequence lengths and ragged attention forbids them. Testing it here first gives a message
    // that names the real conflict.
    if (ragged && paged)
        throw nb::value_error("ragged attention and paged KV cache cannot be combined.");
    if (paged && hasBias)
        throw nb::value_error("paged KV attention cannot currently be combined with additive bias.");
    if (paged && withDropout)
        throw nb::value_error("paged KV attention is inference-only and cannot currently be combined with dropout.");
    // The Python default is 0, so a paged call has to set the maximum itself. Without page tables
    // the value is not checked.
    if (paged && pagedMax <= 0)
        throw nb::value_error("paged KV attention requires paged_kv_max_sequence_length > 0.");
    if (paged && !lengths)
        throw nb::value_error("paged KV attention requires q_seq_len and kv_seq_len.");
    // Row offsets already fix the length of every row: offsets 0, 3, 8 describe rows of 3 and 5
    // tokens. Separate lengths would be a second source for the same fact.
    if (ragged && lengths)
        throw nb::value_error(
            "ragged attention row partitions already define sequence lengths; do not also provide q_seq_len/kv_seq_len.");
    if (dropoutSeed.is_none() != dropoutOffset.is_none())
        throw nb::value_error("dropout_seed and dropout_offset must be provided together for attention dropout.");
    // Together with the next check this makes seeds and withDropout equal from here on. A
    // probability of 0.1 without seed and offset fails here, and seed and offset with probability
    // 0.0 fail in the next one. The dispatch below can therefore test withDropout alone and
    // convert both handles without looking for None.
    if (!seeds && withDropout)
        throw nb::value_error("attention dropout_probability > 0 requires dropout_seed and dropout_offset expressions.");
    if (seeds && !withDropout)
        throw nb::value_error("dropout_seed/dropout_offset were provided but attention dropout_probability is zero.");

    // Only settings go into the struct; input expressions such as bias, lengths and offsets are
    // passed as separate operands. Fields not assigned below keep the struct's own defaults.
    AttentionOptions options;
    options.qLayout = qLayout;
    options.kLayout = kLayout;
    options.vLayout = vLayout;
    options.oLayout = oLayout;
    options.scores.maskKind = maskKind;
    // The two diagonal bounds are forwarded whatever the mask kind is, with 0 for both when the
    // caller leaves them out.
    options.scores.diagonalLeftBound = left;
    options.scores.diagonalRightBound = right;
    options.scores.attentionScale = attentionScale;
    options.scores.useAlibiMask = alibi;
    // Derived rather than taken from the caller: giving both length tensors is what switches the
    // padding mask on. It stays false for ragged attention, where lengths are refused.
    options.paddingMask = lengths;
    options.scores.dropoutProbability = dropout;
    options.outputDType = output;
    options.computeDType = compute;
    options.pagedKvMaxSequenceLength = pagedMax;

    // Paged attention goes first and has a single form. The checks above have ruled out bias,
    // dropout and ragged offsets and have guaranteed both lengths, so all four conversions here
    // act on objects that were given.
    if (paged)
        return Expression::scaledDotProductAttentionPagedKv(q, k, v, convertOptional(qSeqLen, "q_seq_len"),
                                                            convertOptional(kvSeqLen, "kv_seq_len"),
                                                            convertOptional(pageK, "page_table_k"),
                                                            convertOptional(pageV, "page_table_v"), options);
    // Converted once for all the branches below. In each call bias comes right after v, so adding
    // it shifts every later operand by one place.
    std::optional<Expression> b = hasBias ? std::optional<Expression>(convertOptional(bias, "bias")) : std::nullopt;
    // The ragged overloads are told apart by the number of Expression operands: 5 for the plain
    // form, 6 with bias, 7 with dropout and 8 with both. Their order within a call carries the
    // meaning, since all operands have the same type.
    if (ragged) {
        Expression qo = convertOptional(qOffsets, "q_ragged_offsets"), ko = convertOptional(kvOffsets, "kv_ragged_offsets");
        if (!withDropout)
            return b ? Expression::scaledDotProductAttentionRagged(q, k, v, *b, qo, ko, options)
                     : Expression::scaledDotProductAttentionRagged(q, k, v, qo, ko, options);
        Expression seed = convertOptional(dropoutSeed, "dropout_seed"), offset = convertOptional(dropoutOffset, "dropout_offset");
        return b ? Expression::scaledDotProductAttentionRagged(q, k, v, *b, qo, ko, seed, offset, options)
                 : Expression::scaledDotProductAttentionRagged(q, k, v, qo, ko, seed, offset, options);
    }
    // The plain name serves 3 operands, 4 with bias, 5 with lengths and 6 with bias and lengths.
    // Since the operands share one type, the count alone selects the overload.
    if (!withDropout) {
        if (!lengths)
            return b ? Expression::scaledDotProductAttention(q, k, v, *b, options) : Expression::scaledDotProductAttention(q, k, v, options);
        Expression qs = convertOptional(qSeqLen, "q_seq_len"), ks = convertOptional(kvSeqLen, "kv_seq_len");
        return b ? Expression::scaledDotProductAttention(q, k, v, *b, qs, ks, options)
                 : Expression::scaledDotProductAttention(q, k, v, qs, ks, options);
    }
    // Dropout without lengths uses a separate function name because the counts would collide. Here
    // q, k, v, seed and offset make 5 operands, the same as q, k, v and two lengths, and adding
    // bias gives 6 in both cases. Under the shared name a seed could not be distinguished from a
    // length.
    if (!lengths) {
        Expression seed = convertOptional(dropoutSeed, "dropout_seed"), offset = convertOptional(dropoutOffset, "dropout_offset");
        return b ? Expression::scaledDotProductAttentionWithDropout(q, k, v, *b, seed, offset, options)
                 : Expression::scaledDotProductAttentionWithDropout(q, k, v, seed, offset, options);
    }
    // With lengths and dropout together the counts are 7, or 8 with bias, which no other call to
    // the plain name uses, so the shared name works again. Lengths come before seed and offset.
    Expression qs = convertOptional(qSeqLen, "q_seq_len"), ks = convertOptional(kvSeqLen, "kv_seq_len");
    Expression seed = convertOptional(dropoutSeed, "dropout_seed"), offset = convertOptional(dropoutOffset, "dropout_offset");
    return b ? Expression::scaledDotProductAttention(q, k, v, *b, qs, ks, seed, offset, options)
             : Expression::scaledDotProductAttention(q, k, v, qs, ks, seed, offset, options);
}

// Copies its arguments into the options struct and adds the node to the input expression. Every
// parameter except input sets a field, so for calls from Python the defaults that count are those
// in bindExpressionAttention, not the ones in the struct. Nothing is cross-checked here:
// parameters of a scaling kind that was not chosen are forwarded too.
Expression rope(const Expression &input, uint32_t sequenceAxis, uint32_t headDimAxis, uint64_t rotaryDim, double base,
                int64_t positionOffset, bool interleaved, bool inverse, RotaryScalingKind scalingKind, double scalingFactor,
                uint64_t originalMax, std::optional<double> attentionFactor, double yarnBetaFast, double yarnBetaSlow,
                double llama3Low, double llama3High, const std::vector<double> &shortFactors, const std::vector<double> &longFactors,
                nb::handle outputDType, nb::handle computeDType, bool allowInPlace) {
    RotaryPositionEmbeddingOptions options;
    options.sequenceAxis = sequenceAxis;
    options.headDimAxis = headDimAxis;
    // Passed on as given, including the 0 that stands for the whole head dimension; it is not
    // replaced by the actual size here.
    options.rotaryDim = rotaryDim;
    options.base = base;
    options.positionOffset = positionOffset;
    options.interleaved = interleaved;
    options.inverse = inverse;
    options.scalingKind = scalingKind;
    options.scalingFactor = scalingFactor;
    options.originalMaxPositionEmbeddings = originalMax;
    // An empty optional is kept as such, so the receiver can tell an omitted factor from an
    // explicit 1.0.
    options.attentionFactor = attentionFactor;
    options.yarnBetaFast = yarnBetaFast;
    options.yarnBetaSlow = yarnBetaSlow;
    options.llama3LowFreqFactor = llama3Low;
    options.llama3HighFreqFactor = llama3High;
    options.longRopeShortFactors = shortFactors;
    options.longRopeLongFactors = longFactors;
    // The dtypes come in as raw handles and are converted here; None leaves the field empty.
    options.outputDType = loadOptionalDataTypeArgument(outputDType, "dtype argument");
    options.computeDType = loadOptionalDataTypeArgument(computeDType, "dtype argument");
    options.allowInPlaceMaterialization = allowInPlace;
    return input.rotaryPositionEmbedding(options);
}

}  // namespace

// Registers the three enumerations and the availability query. nanobind converts a default
// argument to a Python object at the moment a function is bound, so an enumeration that is not yet
// registered could not serve as a default, and binding the attention functions would fail while
// the module loads.
void bindAttentionEnumerations(nb::module_ &physical) {
    nb::enum_<AttentionTensorLayout> layout(
        physical, "AttentionTensorLayout",
        "Tensor layout used by cuDNN SDPA expression stages.\n\n"
        "The semantic tensor shape is always [B, H, S, D]. bhsd stores that order; bshd stores batch, sequence, heads, head "
        "dimension. Ragged (packed) attention needs bshd physical layouts for Q, K, V and O, so that ragged offsets index "
        "packed, token-contiguous storage.");
    // The layout changes how the axes are stored, not what they mean. For a semantic shape [2, 8,
    // 16, 64], bhsd stores the axes in that order and bshd stores them as 2, 16, 8, 64.
    layout.value("bhsd", AttentionTensorLayout::BHSD).value("bshd", AttentionTensorLayout::BSHD);
    setPublicModule(layout, "kavo.physical");
    nb::enum_<AttentionMaskKind> mask(
        physical, "AttentionMaskKind",
        "Attention mask kinds.\n\n"
        "The top-left kinds use standard top-left diagonal semantics. The bottom-right kinds support decode-style alignment, "
        "but the cuDNN primary SDPA path requires additive bias, ALiBi and dropout to be off for them. ALiBi requires a "
        "causal or sliding diagonal mask with diagonal_right_bound 0.");
    // These member names are what Python code writes, so renaming one breaks callers even when the
    // C++ enumerator is unchanged.
    mask.value("none", AttentionMaskKind::NONE)
        .value("causal_top_left", AttentionMaskKind::CAUSAL_TOP_LEFT)
        .value("causal_bottom_right", AttentionMaskKind::CAUSAL_BOTTOM_RIGHT)
        .value("sliding_window_top_left", AttentionMaskKind::SLIDING_WINDOW_TOP_LEFT)
        .value("sliding_window_bottom_right", AttentionMaskKind::SLIDING_WINDOW_BOTTOM_RIGHT);
    setPublicModule(mask, "kavo.physical");
    nb::enum_<RotaryScalingKind> rotary(
        physical, "RotaryScalingKind",
        "RoPE scaling parameterization for Expression.rotary_position_embedding and kavo.layers.Attention.\n\n"
        "The high-level attention layer supports all six values.");
    rotary.value("none", RotaryScalingKind::NONE)
        .value("linear", RotaryScalingKind::LINEAR)
        .value("dynamic_ntk", RotaryScalingKind::DYNAMIC_NTK)
        .value("yarn", RotaryScalingKind::YARN)
        .value("longrope", RotaryScalingKind::LONGROPE)
        .value("llama3", RotaryScalingKind::LLAMA3);
    setPublicModule(rotary, "kavo.physical");
    // The attention stage is Kavo's own executor, so it is always available here.
    physical.def("cudnn_frontend_attention_available", [] { return true; },
                 "Return True when the framework was compiled with the cuDNN frontend headers that the SDPA attention executor "
                 "needs.");
}

// Adds both operations to the Expression class as static functions, each under two names that
// share one C++ function and one argument list.
void bindExpressionAttention(nb::class_<Expression> &cls) {
    using V = std::vector<double>;
    // Looping over the names keeps the alias in step: a new argument or a changed default applies
    // to both at once.
    for (const char *name : {"rotary_position_embedding", "rope"}) {
        // The default axes 2 and 3 are S and D of the [B, H, S, D] shape. Both axes are unsigned
        // in rope, so a negative Python index such as -1 fails conversion instead of counting from
        // the end.
        cls.def_static(name, &rope, nb::arg("input"), nb::arg("sequence_axis") = 2, nb::arg("head_dim_axis") = 3,
                       nb::arg("rotary_dim") = 0, nb::arg("base") = 10000.0, nb::arg("position_offset") = 0,
                       nb::arg("interleaved") = false, nb::arg("inverse") = false, nb::arg("scaling_kind") = RotaryScalingKind::NONE,
                       nb::arg("scaling_factor") = 1.0, nb::arg("original_max_position_embeddings") = 0,
                       nb::arg("attention_factor").none() = nb::none(), nb::arg("yarn_beta_fast") = 32.0,
                       nb::arg("yarn_beta_slow") = 1.0, nb::arg("llama3_low_freq_factor") = 1.0,
                       nb::arg("llama3_high_freq_factor") = 4.0, nb::arg("long_rope_short_factors") = V{},
                       nb::arg("long_rope_long_factors") = V{}, nb::arg("output_dtype").none() = nb::none(),
                       nb::arg("compute_dtype").none() = nb::none(), nb::arg("allow_in_place_materialization") = false,
                       std::string(name) == "rope" ? "Alias for rotary_position_embedding()." : kRopeDoc);
    }
    for (const char *name : {"scaled_dot_product_attention", "attention"}) {
        // The argument list has to follow the parameter order of attention() exactly, because
        // nanobind matches names to parameters by position. Many neighbours are plain handles, so
        // swapping two names, such as q_seq_len and kv_seq_len, would still compile and would send
        // each tensor to the wrong operand. The document text is chosen by comparing the name as a
        // std::string, which compares characters rather than pointer values.
        cls.def_static(name, &attention, nb::arg("q"), nb::arg("k"), nb::arg("v"), nb::arg("q_layout") = AttentionTensorLayout::BHSD,
                       nb::arg("k_layout") = AttentionTensorLayout::BHSD, nb::arg("v_layout") = AttentionTensorLayout::BHSD,
                       nb::arg("o_layout") = AttentionTensorLayout::BHSD, nb::arg("mask_kind") = AttentionMaskKind::NONE,
                       nb::arg("diagonal_left_bound") = 0, nb::arg("diagonal_right_bound") = 0,
                       nb::arg("attention_scale").none() = nb::none(), nb::arg("use_alibi_mask") = false,
                       nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
                       nb::arg("bias").none() = nb::none(), nb::arg("q_seq_len").none() = nb::none(),
                       nb::arg("kv_seq_len").none() = nb::none(), nb::arg("q_ragged_offsets").none() = nb::none(),
                       nb::arg("kv_ragged_offsets").none() = nb::none(), nb::arg("page_table_k").none() = nb::none(),
                       nb::arg("page_table_v").none() = nb::none(), nb::arg("paged_kv_max_sequence_length") = 0,
                       nb::arg("dropout_probability") = 0.0f, nb::arg("dropout_seed").none() = nb::none(),
                       nb::arg("dropout_offset").none() = nb::none(),
                       std::string(name) == "attention" ? "Alias for scaled_dot_product_attention()." : kAttentionDoc);
    }
}

}  // namespace Kavo::PythonBindings
