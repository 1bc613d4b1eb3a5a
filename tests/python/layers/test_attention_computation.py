"""Attention placed in networks: inference against a numpy reference written here, gradients of
parameters and inputs against finite differences, dropout in training passes only.

Ragged inputs hold NaN in their unused capacity: a layer that read it would show it.
"""

import math

import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.initializers import UniformRandom
from kavo.layers import Attention, FullyConnected, NetworkInput, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput, RaggedToPaddedDense
from kavo.losses import BinaryCrossEntropy
from attention_reference import attention, attention_keep, bce, rope
from network_helpers import CPU, NUMPY_TYPES, finite_difference, parameter_gradient, parameter_value, to_numpy

BATCH = 2
PROJECTIONS = ("query", "key", "value", "output")


def tensor(array, dtype=DataType.fp32):
    array = np.asarray(array)
    result = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    result.numpy()[...] = array.astype(NUMPY_TYPES[dtype])
    return result


def offsets_of(lengths):
    return np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)


class Side:
    """One input of the attention: dense [B, S, F], or ragged rows packed in a capacity (NaN beyond)."""

    def __init__(self, name, features, length=None, rows=None, capacity=None, max_values_per_row=None, seed=0,
                 dtype=DataType.fp32, fill=np.nan):
        rng = np.random.default_rng(seed)
        self.name, self.features, self.dtype = name, features, dtype
        self.ragged = rows is not None
        self.max_values_per_row = max_values_per_row
        if self.ragged:
            self.lengths = list(rows)
            self.offsets = offsets_of(rows)
            self.capacity = capacity
            self.values = np.full((capacity, features), fill)
            self.values[:sum(rows)] = rng.standard_normal((sum(rows), features))
        else:
            self.lengths = [length] * BATCH
            self.values = rng.standard_normal((BATCH, length, features))

    def declare(self, network):
        if self.ragged:
            return RaggedNetworkInput(network, self.name, self.dtype, [self.features], max_total_values=self.capacity,
                                      batch_size=BATCH, max_values_per_row=self.max_values_per_row)
        return NetworkInput(network, self.name, list(self.values.shape[1:]), self.dtype).get_feature_output()

    def feed(self, values=None):
        values = self.values if values is None else values
        if self.ragged:
            return physical.PhysicalRaggedTensor(tensor(values, self.dtype), tensor(self.offsets, DataType.uint32),
                                                 self.max_values_per_row)
        return tensor(values, self.dtype)

    def row(self, values, b):
        if self.ragged:
            return values[self.offsets[b]:self.offsets[b + 1]]
        return values[b]


class Model:
    """query (and key/value) inputs -> Attention -> output, with the layer's parameters read back."""

    def __init__(self, query, key_value=None, heads=2, extra=None, score_bias=None, lengths=None, origins=None, loss=False,
                 upstream=False, epilogue=False, residual=False):
        self.query, self.key_value = query, key_value or query
        self.options = dict(extra or {})
        self.heads = heads
        self.network = network = kavo.Network("attention")
        init = UniformRandom(-0.6, 0.6)
        q = query.declare(network)
        kv = q if key_value is None else key_value.declare(network)
        # Linear layers in front, whose weight gradients show the attention's input gradients.
        self.upstream = {}
        if upstream:
            sides = [("query", q, query)] + ([] if key_value is None else [("key_value", kv, key_value)])
            for side, handle, description in sides:
                self.upstream[side] = FullyConnected(network, handle, description.features, activation=None, weights_initializer=init,
                                                     biases_initializer=init, preserve_prefix_dimensions=True)
            q = self.upstream["query"].get_feature_output()
            kv = q if key_value is None else self.upstream["key_value"].get_feature_output()
        options = dict(self.options)
        self.inputs = {query.name: query.feed()}
        if key_value is not None:
            self.inputs[key_value.name] = key_value.feed()
        self.score_bias = score_bias
        if score_bias is not None:
            options["score_bias_input"] = NetworkInput(network, "bias", list(score_bias.shape[1:]), DataType.fp32).get_feature_output()
            self.inputs["bias"] = tensor(score_bias)
        self.lengths = lengths
        if lengths is not None:
            for name, values in zip(("qlen", "kvlen"), lengths):
                self.inputs[name] = tensor(np.array(values).reshape(BATCH, 1), DataType.int32)
            options["query_sequence_lengths"] = NetworkInput(network, "qlen", [1], DataType.int32).get_feature_output()
            options["key_value_sequence_lengths"] = NetworkInput(network, "kvlen", [1], DataType.int32).get_feature_output()
        self.origins = origins
        if origins is not None:
            for side, values in origins.items():
                self.inputs[f"origin_{side}"] = tensor(np.array(values).reshape(BATCH, 1), DataType.int32)
                options[f"rope_{side}_position_offsets"] = NetworkInput(network, f"origin_{side}", [1], DataType.int32).get_feature_output()
        self.out_features = options.get("output_features", query.features)
        out_shape = [query.capacity if query.ragged else query.values.shape[1], self.out_features]
        rng = np.random.default_rng(9)
        self.epilogue = epilogue
        if epilogue:
            self.scale = rng.standard_normal([query.capacity] + out_shape[1:] if query.ragged else [BATCH] + out_shape)
            self.inputs["scale"] = tensor(self.scale)
            options["epilogue"] = Attention.epilogue_input() * Attention.epilogue_aux_input("scale") + 0.5
            options["epilogue_inputs"] = {"scale": self.value_input(network, "scale", out_shape)}
        self.residual = residual
        if residual:
            self.residual_values = rng.standard_normal([query.capacity] + out_shape[1:] if query.ragged else [BATCH] + out_shape)
            self.inputs["res"] = tensor(self.residual_values)
            handle = self.value_input(network, "res", out_shape)
            options["residual_input"] = handle if not query.ragged else None
        self.layer = Attention(network, q, kv, kv, heads, weights_initializer=init, bias_initializer=init, **options)
        out = self.layer.get_feature_output()
        self.loss = loss
        if query.ragged:
            RaggedNetworkOutput(network, "y", out)
            if loss:
                padded = RaggedToPaddedDense(network, out, 0.0).get_feature_output()
                self.label_shape = padded.get_dimensions()
                labels = NetworkInput(network, "labels", self.label_shape, DataType.fp32).get_feature_output()
                BinaryCrossEntropy(network, padded, labels)
        else:
            NetworkOutput(network, "y", out, DataType.fp32)
            if loss:
                self.label_shape = out.get_dimensions()
                labels = NetworkInput(network, "labels", self.label_shape, DataType.fp32).get_feature_output()
                BinaryCrossEntropy(network, out, labels)

    @staticmethod
    def value_input(network, name, shape):
        return NetworkInput(network, name, shape, DataType.fp32).get_feature_output()

    def place(self, inference_only=False):
        self.placed = self.network.place(BATCH, inference_only=inference_only)
        self.parameters = {p.name: parameter_value(self.layer, self.placed, p.name) for p in self.layer.get_parameters()}
        for side, layer in self.upstream.items():
            for name in ("weights", "biases"):
                self.parameters[f"{side}_fc_{name}"] = parameter_value(layer, self.placed, name)

    def infer(self):
        result = self.placed.infer(self.inputs)["y"]
        return (result.values if self.query.ragged else result).numpy().astype(np.float64)

    def heads_of(self, x, name, values):
        projected = x @ values[f"{name}_weights"]
        if f"{name}_biases" in values:
            projected = projected + values[f"{name}_biases"]
        width = self.layer.get_value_dim() if name == "value" else self.layer.get_head_dim()
        return projected.reshape(len(x), projected.shape[1] // width, width).transpose(1, 0, 2)

    def rotate(self, heads, side, b, length):
        o = self.options
        if not o.get("use_rope"):
            return heads
        origin = o.get(f"rope_{side}_position_offset", o.get("rope_position_offset", 0))
        if self.origins is not None and side in self.origins:
            origin = self.origins[side][b]
        scaling = dict(base=o.get("rope_base", 10000.0), kind={"dynamic": "dynamic_ntk", "long_rope": "longrope"}.get(
            o.get("rope_scaling_kind", "none"), o.get("rope_scaling_kind", "none")), factor=o.get("rope_scaling_factor", 1.0),
            original=o.get("rope_original_max_position_embeddings", 0), attention_factor=o.get("rope_attention_factor"),
            beta_fast=o.get("rope_yarn_beta_fast", 32.0), beta_slow=o.get("rope_yarn_beta_slow", 1.0),
            low_freq_factor=o.get("rope_llama3_low_freq_factor", 1.0), high_freq_factor=o.get("rope_llama3_high_freq_factor", 4.0),
            short_factors=o.get("rope_long_rope_short_factors", ()), long_factors=o.get("rope_long_rope_long_factors", ()),
            sequence_end=origin + length)
        positions = origin + np.arange(heads.shape[1])
        rotated = rope(heads.transpose(1, 0, 2)[None], positions[None], o.get("rope_rotary_dim", 0), o.get("rope_interleaved", False),
                       **scaling)
        return rotated[0].transpose(1, 0, 2)

    def forward(self, values, query_values=None, key_value_values=None):
        """The layer's output for these parameter values (and input values), as the network lays it out."""
        qv = self.query.values if query_values is None else query_values
        kvv = self.key_value.values if key_value_values is None else key_value_values
        if "query" in self.upstream:
            qv = qv @ values["query_fc_weights"] + values["query_fc_biases"]
        if "key_value" in self.upstream:
            kvv = kvv @ values["key_value_fc_weights"] + values["key_value_fc_biases"]
        if self.key_value is self.query:
            kvv = qv
        o = self.options
        out = np.zeros((self.query.capacity, self.out_features)) if self.query.ragged else \
            np.zeros((BATCH, qv.shape[1], self.out_features))
        for b in range(BATCH):
            xq, xkv = self.query.row(qv, b), self.key_value.row(kvv, b)
            q = self.rotate(self.heads_of(xq, "query", values), "query", b,
                            self.query.max_values_per_row or (self.query.capacity if self.query.ragged else len(xq)))
            k = self.rotate(self.heads_of(xkv, "key", values), "key", b,
                            self.key_value.max_values_per_row or (self.key_value.capacity if self.key_value.ragged else len(xkv)))
            v = self.heads_of(xkv, "value", values)
            bias = None if self.score_bias is None else self.score_bias[b][None]
            if bias is not None and self.query.ragged:
                bias = bias[..., : len(xq), :]
            if bias is not None and self.key_value.ragged:
                bias = bias[..., : len(xkv)]
            lengths = {} if self.lengths is None else dict(q_lengths=[self.lengths[0][b]], kv_lengths=[self.lengths[1][b]])
            a = attention(q[None], k[None], v[None], mask=o.get("mask_kind", "none"), left=o.get("diagonal_left_bound", 0),
                          right=o.get("diagonal_right_bound", 0), alibi=o.get("use_alibi_mask", False),
                          scale=o.get("attention_scale"), bias=bias, **lengths)[0]
            projected = a.transpose(1, 0, 2).reshape(len(xq), a.shape[0] * a.shape[2]) @ values["output_weights"]
            if "output_biases" in values:
                projected = projected + values["output_biases"]
            if self.query.ragged:
                out[self.query.offsets[b]:self.query.offsets[b + 1]] = projected
            else:
                out[b] = projected
        if self.epilogue:
            out = out * self.scale + 0.5
        if self.residual:
            out = out + self.residual_values
        if self.query.ragged:
            out[self.query.offsets[-1]:] = 0
        return out

    def objective(self, values, labels):
        """The training objective: binary cross-entropy summed per example, averaged over the batch."""
        out = self.forward(values)
        if self.query.ragged:
            padded = np.zeros((BATCH, self.query.max_values_per_row, self.out_features))
            for b in range(BATCH):
                row = self.query.row(out, b)
                padded[b, : len(row)] = row
            out = padded
        return bce(out, labels).reshape(BATCH, -1).sum(axis=1).mean()


def dense(name="x", features=8, length=4, seed=0, **kwargs):
    return Side(name, features, length=length, seed=seed, **kwargs)


def ragged(name="x", features=8, rows=(3, 1), capacity=6, seed=0, **kwargs):
    return Side(name, features, rows=rows, capacity=capacity, seed=seed, **kwargs)


ROPE = dict(use_rope=True, rope_base=100.0)
LONG_FACTORS = dict(rope_long_rope_short_factors=[1.0, 1.5], rope_long_rope_long_factors=[2.0, 3.0])
FORWARD_CASES = {
    "self, multi-head": dict(query=dense()),
    "grouped-query heads": dict(query=dense(), heads=4, extra=dict(num_key_value_heads=2)),
    "multi-query, own widths": dict(query=dense(), heads=4, extra=dict(num_key_value_heads=1, head_dim=3, value_dim=5,
                                                                        output_features=6, has_bias=True)),
    "cross attention": dict(query=dense(length=3), key_value=dense("kv", features=5, length=6, seed=1)),
    "causal top-left": dict(query=dense(), extra=dict(mask_kind="causal_top_left")),
    "causal bottom-right": dict(query=dense(length=3), key_value=dense("kv", 5, 6, 1), extra=dict(mask_kind="causal_bottom_right")),
    "causal, right bound": dict(query=dense(length=5), extra=dict(mask_kind="causal_top_left", diagonal_right_bound=1)),
    "sliding top-left": dict(query=dense(length=6), extra=dict(mask_kind="sliding_window_top_left", diagonal_left_bound=2)),
    "sliding bottom-right": dict(query=dense(length=3), key_value=dense("kv", 5, 6, 1),
                                 extra=dict(mask_kind="sliding_window_bottom_right", diagonal_left_bound=3)),
    "alibi, causal": dict(query=dense(length=5), heads=4, extra=dict(mask_kind="causal_top_left", use_alibi_mask=True)),
    "alibi, sliding": dict(query=dense(length=5), heads=2,
                           extra=dict(mask_kind="sliding_window_top_left", diagonal_left_bound=2, use_alibi_mask=True)),
    "scale": dict(query=dense(), extra=dict(attention_scale=0.3)),
    "score bias": dict(query=dense(length=3), key_value=dense("kv", 5, 4, 1),
                       score_bias=np.random.default_rng(5).standard_normal((BATCH, 2, 1, 4))),
    "sequence lengths": dict(query=dense(length=4), key_value=dense("kv", 5, 5, 1), lengths=([4, 2], [3, 5]),
                             extra=dict(mask_kind="causal_bottom_right")),
    "rope": dict(query=dense(), extra=dict(ROPE)),
    "rope, partial and interleaved": dict(query=dense(), extra=dict(ROPE, rope_rotary_dim=2, rope_interleaved=True)),
    "rope, per-side origins": dict(query=dense(length=3), key_value=dense("kv", 5, 6, 1),
                                   extra=dict(ROPE, rope_position_offset=4, rope_query_position_offset=9)),
    "rope linear": dict(query=dense(), extra=dict(ROPE, rope_scaling_kind="linear", rope_scaling_factor=2.0)),
    "rope dynamic ntk": dict(query=dense(length=6), extra=dict(ROPE, rope_scaling_kind="dynamic", rope_scaling_factor=2.0,
                                                               rope_original_max_position_embeddings=4, rope_position_offset=3)),
    "rope yarn": dict(query=dense(), extra=dict(ROPE, rope_scaling_kind="yarn", rope_scaling_factor=4.0,
                                                rope_original_max_position_embeddings=64, rope_yarn_beta_fast=8.0)),
    "rope longrope, long": dict(query=dense(), extra=dict(ROPE, **LONG_FACTORS, rope_scaling_kind="long_rope", rope_scaling_factor=4.0,
                                                          rope_original_max_position_embeddings=3)),
    "rope longrope, short": dict(query=dense(), extra=dict(ROPE, **LONG_FACTORS, rope_scaling_kind="longrope", rope_scaling_factor=4.0,
                                                           rope_original_max_position_embeddings=16)),
    "rope llama3": dict(query=dense(), extra=dict(ROPE, rope_scaling_kind="llama3", rope_scaling_factor=8.0,
                                                  rope_original_max_position_embeddings=64, rope_attention_factor=0.9)),
    "ragged self": dict(query=ragged(rows=(3, 0)), extra=dict(mask_kind="causal_top_left")),
    "ragged query, dense key/value": dict(query=ragged(rows=(2, 3), capacity=7),
                                          key_value=dense("kv", 5, 4, 1), extra=dict(mask_kind="causal_bottom_right")),
    "dense query, ragged key/value": dict(query=dense(length=3), key_value=ragged("kv", 5, rows=(4, 1), capacity=6, seed=1)),
    "both ragged, two partitions": dict(query=ragged(rows=(1, 3), capacity=5, max_values_per_row=3),
                                        key_value=ragged("kv", 5, rows=(2, 4), capacity=7, seed=1),
                                        extra=dict(mask_kind="sliding_window_bottom_right", diagonal_left_bound=2)),
    "ragged, rope by row origins": dict(query=ragged(rows=(3, 2)), origins={"query": [5, 0]},
                                        extra=dict(ROPE, rope_key_position_offset=2)),
    # Capacity 6: row 0 ends at 9 + 6, past the original context of 8, row 1 at 0 + 6 inside it.
    "ragged, dynamic ntk by row origins": dict(query=ragged(rows=(3, 2)), origins={"query": [9, 0], "key": [1, 4]},
                                               extra=dict(ROPE, rope_scaling_kind="dynamic", rope_scaling_factor=3.0,
                                                          rope_original_max_position_embeddings=8)),
    "ragged, longrope by row origins": dict(query=ragged(rows=(3, 2)), origins={"query": [9, 0], "key": [0, 4]},
                                            extra=dict(ROPE, **LONG_FACTORS, rope_scaling_kind="longrope", rope_scaling_factor=4.0,
                                                       rope_original_max_position_embeddings=8)),
    "ragged, score bias": dict(query=ragged(rows=(2, 3), capacity=6, max_values_per_row=3), key_value=dense("kv", 5, 4, 1),
                               score_bias=np.random.default_rng(6).standard_normal((BATCH, 1, 3, 4))),
}


@pytest.mark.parametrize("case", FORWARD_CASES.values(), ids=FORWARD_CASES.keys())
def test_inference_matches_numpy(case):
    model = Model(**case)
    model.place()
    expected = model.forward(model.parameters)
    np.testing.assert_allclose(model.infer(), expected, rtol=2e-5, atol=2e-5)


def test_fp16_storage_with_fp32_compute():
    model = Model(dense(dtype=DataType.fp16), extra=dict(mask_kind="causal_top_left"))
    model.place()
    assert model.layer.get_weights_data_type() == DataType.fp16 and model.layer.get_output_data_type() == DataType.fp16
    stored = model.query.values.astype(np.float16).astype(np.float64)
    expected = model.forward(model.parameters, query_values=stored)
    np.testing.assert_allclose(model.infer(), expected, rtol=1e-2, atol=1e-2)


def test_epilogue_and_residual():
    model = Model(dense(), epilogue=True, residual=True, extra=dict(has_bias=True, mask_kind="causal_top_left"))
    model.place()
    assert model.layer.get_has_epilogue() and model.layer.get_epilogue_input_names() == ["scale"]
    np.testing.assert_allclose(model.infer(), model.forward(model.parameters), rtol=2e-5, atol=2e-5)


GRADIENT_CASES = {
    "causal, biases": dict(query=dense(features=4, length=3), extra=dict(has_bias=True, mask_kind="causal_top_left")),
    "grouped heads, cross, rope": dict(query=dense(features=4, length=2), key_value=dense("kv", 3, 3, 1), heads=2,
                                       extra=dict(ROPE, num_key_value_heads=1, head_dim=2, rope_position_offset=3)),
    "alibi sliding, scale": dict(query=dense(features=4, length=3), extra=dict(mask_kind="sliding_window_top_left", diagonal_left_bound=2,
                                                                             use_alibi_mask=True, attention_scale=0.7)),
    "score bias, lengths": dict(query=dense(features=4, length=3), key_value=dense("kv", 3, 3, 1), lengths=([3, 2], [2, 3]),
                                score_bias=np.random.default_rng(7).standard_normal((BATCH, 2, 3, 3))),
    "epilogue and residual": dict(query=dense(features=4, length=2), epilogue=True, residual=True),
    "ragged query, dense key/value": dict(query=ragged(features=4, rows=(2, 1), capacity=4, max_values_per_row=2),
                                          key_value=dense("kv", 3, 2, 1), extra=dict(mask_kind="causal_bottom_right")),
    "both ragged, key rows' origins": dict(query=ragged(features=4, rows=(1, 2), capacity=3, max_values_per_row=2),
                                                       key_value=ragged("kv", 3, rows=(2, 1), capacity=4, seed=1),
                                                       origins={"key": [2, 0]}, extra=dict(ROPE)),
    "ragged, dynamic ntk by row origins": dict(query=ragged(features=4, rows=(2, 1), capacity=3, max_values_per_row=2),
                                               origins={"query": [6, 0]}, heads=1,
                                               extra=dict(ROPE, rope_scaling_kind="dynamic", rope_scaling_factor=2.0,
                                                          rope_original_max_position_embeddings=4)),
}


@pytest.mark.parametrize("case", GRADIENT_CASES.values(), ids=GRADIENT_CASES.keys())
def test_gradients_match_finite_differences(case):
    # The unused capacity of ragged inputs holds finite garbage here: the linear layers in front
    # multiply their whole inputs by the (zero) error the attention sends for it.
    for side in ("query", "key_value"):
        if side in case and case[side].ragged:
            case[side].values[case[side].offsets[-1]:] = 7.0
    model = Model(**case, loss=True, upstream=True)
    model.place()
    labels = (np.random.default_rng(8).random([BATCH] + model.label_shape) > 0.5).astype(np.float64)
    inputs = dict(model.inputs, labels=tensor(labels))
    outputs = kavo._kavo._testing.train_step(model.placed, inputs)
    result = outputs["y"]
    trained = (result.values if model.query.ragged else result).numpy()
    np.testing.assert_allclose(trained, model.forward(model.parameters), rtol=2e-5, atol=2e-5)
    for name, value in model.parameters.items():
        side, _, parameter = name.partition("_fc_")
        layer, parameter = (model.upstream[side], parameter) if parameter else (model.layer, name)
        expected = finite_difference(lambda candidate: model.objective({**model.parameters, name: candidate}, labels), value)
        np.testing.assert_allclose(parameter_gradient(layer, model.placed, parameter), expected, rtol=1e-3, atol=1e-6, err_msg=name)


def test_attention_dropout_draws_philox_at_an_advancing_offset():
    probability, seed, offset = 0.3, 123456789, 7
    model = Model(dense(length=3), extra=dict(sdpa_dropout_probability=probability, sdpa_dropout_seed=seed, sdpa_dropout_offset=offset))
    model.place()
    model.layer.freeze_training()
    np.testing.assert_allclose(model.infer(), model.forward(model.parameters), rtol=2e-5, atol=2e-5)
    values = model.parameters
    shape = (BATCH, 2, 3, 3)
    stride = int(np.prod(shape))  # B x Hq x Sq x Skv
    for step in range(2):
        trained = kavo._kavo._testing.train_step(model.placed, model.inputs)["y"].numpy()
        keep = attention_keep(probability, seed, offset + step * stride, shape)
        expected = np.zeros_like(trained, dtype=np.float64)
        for b in range(BATCH):
            x = model.query.values[b]
            q, k, v = (model.heads_of(x, name, values) for name in ("query", "key", "value"))
            a = attention(q[None], k[None], v[None], keep=keep[b:b + 1])[0]
            expected[b] = a.transpose(1, 0, 2).reshape(3, -1) @ values["output_weights"]
        np.testing.assert_allclose(trained, expected, rtol=2e-5, atol=2e-5, err_msg=f"step {step}")
    model.layer.set_training_dropout_enabled(False)
    trained = kavo._kavo._testing.train_step(model.placed, model.inputs)["y"].numpy()
    np.testing.assert_allclose(trained, model.forward(values), rtol=2e-5, atol=2e-5)


def test_output_dropout_in_training_passes_only():
    model = Model(dense(features=16, length=8), extra=dict(output_dropout_probability=0.25, output_dropout_seed=3))
    model.place()
    model.layer.freeze_training()
    expected = model.forward(model.parameters)
    np.testing.assert_allclose(model.infer(), expected, rtol=2e-5, atol=2e-5)
    trained = kavo._kavo._testing.train_step(model.placed, model.inputs)["y"].numpy()
    kept = trained != 0
    assert 0.65 < kept.mean() < 0.85
    np.testing.assert_allclose(trained[kept], expected[kept] / 0.75, rtol=2e-5, atol=2e-5)
    again = kavo._kavo._testing.train_step(model.placed, model.inputs)["y"].numpy()
    assert not np.array_equal(again != 0, kept)  # a new mask every pass
    copy = kavo.layers.Attention.__copy__(model.layer)
    copy.set_training_dropout_enabled(False)  # copies share the switch
    assert not model.layer.is_training_dropout_enabled()
    np.testing.assert_allclose(kavo._kavo._testing.train_step(model.placed, model.inputs)["y"].numpy(), expected, rtol=2e-5, atol=2e-5)


def test_a_ragged_score_bias_refuses_training_passes_only():
    model = Model(**FORWARD_CASES["ragged, score bias"], loss=True)
    model.place()
    model.inputs["labels"] = tensor(np.zeros([BATCH] + model.label_shape))
    np.testing.assert_allclose(model.infer(), model.forward(model.parameters), rtol=2e-5, atol=2e-5)
    with pytest.raises(ValueError, match="can not run backward: the backward pass of a score bias is not available when a side is ragged"):
        kavo._kavo._testing.train_step(model.placed, model.inputs)


def test_the_layers_dynamic_expression_computes_its_output():
    model = Model(dense(), extra=dict(mask_kind="causal_top_left", has_bias=True, use_rope=True))
    model.place()
    gpu, stream = physical.Placement(physical.DeviceType.gpu, 0), physical.Stream(0)

    def on_gpu(array):
        source = tensor(array)
        result = physical.PhysicalTensor(gpu, source.get_descriptor())
        result.copy_from_async(source, stream)
        return result

    inputs = {"query_input": on_gpu(model.query.values)}
    inputs.update({name: on_gpu(value) for name, value in model.parameters.items()})
    plan = model.layer._debug_expression().prepare(inputs, {}, stream).stamp()
    plan.run()
    stream.synchronize()
    np.testing.assert_allclose(to_numpy(plan.output("feature_output")), model.forward(model.parameters), rtol=2e-5, atol=2e-5)
