"""ScaledDotProductAttention and AdaptiveLayerNorm placed in networks, against numpy references
written here; gradients against finite differences."""

import ml_dtypes
import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.initializers import UniformRandom
from kavo.layers import (AdaptiveLayerNorm, FullyConnected, NetworkInput, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput,
                         Reshape, ScaledDotProductAttention)
from kavo.losses import BinaryCrossEntropy
from attention_reference import attention, attention_keep, bce
from network_helpers import CPU, NUMPY_TYPES, finite_difference, parameter_gradient, parameter_value

BATCH = 2
FP8_TYPES = {DataType.fp8_e4m3: ml_dtypes.float8_e4m3fn, DataType.fp8_e5m2: ml_dtypes.float8_e5m2}


def tensor(array, dtype=DataType.fp32):
    array = np.asarray(array)
    result = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    result.numpy()[...] = array.astype(FP8_TYPES.get(dtype) or NUMPY_TYPES[dtype])
    return result


def ragged_feed(values, lengths, max_values_per_row=None):
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)
    return physical.PhysicalRaggedTensor(tensor(values), tensor(offsets, DataType.uint32), max_values_per_row), offsets


def packed(rng, lengths, capacity, trailing):
    values = np.full((capacity, *trailing), np.nan)
    values[:sum(lengths)] = rng.standard_normal((sum(lengths), *trailing))
    return values


# ---------------------------------------------------------------- ScaledDotProductAttention

def bhsd(a, layout):
    return a if layout == "bhsd" else a.transpose(0, 2, 1, 3)


SDPA_CASES = {
    "self, default layout": dict(shapes=[(2, 4, 3)], options={}),
    "self, bshd, causal": dict(shapes=[(4, 2, 3)], options=dict(tensor_layout="bshd", mask_kind="causal_top_left")),
    "cross, grouped heads": dict(shapes=[(4, 3, 3), (2, 5, 3), (2, 5, 2)], options=dict(mask_kind="causal_bottom_right")),
    "multi-query, sliding, alibi": dict(shapes=[(2, 5, 4), (1, 5, 4), (1, 5, 4)],
                                        options=dict(mask_kind="sliding_window_top_left", diagonal_left_bound=2, use_alibi_mask=True)),
    "scale and bias": dict(shapes=[(2, 3, 3), (2, 4, 3), (2, 4, 3)], options=dict(attention_scale=0.5), bias=(2, 1, 4)),
    "shared sequence lengths": dict(shapes=[(2, 4, 3)], options={}, lengths="shared"),
    "explicit sequence lengths": dict(shapes=[(2, 3, 3), (2, 5, 3), (2, 5, 3)], options=dict(mask_kind="causal_bottom_right"),
                                      lengths="explicit"),
}


@pytest.mark.parametrize("case", SDPA_CASES.values(), ids=SDPA_CASES.keys())
def test_dense_sdpa_matches_numpy(case):
    rng = np.random.default_rng(1)
    network = kavo.Network("sdpa")
    layout = case["options"].get("tensor_layout", "bhsd")
    names = ["q", "k", "v"][: len(case["shapes"])]
    handles = [NetworkInput(network, name, list(shape), DataType.fp32).get_feature_output() for name, shape in zip(names, case["shapes"])]
    values = {name: rng.standard_normal((BATCH, *shape)) for name, shape in zip(names, case["shapes"])}
    inputs = {name: tensor(value) for name, value in values.items()}
    options = dict(case["options"])
    bias = None
    if "bias" in case:
        bias = rng.standard_normal((BATCH, *case["bias"]))
        options["bias_input"] = NetworkInput(network, "bias", list(case["bias"]), DataType.fp32).get_feature_output()
        inputs["bias"] = tensor(bias)
    lengths = {}
    if "lengths" in case:
        q_lengths, kv_lengths = [3, 1], ([3, 1] if case["lengths"] == "shared" else [4, 2])
        lengths = dict(q_lengths=q_lengths, kv_lengths=kv_lengths)
        declare = lambda name: NetworkInput(network, name, [1], DataType.int32).get_feature_output()
        if case["lengths"] == "shared":
            options["sequence_lengths"] = declare("len")
            inputs["len"] = tensor(np.reshape(q_lengths, (BATCH, 1)), DataType.int32)
        else:
            options["query_sequence_lengths"], options["key_value_sequence_lengths"] = declare("qlen"), declare("kvlen")
            inputs["qlen"] = tensor(np.reshape(q_lengths, (BATCH, 1)), DataType.int32)
            inputs["kvlen"] = tensor(np.reshape(kv_lengths, (BATCH, 1)), DataType.int32)
    layer = ScaledDotProductAttention(network, *handles, **options)
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    result = network.place(BATCH).infer(inputs)["y"].numpy()
    q = bhsd(values["q"], layout)
    k = bhsd(values.get("k", values["q"]), layout)
    v = bhsd(values.get("v", values["q"]), layout)
    o = case["options"]
    expected = attention(q, k, v, mask=o.get("mask_kind", "none"), left=o.get("diagonal_left_bound", 0), alibi=o.get("use_alibi_mask", False),
                         scale=o.get("attention_scale"), bias=bias, **lengths)
    np.testing.assert_allclose(result, bhsd(expected, layout), rtol=1e-5, atol=1e-5)
    assert layer.get_tensor_layout() == layout


@pytest.mark.parametrize("query_ragged, key_value_ragged", [(True, True), (True, False), (False, True)])
def test_ragged_sdpa_matches_numpy(query_ragged, key_value_ragged):
    rng = np.random.default_rng(2)
    network = kavo.Network("ragged_sdpa")
    H, D, q_lengths, kv_lengths = 2, 3, [2, 3], [4, 1]
    inputs = {}
    if query_ragged:
        q_values = packed(rng, q_lengths, 7, (H, D))
        query = RaggedNetworkInput(network, "q", DataType.fp32, [H, D], max_total_values=7, batch_size=BATCH)
        inputs["q"], q_offsets = ragged_feed(q_values, q_lengths)
    else:
        q_values = rng.standard_normal((BATCH, 3, H, D))
        query = NetworkInput(network, "q", [3, H, D], DataType.fp32).get_feature_output()
        inputs["q"], q_lengths = tensor(q_values), [3, 3]
    if key_value_ragged:
        k_values, v_values = packed(rng, kv_lengths, 6, (1, D)), packed(rng, kv_lengths, 6, (1, D))
        key = RaggedNetworkInput(network, "k", DataType.fp32, [1, D], max_total_values=6, batch_size=BATCH, max_values_per_row=4)
        value = RaggedNetworkInput(network, "v", DataType.fp32, [1, D], partition=key)
        inputs["k"], kv_offsets = ragged_feed(k_values, kv_lengths, 4)
        inputs["v"] = tensor(v_values)
    else:
        k_values, v_values = rng.standard_normal((BATCH, 4, 1, D)), rng.standard_normal((BATCH, 4, 1, D))
        key = NetworkInput(network, "k", [4, 1, D], DataType.fp32).get_feature_output()
        value = NetworkInput(network, "v", [4, 1, D], DataType.fp32).get_feature_output()
        inputs["k"], inputs["v"], kv_lengths = tensor(k_values), tensor(v_values), [4, 4]
    layer = ScaledDotProductAttention(network, query, key, value, mask_kind="causal_bottom_right")
    assert layer.get_tensor_layout() == "bshd" and layer.get_use_ragged_input()
    assert layer.get_query_is_ragged() == query_ragged and layer.get_key_value_is_ragged() == key_value_ragged
    if query_ragged:
        RaggedNetworkOutput(network, "y", layer.get_feature_output())
    else:
        NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    result = network.place(BATCH).infer(inputs)["y"]
    result = (result.values if query_ragged else result).numpy()

    def rows(values, lengths, ragged):
        starts = np.concatenate([[0], np.cumsum(lengths)])
        return [values[starts[b]:starts[b] + lengths[b]] if ragged else values[b] for b in range(BATCH)]

    expected = np.zeros_like(result, dtype=np.float64)
    for b, (q, k, v) in enumerate(zip(rows(q_values, q_lengths, query_ragged), rows(k_values, kv_lengths, key_value_ragged),
                                       rows(v_values, kv_lengths, key_value_ragged))):
        out = attention(*(a.transpose(1, 0, 2)[None] for a in (q, k, v)), mask="causal_bottom_right")[0].transpose(1, 0, 2)
        if query_ragged:
            start = sum(q_lengths[:b])
            expected[start:start + len(out)] = out
        else:
            expected[b] = out
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)


FP8_SCALES = ["fp8_descale_q", "fp8_descale_k", "fp8_descale_v", "fp8_descale_s", "fp8_scale_s", "fp8_scale_o", "fp8_amax_s",
              "fp8_amax_o"]
FP8_FORMATS = {DataType.fp8_e4m3: (ml_dtypes.float8_e4m3fn, 2.0**-3), DataType.fp8_e5m2: (ml_dtypes.float8_e5m2, 2.0**-2)}


@pytest.mark.parametrize("data_type", FP8_FORMATS, ids=lambda t: t.name)
@pytest.mark.parametrize("lengths", [False, True], ids=["full", "sequence lengths"])
def test_fp8_forward_dequantises_its_operands_and_quantises_its_output(data_type, lengths):
    """Cross-attention with grouped heads: q [4, 3, 16], k and v [2, 5, 16]; every scale differs per example."""
    fp8, spacing = FP8_FORMATS[data_type]
    rng = np.random.default_rng(8)
    network = kavo.Network("sdpa fp8")
    shapes = {"q": (4, 3, 16), "k": (2, 5, 16), "v": (2, 5, 16)}
    handles = {name: NetworkInput(network, name, list(shape), data_type).get_feature_output() for name, shape in shapes.items()}
    values = {name: rng.standard_normal((BATCH, *shape)).astype(fp8) for name, shape in shapes.items()}
    inputs = {name: tensor(value.astype(np.float32), data_type) for name, value in values.items()}
    scales = {name: rng.uniform(0.5, 2.0, (BATCH, 1)) for name in FP8_SCALES}
    options = {name: NetworkInput(network, name, [1], DataType.fp32).get_feature_output() for name in FP8_SCALES}
    inputs.update({name: tensor(value) for name, value in scales.items()})
    reference_lengths = {}
    if lengths:
        q_lengths, kv_lengths = [3, 2], [4, 5]
        options["query_sequence_lengths"] = NetworkInput(network, "qlen", [1], DataType.int32).get_feature_output()
        options["key_value_sequence_lengths"] = NetworkInput(network, "kvlen", [1], DataType.int32).get_feature_output()
        inputs["qlen"] = tensor(np.reshape(q_lengths, (BATCH, 1)), DataType.int32)
        inputs["kvlen"] = tensor(np.reshape(kv_lengths, (BATCH, 1)), DataType.int32)
        reference_lengths = dict(q_lengths=q_lengths, kv_lengths=kv_lengths)
    layer = ScaledDotProductAttention(network, handles["q"], handles["k"], handles["v"], mask_kind="causal_top_left", **options)
    assert layer.get_output_data_type() is data_type
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    result = network.place(BATCH).infer(inputs)["y"].numpy()

    per_example = lambda name: scales[name].reshape(BATCH, 1, 1, 1)
    q, k, v = (values[name].astype(np.float64) * per_example(f"fp8_descale_{name}") for name in ("q", "k", "v"))
    out = attention(q, k, v, mask="causal_top_left", **reference_lengths)
    out = out * per_example("fp8_descale_s") * per_example("fp8_scale_s") * per_example("fp8_scale_o")
    expected = out.astype(np.float32).astype(fp8).astype(np.float64)
    # Rounding the fp32 result and the float64 reference may land on neighbouring FP8 values.
    np.testing.assert_allclose(result, expected, rtol=spacing, atol=1e-6)
    assert np.mean(result == expected) > 0.9


def test_fp8_forward_has_no_backward():
    network = kavo.Network("sdpa fp8 training")
    x = NetworkInput(network, "x", [2, 3, 4], DataType.fp32).get_feature_output()
    projected = FullyConnected(network, x, 16, activation=None, preserve_prefix_dimensions=True).get_feature_output()
    q = kavo.layers.TypeConverter(network, projected, DataType.fp8_e4m3).get_feature_output()
    scales = {name: NetworkInput(network, name, [1], DataType.fp32).get_feature_output() for name in FP8_SCALES}
    layer = ScaledDotProductAttention(network, q, **scales)
    labels = NetworkInput(network, "labels", [2, 3, 16], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(network, layer.get_feature_output(), labels)
    placed = network.place(BATCH)
    feed = {"x": tensor(np.zeros((BATCH, 2, 3, 4))), "labels": tensor(np.zeros((BATCH, 2, 3, 16)))}
    feed.update({name: tensor(np.ones((BATCH, 1))) for name in FP8_SCALES})
    with pytest.raises(ValueError, match="can not run backward: the experimental FP8 path has a forward pass only"):
        kavo._kavo._testing.train_step(placed, feed)


def sdpa_chain(dropout=None):
    """x -> linear [S, H D] -> [S, H, D] -> self-attention (bshd) -> [S, H D] -> binary cross-entropy."""
    network = kavo.Network("sdpa_chain")
    x = NetworkInput(network, "x", [3, 4], DataType.fp32).get_feature_output()
    projected = FullyConnected(network, x, 4, activation=None, preserve_prefix_dimensions=True,
                               weights_initializer=UniformRandom(-0.8, 0.8), biases_initializer=UniformRandom(-0.8, 0.8))
    heads = Reshape(network, projected.get_feature_output(), [3, 2, 2]).get_feature_output()
    options = {} if dropout is None else dict(dropout_probability=dropout[0], dropout_seed=dropout[1], dropout_offset=dropout[2])
    layer = ScaledDotProductAttention(network, heads, tensor_layout="bshd", mask_kind="causal_top_left", **options)
    flat = Reshape(network, layer.get_feature_output(), [3, 4]).get_feature_output()
    labels = NetworkInput(network, "labels", [3, 4], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(network, flat, labels)
    NetworkOutput(network, "y", flat, DataType.fp32)
    return network, projected


@pytest.mark.parametrize("dropout", [None, (0.4, 99, 5)], ids=["plain", "dropout"])
def test_sdpa_input_gradients_match_finite_differences(dropout):
    network, projected = sdpa_chain(dropout)
    placed = network.place(BATCH)
    rng = np.random.default_rng(3)
    x, labels = rng.standard_normal((BATCH, 3, 4)), (rng.random((BATCH, 3, 4)) > 0.5) * 1.0
    values = {name: parameter_value(projected, placed, name) for name in ("weights", "biases")}
    keep = None if dropout is None else attention_keep(dropout[0], dropout[1], dropout[2], (BATCH, 2, 3, 3))

    def forward(values):
        heads = (x @ values["weights"] + values["biases"]).reshape(BATCH, 3, 2, 2).transpose(0, 2, 1, 3)
        return attention(heads, heads, heads, mask="causal_top_left", keep=keep).transpose(0, 2, 1, 3).reshape(BATCH, 3, 4)

    trained = kavo._kavo._testing.train_step(placed, {"x": tensor(x), "labels": tensor(labels)})["y"].numpy()
    np.testing.assert_allclose(trained, forward(values), rtol=1e-5, atol=1e-5)
    for name, value in values.items():
        expected = finite_difference(lambda c: bce(forward({**values, name: c}), labels).reshape(BATCH, -1).sum(1).mean(), value)
        np.testing.assert_allclose(parameter_gradient(projected, placed, name), expected, rtol=1e-3, atol=1e-6, err_msg=name)


# ---------------------------------------------------------------- AdaptiveLayerNorm

def layer_norm(x, scale, bias, axes, epsilon=1e-5):
    mean = x.mean(axis=axes, keepdims=True)
    variance = x.var(axis=axes, keepdims=True)
    return (x - mean) / np.sqrt(variance + epsilon) * scale + bias


@pytest.mark.parametrize("shape, normalized, epsilon", [([3, 6], None, 1e-5), ([4, 2, 3], [2, 3], 0.1), ([5], [5], 1e-3)])
def test_dense_adaptive_layer_norm_matches_numpy(shape, normalized, epsilon):
    rng = np.random.default_rng(4)
    network = kavo.Network("aln")
    norm_shape = normalized or shape[-1:]
    x = NetworkInput(network, "x", shape, DataType.fp32).get_feature_output()
    scale = NetworkInput(network, "s", norm_shape, DataType.fp32).get_feature_output()
    bias = NetworkInput(network, "b", norm_shape, DataType.fp32).get_feature_output()
    layer = AdaptiveLayerNorm(network, x, scale, bias, normalized_shape=normalized, epsilon=epsilon)
    assert layer.get_normalized_shape() == norm_shape and not layer.get_use_ragged()
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    values = {"x": rng.standard_normal((BATCH, *shape)) * 3 + 1, "s": rng.standard_normal((BATCH, *norm_shape)),
              "b": rng.standard_normal((BATCH, *norm_shape))}
    result = network.place(BATCH).infer({name: tensor(value) for name, value in values.items()})["y"].numpy()
    axes = tuple(range(len(shape) + 1 - len(norm_shape), len(shape) + 1))
    middle = (1,) * (len(shape) - len(norm_shape))
    expected = layer_norm(values["x"], values["s"].reshape(BATCH, *middle, *norm_shape), values["b"].reshape(BATCH, *middle, *norm_shape),
                          axes, epsilon)
    np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-5)


def test_ragged_adaptive_layer_norm_uses_each_rows_scale_and_bias():
    rng = np.random.default_rng(5)
    network = kavo.Network("ragged_aln")
    lengths, capacity = [3, 0], 5
    x = RaggedNetworkInput(network, "x", DataType.fp32, [4], max_total_values=capacity, batch_size=BATCH)
    scale = NetworkInput(network, "s", [4], DataType.fp32).get_feature_output()
    bias = NetworkInput(network, "b", [4], DataType.fp32).get_feature_output()
    layer = AdaptiveLayerNorm(network, x, scale, bias)
    assert layer.get_use_ragged() and isinstance(layer.get_data_input(), kavo.RaggedTensor)
    RaggedNetworkOutput(network, "y", layer.get_feature_output())
    values, s, b = packed(rng, lengths, capacity, (4,)), rng.standard_normal((BATCH, 4)), rng.standard_normal((BATCH, 4))
    feed, offsets = ragged_feed(values, lengths)
    result = network.place(BATCH).infer({"x": feed, "s": tensor(s), "b": tensor(b)})["y"]
    np.testing.assert_array_equal(result.offsets.numpy(), offsets)
    expected = np.zeros((capacity, 4))
    expected[:3] = layer_norm(values[:3], s[0], b[0], (1,))
    np.testing.assert_allclose(result.values.numpy(), expected, rtol=1e-4, atol=1e-5)


def test_adaptive_layer_norm_gradients_match_finite_differences():
    """x and a conditioning input c through linear layers: c gives the scale and the bias."""
    network = kavo.Network("aln_grad")
    init = UniformRandom(-0.7, 0.7)
    x = NetworkInput(network, "x", [2, 3], DataType.fp32).get_feature_output()
    c = NetworkInput(network, "c", [2], DataType.fp32).get_feature_output()
    layers = {"x": FullyConnected(network, x, 3, activation=None, preserve_prefix_dimensions=True, weights_initializer=init,
                                  biases_initializer=init),
              "scale": FullyConnected(network, c, 3, activation=None, weights_initializer=init, biases_initializer=init),
              "bias": FullyConnected(network, c, 3, activation=None, weights_initializer=init, biases_initializer=init)}
    norm = AdaptiveLayerNorm(network, *(layers[name].get_feature_output() for name in ("x", "scale", "bias")))
    labels = NetworkInput(network, "labels", [2, 3], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(network, norm.get_feature_output(), labels)
    placed = network.place(BATCH)
    rng = np.random.default_rng(6)
    xv, cv, yv = rng.standard_normal((BATCH, 2, 3)), rng.standard_normal((BATCH, 2)), (rng.random((BATCH, 2, 3)) > 0.5) * 1.0
    values = {(layer, name): parameter_value(layers[layer], placed, name) for layer in layers for name in ("weights", "biases")}

    def objective(values):
        h = xv @ values["x", "weights"] + values["x", "biases"]
        s = (cv @ values["scale", "weights"] + values["scale", "biases"])[:, None]
        b = (cv @ values["bias", "weights"] + values["bias", "biases"])[:, None]
        return bce(layer_norm(h, s, b, (2,)), yv).reshape(BATCH, -1).sum(1).mean()

    kavo._kavo._testing.train_step(placed, {"x": tensor(xv), "c": tensor(cv), "labels": tensor(yv)})
    for key, value in values.items():
        expected = finite_difference(lambda candidate: objective({**values, key: candidate}), value)
        np.testing.assert_allclose(parameter_gradient(layers[key[0]], placed, key[1]), expected, rtol=1e-3, atol=1e-6, err_msg=str(key))


def test_ragged_adaptive_layer_norm_gradients_match_finite_differences():
    """Ragged tokens and a conditioning input through linear layers; each row's scale and bias come from c."""
    network = kavo.Network("ragged_aln_grad")
    init = UniformRandom(-0.7, 0.7)
    lengths, capacity = [2, 1], 4
    tokens = RaggedNetworkInput(network, "x", DataType.fp32, [3], max_total_values=capacity, batch_size=BATCH, max_values_per_row=2)
    c = NetworkInput(network, "c", [2], DataType.fp32).get_feature_output()
    layers = {"x": FullyConnected(network, tokens, 3, activation=None, weights_initializer=init, biases_initializer=init),
              "scale": FullyConnected(network, c, 3, activation=None, weights_initializer=init, biases_initializer=init),
              "bias": FullyConnected(network, c, 3, activation=None, weights_initializer=init, biases_initializer=init)}
    norm = AdaptiveLayerNorm(network, *(layers[name].get_feature_output() for name in ("x", "scale", "bias")))
    padded = kavo.layers.RaggedToPaddedDense(network, norm.get_feature_output(), 0.0).get_feature_output()
    labels = NetworkInput(network, "labels", [2, 3], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(network, padded, labels)
    placed = network.place(BATCH)
    rng = np.random.default_rng(7)
    # The unused token holds finite garbage: the linear layer in front multiplies its whole input by the error.
    xv = np.full((capacity, 3), 5.0)
    xv[:3] = rng.standard_normal((3, 3))
    cv, yv = rng.standard_normal((BATCH, 2)), (rng.random((BATCH, 2, 3)) > 0.5) * 1.0
    values = {(layer, name): parameter_value(layers[layer], placed, name) for layer in layers for name in ("weights", "biases")}
    rows = [0, 0, 1]

    def objective(values):
        h = xv[:3] @ values["x", "weights"] + values["x", "biases"]
        s = cv @ values["scale", "weights"] + values["scale", "biases"]
        b = cv @ values["bias", "weights"] + values["bias", "biases"]
        normalized = layer_norm(h, s[rows], b[rows], (1,))
        out = np.zeros((BATCH, 2, 3))
        out[0, :2], out[1, :1] = normalized[:2], normalized[2:]
        return bce(out, yv).reshape(BATCH, -1).sum(1).mean()

    feed, _ = ragged_feed(xv, lengths, 2)
    kavo._kavo._testing.train_step(placed, {"x": feed, "c": tensor(cv), "labels": tensor(yv)})
    for key, value in values.items():
        expected = finite_difference(lambda candidate: objective({**values, key: candidate}), value)
        np.testing.assert_allclose(parameter_gradient(layers[key[0]], placed, key[1]), expected, rtol=1e-3, atol=1e-6, err_msg=str(key))
