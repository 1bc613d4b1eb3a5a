// kavo.layers.ScaledDotProductAttention: attention of already-projected query, key and value heads.

#include "core/layers/LayerBinders.h"
#include "core/layers/LayerCopyHooks.h"
#include "core/layers/LayerInputs.h"
#include "core/layers/learning/AttentionBindingSupport.h"
#include "core/support/PublicModule.h"
#include "DeepLearning/Api/Layers/Learning/ScaledDotProductAttention.h"
#include "DeepLearning/Api/Network/Network.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>

namespace Kavo::PythonBindings {

namespace {

using KavoImplementation::AttentionMaskKind;
using KavoImplementation::AttentionTensorLayout;

// Binds an attention layer whose query, key and value are already projected, translating a long
// Python argument list into builder calls. The constructor rejects bad scalar values first, then
// sorts the inputs into dense or ragged, parses the layout and mask names, and finally requires
// the FP8 tensors to be complete or absent. Several options are forwarded only when they differ
// from their neutral value, so the builder's defaults remain in effect otherwise. The getters
// convert the state of the layer back into Python values, with None standing for an absent
// optional tensor.
constexpr const char *sdpaDoc = R"(
cuDNN-backed scaled dot-product attention layer for already-projected Q/K/V tensors.

The framework enforces this contract when the layer is built:

- Dense shapes omit the batch: layout "bhsd" is [heads, sequence, head_dim] and "bshd" is
  [sequence, heads, head_dim]. Ragged inputs are kavo.RaggedTensor values shaped
  [max_total_values, heads, head_dim] with their own row partition.
- FP16/BF16 production path: query, key, value and output share one FP16 or BF16 type,
  compute_data_type should be FP32 and output_data_type normally matches the inputs. Forward and
  backward work for self- and cross-attention, multi-head, grouped-query and multi-query
  attention, with the query heads an integer multiple of the key/value heads.
- Masks "none", "causal_top_left", "causal_bottom_right", "sliding_window_top_left" and
  "sliding_window_bottom_right"; ALiBi needs a causal or sliding diagonal mask and a right bound
  of 0.
- bias_input is an additive score bias of shape [1 or Hq, 1 or Sq, 1 or Skv] in the compute data
  type. Backward expands a sequence-broadcast bias to the full score space and reduces its
  gradient back; ragged inputs with an additive-bias backward are refused.
- Dense or padded attention may use sequence_lengths or the explicit query/key-value pair. Query
  and key/value may each be dense or ragged; key and value share a domain (ragged ones one row
  partition); any ragged input requires the BSHD (token-major) layout; the output is ragged
  exactly when the query is; dense sequence lengths together with a ragged input are refused.
- dropout_probability, dropout_seed and dropout_offset drive Philox attention dropout; the
  framework advances the run-time offset by B x Hq x Sq x Skv per step.
- Experimental FP8 forward: enabled by passing all eight scalar FP32 tensors; query, key, value
  and output in one FP8 format (E4M3 or E5M2); head dimensions multiples of 16 and at most 128; no
  FP8 backward, bias, dropout, ALiBi, ragged inputs, bottom-right or sliding-window masks, or
  decode-style Sq = 1 with Skv > 1. FP8 supports padding masks through sequence lengths.
- Bottom-right masks require bias, ALiBi and dropout to be off; a paged KV cache is not offered
  by this layer.
)";

// Used when parseTensorLayout returns an empty optional. The names are written out by hand, so a
// layout added to the parser must be added to this text as well.
constexpr const char *LAYOUT_MESSAGE = "ScaledDotProductAttention tensor_layout must be one of: bhsd, bshd.";
// Needs the same care as the layout text: the list has to follow the names that parseMaskKind
// accepts.
constexpr const char *MASK_MESSAGE =
    "ScaledDotProductAttention mask_kind must be one of: none, causal_top_left, causal_bottom_right, sliding_window_top_left, "
    "sliding_window_bottom_right.";

using OptionalTensor = std::optional<Tensor>;

// The order of the steps decides which error a caller sees when several arguments are wrong: the
// scalar checks come before the input types, and the FP8 completeness check comes last. Nothing is
// constructed in self until these have passed and the builder has finished.
void construct(ScaledDotProductAttention *self, Network &network, nb::handle queryInput, nb::handle keyInput, nb::handle valueInput,
               OptionalTensor biasInput, std::optional<std::string> tensorLayout, const std::string &maskKind,
               int64_t diagonalLeftBound, int64_t diagonalRightBound, bool useAlibiMask, std::optional<double> attentionScale,
               DataType computeDataType, std::optional<DataType> outputDataType, OptionalTensor sequenceLengths,
               OptionalTensor querySequenceLengths, OptionalTensor keyValueSequenceLengths, float dropoutProbability,
               int64_t dropoutSeed, int64_t dropoutOffset, OptionalTensor fp8DescaleQ, OptionalTensor fp8DescaleK,
               OptionalTensor fp8DescaleV, OptionalTensor fp8DescaleS, OptionalTensor fp8ScaleS, OptionalTensor fp8ScaleO,
               OptionalTensor fp8AmaxS, OptionalTensor fp8AmaxO) {
    const std::string lengths = "sequence_lengths";
    // The shared tensor and the two per-side tensors are alternative ways to give lengths, so
    // mixing them is refused. Giving only one of the per-side tensors is not rejected here. The
    // message is a temporary string, which is fine because the exception keeps its own copy of the
    // text.
    if (sequenceLengths.has_value() && (querySequenceLengths.has_value() || keyValueSequenceLengths.has_value()))
        throw nb::value_error(("ScaledDotProductAttention instance: use either " + lengths + " or explicit query/key_value " + lengths +
                               " inputs, not both.")
                                  .c_str());
    // The finite test is needed beside the comparison because positive infinity is also greater
    // than zero. An absent scale skips the check and later the setter.
    if (attentionScale.has_value() && !(std::isfinite(attentionScale.value()) && attentionScale.value() > 0.0))
        throw nb::value_error("ScaledDotProductAttention instance: attention_scale must be finite and > 0.");
    // NaN makes both range comparisons false, so only the finite test stops it. The upper bound is
    // exclusive: 0.9 is accepted and 1.0 is refused.
    if (!std::isfinite(dropoutProbability) || dropoutProbability < 0.0f || dropoutProbability >= 1.0f)
        throw nb::value_error("ScaledDotProductAttention instance: dropout_probability must be finite and in [0, 1).");
    // A negative offset is tolerated while the probability is 0, because the offset is then not
    // passed to the builder at all.
    if (dropoutOffset < 0 && dropoutProbability > 0.0f)
        throw nb::value_error("ScaledDotProductAttention instance: dropout_offset must be non-negative when dropout is enabled.");

    ScaledDotProductAttention::Builder builder;
    builder.network(network);
    const FeatureInput query = sortTensorInput(queryInput, "ScaledDotProductAttention query_input must be kavo.Tensor or kavo.RaggedTensor.");
    // The test is true when exactly one of the two is None. Both None means self-attention and
    // both given means separate inputs, and these are the two cases that the branches below
    // handle.
    if (keyInput.is_none() != valueInput.is_none())
        throw nb::value_error("ScaledDotProductAttention key_input and value_input must be provided together.");
    if (keyInput.is_none()) {
        // Self-attention is requested with a single selfInput call in place of the three separate
        // calls, so the one tensor serves all three roles.
        giveInput(query, [&](const auto &input) { builder.selfInput(input); });
    } else {
        // Key and value share this text, so the message for a wrong type does not tell which of
        // the two caused it.
        const char *sideMessage = "ScaledDotProductAttention key_input/value_input must be kavo.Tensor or kavo.RaggedTensor.";
        const FeatureInput key = sortTensorInput(keyInput, sideMessage);
        const FeatureInput value = sortTensorInput(valueInput, sideMessage);
        // Only key and value are compared with each other. A dense query with ragged key and value
        // passes, and so does the reverse, since the two sides may differ in form.
        if (key.ragged.has_value() != value.ragged.has_value())
            throw nb::type_error("ScaledDotProductAttention key_input and value_input must both be dense or both be ragged.");
        // The three inputs are forwarded separately because the query may have another tensor type
        // than key and value; the generic lambdas adapt to whichever type they receive.
        giveInput(query, [&](const auto &input) { builder.queryInput(input); });
        giveInput(key, [&](const auto &input) { builder.keyInput(input); });
        giveInput(value, [&](const auto &input) { builder.valueInput(input); });
    }
    if (biasInput.has_value())
        builder.biasInput(biasInput.value());
    // An absent layout and an unknown one are treated differently: the first leaves the builder's
    // default alone, while the second throws.
    if (tensorLayout.has_value()) {
        std::optional<AttentionTensorLayout> layout = parseTensorLayout(tensorLayout.value());
        if (!layout.has_value())
            throw nb::value_error(LAYOUT_MESSAGE);
        builder.tensorLayout(layout.value());
    }
    // The mask name is not optional. Attention without a mask is requested with the default name
    // "none", which goes through the parser like the other names.
    std::optional<AttentionMaskKind> mask = parseMaskKind(maskKind);
    if (!mask.has_value())
        throw nb::value_error(MASK_MESSAGE);
    builder.maskKind(mask.value());
    // Zero is also the Python default, so an explicit 0 cannot be told apart from an omitted
    // bound, and neither reaches the builder. A nonzero bound is forwarded without comparing it
    // with the mask kind here.
    if (diagonalLeftBound != 0)
        builder.diagonalLeftBound(diagonalLeftBound);
    if (diagonalRightBound != 0)
        builder.diagonalRightBound(diagonalRightBound);
    // The builder method is a switch without an argument, so it may be called only when the flag
    // is true.
    if (useAlibiMask)
        builder.useAlibiMask();
    if (attentionScale.has_value())
        builder.attentionScale(attentionScale.value());
    // The three dropout settings travel together. With a probability of 0 and a seed of 42, the
    // seed is dropped as well, so get_dropout_seed need not return 42 on such a layer.
    if (dropoutProbability != 0.0f)
        builder.dropoutProbability(dropoutProbability).dropoutSeed(dropoutSeed).dropoutOffset(dropoutOffset);
    builder.computeDataType(computeDataType);
    if (outputDataType.has_value())
        builder.outputDataType(outputDataType.value());
    // The check at the top of the function ensures that the per-side tensors are empty in this
    // branch, so leaving them out loses nothing.
    if (sequenceLengths.has_value()) {
        builder.sequenceLengthsInput(sequenceLengths.value());
    } else {
        if (querySequenceLengths.has_value())
            builder.querySequenceLengthsInput(querySequenceLengths.value());
        if (keyValueSequenceLengths.has_value())
            builder.keyValueSequenceLengthsInput(keyValueSequenceLengths.value());
    }
    // Pointers to the arguments let one loop count the tensors without copying the optionals.
    const OptionalTensor *fp8[] = {&fp8DescaleQ, &fp8DescaleK, &fp8DescaleV, &fp8DescaleS, &fp8ScaleS, &fp8ScaleO, &fp8AmaxS, &fp8AmaxO};
    size_t given = 0;
    for (const OptionalTensor *tensor : fp8)
        given += tensor->has_value() ? 1 : 0;
    // A count of 8 enables FP8, 0 leaves it off, and 1 to 7 is an error: passing only the three
    // descale tensors for Q, K and V gives 3 and throws. The literal 8 must stay equal to the
    // length of the array, and it also guarantees that none of the value() calls meets an empty
    // optional.
    if (given == 8)
        builder.fp8ForwardScalingInputs(fp8DescaleQ.value(), fp8DescaleK.value(), fp8DescaleV.value(), fp8DescaleS.value(),
                                        fp8ScaleS.value(), fp8ScaleO.value(), fp8AmaxS.value(), fp8AmaxO.value());
    else if (given != 0)
        throw nb::value_error("ScaledDotProductAttention instance: FP8 forward requires all descale/scale/amax tensors.");
    // The layer is created in the raw storage that nanobind allocated for the Python object. If
    // build() throws, the constructor has not run and the exception goes on to the caller.
    new (self) ScaledDotProductAttention(builder.build());
}

// Maps an empty optional to Python None, where an unconditional value() would throw. The getters
// for the bias, sequence lengths and FP8 tensors go through it.
nb::object optionalTensor(const OptionalTensor &tensor) { return tensor.has_value() ? nb::cast(tensor.value()) : nb::none(); }
// Does the same for ragged inputs, so a getter for a ragged side can be called on a layer without
// one and yields None.
nb::object optionalRagged(const std::optional<RaggedTensor> &tensor) {
    return tensor.has_value() ? nb::cast(tensor.value()) : nb::none();
}

}  // namespace

// The base class CustomLayerBase must already be known to nanobind at this point, otherwise
// registering the derived class fails.
void bind_scaled_dot_product_attention(nb::module_ &layers) {
    using Sdpa = ScaledDotProductAttention;
    nb::class_<Sdpa, CustomLayerBase> sdpa(layers, "ScaledDotProductAttention");
    setPublicModule(sdpa, "kavo.layers");
    bindLayerCopyHooks(sdpa);
    // The nb::arg entries are matched to the parameters of construct by position, starting after
    // self. Many neighbours share a type, among them the eight FP8 tensors, so swapping two
    // entries would compile and silently bind a tensor to the wrong role.
    sdpa.def("__init__", &construct, nb::arg("network"), nb::arg("query_input"), nb::arg("key_input").none() = nb::none(),
             nb::arg("value_input").none() = nb::none(), nb::arg("bias_input").none() = nb::none(),
             nb::arg("tensor_layout").none() = nb::none(), nb::arg("mask_kind") = "none", nb::arg("diagonal_left_bound") = 0,
             nb::arg("diagonal_right_bound") = 0, nb::arg("use_alibi_mask") = false, nb::arg("attention_scale").none() = nb::none(),
             nb::arg("compute_data_type") = DataType::FP32, nb::arg("output_data_type").none() = nb::none(),
             nb::arg("sequence_lengths").none() = nb::none(), nb::arg("query_sequence_lengths").none() = nb::none(),
             nb::arg("key_value_sequence_lengths").none() = nb::none(), nb::arg("dropout_probability") = 0.0f,
             nb::arg("dropout_seed") = 0, nb::arg("dropout_offset") = 0, nb::arg("fp8_descale_q").none() = nb::none(),
             nb::arg("fp8_descale_k").none() = nb::none(), nb::arg("fp8_descale_v").none() = nb::none(),
             nb::arg("fp8_descale_s").none() = nb::none(), nb::arg("fp8_scale_s").none() = nb::none(),
             nb::arg("fp8_scale_o").none() = nb::none(), nb::arg("fp8_amax_s").none() = nb::none(),
             nb::arg("fp8_amax_o").none() = nb::none());
    sdpa.def(
        "get_feature_output",
        [](const Sdpa &self) -> nb::object {
            // A present ragged output takes precedence; otherwise the dense tensor is fetched by
            // its name and index 0.
            if (self.getRaggedOutput().has_value())
                return nb::cast(self.getRaggedOutput().value());
            return nb::cast(self.getOutput("feature_output", 0));
        },
        "Return the logical Tensor or RaggedTensor produced by this layer.");
    // Returns text, as the constructor takes text, so Python code does not need the C++ enum; the
    // mask getter below works the same way.
    sdpa.def("get_tensor_layout", [](const Sdpa &self) { return tensorLayoutText(self.getTensorLayout()); });
    sdpa.def("get_mask_kind", [](const Sdpa &self) { return maskKindName(self.getMaskKind()); });
    sdpa.def("get_diagonal_left_bound", &Sdpa::getDiagonalLeftBound);
    sdpa.def("get_diagonal_right_bound", &Sdpa::getDiagonalRightBound);
    sdpa.def("get_use_alibi_mask", &Sdpa::getUseAlibiMask);
    sdpa.def("get_attention_scale", &Sdpa::getAttentionScale);
    // The constructor takes the probability as a float, so widening exposes its rounding: a value
    // of 0.1 reads back as about 0.10000000149 and should not be compared for exact equality.
    sdpa.def("get_dropout_probability", [](const Sdpa &self) { return double(self.getDropoutProbability()); });
    sdpa.def("get_dropout_seed", &Sdpa::getDropoutSeed);
    sdpa.def("get_dropout_offset", &Sdpa::getDropoutOffset);
    sdpa.def("get_use_sequence_lengths", &Sdpa::getUseSequenceLengths);
    sdpa.def("get_use_ragged_input", &Sdpa::getUseRaggedInput);
    sdpa.def("get_query_is_ragged", &Sdpa::getQueryIsRagged);
    sdpa.def("get_key_value_is_ragged", &Sdpa::getKeyValueIsRagged);
    // The answer comes from the layer's input interface at index 0, which is searched for an entry
    // named "bias", and not from a separate flag.
    sdpa.def("get_use_bias", [](const Sdpa &self) { return self.getInputInterface(0).count("bias") != 0; });
    sdpa.def("get_bias_input", [](const Sdpa &self) { return optionalTensor(self.getBiasInput()); });
    sdpa.def("get_query_sequence_lengths_input", [](const Sdpa &self) { return optionalTensor(self.getQuerySequenceLengthsInput()); });
    sdpa.def("get_key_value_sequence_lengths_input",
             [](const Sdpa &self) { return optionalTensor(self.getKeyValueSequenceLengthsInput()); });
    sdpa.def("get_query_ragged_input", [](const Sdpa &self) { return optionalRagged(self.getQueryRaggedInput()); });
    sdpa.def("get_key_ragged_input", [](const Sdpa &self) { return optionalRagged(self.getKeyRaggedInput()); });
    sdpa.def("get_value_ragged_input", [](const Sdpa &self) { return optionalRagged(self.getValueRaggedInput()); });
    sdpa.def("get_use_fp8_forward_scaling", &Sdpa::getUseFp8ForwardScaling);
    // The position in this array is the index into getFp8Inputs(), so both must keep the same
    // order. Moving one name would make its getter return another tensor without any error.
    const char *fp8Getters[] = {"get_fp8_descale_q_input", "get_fp8_descale_k_input", "get_fp8_descale_v_input",
                                "get_fp8_descale_s_input", "get_fp8_scale_s_input",   "get_fp8_scale_o_input",
                                "get_fp8_amax_s_input",    "get_fp8_amax_o_input"};
    // The index is captured by value because the lambdas outlive the loop; a reference to i would
    // dangle by the time Python calls a getter.
    for (size_t i = 0; i < 8; ++i)
        sdpa.def(fp8Getters[i], [i](const Sdpa &self) { return optionalTensor(self.getFp8Inputs()[i]); });
    sdpa.def("get_compute_data_type", &Sdpa::getComputeDataType);
    sdpa.def("get_output_data_type", &Sdpa::getOutputDataType);
    // The text is attached to the class and not to __init__, so Python's help shows it as the
    // description of the layer itself.
    sdpa.doc() = sdpaDoc;
}

}  // namespace Kavo::PythonBindings
