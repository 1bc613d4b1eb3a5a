"""Construction of Attention: arguments, defaults, every check with its message, getters, the
epilogue input functions, and that a refused construction leaves the network as it was."""

import copy
import json
import re

import pytest

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import Attention, CustomLayer, NetworkInput, RaggedNetworkInput
from kavo.physical import DynamicExpression, Expression

PARAMETERS = [
    ("network", None), ("query_input", None), ("key_input", None), ("value_input", None), ("num_heads", None),
    ("num_key_value_heads", "None"), ("head_dim", "None"), ("value_dim", "None"), ("output_features", "None"), ("has_bias", "False"),
    ("mask_kind", "'none'"), ("diagonal_left_bound", "0"), ("diagonal_right_bound", "0"), ("use_alibi_mask", "False"),
    ("attention_scale", "None"), ("use_rope", "False"), ("rope_rotary_dim", "0"), ("rope_base", "10000.0"),
    ("rope_position_offset", "0"), ("rope_interleaved", "False"), ("rope_scaling_kind", "'none'"), ("rope_scaling_factor", "1.0"),
    ("rope_original_max_position_embeddings", "0"), ("rope_attention_factor", "None"), ("rope_yarn_beta_fast", "32.0"),
    ("rope_yarn_beta_slow", "1.0"), ("rope_llama3_low_freq_factor", "1.0"), ("rope_llama3_high_freq_factor", "4.0"),
    ("rope_long_rope_short_factors", "[]"), ("rope_long_rope_long_factors", "[]"), ("weights_data_type", "None"),
    ("compute_data_type", "DataType.fp32"), ("output_data_type", "None"), ("weights_initializer", "None"), ("bias_initializer", "None"),
    ("optimizer", "None"), ("rope_in_place", "False"), ("sdpa_dropout_probability", "0.0"), ("sdpa_dropout_seed", "0"),
    ("sdpa_dropout_offset", "0"), ("query_sequence_lengths", "None"), ("key_value_sequence_lengths", "None"),
    ("score_bias_input", "None"), ("epilogue", "None"), ("epilogue_inputs", "None"), ("rope_query_position_offset", "None"),
    ("rope_key_position_offset", "None"), ("rope_query_position_offsets", "None"), ("rope_key_position_offsets", "None"),
    ("output_dropout_probability", "0.0"), ("output_dropout_seed", "None"), ("residual_input", "None"),
    ("dropout_probability", "None"), ("dropout_seed", "None"), ("dropout_offset", "None"),
]


@pytest.fixture
def net():
    return kavo.Network("attention")


@pytest.fixture
def x(net):
    return NetworkInput(net, "x", [4, 8], DataType.fp32).get_feature_output()


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def test_signature_lists_every_argument_with_its_default():
    signature = Attention.__init__.__doc__.split("\n")[0]
    arguments = re.findall(r"(\w+): [^,=)]+?(?:\s*=\s*((?:\[\])|[^,)]+))?(?=,|\))", signature[signature.index("(self, ") + 7:])
    assert [(name, default or None) for name, default in arguments] == PARAMETERS
    assert "weights_initializer: kavo.initializers.Initializer | None" in signature
    assert "optimizer: kavo.optimizers.Optimizer | None" in signature


def test_class_and_docstrings():
    assert Attention.__module__ == "kavo.layers" and issubclass(Attention, CustomLayer)
    assert Attention.__doc__ is None
    doc = Attention.__init__.__doc__
    assert ("\nPublic transformer attention layer built from learned Q/K/V/O projections and the\n"
            "cuDNN scaled-dot-product attention stage.\n") in doc
    for phrase in ("MHA", "GQA", "MQA", "16,777,216", "B * Hq * Sq * Skv", "residual_input + dropout(", "ScaledDotProductAttention"):
        assert phrase in doc
    assert Attention.epilogue_input.__doc__.endswith(
        "Return the primary output-projection input expression expected by an Attention epilogue.")
    assert Attention.epilogue_aux_input.__doc__.endswith("Return a named auxiliary tensor input expression for an Attention epilogue.")


def test_defaults(net, x):
    layer = Attention(net, x, x, x, 2)
    assert (layer.get_num_heads(), layer.get_num_key_value_heads(), layer.get_head_dim(), layer.get_value_dim(),
            layer.get_output_features()) == (2, 2, 4, 4, 8)
    assert not layer.get_has_bias() and layer.get_mask_kind() == "none" and not layer.get_use_alibi_mask()
    assert layer.get_diagonal_left_bound() == layer.get_diagonal_right_bound() == 0 and layer.get_attention_scale() is None
    assert not layer.get_use_rope() and not layer.get_rope_in_place() and layer.get_rope_scaling_kind() == "none"
    assert layer.get_rope_scaling_factor() == 1.0 and layer.get_rope_original_max_position_embeddings() == 0
    assert layer.get_rope_query_position_offset() == layer.get_rope_key_position_offset() == 0
    assert layer.get_rope_query_position_offsets_input() is None and layer.get_rope_key_position_offsets_input() is None
    assert layer.get_sdpa_dropout_probability() == layer.get_dropout_probability() == 0.0
    assert layer.get_sdpa_dropout_seed() == layer.get_dropout_seed() == 0 == layer.get_sdpa_dropout_offset() == layer.get_dropout_offset()
    assert layer.get_output_dropout_probability() == 0.0 and layer.get_output_dropout_seed() == 0
    assert not layer.get_use_residual() and layer.get_residual_input() is None
    assert not layer.get_use_ragged() and not layer.get_query_ragged() and not layer.get_key_value_ragged()
    assert layer.get_query_input() == x and layer.get_key_input() == x and layer.get_value_input() == x
    assert not layer.get_use_score_bias() and layer.get_score_bias_input() is None
    assert not layer.get_use_sequence_lengths() and layer.get_query_sequence_lengths_input() is None
    assert layer.get_key_value_sequence_lengths_input() is None
    assert layer.get_weights_data_type() is DataType.fp32 is layer.get_compute_data_type() is layer.get_output_data_type()
    assert not layer.get_has_epilogue() and layer.get_epilogue_input_names() == []
    assert layer.is_training_dropout_enabled()
    output = layer.get_feature_output()
    assert isinstance(output, kavo.Tensor) and output.get_dimensions() == [4, 8]
    assert layer.get_output("feature_output") == output and layer.get_output_names() == ["feature_output"]
    assert layer.get_input_names() == ["query_input", "key_input", "value_input"]
    assert isinstance(layer._debug_expression(), DynamicExpression)
    parameters = {p.name: json.loads(p.get_architecture_json())["shape"] for p in layer.get_parameters()}
    assert parameters == {"query_weights": [8, 8], "key_weights": [8, 8], "value_weights": [8, 8], "output_weights": [8, 8]}


def test_settings_are_kept(net, x):
    kv = NetworkInput(net, "kv", [6, 5], DataType.fp32).get_feature_output()
    bias = NetworkInput(net, "bias", [4, 1, 6], DataType.fp32).get_feature_output()
    q_lengths = NetworkInput(net, "ql", [1], DataType.int32).get_feature_output()
    kv_lengths = NetworkInput(net, "kvl", [1], DataType.int32).get_feature_output()
    scale = NetworkInput(net, "scale", [4, 3], DataType.fp32).get_feature_output()
    layer = Attention(net, x, kv, kv, 4, num_key_value_heads=2, head_dim=2, value_dim=3, output_features=3, has_bias=True,
                      mask_kind="sliding_window_top_left", diagonal_left_bound=2, use_alibi_mask=True, attention_scale=0.25,
                      use_rope=True, rope_scaling_kind="long_rope", rope_scaling_factor=2.0, rope_original_max_position_embeddings=16,
                      rope_long_rope_short_factors=[1.0], rope_long_rope_long_factors=[2.0], rope_in_place=True,
                      rope_query_position_offset=4, sdpa_dropout_probability=0.1, sdpa_dropout_seed=9, sdpa_dropout_offset=3,
                      output_dropout_probability=0.5, output_dropout_seed=12, score_bias_input=bias,
                      query_sequence_lengths=q_lengths, key_value_sequence_lengths=kv_lengths,
                      epilogue=Attention.epilogue_input() * Attention.epilogue_aux_input("scale"), epilogue_inputs={"scale": scale},
                      weights_initializer=UniformRandom(-1, 1), optimizer=kavo.optimizers.Sgd(0.1))
    assert (layer.get_num_heads(), layer.get_num_key_value_heads(), layer.get_head_dim(), layer.get_value_dim(),
            layer.get_output_features()) == (4, 2, 2, 3, 3)
    assert layer.get_mask_kind() == "sliding_window_top_left" and layer.get_diagonal_left_bound() == 2 and layer.get_use_alibi_mask()
    assert layer.get_attention_scale() == 0.25 and layer.get_use_rope() and layer.get_rope_in_place()
    assert layer.get_rope_scaling_kind() == "longrope" and layer.get_rope_scaling_factor() == 2.0
    assert layer.get_rope_original_max_position_embeddings() == 16
    assert layer.get_rope_query_position_offset() == 4 and layer.get_rope_key_position_offset() == 0
    assert layer.get_sdpa_dropout_probability() == pytest.approx(0.1) == layer.get_dropout_probability()
    assert layer.get_dropout_probability() == 0.10000000149011612
    assert (layer.get_sdpa_dropout_seed(), layer.get_sdpa_dropout_offset()) == (9, 3)
    assert layer.get_output_dropout_probability() == 0.5 and layer.get_output_dropout_seed() == 12
    assert layer.get_use_score_bias() and layer.get_score_bias_input() == bias
    assert layer.get_use_sequence_lengths() and layer.get_query_sequence_lengths_input() == q_lengths
    assert layer.get_key_value_sequence_lengths_input() == kv_lengths
    assert layer.get_has_epilogue() and layer.get_epilogue_input_names() == ["scale"]
    assert layer.get_feature_output().get_dimensions() == [4, 3] and layer.get_key_input() == kv and layer.get_value_input() == kv
    assert sorted(p.name for p in layer.get_parameters()) == sorted(
        f"{projection}_{kind}" for projection in ("query", "key", "value", "output") for kind in ("weights", "biases"))
    assert all(p.has_optimizer() for p in layer.get_parameters())


def test_ragged_sides(net):
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [8], max_total_values=10, batch_size=2)
    memory = RaggedNetworkInput(net, "memory", DataType.fp32, [6], max_total_values=12, batch_size=2)
    dense = NetworkInput(net, "d", [5, 6], DataType.fp32).get_feature_output()
    both = Attention(net, tokens, memory, memory, 2)
    assert both.get_use_ragged() and both.get_query_ragged() and both.get_key_value_ragged()
    assert isinstance(both.get_query_input(), kavo.RaggedTensor) and both.get_query_input().offsets == tokens.offsets
    assert isinstance(both.get_key_input(), kavo.RaggedTensor) and isinstance(both.get_value_input(), kavo.RaggedTensor)
    output = both.get_feature_output()
    assert isinstance(output, kavo.RaggedTensor) and output.offsets == tokens.offsets and output.trailing_dimensions == [8]
    key_value_only = Attention(net, NetworkInput(net, "q", [3, 8], DataType.fp32).get_feature_output(), memory, memory, 2)
    assert key_value_only.get_use_ragged() and not key_value_only.get_query_ragged()
    assert isinstance(key_value_only.get_feature_output(), kavo.Tensor)
    query_only = Attention(net, tokens, dense, dense, 2, residual_input=tokens)
    assert query_only.get_query_ragged() and not query_only.get_key_value_ragged()
    assert isinstance(query_only.get_residual_input(), kavo.RaggedTensor)


def test_copies_share_identity_and_dropout_switch(net, x):
    layer = Attention(net, x, x, x, 2)
    duplicate = copy.copy(layer)
    assert duplicate.get_id() == layer.get_id()
    duplicate.set_training_dropout_enabled(False)
    assert not layer.is_training_dropout_enabled()
    with pytest.raises(TypeError):
        layer.set_training_dropout_enabled(0)


def test_dropout_aliases(net, x):
    assert Attention(net, x, x, x, 2, dropout_probability=0.1).get_sdpa_dropout_probability() == 0.10000000149011612
    assert Attention(net, x, x, x, 2, sdpa_dropout_probability=0.1, dropout_probability=0.1).get_dropout_probability() > 0
    layer = Attention(net, x, x, x, 2, sdpa_dropout_probability=0.2, dropout_seed=4, sdpa_dropout_offset=0, dropout_offset=6)
    assert (layer.get_dropout_seed(), layer.get_dropout_offset()) == (4, 6)
    # Without dropout no seed or offset is passed on.
    unused = Attention(net, x, x, x, 2, sdpa_dropout_seed=5, sdpa_dropout_offset=7, output_dropout_seed=3)
    assert (unused.get_sdpa_dropout_seed(), unused.get_sdpa_dropout_offset(), unused.get_output_dropout_seed()) == (0, 0, 0)
    drawn = Attention(net, x, x, x, 2, output_dropout_probability=0.3)
    assert drawn.get_output_dropout_seed() != 0 or drawn.get_output_dropout_probability() == pytest.approx(0.3)


def test_rope_kinds_and_aliases(net, x):
    assert Attention(net, x, x, x, 2, use_rope=True, rope_scaling_kind="dynamic", rope_scaling_factor=2.0,
                     rope_original_max_position_embeddings=8).get_rope_scaling_kind() == "dynamic_ntk"
    # Without use_rope the scaling kind is not looked at.
    assert Attention(net, x, x, x, 2, rope_scaling_kind="Linear").get_rope_scaling_kind() == "none"
    offsets = Attention(net, x, x, x, 2, use_rope=True, rope_position_offset=5, rope_key_position_offset=2)
    assert (offsets.get_rope_query_position_offset(), offsets.get_rope_key_position_offset()) == (5, 2)


MASK_MESSAGE = ("Attention mask_kind must be one of: none, causal_top_left, causal_bottom_right, sliding_window_top_left, "
                "sliding_window_bottom_right.")
ROPE_MESSAGE = "Attention rope_scaling_kind must be one of: none, linear, dynamic_ntk, yarn, longrope, llama3."
BODY_ERRORS = {
    "num_heads 0": (dict(num_heads=0), ValueError, "Attention instance: num_heads must be > 0."),
    "num_heads 0 before input kinds": (dict(num_heads=0, query_input=3), ValueError, "Attention instance: num_heads must be > 0."),
    "num_key_value_heads 0": (dict(num_key_value_heads=0), ValueError, "Attention instance: num_key_value_heads must be > 0."),
    "head_dim 0": (dict(head_dim=0), ValueError, "Attention instance: head_dim must be > 0."),
    "value_dim 0": (dict(value_dim=0), ValueError, "Attention instance: value_dim must be > 0."),
    "output_features 0": (dict(output_features=0), ValueError, "Attention instance: output_features must be > 0."),
    "legacy probability disagrees": (dict(sdpa_dropout_probability=0.2, dropout_probability=0.1), ValueError,
                                     "Attention instance: sdpa_dropout_probability and legacy dropout_probability disagree."),
    "legacy probability NaN": (dict(sdpa_dropout_probability=float("nan"), dropout_probability=0.1), ValueError,
                               "Attention instance: sdpa_dropout_probability and legacy dropout_probability disagree."),
    "probability 1": (dict(sdpa_dropout_probability=1.0), ValueError,
                      "Attention instance: sdpa_dropout_probability must be finite and in [0, 1)."),
    "probability NaN": (dict(dropout_probability=float("nan")), ValueError,
                        "Attention instance: sdpa_dropout_probability must be finite and in [0, 1)."),
    "probability infinite": (dict(sdpa_dropout_probability=float("inf")), ValueError,
                             "Attention instance: sdpa_dropout_probability must be finite and in [0, 1)."),
    "output probability negative": (dict(output_dropout_probability=-0.1), ValueError,
                                    "Attention instance: output_dropout_probability must be finite and in [0, 1)."),
    "legacy seed disagrees": (dict(sdpa_dropout_seed=1, dropout_seed=2), ValueError,
                              "Attention instance: sdpa_dropout_seed and legacy dropout_seed disagree."),
    "legacy offset disagrees": (dict(sdpa_dropout_offset=1, dropout_offset=2), ValueError,
                                "Attention instance: sdpa_dropout_offset and legacy dropout_offset disagree."),
    "one sequence length": (dict(query_sequence_lengths="lengths"), ValueError,
                            "Attention instance: query_sequence_lengths and key_value_sequence_lengths must be provided together."),
    "rope offset without rope": (dict(rope_query_position_offset=0), ValueError,
                                 "Attention instance: RoPE position offsets require use_rope=True."),
    "rope offsets tensor without rope": (dict(rope_key_position_offsets="lengths"), ValueError,
                                         "Attention instance: RoPE position offsets require use_rope=True."),
    "query kind": (dict(query_input=3), TypeError, "Attention query_input must be kavo.Tensor or kavo.RaggedTensor."),
    "key kind": (dict(key_input="k"), TypeError, "Attention key_input must be kavo.Tensor or kavo.RaggedTensor."),
    "value kind": (dict(value_input=None), TypeError, "Attention value_input must be kavo.Tensor or kavo.RaggedTensor."),
    "mask kind case": (dict(mask_kind="Causal_Top_Left"), ValueError, MASK_MESSAGE),
    "mask kind unknown": (dict(mask_kind="causal"), ValueError, MASK_MESSAGE),
    "residual kind": (dict(residual_input=[1]), TypeError, "Attention residual_input must be kavo.Tensor, kavo.RaggedTensor, or None."),
    "epilogue inputs list": (dict(epilogue_inputs=[1]), TypeError,
                             "Attention() argument 'epilogue_inputs': expected dict[str, kavo.Tensor] or None, got list"),
    "epilogue inputs key": (dict(epilogue_inputs={1: 2}), TypeError, "Attention() argument 'epilogue_inputs' key[0]: expected str, got int"),
    "epilogue inputs value": (dict(epilogue_inputs={"a": 2.0}), TypeError,
                              "Attention() argument 'epilogue_inputs'[a]: expected kavo.Tensor, got float"),
    "epilogue kind": (dict(epilogue=3), TypeError, "Attention() argument 'epilogue': expected kavo.physical.Expression or None, got int"),
    "rope scaling kind": (dict(use_rope=True, rope_scaling_kind="ntk"), ValueError, ROPE_MESSAGE),
}


@pytest.mark.parametrize("options, error, message", BODY_ERRORS.values(), ids=BODY_ERRORS.keys())
def test_body_checks(net, x, options, error, message):
    lengths = NetworkInput(net, "lengths", [1], DataType.int32).get_feature_output()
    arguments = dict(network=net, query_input=x, key_input=x, value_input=x, num_heads=2)
    arguments.update({name: lengths if value == "lengths" else value for name, value in options.items()})
    before = layer_count(net)
    with pytest.raises(error) as raised:
        Attention(**arguments)
    assert str(raised.value) == message
    assert layer_count(net) == before


@pytest.mark.parametrize("options", [dict(num_heads=-1), dict(num_heads=2.5), dict(has_bias=1), dict(mask_kind=None),
                                     dict(sdpa_dropout_seed=2 ** 63), dict(rope_rotary_dim=-2), dict(compute_data_type=11),
                                     dict(weights_initializer="glorot"), dict(optimizer=3), dict(score_bias_input=3)])
def test_arguments_of_the_wrong_kind_are_refused_by_the_dispatcher(net, x, options):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Attention(net, x, x, x, **{"num_heads": 2, **options})


BUILD_ERRORS = {
    "heads not a multiple": (dict(num_heads=4, num_key_value_heads=3),
                             "Attention instance: num_heads (4) must be a multiple of num_key_value_heads (3)."),
    "features not divisible": (dict(num_heads=3),
                               "Attention instance: head_dim must be given when the query features (8) are not a multiple of num_heads (3)."),
    "alibi without a diagonal mask": (dict(use_alibi_mask=True),
                                      "Attention instance: use_alibi_mask requires a causal or sliding-window mask_kind with "
                                      "diagonal_right_bound == 0."),
    "alibi with a right bound": (dict(use_alibi_mask=True, mask_kind="causal_top_left", diagonal_right_bound=1),
                                 "Attention instance: use_alibi_mask requires a causal or sliding-window mask_kind with "
                                 "diagonal_right_bound == 0."),
    "bounds without a mask": (dict(diagonal_left_bound=2), "Attention instance: diagonal bounds require a causal or sliding-window mask_kind."),
    "negative bound": (dict(mask_kind="causal_top_left", diagonal_right_bound=-1),
                       "Attention instance: diagonal_left_bound and diagonal_right_bound must be >= 0, but they are 0 and -1."),
    "sliding without a window": (dict(mask_kind="sliding_window_top_left"),
                                 "Attention instance: a sliding-window mask_kind requires diagonal_left_bound >= 1 (the window reaches "
                                 "that many keys back)."),
    "scale not positive": (dict(attention_scale=0.0), "Attention instance: attention_scale must be finite and > 0."),
    "bottom-right with dropout": (dict(mask_kind="causal_bottom_right", sdpa_dropout_probability=0.1),
                                  "Attention instance: bottom-right masks require the score bias, ALiBi and attention dropout to be off."),
    "negative dropout offset": (dict(sdpa_dropout_probability=0.1, sdpa_dropout_offset=-1),
                                "Attention instance: sdpa_dropout_offset must be non-negative when dropout is enabled."),
    "odd rotary dimension": (dict(use_rope=True, rope_rotary_dim=3),
                             "Attention instance: rope_rotary_dim must be even and at most head_dim (4), but the rotated dimension is 3."),
    "yarn without the original context": (dict(use_rope=True, rope_scaling_kind="yarn", rope_scaling_factor=2.0),
                                          "Attention instance: rope scaling yarn requires rope_original_max_position_embeddings > 0."),
    "longrope factors": (dict(use_rope=True, rope_scaling_kind="longrope", rope_scaling_factor=2.0, rope_original_max_position_embeddings=8),
                         "Attention instance: rope scaling longrope requires rope_long_rope_short_factors and "
                         "rope_long_rope_long_factors of 2 finite factors > 0 each (one per rotated pair)."),
    "llama3 frequency factors": (dict(use_rope=True, rope_scaling_kind="llama3", rope_scaling_factor=2.0,
                                      rope_original_max_position_embeddings=8, rope_llama3_low_freq_factor=4.0),
                                 "Attention instance: rope scaling llama3 requires finite rope_llama3_low_freq_factor < "
                                 "rope_llama3_high_freq_factor, both > 0."),
    "dynamic beyond exact positions": (dict(use_rope=True, rope_scaling_kind="dynamic_ntk", rope_scaling_factor=2.0,
                                            rope_original_max_position_embeddings=8, rope_position_offset=16777214),
                                       "Attention instance: rope scaling dynamic_ntk is exact only for positions in [0, 16777216]; a "
                                       "side starts at 16777214 with 4 positions."),
    "per-row origins of a dense side": (dict(use_rope=True, rope_query_position_offsets="lengths"),
                                        "Attention instance: rope_query_position_offsets gives one origin per row of a ragged side, but "
                                        "that side is dense."),
    "fp8 storage": (dict(query_input="fp8"),
                    "Attention instance: FP8 storage is not offered by this layer; kavo.layers.ScaledDotProductAttention has the FP8 "
                    "forward path."),
    "compute type": (dict(compute_data_type=DataType.fp16), "Attention instance: compute_data_type must be fp32, but it is fp16."),
    "residual shape": (dict(residual_input="wide"),
                       "Attention instance: residual_input must have the layer's output data type and dimensions\n"
                       "DataType fp32\nDimensions [4 8]\nbut residual_input is\nDataType fp32\nDimensions [4 9]\n"),
    "epilogue inputs without an epilogue": (dict(epilogue_inputs={"a": "wide"}),
                                            "Attention instance: epilogue_inputs were given without an epilogue expression."),
    "reserved epilogue name": (dict(epilogue_inputs={"residual_input": "wide"}),
                               "Attention epilogue auxiliary input name residual_input is the name of one of the layer's own inputs."),
    "epilogue reads other inputs": (dict(epilogue=Expression.input("other")),
                                    "Attention epilogue expression must include tensor input named __attention_epilogue_input."),
}


@pytest.mark.parametrize("options, message", BUILD_ERRORS.values(), ids=BUILD_ERRORS.keys())
def test_description_checks_leave_the_network_unchanged(net, x, options, message):
    tensors = {"lengths": NetworkInput(net, "lengths", [1], DataType.int32).get_feature_output(),
               "wide": NetworkInput(net, "wide", [4, 9], DataType.fp32).get_feature_output(),
               "fp8": NetworkInput(net, "fp8", [4, 8], DataType.fp8_e4m3).get_feature_output(),
               "tokens": RaggedNetworkInput(net, "tokens", DataType.fp32, [8], max_total_values=6, batch_size=2)}
    arguments = dict(network=net, query_input=x, key_input=x, value_input=x, num_heads=2)
    for name, value in options.items():
        if isinstance(value, str) and value in tensors:
            value = tensors[value]
        elif isinstance(value, dict):
            value = {key: tensors.get(item, item) for key, item in value.items()}
        arguments[name] = value
    if options.get("query_input") == "fp8":
        arguments["key_input"] = arguments["value_input"] = arguments["query_input"]
    before = layer_count(net)
    with pytest.raises(ValueError) as raised:
        Attention(**arguments)
    assert str(raised.value) == message
    assert layer_count(net) == before


def test_key_and_value_must_share_one_side(net, x):
    memory = RaggedNetworkInput(net, "memory", DataType.fp32, [8], max_total_values=12, batch_size=2)
    other = RaggedNetworkInput(net, "other", DataType.fp32, [8], max_total_values=12, batch_size=2)
    before = layer_count(net)
    with pytest.raises(ValueError, match="key_input and value_input must both be dense or both be ragged"):
        Attention(net, x, memory, x, 2)
    with pytest.raises(ValueError, match="must share one row partition"):
        Attention(net, x, memory, other, 2)
    assert layer_count(net) == before


def test_epilogue_input_functions():
    net = kavo.Network("epilogue")
    x = NetworkInput(net, "x", [4, 8], DataType.fp32).get_feature_output()
    assert Attention(net, x, x, x, 2, epilogue=Attention.epilogue_input() * 2.0).get_has_epilogue()
    with pytest.raises(ValueError, match="Attention epilogue expression must include tensor input named __attention_epilogue_input."):
        Attention(net, x, x, x, 2, epilogue=kavo.layers.FullyConnected.epilogue_input() * 2.0)
    assert isinstance(Attention.epilogue_aux_input("scale", DataType.fp16, DataType.fp32), Expression)
    for call, context in ((lambda: Attention.epilogue_input(output_dtype="fp16"), "Attention.epilogue_input() argument 'output_dtype'"),
                          (lambda: Attention.epilogue_input(compute_dtype=1), "Attention.epilogue_input() argument 'compute_dtype'"),
                          (lambda: Attention.epilogue_aux_input("a", output_dtype=[]),
                           "Attention.epilogue_aux_input() argument 'output_dtype'")):
        with pytest.raises(TypeError, match=re.escape(context + ": expected kavo.DataType or None")):
            call()
    for name, message in (("", "Attention epilogue auxiliary input name cannot be empty."),
                          ("__x", 'Attention epilogue auxiliary input name __x is reserved: names starting with "__" belong to the framework.'),
                          ("1a", "Attention epilogue auxiliary input name 1a must consist of letters, digits and underscores and not start "
                                 "with a digit."),
                          ("query_input", "Attention epilogue auxiliary input name query_input is the name of one of the layer's own inputs.")):
        with pytest.raises(ValueError) as raised:
            Attention.epilogue_aux_input(name)
        assert str(raised.value) == message
