"""Rotary position embeddings (every scaling) and scaled-dot-product attention (masks, scale, bias,
ALiBi, padding, ragged rows, paged caches, dropout, grouped and multi-query heads) against numpy
references written here, their gradients against central differences, and the argument rules of
the bindings."""

import json
import math

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy

import kavo
from kavo import DataType
from kavo.physical import AttentionMaskKind as Mask
from kavo.physical import AttentionTensorLayout as Layout
from kavo.physical import Expression as E
from kavo.physical import RotaryScalingKind as Scaling
from kavo.physical import Stream

F32, F64 = DataType.fp32, DataType.fp64
X, Q, K, V = E.input("x"), E.input("q"), E.input("k"), E.input("v")


@pytest.fixture
def stream():
    return Stream(0)


def evaluate(expression, inputs, stream, dtypes=None):
    dtypes = dtypes or {}
    plan = kavo.physical.compile(expression).stamp({n: on_gpu(a, dtypes.get(n, F64), stream) for n, a in inputs.items()}, stream)
    plan.run()
    return to_numpy(plan.output(), stream), plan


def node_attributes(expression, op):
    nodes = json.loads(kavo.physical.outputs({"y": expression}).to_json())["expression"]["nodes"]
    return [node.get("attributes", {}) for node in nodes if node["op"] == op][0]


def central_differences(function, inputs, name, step=1e-6):
    value = inputs[name]
    numeric = np.zeros(value.shape)
    for index in np.ndindex(*value.shape):
        plus, minus = dict(inputs), dict(inputs)
        plus[name], minus[name] = value.copy(), value.copy()
        plus[name][index] += step
        minus[name][index] -= step
        numeric[index] = (function(plus) - function(minus)) / (2 * step)
    return numeric


def check_gradients(expression, inputs, wrt, stream, dtypes=None, rtol=1e-6, atol=1e-8):
    dtypes = dtypes or {}
    forward = kavo.physical.compile(expression)
    base, _ = evaluate(expression, inputs, stream, dtypes)
    upstream = np.random.default_rng(0).standard_normal(base.shape)
    backward = forward.compile_backward(list(wrt), "g")
    tensors = {n: on_gpu(a, dtypes.get(n, F64), stream) for n, a in inputs.items()}
    tensors["g"] = on_gpu(upstream, F64, stream)
    plan = backward.stamp(tensors, stream)
    plan.run()

    def loss(values):
        return float((evaluate(expression, values, stream, dtypes)[0] * upstream).sum())

    for name in wrt:
        np.testing.assert_allclose(to_numpy(plan.output(name + "_grad"), stream), central_differences(loss, inputs, name),
                                   rtol=rtol, atol=atol, err_msg=name)
    return plan


# ---------------------------------------------------------------- rotary embedding references


def inverse_frequencies(kind, dim, base, factor, original, sequence_end, beta_fast=32.0, beta_slow=1.0, low=1.0, high=4.0,
                        short=None, long=None):
    """The published frequency scalings, written independently of the engine."""
    exponents = np.arange(0, dim, 2) / dim
    frequencies = 1.0 / base**exponents
    mscale = 1.0
    if kind == "linear":
        frequencies = frequencies / factor
    elif kind == "dynamic_ntk":
        length = max(sequence_end, original)
        base = base * (factor * length / original - (factor - 1)) ** (dim / (dim - 2))
        frequencies = 1.0 / base**exponents
    elif kind == "yarn":
        def correction(rotations):
            return dim * math.log(original / (rotations * 2 * math.pi)) / (2 * math.log(base))

        lo, hi = max(math.floor(correction(beta_fast)), 0), min(math.ceil(correction(beta_slow)), dim - 1)
        hi = hi + 0.001 if lo == hi else hi
        ramp = np.clip((np.arange(dim // 2) - lo) / (hi - lo), 0, 1)
        extrapolation = 1 - ramp
        frequencies = frequencies / factor * (1 - extrapolation) + frequencies * extrapolation
        mscale = 0.1 * math.log(factor) + 1 if factor > 1 else 1.0
    elif kind == "longrope":
        factors = np.array(long if sequence_end > original else short)
        frequencies = frequencies / factors
        mscale = math.sqrt(1 + math.log(factor) / math.log(original)) if factor > 1 else 1.0
    elif kind == "llama3":
        wavelength = 2 * math.pi / frequencies
        scaled = np.where(wavelength > original / low, frequencies / factor, frequencies)
        smooth = (original / wavelength - low) / (high - low)
        smoothed = (1 - smooth) * scaled / factor + smooth * scaled
        medium = (wavelength >= original / high) & (wavelength <= original / low)
        frequencies = np.where(medium, smoothed, scaled)
    return frequencies, mscale


def rope_reference(x, seq_axis, rotary_dim, frequencies, mscale, offset=0, interleaved=False, inverse=False):
    x = np.moveaxis(x, seq_axis, -2)
    S, D = x.shape[-2], x.shape[-1]
    R = rotary_dim or D
    angles = (offset + np.arange(S))[:, None] * frequencies[None, :]
    c, s = np.cos(angles) * mscale, np.sin(angles) * mscale * (-1 if inverse else 1)
    out = x.copy()
    if interleaved:
        a, b = x[..., 0:R:2], x[..., 1:R:2]
        out[..., 0:R:2], out[..., 1:R:2] = a * c - b * s, b * c + a * s
    else:
        a, b = x[..., : R // 2], x[..., R // 2 : R]
        out[..., : R // 2], out[..., R // 2 : R] = a * c - b * s, b * c + a * s
    return np.moveaxis(out, -2, seq_axis)


ROPE_CASES = [
    ("none", dict()),
    ("linear", dict(scaling_factor=4.0)),
    ("dynamic_ntk", dict(scaling_factor=2.0, original_max_position_embeddings=6)),  # positions pass the original context
    ("dynamic_ntk", dict(scaling_factor=2.0, original_max_position_embeddings=64)),  # they do not: no change
    ("yarn", dict(scaling_factor=8.0, original_max_position_embeddings=32, yarn_beta_fast=16.0, yarn_beta_slow=2.0)),
    ("longrope", dict(scaling_factor=4.0, original_max_position_embeddings=4, long_rope_short_factors=[1.0, 1.5, 2.0],
                      long_rope_long_factors=[2.0, 3.0, 5.0])),
    ("longrope", dict(scaling_factor=4.0, original_max_position_embeddings=100, long_rope_short_factors=[1.0, 1.5, 2.0],
                      long_rope_long_factors=[2.0, 3.0, 5.0])),
    ("llama3", dict(scaling_factor=8.0, original_max_position_embeddings=16, llama3_low_freq_factor=1.0,
                    llama3_high_freq_factor=4.0)),
]


@pytest.mark.parametrize("kind,options", ROPE_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(ROPE_CASES)])
@pytest.mark.parametrize("interleaved", [False, True])
def test_rope_scalings_match_the_reference(stream, kind, options, interleaved):
    x = np.random.default_rng(1).standard_normal((2, 3, 7, 6))
    expression = E.rotary_position_embedding(X, rotary_dim=6, base=50.0, position_offset=3, interleaved=interleaved,
                                             scaling_kind=getattr(Scaling, kind), **options)
    y, plan = evaluate(expression, {"x": x}, stream)
    frequencies, mscale = inverse_frequencies(
        kind, 6, 50.0, options.get("scaling_factor", 1.0), options.get("original_max_position_embeddings", 0), 3 + 7,
        options.get("yarn_beta_fast", 32.0), options.get("yarn_beta_slow", 1.0), options.get("llama3_low_freq_factor", 1.0),
        options.get("llama3_high_freq_factor", 4.0), options.get("long_rope_short_factors"), options.get("long_rope_long_factors"))
    np.testing.assert_allclose(y, rope_reference(x, 2, 6, frequencies, mscale, 3, interleaved), rtol=1e-12, atol=1e-12)
    assert plan._debug_stage_kinds() == ["InPlaceRope"]


# A sequence long enough for the cos/sin table to be split over the pool, in each storage type.
@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
def test_a_long_sequence_rotates_every_position(stream, dtype):
    x = np.random.default_rng(3).standard_normal((1, 2, 3001, 8))
    if dtype == F32:
        x = x.astype(np.float32).astype(np.float64)
    expression = E.rotary_position_embedding(X, rotary_dim=8, base=500.0, position_offset=5)
    y, _ = evaluate(expression, {"x": x}, stream, {"x": dtype})
    frequencies, mscale = inverse_frequencies("none", 8, 500.0, 1.0, 0, 5 + 3001, 32.0, 1.0, 1.0, 4.0, None, None)
    tolerance = 1e-12 if dtype == F64 else 1e-6
    np.testing.assert_allclose(np.asarray(y, np.float64), rope_reference(x, 2, 8, frequencies, mscale, 5, False),
                               rtol=tolerance, atol=tolerance)


def test_partial_rotary_dim_and_another_sequence_axis(stream):
    x = np.random.default_rng(2).standard_normal((2, 5, 3, 8))  # [B, S, H, D]
    y, _ = evaluate(E.rope(X, sequence_axis=1, rotary_dim=4, position_offset=-2), {"x": x}, stream)
    frequencies, _ = inverse_frequencies("none", 4, 10000.0, 1.0, 0, 3)
    np.testing.assert_allclose(y, rope_reference(x, 1, 4, frequencies, 1.0, -2), rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(y[..., 4:], x[..., 4:])  # channels past rotary_dim pass through


def test_attention_factor_none_and_one_differ(stream):
    x = np.random.default_rng(3).standard_normal((1, 1, 4, 4))
    common = dict(scaling_kind=Scaling.yarn, scaling_factor=4.0, original_max_position_embeddings=8)
    default, _ = evaluate(E.rope(X, **common), {"x": x}, stream)
    explicit, _ = evaluate(E.rope(X, attention_factor=1.0, **common), {"x": x}, stream)
    np.testing.assert_allclose(default, explicit * (0.1 * math.log(4.0) + 1))
    assert "attention_factor" not in node_attributes(E.rope(X, **common), "rotary_embedding")
    assert node_attributes(E.rope(X, attention_factor=1.0, **common), "rotary_embedding")["attention_factor"] == 1.0


def test_defaults_and_the_alias(stream):
    attributes = node_attributes(E.rotary_position_embedding(X), "rotary_embedding")
    assert attributes["sequence_axis"] == 2 and attributes["head_dim_axis"] == 3 and attributes["rotary_dim"] == 0
    assert attributes["base"] == 10000.0 and attributes["scaling_kind"] == "none" and attributes["scaling_factor"] == 1.0
    assert attributes["long_rope_short_factors"] == [] and "attention_factor" not in attributes
    assert kavo.physical.outputs({"y": E.rope(X, rotary_dim=2)}).to_json() == \
        kavo.physical.outputs({"y": E.rotary_position_embedding(X, rotary_dim=2)}).to_json()
    x = np.random.default_rng(4).standard_normal((1, 2, 3, 4))
    back, _ = evaluate(E.rope(E.rope(X), inverse=True), {"x": x}, stream)
    np.testing.assert_allclose(back, x, atol=1e-12)


@pytest.mark.parametrize("kind,options", [("none", {}), ("yarn", dict(scaling_factor=4.0, original_max_position_embeddings=8)),
                                          ("llama3", dict(scaling_factor=8.0, original_max_position_embeddings=16))])
def test_rope_gradient_matches_central_differences(stream, kind, options):
    x = np.random.default_rng(5).standard_normal((1, 2, 4, 6))
    check_gradients(E.rope(X * 2.0, interleaved=kind == "yarn", rotary_dim=4, scaling_kind=getattr(Scaling, kind), **options),
                    {"x": x}, ["x"], stream)


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda: E.rope(X, sequence_axis=-1), TypeError, None),
        (lambda: E.rope(X, compute_dtype="fp32"), TypeError, "dtype argument: expected kavo.DataType or None, got str"),
        (lambda: E.rope(X, output_dtype=1), TypeError, "dtype argument: expected kavo.DataType or None, got int"),
        (lambda: E.rope(X, interleaved=1), TypeError, None),
        (lambda: E.rope(X, rotary_dim=3), ValueError, "Expression::rotaryPositionEmbedding: rotary_dim must be even, got 3."),
        (lambda: E.rope(X, scaling_kind=Scaling.yarn, scaling_factor=2.0), ValueError,
         "Expression::rotaryPositionEmbedding: the yarn scaling needs original_max_position_embeddings > 0."),
        (lambda: E.rope(X, long_rope_short_factors=[1.0]), ValueError,
         "Expression::rotaryPositionEmbedding: long_rope_short_factors and long_rope_long_factors belong to the longrope scaling."),
        (lambda: E.rope(X, scaling_kind=1), TypeError, None),
    ],
)
def test_rope_argument_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "expression,message",
    [
        (E.rope(X, head_dim_axis=2, sequence_axis=3), "head_dim_axis must be the innermost axis (3 for [1, 2, 3, 4]), got 2."),
        (E.rope(X, rotary_dim=6), "the rotary dimension 6 must be even, at least 2 and at most the head dimension 4."),
        (E.rope(X, scaling_kind=Scaling.longrope, scaling_factor=2.0, original_max_position_embeddings=4,
                long_rope_short_factors=[1.0], long_rope_long_factors=[1.0]),
         "long_rope_short_factors holds 1 factors; the rotary dimension 4 needs 2."),
    ],
)
def test_rope_shape_errors_at_stamping(stream, expression, message):
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[").replace("]", r"\]").replace("(", r"\(").replace(")", r"\)")):
        evaluate(expression, {"x": np.zeros((1, 2, 3, 4))}, stream)


# ---------------------------------------------------------------- attention reference


def alibi_slopes(n):
    def power_of_two(m):
        start = 2 ** (-8 / m)
        return [start ** (i + 1) for i in range(m)]

    closest = 2 ** int(math.floor(math.log2(n)))
    slopes = power_of_two(closest)
    return slopes + (power_of_two(2 * closest)[0::2][: n - closest] if closest != n else [])


def philox_first_words(key, counters):
    """Philox-4x32-10 (Salmon et al., SC 2011): the first output word for each 64-bit counter."""
    m0, m1, w0, w1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57), np.uint64(0x9E3779B9), np.uint64(0xBB67AE85)
    mask = np.uint64(0xFFFFFFFF)
    counters = np.asarray(counters, dtype=np.uint64)
    c0, c1 = counters & mask, counters >> np.uint64(32)
    c2, c3 = np.zeros_like(c0), np.zeros_like(c0)
    k0, k1 = np.uint64(key & 0xFFFFFFFF), np.uint64(key >> 32)
    for _ in range(10):
        p0, p1 = m0 * c0, m1 * c2
        c0, c1, c2, c3 = ((p1 >> np.uint64(32)) ^ c1 ^ k0) & mask, p1 & mask, ((p0 >> np.uint64(32)) ^ c3 ^ k1) & mask, p0 & mask
        k0, k1 = (k0 + w0) & mask, (k1 + w1) & mask
    return c0


def attention_reference(q, k, v, scale=None, mask="none", left=0, right=0, bias=None, alibi=False, q_lengths=None, kv_lengths=None,
                        dropout=None):
    B, Hq, Sq, D = q.shape
    Hkv, Skv, Dv = k.shape[1], k.shape[2], v.shape[3]
    scale = 1 / math.sqrt(D) if scale is None else scale
    slopes = alibi_slopes(Hq) if alibi else None
    out = np.zeros((B, Hq, Sq, Dv))
    for b in range(B):
        lq = Sq if q_lengths is None else q_lengths[b]
        lk = Skv if kv_lengths is None else kv_lengths[b]
        for h in range(Hq):
            kk, vv = k[b, h // (Hq // Hkv), :lk], v[b, h // (Hq // Hkv), :lk]
            scores = scale * q[b, h, :lq] @ kk.T
            if bias is not None:
                scores = scores + np.broadcast_to(bias, (B, Hq, Sq, Skv))[b, h, :lq, :lk]
            i, j = np.arange(lq)[:, None], np.arange(lk)[None, :]
            diagonal = i + (lk - lq if "bottom_right" in mask else 0)
            allowed = np.ones((lq, lk), bool) if mask == "none" else (j <= diagonal + right)
            if left > 0:
                allowed &= j > diagonal - left
            if alibi:
                scores = scores - slopes[h] * (diagonal - j)
            scores = np.where(allowed, scores, -np.inf)
            peak = scores.max(axis=1, keepdims=True)
            weights = np.where(allowed, np.exp(scores - np.where(np.isfinite(peak), peak, 0)), 0)
            totals = weights.sum(axis=1, keepdims=True)
            p = np.divide(weights, totals, out=np.zeros_like(weights), where=totals > 0)
            if dropout is not None:
                probability, seed, offset = dropout
                counters = offset + ((b * Hq + h) * Sq + i) * Skv + j
                uniform = (philox_first_words(seed, counters) >> np.uint64(8)).astype(np.float64) / 16777216.0
                kept = float(np.float32(probability))  # the probability is a 32-bit float
                p = np.where(uniform >= np.float32(probability), p / (1 - kept), 0)
            out[b, h, :lq] = p @ vv
    return out


def qkv(seed, B=2, Hq=2, Hkv=2, Sq=4, Skv=5, D=3, Dv=3):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((B, Hq, Sq, D)), rng.standard_normal((B, Hkv, Skv, D)), rng.standard_normal((B, Hkv, Skv, Dv))


ATTENTION_CASES = [
    ("plain", {}, {}, {}),
    ("scale", dict(attention_scale=0.125), dict(scale=0.125), {}),
    ("grouped_query", {}, {}, dict(Hq=4, Hkv=2)),
    ("multi_query", {}, {}, dict(Hq=3, Hkv=1)),
    ("cross_and_value_dim", {}, {}, dict(Sq=2, Skv=6, Dv=5)),
    ("causal_top_left", dict(mask_kind=Mask.causal_top_left), dict(mask="causal_top_left"), {}),
    ("causal_bottom_right", dict(mask_kind=Mask.causal_bottom_right), dict(mask="causal_bottom_right"), dict(Sq=2, Skv=5)),
    ("causal_right_bound", dict(mask_kind=Mask.causal_top_left, diagonal_right_bound=1), dict(mask="causal", right=1), {}),
    ("sliding_top_left", dict(mask_kind=Mask.sliding_window_top_left, diagonal_left_bound=2), dict(mask="sliding", left=2), {}),
    ("sliding_bottom_right", dict(mask_kind=Mask.sliding_window_bottom_right, diagonal_left_bound=2),
     dict(mask="sliding_bottom_right", left=2), dict(Sq=3, Skv=6)),
    ("alibi", dict(mask_kind=Mask.causal_top_left, use_alibi_mask=True), dict(mask="causal", alibi=True), dict(Hq=6, Hkv=3, Sq=5)),
]


@pytest.mark.parametrize("name,arguments,reference,shapes", ATTENTION_CASES, ids=[c[0] for c in ATTENTION_CASES])
def test_attention_matches_the_reference(stream, name, arguments, reference, shapes):
    q, k, v = qkv(10, **shapes)
    y, plan = evaluate(E.scaled_dot_product_attention(Q, K, V, **arguments), {"q": q, "k": k, "v": v}, stream)
    np.testing.assert_allclose(y, attention_reference(q, k, v, **reference), rtol=1e-10, atol=1e-12)
    assert plan._debug_stage_kinds() == ["Attention"]
    B, Hq, Sq, D = q.shape
    Skv, Dv = k.shape[2], v.shape[3]
    assert plan.flop_count() == 2 * B * Hq * Sq * Skv * (D + Dv)


def test_bias_and_padding_lengths(stream):
    q, k, v = qkv(11)
    bias = np.random.default_rng(12).standard_normal((1, 2, 1, 5))
    lengths = {"ql": np.array([3, 4], dtype=np.int32).reshape(2, 1, 1, 1), "kl": np.array([5, 2], dtype=np.int32).reshape(2, 1, 1, 1)}
    expression = E.attention(Q, K, V, mask_kind=Mask.causal_bottom_right, q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"))
    attributes = node_attributes(expression, "attention")
    assert attributes["padding_mask"] is True and attributes["has_bias"] is False
    y, _ = evaluate(expression, {"q": q, "k": k, "v": v, **lengths}, stream, {"ql": DataType.int32, "kl": DataType.int32})
    reference = attention_reference(q, k, v, mask="causal_bottom_right", q_lengths=[3, 4], kv_lengths=[5, 2])
    np.testing.assert_allclose(y, reference, rtol=1e-10, atol=1e-12)
    assert np.all(y[0, :, 3:] == 0)  # padded query rows are zero
    y, _ = evaluate(E.attention(Q, K, V, bias=E.input("bias")), {"q": q, "k": k, "v": v, "bias": bias}, stream)
    np.testing.assert_allclose(y, attention_reference(q, k, v, bias=bias), rtol=1e-10, atol=1e-12)


def test_bshd_layouts(stream):
    q, k, v = qkv(13, Hq=4, Hkv=2, Sq=3, Skv=4)
    stored = {name: np.ascontiguousarray(a.transpose(0, 2, 1, 3)) for name, a in (("q", q), ("k", k), ("v", v))}
    expression = E.attention(Q, K, V, q_layout=Layout.bshd, k_layout=Layout.bshd, v_layout=Layout.bshd, o_layout=Layout.bshd,
                             mask_kind=Mask.causal_top_left)
    y, _ = evaluate(expression, stored, stream)
    np.testing.assert_allclose(y, attention_reference(q, k, v, mask="causal").transpose(0, 2, 1, 3), rtol=1e-10, atol=1e-12)


def test_ragged_packed_rows(stream):
    # Two sequences of 3 and 2 query tokens (4 and 3 keys), packed at the start of [B, S, H, D] storage.
    rng = np.random.default_rng(14)
    B, S, H, D = 2, 4, 2, 3
    q, k, v = rng.standard_normal((B, S, H, D)), rng.standard_normal((B, S, H, D)), rng.standard_normal((B, S, H, D))
    q_offsets, kv_offsets = np.array([0, 3, 5], dtype=np.uint32), np.array([0, 4, 7], dtype=np.uint32)
    bshd = dict(q_layout=Layout.bshd, k_layout=Layout.bshd, v_layout=Layout.bshd, o_layout=Layout.bshd)
    expression = E.attention(Q, K, V, mask_kind=Mask.causal_bottom_right, q_ragged_offsets=E.input("qo"),
                             kv_ragged_offsets=E.input("ko"), **bshd)
    assert node_attributes(expression, "attention")["ragged"] is True
    y, _ = evaluate(expression, {"q": q, "k": k, "v": v, "qo": q_offsets, "ko": kv_offsets}, stream,
                    {"qo": DataType.uint32, "ko": DataType.uint32})
    tokens = lambda a: a.reshape(B * S, H, D)
    expected = np.zeros((B * S, H, D))
    for b in range(B):
        qs, ks = slice(q_offsets[b], q_offsets[b + 1]), slice(kv_offsets[b], kv_offsets[b + 1])
        sequence = [tokens(t)[s].transpose(1, 0, 2)[None] for t, s in ((q, qs), (k, ks), (v, ks))]
        expected[qs] = attention_reference(*sequence, mask="causal_bottom_right")[0].transpose(1, 0, 2)
    np.testing.assert_allclose(tokens(y), expected, rtol=1e-10, atol=1e-12)


def test_paged_kv_cache(stream):
    rng = np.random.default_rng(15)
    B, H, Sq, D, block, blocks = 2, 2, 2, 3, 2, 5
    q = rng.standard_normal((B, H, Sq, D))
    k_cache, v_cache = rng.standard_normal((blocks, H, block, D)), rng.standard_normal((blocks, H, block, D))
    table = np.array([[3, 0], [4, 1]], dtype=np.int32).reshape(B, 1, 2, 1)
    lengths = {"ql": np.array([2, 1], dtype=np.int32), "kl": np.array([4, 3], dtype=np.int32)}
    expression = E.attention(Q, K, V, q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"), page_table_k=E.input("pk"),
                             page_table_v=E.input("pv"), paged_kv_max_sequence_length=4, mask_kind=Mask.causal_bottom_right)
    ints = {n: DataType.int32 for n in ("ql", "kl", "pk", "pv")}
    y, _ = evaluate(expression, {"q": q, "k": k_cache, "v": v_cache, "pk": table, "pv": table, **lengths}, stream, ints)
    gather = lambda cache: np.stack([np.concatenate([cache[table[b, 0, n, 0]] for n in range(2)], axis=1) for b in range(B)])
    reference = attention_reference(q, gather(k_cache), gather(v_cache), mask="causal_bottom_right", q_lengths=[2, 1],
                                    kv_lengths=[4, 3])
    np.testing.assert_allclose(y, reference, rtol=1e-10, atol=1e-12)
    # A page index past the cache is refused before any key is read.
    bad = table.copy()
    bad[1, 0, 1, 0] = 9
    tensors = {n: on_gpu(a, ints.get(n, F64), stream) for n, a in
               {"q": q, "k": k_cache, "v": v_cache, "pk": bad, "pv": table, **lengths}.items()}
    kavo.physical.compile(expression).stamp(tensors, stream).run()
    with pytest.raises(RuntimeError, match=r"attention: page_table_k\[1, 1\] = 9 is not one of the 5 cache blocks\."):
        stream.synchronize()


def test_sequence_lengths_outside_the_tensor_are_refused(stream):
    q, k, v = qkv(16)
    expression = E.attention(Q, K, V, q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"))
    tensors = {"q": on_gpu(q, F64, stream), "k": on_gpu(k, F64, stream), "v": on_gpu(v, F64, stream),
               "ql": on_gpu(np.array([4, 4]), DataType.int32, stream), "kl": on_gpu(np.array([6, 1]), DataType.int32, stream)}
    kavo.physical.compile(expression).stamp(tensors, stream).run()
    with pytest.raises(RuntimeError, match=r"attention: kv_seq_len\[0\] = 6 is outside \[0, 5\]\."):
        stream.synchronize()


def test_dropout_follows_philox(stream):
    q, k, v = qkv(17, Sq=6, Skv=7)
    expression = E.attention(Q, K, V, dropout_probability=0.3, dropout_seed=E.input("seed"), dropout_offset=E.input("offset"))
    ints = {"seed": DataType.int64, "offset": DataType.int64}
    inputs = {"q": q, "k": k, "v": v, "seed": np.array([1234567]).reshape(1, 1, 1, 1), "offset": np.array([99]).reshape(1, 1, 1, 1)}
    y, _ = evaluate(expression, inputs, stream, ints)
    np.testing.assert_allclose(y, attention_reference(q, k, v, dropout=(0.3, 1234567, 99)), rtol=1e-10, atol=1e-12)
    assert not np.allclose(y, attention_reference(q, k, v), atol=1e-3)  # some weights were dropped
    again, _ = evaluate(expression, inputs, stream, ints)
    np.testing.assert_array_equal(y, again)


def test_half_precision(stream):
    q, k, v = qkv(18, Hq=4, Hkv=1)
    y, _ = evaluate(E.attention(Q, K, V, mask_kind=Mask.causal_top_left), {"q": q, "k": k, "v": v}, stream,
                    {"q": DataType.fp16, "k": DataType.fp16, "v": DataType.fp16})
    assert y.dtype == np.float16
    reference = attention_reference(*(a.astype(np.float16).astype(np.float64) for a in (q, k, v)), mask="causal")
    np.testing.assert_allclose(y.astype(np.float64), reference, rtol=2e-3, atol=2e-3)


# ---------------------------------------------------------------- attention gradients


GRADIENT_CASES = [
    ("plain", lambda: E.attention(Q, K, V), {}, {}),
    ("grouped_causal", lambda: E.attention(Q, K, V, mask_kind=Mask.causal_top_left, attention_scale=0.7), dict(Hq=4, Hkv=2), {}),
    ("sliding_alibi", lambda: E.attention(Q, K, V, mask_kind=Mask.sliding_window_top_left, diagonal_left_bound=2,
                                          use_alibi_mask=True), dict(Hq=3, Hkv=1), {}),
    ("bias", lambda: E.attention(Q, K, V, bias=E.input("bias")), {}, dict(bias=(1, 2, 4, 1))),
    ("bshd_cross", lambda: E.attention(Q, K, V, q_layout=Layout.bshd, o_layout=Layout.bshd), dict(Sq=2, Skv=6, Dv=2), {}),
]


@pytest.mark.parametrize("name,build,shapes,extra", GRADIENT_CASES, ids=[c[0] for c in GRADIENT_CASES])
def test_attention_gradients_match_central_differences(stream, name, build, shapes, extra):
    q, k, v = qkv(20, **shapes)
    if name == "bshd_cross":
        q = np.ascontiguousarray(q.transpose(0, 2, 1, 3))
    inputs = {"q": q, "k": k, "v": v}
    wrt = ["q", "k", "v"]
    if "bias" in extra:
        inputs["bias"] = np.random.default_rng(21).standard_normal(extra["bias"])
        wrt.append("bias")
    plan = check_gradients(build(), inputs, wrt, stream, rtol=1e-5, atol=1e-7)
    assert "AttentionBackward" in plan._debug_stage_kinds()


def test_gradients_with_dropout_and_padding(stream):
    q, k, v = qkv(22, Sq=5, Skv=5)
    inputs = {"q": q, "k": k, "v": v, "seed": np.array([7]).reshape(1, 1, 1, 1), "offset": np.array([3]).reshape(1, 1, 1, 1),
              "ql": np.array([5, 3]), "kl": np.array([4, 5])}
    dtypes = {"seed": DataType.int64, "offset": DataType.int64, "ql": DataType.int32, "kl": DataType.int32}
    expression = E.attention(Q, K, V, dropout_probability=0.25, dropout_seed=E.input("seed"), dropout_offset=E.input("offset"),
                             q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"), mask_kind=Mask.causal_top_left)
    check_gradients(expression, inputs, ["q", "k", "v"], stream, dtypes, rtol=1e-5, atol=1e-7)


def test_backward_refusals():
    paged = E.attention(Q, K, V, q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"), page_table_k=E.input("pk"),
                        page_table_v=E.input("pv"), paged_kv_max_sequence_length=4)
    with pytest.raises(RuntimeError, match="paged KV attention is forward and inference only; it cannot be differentiated."):
        kavo.physical.compile(paged).compile_backward(["q"], "g")
    bshd = dict(q_layout=Layout.bshd, k_layout=Layout.bshd, v_layout=Layout.bshd, o_layout=Layout.bshd)
    ragged = E.attention(Q, K, V, bias=E.input("b"), q_ragged_offsets=E.input("qo"), kv_ragged_offsets=E.input("ko"), **bshd)
    with pytest.raises(RuntimeError, match="ragged attention with an additive bias runs forward only"):
        kavo.physical.compile(ragged).compile_backward(["q"], "g")


# ---------------------------------------------------------------- binding rules

LEN = dict(q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"))
RAGGED = dict(q_ragged_offsets=E.input("qo"), kv_ragged_offsets=E.input("ko"))
PAGES = dict(page_table_k=E.input("pk"), page_table_v=E.input("pv"))
SEEDS = dict(dropout_seed=E.input("s"), dropout_offset=E.input("o"))


@pytest.mark.parametrize(
    "arguments,message",
    [
        (dict(q_seq_len=E.input("ql")), "q_seq_len and kv_seq_len must be provided together for padding-mask attention."),
        (dict(kv_ragged_offsets=E.input("ko")), "q_ragged_offsets and kv_ragged_offsets must be provided together for ragged attention."),
        (dict(page_table_k=E.input("pk")), "page_table_k and page_table_v must be provided together for paged KV attention."),
        (dict(**RAGGED, **PAGES), "ragged attention and paged KV cache cannot be combined."),
        (dict(**PAGES, **LEN, bias=E.input("b"), dropout_probability=0.5),
         "paged KV attention cannot currently be combined with additive bias."),
        (dict(**PAGES, **LEN, dropout_probability=0.5), "paged KV attention is inference-only and cannot currently be combined with dropout."),
        (dict(**PAGES, **LEN), "paged KV attention requires paged_kv_max_sequence_length > 0."),
        (dict(**PAGES, paged_kv_max_sequence_length=4), "paged KV attention requires q_seq_len and kv_seq_len."),
        (dict(**RAGGED, **LEN),
         "ragged attention row partitions already define sequence lengths; do not also provide q_seq_len/kv_seq_len."),
        (dict(dropout_seed=E.input("s"), dropout_probability=0.1),
         "dropout_seed and dropout_offset must be provided together for attention dropout."),
        (dict(dropout_probability=0.1), "attention dropout_probability > 0 requires dropout_seed and dropout_offset expressions."),
        (dict(**SEEDS), "dropout_seed/dropout_offset were provided but attention dropout_probability is zero."),
        (dict(**SEEDS, dropout_probability=float("nan")),
         "dropout_seed/dropout_offset were provided but attention dropout_probability is zero."),
        (dict(bias=1.0), None),
    ],
)
def test_attention_combination_rules(arguments, message):
    error = TypeError if message is None else ValueError
    with pytest.raises(error) as raised:
        E.scaled_dot_product_attention(Q, K, V, **arguments)
    if message:
        assert str(raised.value) == message
    else:
        assert str(raised.value) == "Expression.scaled_dot_product_attention() argument 'bias': expected kavo.physical.Expression, got float"


@pytest.mark.parametrize(
    "arguments,flags",
    [
        ({}, dict(has_bias=False, padding_mask=False, ragged=False, paged=False, dropout=False)),
        (dict(**LEN), dict(padding_mask=True)),
        (dict(bias=E.input("b"), **LEN, **SEEDS, dropout_probability=0.1), dict(has_bias=True, padding_mask=True, dropout=True)),
        (dict(**SEEDS, dropout_probability=0.1), dict(dropout=True, padding_mask=False)),
        (dict(**RAGGED, bias=E.input("b"), q_layout=Layout.bshd, k_layout=Layout.bshd, v_layout=Layout.bshd,
              o_layout=Layout.bshd), dict(ragged=True, has_bias=True)),
        (dict(**PAGES, **LEN, paged_kv_max_sequence_length=8), dict(paged=True, padding_mask=True)),
    ],
)
def test_attention_picks_the_constructor_of_the_combination(arguments, flags):
    attributes = node_attributes(E.attention(Q, K, V, **arguments), "attention")
    for key, value in flags.items():
        assert attributes[key] is value, key


def test_attention_scale_and_defaults():
    attributes = node_attributes(E.attention(Q, K, V, attention_scale=2), "attention")
    assert attributes["attention_scale"] == 2.0
    assert node_attributes(E.attention(Q, K, V, attention_scale=0.125), "attention")["attention_scale"] == 0.125
    defaults = node_attributes(E.scaled_dot_product_attention(Q, K, V), "attention")
    assert defaults["q_layout"] == "bhsd" and defaults["mask_kind"] == "none" and "attention_scale" not in defaults
    with pytest.raises(TypeError) as raised:
        E.attention(Q, K, V, attention_scale="x")
    assert str(raised.value) == "Expression.scaled_dot_product_attention() argument 'attention_scale': expected float or None, got str"
    with pytest.raises(TypeError) as raised:
        E.attention(Q, K, V, compute_dtype="fp32")
    assert str(raised.value) == "dtype argument: expected kavo.DataType or None, got str"
    with pytest.raises(ValueError, match="ALiBi requires a causal or sliding-window diagonal mask with diagonal_right_bound 0."):
        E.attention(Q, K, V, use_alibi_mask=True)
    with pytest.raises(ValueError, match="bottom-right diagonal masks require additive bias, ALiBi and dropout to be off."):
        E.attention(Q, K, V, mask_kind=Mask.causal_bottom_right, bias=E.input("b"))


@pytest.mark.parametrize(
    "enumeration,members",
    [
        (Layout, {"bhsd": 0, "bshd": 1}),
        (Mask, {"none": 0, "causal_top_left": 1, "causal_bottom_right": 2, "sliding_window_top_left": 3,
                "sliding_window_bottom_right": 4}),
        (Scaling, {"none": 0, "linear": 1, "dynamic_ntk": 2, "yarn": 3, "longrope": 4, "llama3": 5}),
    ],
)
def test_enumeration_members(enumeration, members):
    assert {member.name: member.value for member in enumeration} == members
    assert enumeration.__module__ == "kavo.physical"


def test_availability_and_strict_enumerations():
    assert kavo.physical.cudnn_frontend_attention_available() is True
    with pytest.raises(TypeError):
        E.attention(Q, K, V, mask_kind=1)
    with pytest.raises(TypeError):
        E.attention(Q, K, V, q_layout=0)


def test_rope_and_attention_round_trip_through_json(stream):
    outputs = kavo.physical.outputs({"y": E.attention(E.rope(Q, rotary_dim=2, scaling_kind=Scaling.llama3, scaling_factor=8.0,
                                                             original_max_position_embeddings=16), K, V,
                                                      mask_kind=Mask.causal_top_left, bias=E.input("bias"))})
    definition = kavo.physical.ExpressionDefinition.from_outputs(outputs)
    loaded = kavo.physical.Outputs.from_json(outputs.to_json())
    assert kavo.physical.ExpressionDefinition.from_outputs(loaded).canonical_hash == definition.canonical_hash
    q, k, v = qkv(30)
    bias = np.zeros((1, 1, 1, 5))
    tensors = {n: on_gpu(a, F64, stream) for n, a in {"q": q, "k": k, "v": v, "bias": bias}.items()}
    results = []
    for graph in (outputs, loaded):
        plan = graph.compile().stamp(tensors, stream)
        plan.run()
        results.append(to_numpy(plan.output("y"), stream))
    np.testing.assert_array_equal(results[0], results[1])
