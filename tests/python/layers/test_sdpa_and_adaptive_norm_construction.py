"""Construction of ScaledDotProductAttention and AdaptiveLayerNorm: arguments, defaults, every check
with its message, getters, and that a refused construction leaves the network as it was."""

import copy
import json
import re

import pytest

import kavo
from kavo import DataType
from kavo.layers import AdaptiveLayerNorm, CustomLayer, MultiConnectionLayer, NetworkInput, RaggedNetworkInput, ScaledDotProductAttention

FP8 = ["fp8_descale_q", "fp8_descale_k", "fp8_descale_v", "fp8_descale_s", "fp8_scale_s", "fp8_scale_o", "fp8_amax_s", "fp8_amax_o"]


@pytest.fixture
def net():
    return kavo.Network("layers")


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def dense(net, name, shape, data_type=DataType.fp32):
    return NetworkInput(net, name, shape, data_type).get_feature_output()


def signature_of(function):
    signature = function.__doc__.split("\n")[0]
    return re.findall(r"(\w+): [^,=)]+?(?:\s*=\s*([^,)]+))?(?=,|\))", signature[signature.index("(self, ") + 7:])


# ---------------------------------------------------------------- ScaledDotProductAttention

def test_sdpa_signature_and_docstring():
    assert signature_of(ScaledDotProductAttention.__init__) == [
        ("network", ""), ("query_input", ""), ("key_input", "None"), ("value_input", "None"), ("bias_input", "None"),
        ("tensor_layout", "None"), ("mask_kind", "'none'"), ("diagonal_left_bound", "0"), ("diagonal_right_bound", "0"),
        ("use_alibi_mask", "False"), ("attention_scale", "None"), ("compute_data_type", "DataType.fp32"), ("output_data_type", "None"),
        ("sequence_lengths", "None"), ("query_sequence_lengths", "None"), ("key_value_sequence_lengths", "None"),
        ("dropout_probability", "0.0"), ("dropout_seed", "0"), ("dropout_offset", "0")] + [(name, "None") for name in FP8]
    doc = ScaledDotProductAttention.__doc__
    assert doc.startswith("\ncuDNN-backed scaled dot-product attention layer for already-projected Q/K/V tensors.\n")
    for phrase in ("bhsd", "bshd", "[max_total_values, heads, head_dim]", "B x Hq x Sq x Skv", "E4M3", "paged KV cache"):
        assert phrase in doc
    assert ScaledDotProductAttention.__module__ == "kavo.layers" and issubclass(ScaledDotProductAttention, CustomLayer)
    assert ScaledDotProductAttention.get_feature_output.__doc__.endswith("Return the logical Tensor or RaggedTensor produced by this layer.")


def test_sdpa_defaults_are_self_attention(net):
    x = dense(net, "x", [2, 5, 4], DataType.fp16)
    layer = ScaledDotProductAttention(net, x)
    assert layer.get_tensor_layout() == "bhsd" and layer.get_mask_kind() == "none"
    assert layer.get_diagonal_left_bound() == layer.get_diagonal_right_bound() == 0 and not layer.get_use_alibi_mask()
    assert layer.get_attention_scale() is None and layer.get_dropout_probability() == 0.0
    assert layer.get_dropout_seed() == layer.get_dropout_offset() == 0
    assert not layer.get_use_sequence_lengths() and not layer.get_use_ragged_input()
    assert not layer.get_query_is_ragged() and not layer.get_key_value_is_ragged()
    assert not layer.get_use_bias() and layer.get_bias_input() is None
    assert layer.get_query_sequence_lengths_input() is None and layer.get_key_value_sequence_lengths_input() is None
    assert layer.get_query_ragged_input() is layer.get_key_ragged_input() is layer.get_value_ragged_input() is None
    assert not layer.get_use_fp8_forward_scaling() and all(getattr(layer, f"get_{name}_input")() is None for name in FP8)
    assert layer.get_compute_data_type() is DataType.fp32 and layer.get_output_data_type() is DataType.fp16
    output = layer.get_feature_output()
    assert isinstance(output, kavo.Tensor) and output.get_dimensions() == [2, 5, 4] and output.get_data_type() is DataType.fp16
    assert layer.get_parameters() == [] and copy.copy(layer).get_id() == layer.get_id()


def test_sdpa_settings_are_kept(net):
    q, k, v = dense(net, "q", [4, 3, 8]), dense(net, "k", [2, 6, 8]), dense(net, "v", [2, 6, 5])
    bias, lengths = dense(net, "bias", [4, 1, 6]), dense(net, "len", [1], DataType.int32)
    layer = ScaledDotProductAttention(net, q, k, v, bias_input=bias, mask_kind="causal_top_left", diagonal_right_bound=2,
                                      use_alibi_mask=False, attention_scale=0.5, output_data_type=DataType.fp16,
                                      sequence_lengths=lengths, dropout_probability=0.25, dropout_seed=-3, dropout_offset=4)
    assert layer.get_use_bias() and layer.get_bias_input() == bias and layer.get_diagonal_right_bound() == 2
    assert layer.get_attention_scale() == 0.5 and layer.get_dropout_probability() == 0.25
    assert (layer.get_dropout_seed(), layer.get_dropout_offset()) == (-3, 4)
    assert layer.get_use_sequence_lengths() and layer.get_query_sequence_lengths_input() == lengths
    assert layer.get_key_value_sequence_lengths_input() == lengths
    assert layer.get_feature_output().get_dimensions() == [4, 3, 5] and layer.get_output_data_type() is DataType.fp16


def test_sdpa_ragged_inputs(net):
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [2, 4], max_total_values=9, batch_size=3)
    layer = ScaledDotProductAttention(net, tokens)
    assert layer.get_tensor_layout() == "bshd" and layer.get_use_ragged_input()
    assert layer.get_query_ragged_input().offsets == tokens.offsets and layer.get_key_ragged_input() is not None
    output = layer.get_feature_output()
    assert isinstance(output, kavo.RaggedTensor) and output.trailing_dimensions == [2, 4] and output.offsets == tokens.offsets
    dense_query = ScaledDotProductAttention(net, dense(net, "q", [5, 2, 4]), tokens, tokens)
    assert not dense_query.get_query_is_ragged() and dense_query.get_key_value_is_ragged()
    assert isinstance(dense_query.get_feature_output(), kavo.Tensor)


def test_sdpa_fp8_inputs_are_kept(net):
    q = dense(net, "q", [2, 3, 16], DataType.fp8_e4m3)
    scales = {name: dense(net, name, [1]) for name in FP8}
    layer = ScaledDotProductAttention(net, q, **scales)
    assert layer.get_use_fp8_forward_scaling() and layer.get_output_data_type() is DataType.fp8_e4m3
    assert all(getattr(layer, f"get_{name}_input")() == scales[name] for name in FP8)


SDPA_MASK = ("ScaledDotProductAttention mask_kind must be one of: none, causal_top_left, causal_bottom_right, sliding_window_top_left, "
             "sliding_window_bottom_right.")
SDPA_BODY_ERRORS = {
    "both sequence-length forms": (dict(sequence_lengths="len", query_sequence_lengths="len"), ValueError,
                                   "ScaledDotProductAttention instance: use either sequence_lengths or explicit query/key_value "
                                   "sequence_lengths inputs, not both."),
    "scale zero": (dict(attention_scale=0.0), ValueError, "ScaledDotProductAttention instance: attention_scale must be finite and > 0."),
    "scale negative": (dict(attention_scale=-1.0), ValueError, "ScaledDotProductAttention instance: attention_scale must be finite and > 0."),
    "scale infinite": (dict(attention_scale=float("inf")), ValueError,
                       "ScaledDotProductAttention instance: attention_scale must be finite and > 0."),
    "scale NaN": (dict(attention_scale=float("nan")), ValueError, "ScaledDotProductAttention instance: attention_scale must be finite and > 0."),
    "dropout one": (dict(dropout_probability=1.0), ValueError,
                    "ScaledDotProductAttention instance: dropout_probability must be finite and in [0, 1)."),
    "dropout NaN": (dict(dropout_probability=float("nan")), ValueError,
                    "ScaledDotProductAttention instance: dropout_probability must be finite and in [0, 1)."),
    "negative offset with dropout": (dict(dropout_probability=0.1, dropout_offset=-1), ValueError,
                                     "ScaledDotProductAttention instance: dropout_offset must be non-negative when dropout is enabled."),
    "query kind": (dict(query_input=3), TypeError, "ScaledDotProductAttention query_input must be kavo.Tensor or kavo.RaggedTensor."),
    "key without value": (dict(key_input="x"), ValueError, "ScaledDotProductAttention key_input and value_input must be provided together."),
    "value kind": (dict(key_input="x", value_input=2), TypeError,
                   "ScaledDotProductAttention key_input/value_input must be kavo.Tensor or kavo.RaggedTensor."),
    "dense key, ragged value": (dict(key_input="x", value_input="r"), TypeError,
                                "ScaledDotProductAttention key_input and value_input must both be dense or both be ragged."),
    "layout case": (dict(tensor_layout="BHSD"), ValueError, "ScaledDotProductAttention tensor_layout must be one of: bhsd, bshd."),
    "mask name": (dict(mask_kind="causal"), ValueError, SDPA_MASK),
    "seven fp8 tensors": ({name: "len" for name in FP8[:7]}, ValueError,
                          "ScaledDotProductAttention instance: FP8 forward requires all descale/scale/amax tensors."),
}


@pytest.mark.parametrize("options, error, message", SDPA_BODY_ERRORS.values(), ids=SDPA_BODY_ERRORS.keys())
def test_sdpa_body_checks(net, options, error, message):
    tensors = {"x": dense(net, "x", [2, 4, 3]), "len": dense(net, "len", [1], DataType.int32),
               "r": RaggedNetworkInput(net, "r", DataType.fp32, [2, 3], max_total_values=8, batch_size=2)}
    arguments = dict(network=net, query_input=tensors["x"])
    arguments.update({name: tensors.get(value, value) if isinstance(value, str) and name != "tensor_layout" and name != "mask_kind"
                      else value for name, value in options.items()})
    before = layer_count(net)
    with pytest.raises(error) as raised:
        ScaledDotProductAttention(**arguments)
    assert str(raised.value) == message
    assert layer_count(net) == before


def test_sdpa_accepted_edges(net):
    x = dense(net, "x", [2, 4, 3])
    assert ScaledDotProductAttention(net, x, dropout_probability=0.999).get_dropout_probability() == pytest.approx(0.999)
    # -0.0 counts as no dropout, so the offset is not looked at.
    assert ScaledDotProductAttention(net, x, dropout_probability=-0.0, dropout_offset=-1).get_dropout_offset() == 0
    assert ScaledDotProductAttention(net, x, diagonal_left_bound=0).get_diagonal_left_bound() == 0
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ScaledDotProductAttention(net, None)


SDPA_BUILD_ERRORS = {
    "head dimensions differ": (dict(key_input=[2, 5, 4], value_input=[2, 5, 3]),
                               "ScaledDotProductAttention instance: query_input and key_input must have the same head_dim, but they have 3 "
                               "and 4."),
    "heads not a multiple": (dict(key_input=[3, 5, 3], value_input=[3, 5, 3]),
                             "ScaledDotProductAttention instance: the query heads (2) must be a multiple of the key/value heads (3)."),
    "keys and values differ": (dict(key_input=[2, 5, 3], value_input=[2, 6, 3]),
                               "ScaledDotProductAttention instance: key_input and value_input must have the same heads and sequence length."),
    "wrong rank": (dict(query_input=[4, 3]),
                   "ScaledDotProductAttention instance: query_input must be a 3-D [heads, sequence, head_dim] tensor (no batch) with no "
                   "zero dimension, but it is\nDataType fp32\nDimensions [4 3]\n"),
    "alibi without a mask": (dict(use_alibi_mask=True),
                             "ScaledDotProductAttention instance: use_alibi_mask requires a causal or sliding-window mask_kind with "
                             "diagonal_right_bound == 0."),
    "bias shape": (dict(bias_input=[2, 4, 3]),
                   "ScaledDotProductAttention instance: bias_input must have the logical shape [1 or num_heads, 1 or Sq, 1 or Skv] (a "
                   "ragged side's extent is its max_values_per_row), but it is\nDataType fp32\nDimensions [2 4 3]\n"),
    "bottom-right with bias": (dict(mask_kind="causal_bottom_right", bias_input=[1, 1, 4]),
                               "ScaledDotProductAttention instance: bottom-right masks require the score bias, ALiBi and attention dropout "
                               "to be off."),
    "fp8 without scaling": (dict(query_input=("fp8", [2, 4, 16])),
                            "ScaledDotProductAttention instance: FP8 query, key and value require the eight FP8 forward scaling tensors."),
}


@pytest.mark.parametrize("options, message", SDPA_BUILD_ERRORS.values(), ids=SDPA_BUILD_ERRORS.keys())
def test_sdpa_description_checks_leave_the_network_unchanged(net, options, message):
    arguments = dict(network=net, query_input=dense(net, "q", [2, 4, 3]))
    for index, (name, value) in enumerate(options.items()):
        if isinstance(value, tuple):
            value = dense(net, f"t{index}", value[1], DataType.fp8_e4m3)
        elif isinstance(value, list):
            value = dense(net, f"t{index}", value)
        arguments[name] = value
    before = layer_count(net)
    with pytest.raises(ValueError) as raised:
        ScaledDotProductAttention(**arguments)
    assert str(raised.value) == message
    assert layer_count(net) == before


# ---------------------------------------------------------------- AdaptiveLayerNorm

def test_adaptive_layer_norm_signature_docstring_and_getters(net):
    assert signature_of(AdaptiveLayerNorm.__init__) == [
        ("network", ""), ("feature_input", ""), ("scale_input", ""), ("bias_input", ""), ("normalized_shape", "None"),
        ("epsilon", "1e-05"), ("scale_bias_data_type", "DataType.fp32")]
    assert AdaptiveLayerNorm.__module__ == "kavo.layers" and issubclass(AdaptiveLayerNorm, MultiConnectionLayer)
    assert not issubclass(AdaptiveLayerNorm, kavo.layers.TrainableLayer)
    doc = AdaptiveLayerNorm.__doc__
    assert doc.startswith("\n") and doc.endswith("\n") and "Parameters\n----------" in doc and "normalized_shape" in doc
    assert AdaptiveLayerNorm.get_feature_output.__doc__.endswith(
        "Return the output tensor produced by this layer. Ragged inputs return a kavo.RaggedTensor.")
    x, s, b = dense(net, "x", [4, 16]), dense(net, "s", [16]), dense(net, "b", [16])
    layer = AdaptiveLayerNorm(net, x, s, b)
    assert layer.get_normalized_shape() == [16] and layer.get_epsilon() == 1e-5 and layer.get_scale_bias_data_type() is DataType.fp32
    assert not layer.get_use_ragged() and layer.get_data_input() == x
    assert layer.get_scale_input() == s and layer.get_bias_input() == b
    assert isinstance(layer.get_feature_output(), kavo.Tensor) and layer.get_feature_output().get_dimensions() == [4, 16]
    shaped = AdaptiveLayerNorm(net, x, dense(net, "s2", [4, 16]), dense(net, "b2", [4, 16]), normalized_shape=(4, 16), epsilon=0.5)
    assert shaped.get_normalized_shape() == [4, 16] and shaped.get_epsilon() == 0.5
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [64], max_total_values=10, batch_size=2)
    ragged = AdaptiveLayerNorm(net, tokens, dense(net, "s3", [64]), dense(net, "b3", [64]))
    assert ragged.get_use_ragged() and ragged.get_normalized_shape() == [64]
    assert isinstance(ragged.get_feature_output(), kavo.RaggedTensor) and ragged.get_feature_output().offsets == tokens.offsets


ALN_ERRORS = {
    "epsilon zero": (dict(epsilon=0.0), ValueError, "AdaptiveLayerNorm instance: epsilon must be > 0."),
    "epsilon negative": (dict(epsilon=-1.0), ValueError, "AdaptiveLayerNorm instance: epsilon must be > 0."),
    "epsilon NaN": (dict(epsilon=float("nan")), ValueError, "AdaptiveLayerNorm instance: epsilon must be > 0."),
    "epsilon before the input kind": (dict(epsilon=0.0, feature_input=3), ValueError, "AdaptiveLayerNorm instance: epsilon must be > 0."),
    "feature input kind": (dict(feature_input=None), TypeError, "AdaptiveLayerNorm feature_input must be kavo.Tensor or kavo.RaggedTensor."),
    "normalized shape str": (dict(normalized_shape="16"), TypeError,
                             "AdaptiveLayerNorm() argument 'normalized_shape': expected Sequence[int] or None, got str"),
    "normalized shape not trailing": (dict(normalized_shape=[4]), ValueError,
                                      "AdaptiveLayerNorm instance: normalized_shape [4] must be the trailing dimensions of feature_input [4 16]."),
    "scale shape": (dict(scale_input=[8]), ValueError,
                    "AdaptiveLayerNorm instance: scale_input must be an fp32 tensor of dimensions normalized_shape [16] (one per example, "
                    "or per row of a ragged input), but it is\nDataType fp32\nDimensions [8]\n"),
    "bias type": (dict(bias_input=([16], DataType.fp16)), ValueError,
                  "AdaptiveLayerNorm instance: bias_input must be an fp32 tensor of dimensions normalized_shape [16] (one per example, or "
                  "per row of a ragged input), but it is\nDataType fp16\nDimensions [16]\n"),
    "scale and bias type": (dict(scale_bias_data_type=DataType.fp16), ValueError,
                            "AdaptiveLayerNorm instance: scale_bias_data_type must be fp32."),
    "ragged with two channel dimensions": (dict(feature_input="ragged"), ValueError,
                                           "AdaptiveLayerNorm instance: a ragged feature_input must have exactly one trailing channel "
                                           "dimension, but its values are\nDataType fp32\nDimensions [10 4 16]\n"),
}


@pytest.mark.parametrize("options, error, message", ALN_ERRORS.values(), ids=ALN_ERRORS.keys())
def test_adaptive_layer_norm_checks_leave_the_network_unchanged(net, options, error, message):
    arguments = dict(network=net, feature_input=dense(net, "x", [4, 16]), scale_input=dense(net, "s", [16]),
                     bias_input=dense(net, "b", [16]))
    for index, (name, value) in enumerate(options.items()):
        if value == "ragged":
            value = RaggedNetworkInput(net, "r", DataType.fp32, [4, 16], max_total_values=10, batch_size=2)
        elif name.endswith("_input") and isinstance(value, list):
            value = dense(net, f"t{index}", value)
        elif name.endswith("_input") and isinstance(value, tuple):
            value = dense(net, f"t{index}", *value)
        arguments[name] = value
    before = layer_count(net)
    with pytest.raises(error) as raised:
        AdaptiveLayerNorm(**arguments)
    assert str(raised.value) == message
    assert layer_count(net) == before
