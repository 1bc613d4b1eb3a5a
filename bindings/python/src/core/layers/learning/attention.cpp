// kavo.layers.Attention: the transformer attention block with learned projections.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/learning/AttentionBindingSupport.h"
#include "core/support/ArgumentCasting.h"
#include "core/support/EpilogueArguments.h"
#include "DeepLearning/Api/Initializers/Initializer.h"
#include "DeepLearning/Api/Optimizers/Optimizer.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/Attention.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::AttentionMaskKind;
using KavoImplementation::RotaryPositionEmbeddingOptions;
using KavoImplementation::RotaryScalingKind;

// Passed as the last argument of the __init__ binding, where nanobind takes it as the docstring.
// It states ranges, defaults and accepted names that are enforced elsewhere, in construct and in
// the argument list of bind_attention, so a change there has to be repeated here.
constexpr const char *attentionInitDoc = R"(
Public transformer attention layer built from learned Q/K/V/O projections and the
cuDNN scaled-dot-product attention stage.

The query, key and value inputs are projected to ``num_heads`` query heads and
``num_key_value_heads`` key/value heads, attended with the scaled-dot-product attention stage
and projected back by the output projection. The training contract is
``residual_input + dropout(epilogue(projected_output))``, with the omitted operations removed;
validation and inference never drop.

Shapes and types
----------------
API shapes omit the batch: query ``[Sq, query_features]``, key ``[Skv, key_features]`` and value
``[Skv, value_features]``; the output is ``[Sq, output_features]``. The query side and the
key/value side may each be dense or ragged (``kavo.RaggedTensor`` with packed values
``[max_total_values, features]``), in all four combinations; the output follows the query (a
ragged query gives a ragged output with its row partition), and key and value share one side.
FP16 and BF16 storage with FP32 compute is the training path (FP32 storage works too); FP8 is
not offered by this layer (use ``kavo.layers.ScaledDotProductAttention`` for the FP8 forward
path). A paged KV cache is not offered.

Heads
-----
``num_heads`` must be a multiple of ``num_key_value_heads``: equal counts give multi-head
attention (MHA), fewer key/value heads grouped-query attention (GQA), one key/value head
multi-query attention (MQA).

Masks and bias
--------------
``mask_kind`` is one of "none", "causal_top_left", "causal_bottom_right",
"sliding_window_top_left" and "sliding_window_bottom_right"; the diagonal bounds shape the
causal and sliding-window masks. ALiBi is allowed only with a causal or sliding diagonal mask
and ``diagonal_right_bound == 0``. ``score_bias_input`` is an additive score bias of logical
shape ``[1|num_heads, 1|Sq, 1|Skv]`` in ``compute_data_type``; its backward is rejected when a
side is ragged. Bottom-right masks exclude the score bias, ALiBi and dropout.
``query_sequence_lengths`` and ``key_value_sequence_lengths`` are two int32 logical ``[1]``
tensors given together; they mask padded positions of dense sides.

Rotary position embedding
-------------------------
With ``use_rope`` the query and key heads are rotated (RoPE). ``rope_scaling_kind`` is one of
"none", "linear", "dynamic_ntk" (alias "dynamic"), "yarn", "longrope" (alias "long_rope") and
"llama3". ``rope_position_offset`` is the shared scalar origin of positions; cross-attention may
override it per side with ``rope_query_position_offset`` and ``rope_key_position_offset``, and a
ragged side may take per-row INT32 origins from ``rope_query_position_offsets`` or
``rope_key_position_offsets`` (logical shape ``[1]``). For dynamic-NTK and LongRoPE, positions and
``rope_original_max_position_embeddings`` must not exceed 16,777,216 (the bound of exact
single-precision positions).

Dropout
-------
``sdpa_dropout_probability`` drops attention probabilities (Philox with ``sdpa_dropout_seed``);
the runtime offset starts at ``sdpa_dropout_offset`` and advances by ``B * Hq * Sq * Skv`` every
training step. ``dropout_probability``, ``dropout_seed`` and ``dropout_offset`` are accepted as
aliases. ``output_dropout_probability`` drops units of the projected output; without
``output_dropout_seed`` a seed is chosen once and kept in the serialized architecture.

Epilogue
--------
``epilogue`` is an expression of ``Attention.epilogue_input()`` (the projected output) and of
auxiliary inputs ``Attention.epilogue_aux_input(name)`` bound through ``epilogue_inputs``; the
auxiliary tensors must already match the output's shape, storage type and placement.

Parameters
----------
network : kavo.Network
    The network the layer is added to.
query_input, key_input, value_input : kavo.Tensor or kavo.RaggedTensor
    The three inputs; pass the same tensor three times for self-attention.
num_heads : int
    The number of query heads (> 0).
num_key_value_heads : int, optional
    The number of key/value heads; defaults to ``num_heads``.
head_dim, value_dim : int, optional
    The query/key and value head widths; ``head_dim`` defaults to ``query_features / num_heads``
    and ``value_dim`` to ``head_dim``.
output_features : int, optional
    The width of the output projection; defaults to ``query_features``.
has_bias : bool, default False
    Whether the four projections add a bias.
weights_data_type, output_data_type : kavo.DataType, optional
    Default to the query's data type.
compute_data_type : kavo.DataType, default kavo.DataType.fp32
weights_initializer, bias_initializer : kavo.initializers.Initializer, optional
    Both default to Glorot.
optimizer : kavo.optimizers.Optimizer, optional
    Updates every parameter of the layer; without one the network's default optimizer does.
residual_input : kavo.Tensor or kavo.RaggedTensor, optional
    A tensor of the output's type and shape added last (ragged exactly when the query is, with its
    row partition).
)";

// Raised as ValueError when parseMaskKind does not recognise the name. The list is written out by
// hand and must follow the names the parser accepts.
constexpr const char *MASK_KIND_MESSAGE =
    "Attention mask_kind must be one of: none, causal_top_left, causal_bottom_right, sliding_window_top_left, "
    "sliding_window_bottom_right.";
constexpr const char *SCALING_KIND_MESSAGE = "Attention rope_scaling_kind must be one of: none, linear, dynamic_ntk, yarn, longrope, llama3.";

// The effective value of a setting that also has a legacy alias: the alias when given, after
// checking that a non-default primary value agrees with it.
template <typename Value>
Value mergeLegacy(Value primary, const std::optional<Value> &legacy, const char *message) {
    // Without the alias the primary value is used unchanged, including an explicit 0.
    if (!legacy.has_value())
        return primary;
    // Zero stands for "not given", which matches the default of the primary arguments in the
    // binding. Seed 7 with alias 7 gives 7, seed 0 with alias 5 gives 5, and seed 7 with alias 5
    // raises ValueError. An explicit primary 0 cannot be told from the default, so the alias wins
    // over it.
    if (primary != Value(0) && primary != legacy.value())
        throw nb::value_error(message);
    return legacy.value();
}

// One record of the constructor's arguments, filled by position in constructFromPython and read by
// construct. The order of the fields is therefore part of the contract. It lives only for the
// duration of one constructor call, because some fields refer to objects it does not own.
struct AttentionArguments {
    // Points at the network that nanobind passed by reference, so it is not null; the record does
    // not own it.
    Network *network;
    // Borrowed handles that hold no reference count; the Python caller keeps the objects alive
    // during the call. They stay untyped because each may be a dense or a ragged tensor, and
    // construct sorts them.
    nb::handle queryInput, keyInput, valueInput;
    uint32_t numHeads;
    // An empty optional means None was passed. The matching setter is then not called, which
    // leaves the choice to the builder.
    std::optional<uint32_t> numKeyValueHeads, headDim, valueDim, outputFeatures;
    bool hasBias;
    std::string maskKind;
    // Zero is the binding's default and is not passed to the builder.
    int64_t diagonalLeftBound, diagonalRightBound;
    bool useAlibiMask;
    std::optional<double> attentionScale;
    bool useRope;
    // This and the following rotary settings are plain values with defaults, so nothing here
    // records whether the user set them; construct reads them only when useRope is true.
    uint64_t ropeRotaryDim;
    double ropeBase;
    int64_t ropePositionOffset;
    bool ropeInterleaved;
    std::string ropeScalingKind;
    double ropeScalingFactor;
    uint64_t ropeOriginalMaxPositionEmbeddings;
    std::optional<double> ropeAttentionFactor;
    double ropeYarnBetaFast, ropeYarnBetaSlow, ropeLlama3LowFreqFactor, ropeLlama3HighFreqFactor;
    std::vector<double> ropeLongRopeShortFactors, ropeLongRopeLongFactors;
    std::optional<DataType> weightsDataType;
    DataType computeDataType;
    std::optional<DataType> outputDataType;
    // A null pointer stands for None here, and construct then leaves the builder's setting
    // untouched.
    std::shared_ptr<Initializer> weightsInitializer, biasInitializer;
    std::shared_ptr<Optimizer> optimizer;
    bool ropeInPlace;
    float sdpaDropoutProbability;
    int64_t sdpaDropoutSeed, sdpaDropoutOffset;
    std::optional<Tensor> querySequenceLengths, keyValueSequenceLengths, scoreBiasInput;
    // Borrowed as well; None means no epilogue and no auxiliary inputs.
    nb::handle epilogue, epilogueInputs;
    // Mind the single letter between these names and the next pair: the singular form is one
    // integer for a whole side, the plural form a tensor with one origin per row.
    std::optional<int64_t> ropeQueryPositionOffset, ropeKeyPositionOffset;
    std::optional<Tensor> ropeQueryPositionOffsets, ropeKeyPositionOffsets;
    float outputDropoutProbability;
    std::optional<int64_t> outputDropoutSeed;
    nb::handle residualInput;
    // The legacy aliases are optionals so that construct can tell an absent alias from one
    // explicitly set to 0.
    std::optional<float> dropoutProbability;
    std::optional<int64_t> dropoutSeed, dropoutOffset;
};

// Turns the record into an Attention inside the storage that self points to. Cheap checks on
// single values and on pairs come first, then the builder is filled, and checks that need parsing
// or sorting run along the way. Any failure leaves by exception, and the half-filled builder is a
// local that is simply discarded.
void construct(Attention *self, const AttentionArguments &a) {
    // The type is unsigned, so nanobind already refuses a negative Python integer and zero is the
    // only value left to reject here.
    if (a.numHeads == 0)
        throw nb::value_error("Attention instance: num_heads must be > 0.");
    // Absent is allowed and means the default; only an explicit zero is refused. The next three
    // checks follow the same pattern.
    if (a.numKeyValueHeads.has_value() && a.numKeyValueHeads.value() == 0)
        throw nb::value_error("Attention instance: num_key_value_heads must be > 0.");
    if (a.headDim.has_value() && a.headDim.value() == 0)
        throw nb::value_error("Attention instance: head_dim must be > 0.");
    if (a.valueDim.has_value() && a.valueDim.value() == 0)
        throw nb::value_error("Attention instance: value_dim must be > 0.");
    if (a.outputFeatures.has_value() && a.outputFeatures.value() == 0)
        throw nb::value_error("Attention instance: output_features must be > 0.");
    // Starts from the primary argument and is replaced by the alias if there is one, so the checks
    // and setters below must use this variable and not the field of the record.
    float sdpaDropout = a.sdpaDropoutProbability;
    // With a primary of 0.1, an alias of 0.1 is accepted and an alias of 0.2 raises. With the
    // primary left at 0, an alias of 0.2 is taken over.
    if (a.dropoutProbability.has_value()) {
        // A NaN on either side counts as disagreeing.
        if (a.sdpaDropoutProbability != 0.0f && !(a.sdpaDropoutProbability == a.dropoutProbability.value()))
            throw nb::value_error("Attention instance: sdpa_dropout_probability and legacy dropout_probability disagree.");
        sdpaDropout = a.dropoutProbability.value();
    }
    // Runs after the merge so that it covers the value from either argument. The isfinite test is
    // needed for NaN, which is neither below 0 nor at least 1 and would slip through the two
    // comparisons. The upper end is excluded: 0.9 passes, 1.0 does not.
    if (!std::isfinite(sdpaDropout) || sdpaDropout < 0.0f || sdpaDropout >= 1.0f)
        throw nb::value_error("Attention instance: sdpa_dropout_probability must be finite and in [0, 1).");
    if (!std::isfinite(a.outputDropoutProbability) || a.outputDropoutProbability < 0.0f || a.outputDropoutProbability >= 1.0f)
        throw nb::value_error("Attention instance: output_dropout_probability must be finite and in [0, 1).");
    // Merged even when dropout is off, so contradictory seeds raise an error regardless of the
    // probability.
    const int64_t sdpaSeed =
        mergeLegacy(a.sdpaDropoutSeed, a.dropoutSeed, "Attention instance: sdpa_dropout_seed and legacy dropout_seed disagree.");
    const int64_t sdpaOffset =
        mergeLegacy(a.sdpaDropoutOffset, a.dropoutOffset, "Attention instance: sdpa_dropout_offset and legacy dropout_offset disagree.");
    // Comparing the two flags with != is true when exactly one tensor is given. Past this line
    // both are present or both are absent, and the code that passes them on relies on that.
    if (a.querySequenceLengths.has_value() != a.keyValueSequenceLengths.has_value())
        throw nb::value_error("Attention instance: query_sequence_lengths and key_value_sequence_lengths must be provided together.");
    // These four are optionals, so a value given without RoPE can be detected and refused. The
    // remaining RoPE settings have ordinary defaults, so no such check is made for them.
    if (!a.useRope && (a.ropeQueryPositionOffset.has_value() || a.ropeKeyPositionOffset.has_value() ||
                       a.ropeQueryPositionOffsets.has_value() || a.ropeKeyPositionOffsets.has_value()))
        throw nb::value_error("Attention instance: RoPE position offsets require use_rope=True.");

    Attention::Builder builder;
    builder.network(*a.network);
    // The generic lambda is compiled for both tensor types and picks the matching queryInput
    // overload. The sorted temporary lives until the end of the full statement, so the reference
    // handed to the setter is valid throughout the call. None ends up here too and raises this
    // TypeError.
    giveInput(sortTensorInput(a.queryInput, "Attention query_input must be kavo.Tensor or kavo.RaggedTensor."),
              [&](const auto &input) { builder.queryInput(input); });
    giveInput(sortTensorInput(a.keyInput, "Attention key_input must be kavo.Tensor or kavo.RaggedTensor."),
              [&](const auto &input) { builder.keyInput(input); });
    giveInput(sortTensorInput(a.valueInput, "Attention value_input must be kavo.Tensor or kavo.RaggedTensor."),
              [&](const auto &input) { builder.valueInput(input); });
    builder.numHeads(a.numHeads);
    builder.hasBias(a.hasBias);
    // An unrecognised name gives an empty result, which becomes a ValueError that lists the
    // choices.
    std::optional<AttentionMaskKind> maskKind = parseMaskKind(a.maskKind);
    if (!maskKind.has_value())
        throw nb::value_error(MASK_KIND_MESSAGE);
    builder.maskKind(maskKind.value());
    if (a.scoreBiasInput.has_value())
        builder.scoreBiasInput(a.scoreBiasInput.value());
    // None has to be tested first, because sortTensorInput would raise a TypeError for it.
    if (!a.residualInput.is_none())
        giveInput(sortTensorInput(a.residualInput, "Attention residual_input must be kavo.Tensor, kavo.RaggedTensor, or None."),
                  [&](const auto &input) { builder.residualInput(input); });
    // Walks the dictionary in its own order and gives the builder one named tensor per entry.
    if (!a.epilogueInputs.is_none()) {
        const std::string context = "Attention() argument 'epilogue_inputs'";
        nb::dict inputs = castDictArgument(a.epilogueInputs, context, "dict[str, kavo.Tensor] or None");
        // Serves only the error context. A bad key is reported by position, as in "Attention()
        // argument 'epilogue_inputs' key[1]", since it has no usable name; a bad value is reported
        // under its key, as in "Attention() argument 'epilogue_inputs'[scale]".
        size_t index = 0;
        for (auto [key, value] : inputs) {
            std::string name = castStringArgument(key, context + " key[" + std::to_string(index) + "]", "str");
            Tensor tensor = castTensorArgument(value, context + "[" + name + "]", "kavo.Tensor");
            builder.epilogueInput(name, tensor);
            ++index;
        }
    }
    // The declaration inside the condition runs the setter only if the cast returns an expression.
    if (std::optional<KavoImplementation::Expression> epilogue = castEpilogueArgument(a.epilogue, "Attention"))
        builder.epilogue(epilogue.value());
    // Testing the query side is enough, because the pair check above has ensured that the
    // key/value lengths are present too.
    if (a.querySequenceLengths.has_value()) {
        builder.querySequenceLengthsInput(a.querySequenceLengths.value());
        builder.keyValueSequenceLengthsInput(a.keyValueSequenceLengths.value());
    }
    // Setters for optional settings are called only when a value was given. Passing a made-up
    // default here would override the one the builder works out itself.
    if (a.numKeyValueHeads.has_value())
        builder.numKeyValueHeads(a.numKeyValueHeads.value());
    if (a.headDim.has_value())
        builder.headDim(a.headDim.value());
    if (a.valueDim.has_value())
        builder.valueDim(a.valueDim.value());
    if (a.outputFeatures.has_value())
        builder.outputFeatures(a.outputFeatures.value());
    // A zero bound is left out and negative bounds are passed on like positive ones, because the
    // test is for inequality and not for greater than zero.
    if (a.diagonalLeftBound != 0)
        builder.diagonalLeftBound(a.diagonalLeftBound);
    if (a.diagonalRightBound != 0)
        builder.diagonalRightBound(a.diagonalRightBound);
    if (a.useAlibiMask)
        builder.useAlibiMask();
    // Unlike the bounds, this is an optional, so an explicit 0.0 does reach the builder.
    if (a.attentionScale.has_value())
        builder.attentionScale(a.attentionScale.value());
    // Seed and offset go in together with the probability. With a probability of 0 they are not
    // passed at all, even when the user gave them.
    if (sdpaDropout != 0.0f) {
        builder.sdpaDropoutProbability(sdpaDropout);
        builder.sdpaDropoutSeed(sdpaSeed);
        builder.sdpaDropoutOffset(sdpaOffset);
    }
    if (a.outputDropoutProbability != 0.0f) {
        builder.outputDropoutProbability(a.outputDropoutProbability);
        // The test is on presence, not on value, so a seed of 0 is honoured as a fixed seed.
        // Without one the builder gets no seed and makes its own choice.
        if (a.outputDropoutSeed.has_value())
            builder.outputDropoutSeed(a.outputDropoutSeed.value());
    }
    // The rotary options are gathered and handed over only here, so the scaling name is parsed,
    // and an unknown one refused, only when RoPE is on.
    if (a.useRope) {
        std::optional<RotaryScalingKind> scalingKind = parseRotaryScalingKind(a.ropeScalingKind);
        if (!scalingKind.has_value())
            throw nb::value_error(SCALING_KIND_MESSAGE);
        RotaryPositionEmbeddingOptions options;
        // The two axes are fixed and have no Python argument: index 2 is the sequence and index 3
        // the head width of the tensor being rotated.
        options.sequenceAxis = 2;
        options.headDimAxis = 3;
        options.rotaryDim = a.ropeRotaryDim;
        options.base = a.ropeBase;
        // The origin shared by both sides. The per-side values below go to the builder separately
        // and do not change this field.
        options.positionOffset = a.ropePositionOffset;
        options.interleaved = a.ropeInterleaved;
        options.scalingKind = scalingKind.value();
        options.scalingFactor = a.ropeScalingFactor;
        options.originalMaxPositionEmbeddings = a.ropeOriginalMaxPositionEmbeddings;
        // Copied as an optional, so "not given" is still visible to the code that reads the
        // options.
        options.attentionFactor = a.ropeAttentionFactor;
        options.yarnBetaFast = a.ropeYarnBetaFast;
        options.yarnBetaSlow = a.ropeYarnBetaSlow;
        options.llama3LowFreqFactor = a.ropeLlama3LowFreqFactor;
        options.llama3HighFreqFactor = a.ropeLlama3HighFreqFactor;
        options.longRopeShortFactors = a.ropeLongRopeShortFactors;
        options.longRopeLongFactors = a.ropeLongRopeLongFactors;
        // Moves the record away, including its two factor lists, so every option has to be set
        // before this statement.
        builder.ropeOptions(std::move(options));
        // An explicit 0 counts as given. With rope_position_offset=4 and
        // rope_query_position_offset=0, the builder gets 4 as the shared origin and 0 for the
        // query side.
        if (a.ropeQueryPositionOffset.has_value())
            builder.queryRopePositionOffset(a.ropeQueryPositionOffset.value());
        if (a.ropeKeyPositionOffset.has_value())
            builder.keyRopePositionOffset(a.ropeKeyPositionOffset.value());
        // The tensor form is independent of the integer form here: both are passed on if both are
        // given, and it is not decided at this point which of them applies.
        if (a.ropeQueryPositionOffsets.has_value())
            builder.queryRopePositionOffsetsInput(a.ropeQueryPositionOffsets.value());
        if (a.ropeKeyPositionOffsets.has_value())
            builder.keyRopePositionOffsetsInput(a.ropeKeyPositionOffsets.value());
    }
    // Stands outside the use_rope block, so the builder is told of this flag whether or not RoPE
    // is on.
    if (a.ropeInPlace)
        builder.ropeInPlace();
    if (a.weightsDataType.has_value())
        builder.weightsDataType(a.weightsDataType.value());
    // Passed without a test because the argument is not optional; its default in the binding is
    // FP32.
    builder.computeDataType(a.computeDataType);
    if (a.outputDataType.has_value())
        builder.outputDataType(a.outputDataType.value());
    // None from Python arrives as a null pointer, and skipping the setter keeps the default. The
    // same holds for the bias initializer and the optimizer.
    if (a.weightsInitializer)
        builder.weightsInitializer(a.weightsInitializer);
    if (a.biasInitializer)
        builder.biasInitializer(a.biasInitializer);
    if (a.optimizer)
        builder.optimizer(a.optimizer);
    // The storage was allocated by nanobind and holds no object yet, so it must be constructed in
    // place and not assigned to. build() runs before the constructor, so an exception from it
    // leaves the storage unconstructed, and nanobind does not treat the instance as initialised.
    new (self) Attention(builder.build());
}

// nanobind hands the arguments over positionally; they are gathered into one record in the order
// of the signature.
void constructFromPython(Attention *self, Network &network, nb::handle queryInput, nb::handle keyInput, nb::handle valueInput,
                         uint32_t numHeads, std::optional<uint32_t> numKeyValueHeads, std::optional<uint32_t> headDim,
                         std::optional<uint32_t> valueDim, std::optional<uint32_t> outputFeatures, bool hasBias,
                         const std::string &maskKind, int64_t diagonalLeftBound, int64_t diagonalRightBound, bool useAlibiMask,
                         std::optional<double> attentionScale, bool useRope, uint64_t ropeRotaryDim, double ropeBase,
                         int64_t ropePositionOffset, bool ropeInterleaved, const std::string &ropeScalingKind, double ropeScalingFactor,
                         uint64_t ropeOriginalMaxPositionEmbeddings, std::optional<double> ropeAttentionFactor, double ropeYarnBetaFast,
                         double ropeYarnBetaSlow, double ropeLlama3LowFreqFactor, double ropeLlama3HighFreqFactor,
                         std::vector<double> ropeLongRopeShortFactors, std::vector<double> ropeLongRopeLongFactors,
                         std::optional<DataType> weightsDataType, DataType computeDataType, std::optional<DataType> outputDataType,
                         std::shared_ptr<Initializer> weightsInitializer, std::shared_ptr<Initializer> biasInitializer,
                         std::shared_ptr<Optimizer> optimizer, bool ropeInPlace,
                         float sdpaDropoutProbability, int64_t sdpaDropoutSeed, int64_t sdpaDropoutOffset,
                         std::optional<Tensor> querySequenceLengths, std::optional<Tensor> keyValueSequenceLengths,
                         std::optional<Tensor> scoreBiasInput, nb::handle epilogue, nb::handle epilogueInputs,
                         std::optional<int64_t> ropeQueryPositionOffset, std::optional<int64_t> ropeKeyPositionOffset,
                         std::optional<Tensor> ropeQueryPositionOffsets, std::optional<Tensor> ropeKeyPositionOffsets,
                         float outputDropoutProbability, std::optional<int64_t> outputDropoutSeed, nb::handle residualInput,
                         std::optional<float> dropoutProbability, std::optional<int64_t> dropoutSeed,
                         std::optional<int64_t> dropoutOffset) {
    // Aggregate initialisation matches purely by position. Many neighbours share a type, for
    // example headDim and valueDim or the two Yarn betas, so swapping them would compile and
    // silently mix up settings. A new argument has to be inserted at the same place in the struct,
    // in the signature, in this list and among the nb::arg entries of bind_attention.
    AttentionArguments a{&network,
                         queryInput,
                         keyInput,
                         valueInput,
                         numHeads,
                         numKeyValueHeads,
                         headDim,
                         valueDim,
                         outputFeatures,
                         hasBias,
                         maskKind,
                         diagonalLeftBound,
                         diagonalRightBound,
                         useAlibiMask,
                         attentionScale,
                         useRope,
                         ropeRotaryDim,
                         ropeBase,
                         ropePositionOffset,
                         ropeInterleaved,
                         ropeScalingKind,
                         ropeScalingFactor,
                         ropeOriginalMaxPositionEmbeddings,
                         ropeAttentionFactor,
                         ropeYarnBetaFast,
                         ropeYarnBetaSlow,
                         ropeLlama3LowFreqFactor,
                         ropeLlama3HighFreqFactor,
                         std::move(ropeLongRopeShortFactors),
                         std::move(ropeLongRopeLongFactors),
                         weightsDataType,
                         computeDataType,
                         outputDataType,
                         std::move(weightsInitializer),
                         std::move(biasInitializer),
                         std::move(optimizer),
                         ropeInPlace,
                         sdpaDropoutProbability,
                         sdpaDropoutSeed,
                         sdpaDropoutOffset,
                         std::move(querySequenceLengths),
                         std::move(keyValueSequenceLengths),
                         std::move(scoreBiasInput),
                         epilogue,
                         epilogueInputs,
                         ropeQueryPositionOffset,
                         ropeKeyPositionOffset,
                         std::move(ropeQueryPositionOffsets),
                         std::move(ropeKeyPositionOffsets),
                         outputDropoutProbability,
                         outputDropoutSeed,
                         residualInput,
                         dropoutProbability,
                         dropoutSeed,
                         dropoutOffset};
    // The record and its borrowed handles are used only within this call, while the caller still
    // holds the Python arguments.
    construct(self, a);
}

// Turns an absent tensor into None, so the accessors for optional inputs can be called on any
// layer without raising.
nb::object optionalTensor(const std::optional<Tensor> &tensor) { return tensor.has_value() ? nb::cast(tensor.value()) : nb::none(); }

}  // namespace

// Publishes the class, its constructor, two static helpers for writing epilogues and the read
// accessors. Plain getters are bound as member pointers; a lambda is used where the result has to
// be converted, or where a dense or ragged tensor is chosen.
void bind_attention(nb::module_ &layers) {
    nb::class_<Attention, CustomLayerBase> attention(layers, "Attention");
    setPublicModule(attention, "kavo.layers");
    // Copies made through these hooks use the C++ copy constructor, so neither construct nor its
    // checks run again.
    bindLayerCopyHooks(attention);
    // The entries must follow the parameter order of constructFromPython, since names are attached
    // by position. The three tensor inputs are marked none() although None is invalid: without the
    // mark nanobind would reject it with a generic signature error before construct could raise
    // its own message. Defaults are converted once, when the class is registered. The empty lists
    // are no shared mutable state, because each call converts them into a new vector.
    attention.def("__init__", &constructFromPython, nb::arg("network"), nb::arg("query_input").none(), nb::arg("key_input").none(),
                  nb::arg("value_input").none(), nb::arg("num_heads"), nb::arg("num_key_value_heads").none() = nb::none(),
                  nb::arg("head_dim").none() = nb::none(), nb::arg("value_dim").none() = nb::none(),
                  nb::arg("output_features").none() = nb::none(), nb::arg("has_bias") = false, nb::arg("mask_kind") = "none",
                  nb::arg("diagonal_left_bound") = 0, nb::arg("diagonal_right_bound") = 0, nb::arg("use_alibi_mask") = false,
                  nb::arg("attention_scale").none() = nb::none(), nb::arg("use_rope") = false, nb::arg("rope_rotary_dim") = 0,
                  nb::arg("rope_base") = 10000.0, nb::arg("rope_position_offset") = 0, nb::arg("rope_interleaved") = false,
                  nb::arg("rope_scaling_kind") = "none", nb::arg("rope_scaling_factor") = 1.0,
                  nb::arg("rope_original_max_position_embeddings") = 0, nb::arg("rope_attention_factor").none() = nb::none(),
                  nb::arg("rope_yarn_beta_fast") = 32.0, nb::arg("rope_yarn_beta_slow") = 1.0,
                  nb::arg("rope_llama3_low_freq_factor") = 1.0, nb::arg("rope_llama3_high_freq_factor") = 4.0,
                  nb::arg("rope_long_rope_short_factors") = std::vector<double>{},
                  nb::arg("rope_long_rope_long_factors") = std::vector<double>{}, nb::arg("weights_data_type").none() = nb::none(),
                  nb::arg("compute_data_type") = DataType::FP32, nb::arg("output_data_type").none() = nb::none(),
                  nb::arg("weights_initializer").none() = nb::none(), nb::arg("bias_initializer").none() = nb::none(),
                  nb::arg("optimizer").none() = nb::none(), nb::arg("rope_in_place") = false,
                  nb::arg("sdpa_dropout_probability") = 0.0f, nb::arg("sdpa_dropout_seed") = 0, nb::arg("sdpa_dropout_offset") = 0,
                  nb::arg("query_sequence_lengths").none() = nb::none(), nb::arg("key_value_sequence_lengths").none() = nb::none(),
                  nb::arg("score_bias_input").none() = nb::none(), nb::arg("epilogue").none() = nb::none(),
                  nb::arg("epilogue_inputs").none() = nb::none(), nb::arg("rope_query_position_offset").none() = nb::none(),
                  nb::arg("rope_key_position_offset").none() = nb::none(), nb::arg("rope_query_position_offsets").none() = nb::none(),
                  nb::arg("rope_key_position_offsets").none() = nb::none(), nb::arg("output_dropout_probability") = 0.0f,
                  nb::arg("output_dropout_seed").none() = nb::none(), nb::arg("residual_input").none() = nb::none(),
                  nb::arg("dropout_probability").none() = nb::none(), nb::arg("dropout_seed").none() = nb::none(),
                  nb::arg("dropout_offset").none() = nb::none(), attentionInitDoc);

    attention.def_static(
        "epilogue_input",
        [](nb::handle outputDType, nb::handle computeDType) {
            // The name comes from Attention itself, so the expression refers to the same primary
            // input that the layer binds to its projected output.
            return epilogueInputExpression(Attention::epilogueNames().primaryInputName, outputDType, computeDType,
                                           "Attention.epilogue_input");
        },
        nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return the primary output-projection input expression expected by an Attention epilogue.");
    // The counterpart for extra tensors: the name chosen here has to be used again as the key in
    // epilogue_inputs, which is how construct connects a tensor to it.
    attention.def_static(
        "epilogue_aux_input",
        [](const std::string &name, nb::handle outputDType, nb::handle computeDType) {
            // The types are taken as plain handles and cast here, so an error can name this method
            // and the argument concerned.
            std::optional<DataType> output = castOptionalDataTypeArgument(outputDType, "Attention.epilogue_aux_input", "output_dtype");
            std::optional<DataType> compute = castOptionalDataTypeArgument(computeDType, "Attention.epilogue_aux_input", "compute_dtype");
            // Checks the name before an expression exists, so an unsuitable one is reported here
            // and not later, when the layer is built.
            Attention::validateEpilogueAuxInputName(name);
            // The compute type comes before the output type, the reverse of the Python signature.
            // Both have the same C++ type, so exchanging them would compile without complaint.
            return KavoImplementation::Expression::input(name, compute, output);
        },
        nb::arg("name"), nb::arg("output_dtype").none() = nb::none(), nb::arg("compute_dtype").none() = nb::none(),
        "Return a named auxiliary tensor input expression for an Attention epilogue.");

    // Returns the ragged output if the layer has one. Otherwise the dense tensor is fetched by its
    // output name on connection 0.
    attention.def("get_feature_output", [](const Attention &self) -> nb::object {
        if (self.getRaggedOutput().has_value())
            return nb::cast(self.getRaggedOutput().value());
        return nb::cast(self.getOutput("feature_output", 0));
    });
    attention.def("get_num_heads", &Attention::getNumHeads);
    attention.def("get_num_key_value_heads", &Attention::getNumKeyValueHeads);
    attention.def("get_head_dim", &Attention::getHeadDim);
    attention.def("get_value_dim", &Attention::getValueDim);
    attention.def("get_output_features", &Attention::getOutputFeatures);
    attention.def("get_has_bias", &Attention::getHasBias);
    attention.def("get_use_rope", &Attention::getUseRope);
    attention.def("get_rope_in_place", &Attention::getRopeInPlace);
    attention.def("get_rope_query_position_offset", &Attention::getRopeQueryPositionOffset);
    attention.def("get_rope_key_position_offset", &Attention::getRopeKeyPositionOffset);
    attention.def("get_rope_query_position_offsets_input",
                  [](const Attention &self) { return optionalTensor(self.getRopeQueryPositionOffsetsInput()); });
    attention.def("get_rope_key_position_offsets_input",
                  [](const Attention &self) { return optionalTensor(self.getRopeKeyPositionOffsetsInput()); });
    // Gives the kind as text, the form in which the constructor takes rope_scaling_kind.
    attention.def("get_rope_scaling_kind", [](const Attention &self) {
        return rotaryScalingKindText(static_cast<uint8_t>(self.getRopeOptions().scalingKind));
    });
    attention.def("get_rope_scaling_factor", [](const Attention &self) { return self.getRopeOptions().scalingFactor; });
    attention.def("get_rope_original_max_position_embeddings",
                  [](const Attention &self) { return self.getRopeOptions().originalMaxPositionEmbeddings; });
    // Also returned as text; maskKindName covers values outside the known kinds, so this does not
    // raise for them.
    attention.def("get_mask_kind", [](const Attention &self) { return maskKindName(self.getMaskKind()); });
    attention.def("get_diagonal_left_bound", &Attention::getDiagonalLeftBound);
    attention.def("get_diagonal_right_bound", &Attention::getDiagonalRightBound);
    attention.def("get_use_alibi_mask", &Attention::getUseAlibiMask);
    attention.def("get_attention_scale", &Attention::getAttentionScale);
    // The constructor takes the probability as a float, and widening does not restore lost digits:
    // 0.1 reads back as 0.10000000149011612. Compare with a tolerance in Python.
    attention.def("get_sdpa_dropout_probability", [](const Attention &self) { return double(self.getSdpaDropoutProbability()); });
    // Reads the same value as get_sdpa_dropout_probability. After the merge in construct there is
    // only one setting, whichever argument supplied it.
    attention.def("get_dropout_probability", [](const Attention &self) { return double(self.getSdpaDropoutProbability()); });
    attention.def("set_training_dropout_enabled", &Attention::setTrainingDropoutEnabled, nb::arg("enabled"));
    attention.def("is_training_dropout_enabled", &Attention::isTrainingDropoutEnabled);
    attention.def("get_sdpa_dropout_seed", &Attention::getSdpaDropoutSeed);
    attention.def("get_sdpa_dropout_offset", &Attention::getSdpaDropoutOffset);
    // The legacy seed and offset accessors are bound to the same getters as the sdpa ones, so the
    // two names cannot drift apart.
    attention.def("get_dropout_seed", &Attention::getSdpaDropoutSeed);
    attention.def("get_dropout_offset", &Attention::getSdpaDropoutOffset);
    attention.def("get_output_dropout_probability", [](const Attention &self) { return double(self.getOutputDropoutProbability()); });
    attention.def("get_output_dropout_seed", &Attention::getOutputDropoutSeed);
    attention.def("get_use_residual", &Attention::getUseResidual);
    // Three outcomes: the ragged tensor, the dense tensor, or None when the layer has no residual
    // input.
    attention.def("get_residual_input", [](const Attention &self) -> nb::object {
        if (self.getRaggedResidualInput().has_value())
            return nb::cast(self.getRaggedResidualInput().value());
        return optionalTensor(self.getResidualInput());
    });
    attention.def("get_use_ragged", &Attention::getUseRagged);
    attention.def("get_query_ragged", &Attention::getQueryRagged);
    attention.def("get_key_value_ragged", &Attention::getKeyValueRagged);
    // A ragged query is tested for first, so the lookup by name in the inputs of connection 0
    // happens only for a dense one. The name must stay equal to the one under which the layer
    // registers its query.
    attention.def("get_query_input", [](const Attention &self) -> nb::object {
        if (self.getRaggedQuery().has_value())
            return nb::cast(self.getRaggedQuery().value());
        return nb::cast(self.getInputInterface(0).at("query_input"));
    });
    // The three sides are looked up independently, since the query and the key/value side may
    // differ in being dense or ragged.
    attention.def("get_key_input", [](const Attention &self) -> nb::object {
        if (self.getRaggedKey().has_value())
            return nb::cast(self.getRaggedKey().value());
        return nb::cast(self.getKeyInput());
    });
    attention.def("get_value_input", [](const Attention &self) -> nb::object {
        if (self.getRaggedValue().has_value())
            return nb::cast(self.getRaggedValue().value());
        return nb::cast(self.getValueInput());
    });
    attention.def("get_use_score_bias", &Attention::getUseScoreBias);
    attention.def("get_score_bias_input", [](const Attention &self) { return optionalTensor(self.getScoreBiasInput()); });
    attention.def("get_use_sequence_lengths", &Attention::getUseSequenceLengths);
    attention.def("get_query_sequence_lengths_input",
                  [](const Attention &self) { return optionalTensor(self.getQuerySequenceLengthsInput()); });
    attention.def("get_key_value_sequence_lengths_input",
                  [](const Attention &self) { return optionalTensor(self.getKeyValueSequenceLengthsInput()); });
    attention.def("get_weights_data_type", &Attention::getWeightsDataType);
    attention.def("get_compute_data_type", &Attention::getComputeDataType);
    attention.def("get_output_data_type", &Attention::getOutputDataType);
    attention.def("get_has_epilogue", &Attention::getHasEpilogue);
    // Wraps the layer's expression in a new DynamicExpression for inspection. The leading
    // underscore marks it, by Python convention, as outside the public interface.
    attention.def("_debug_expression", [](const Attention &self) { return KavoImplementation::DynamicExpression(self.getExpression()); });
    // Builds a new list on each call, so changing it in Python does not affect the layer. The
    // names come in the iteration order of getEpilogueInputs(), and a layer without auxiliary
    // inputs gives an empty list.
    attention.def("get_epilogue_input_names", [](const Attention &self) {
        nb::list names;
        for (const auto &[name, tensor] : self.getEpilogueInputs())
            names.append(nb::str(name.c_str()));
        return names;
    });
}

}  // namespace Kavo::PythonBindings
