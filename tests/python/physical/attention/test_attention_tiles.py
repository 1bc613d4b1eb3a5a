"""The tiled attention kernel against numpy at the sizes where its blocks begin and end (64 query
rows, 128 from 2048 keys on; 128 keys per tile): one row, a block less one, a block, a block and
one, query and key lengths that differ, in fp64 and fp32, with masks, padding, grouped heads and dropout, and its gradients
against a numpy backward pass that is itself checked against central differences."""

import hashlib
import json
import math
import os

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy
from test_rope_and_attention import attention_reference, evaluate, philox_first_words

import kavo
from kavo import DataType
from kavo.physical import AttentionMaskKind as Mask
from kavo.physical import AttentionTensorLayout as Layout
from kavo.physical import Expression as E
from kavo.physical import Stream

F32, F64 = DataType.fp32, DataType.fp64
Q, K, V = E.input("q"), E.input("k"), E.input("v")
MASKS = {"none": Mask.none, "causal": Mask.causal_top_left, "causal_bottom_right": Mask.causal_bottom_right,
         "sliding": Mask.sliding_window_top_left, "sliding_bottom_right": Mask.sliding_window_bottom_right}


@pytest.fixture
def stream():
    return Stream(0)


def tensors(seed, B, Hq, Hkv, Sq, Skv, D=8, Dv=8):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((B, Hq, Sq, D)), rng.standard_normal((B, Hkv, Skv, D)), rng.standard_normal((B, Hkv, Skv, Dv))


def expression(mask="none", left=0, scale=None, dropout=None, lengths=False):
    extra = {}
    if dropout:
        extra = dict(dropout_probability=dropout, dropout_seed=E.input("seed"), dropout_offset=E.input("offset"))
    if lengths:
        extra.update(q_seq_len=E.input("ql"), kv_seq_len=E.input("kl"))
    return E.attention(Q, K, V, mask_kind=MASKS[mask], diagonal_left_bound=left, attention_scale=scale, **extra)


INTEGERS = {"seed": DataType.int64, "offset": DataType.int64, "ql": DataType.int32, "kl": DataType.int32}
SEED, OFFSET = 987654321, 12345


def extra_inputs(dropout, q_lengths, kv_lengths):
    inputs = {}
    if dropout:
        inputs.update(seed=np.array([SEED]).reshape(1, 1, 1, 1), offset=np.array([OFFSET]).reshape(1, 1, 1, 1))
    if q_lengths is not None:
        inputs.update(ql=np.array(q_lengths), kl=np.array(kv_lengths))
    return inputs


# (name, B, Hq, Hkv, Sq, Skv, mask, left, scale, dropout, q_lengths, kv_lengths)
FORWARD_CASES = [
    ("decode_one_row", 1, 2, 2, 1, 257, "none", 0, None, None, None, None),
    ("decode_bottom_right", 1, 2, 1, 1, 300, "causal_bottom_right", 0, None, None, None, None),
    ("block_less_one", 1, 2, 2, 63, 255, "causal", 0, None, None, None, None),
    ("whole_blocks", 1, 2, 2, 64, 256, "none", 0, None, None, None, None),
    ("key_block_less_one", 1, 2, 2, 65, 127, "none", 0, None, None, None, None),
    ("key_block_and_one", 1, 2, 2, 64, 129, "causal_bottom_right", 0, None, None, None, None),
    ("block_and_one", 1, 2, 2, 65, 257, "causal_bottom_right", 0, None, None, None, None),
    ("more_queries_than_keys", 1, 2, 2, 130, 65, "causal", 0, None, None, None, None),
    # The first 65 rows see no key at all: they must be zero, not NaN.
    ("rows_without_keys", 1, 2, 2, 130, 65, "causal_bottom_right", 0, None, None, None, None),
    ("sliding_window_across_tiles", 1, 2, 2, 129, 300, "sliding", 70, None, None, None, None),
    ("sliding_bottom_right", 1, 2, 2, 65, 513, "sliding_bottom_right", 100, None, None, None, None),
    ("grouped_heads", 2, 4, 2, 65, 257, "causal", 0, None, None, None, None),
    ("multi_query", 1, 3, 1, 64, 257, "none", 0, None, None, None, None),
    # Scores far apart: most exponentials underflow to exactly zero.
    ("large_scale", 1, 2, 2, 65, 257, "none", 0, 40.0, None, None, None),
    ("dropout", 1, 2, 2, 65, 257, "none", 0, None, 0.2, None, None),
    ("padding_lengths", 3, 2, 2, 130, 260, "causal", 0, None, None, [65, 0, 129], [257, 200, 0]),
    # From 2048 keys on, query blocks are 128 rows tall.
    ("long_keys_tall_blocks", 1, 2, 1, 129, 2049, "causal_bottom_right", 0, None, None, None, None),
    ("long_keys_window", 1, 1, 1, 257, 2048, "sliding", 300, None, 0.1, None, None),
]


def reference_of(q, k, v, mask, left, scale, dropout, q_lengths, kv_lengths):
    """The numpy reference, with batch entries of no keys (whose output is zero) handled here."""
    out = np.zeros(q.shape[:3] + (v.shape[3],))
    for b in range(q.shape[0]):
        lq = q.shape[2] if q_lengths is None else q_lengths[b]
        lk = k.shape[2] if kv_lengths is None else kv_lengths[b]
        if lq == 0 or lk == 0:
            continue
        # One batch entry at a time keeps the dropout counters of the full tensor: shift the offset.
        drop = None
        if dropout:
            drop = (dropout, SEED, OFFSET + b * q.shape[1] * q.shape[2] * k.shape[2])
        out[b:b + 1] = attention_reference(q[b:b + 1], k[b:b + 1], v[b:b + 1], scale=scale, mask=mask, left=left,
                                           q_lengths=[lq], kv_lengths=[lk], dropout=drop)
    return out


@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("case", FORWARD_CASES, ids=[c[0] for c in FORWARD_CASES])
def test_tiles_match_the_reference(stream, case, dtype):
    name, B, Hq, Hkv, Sq, Skv, mask, left, scale, dropout, q_lengths, kv_lengths = case
    q, k, v = tensors(40, B, Hq, Hkv, Sq, Skv)
    if dtype == F32:
        q, k, v = (a.astype(np.float32).astype(np.float64) for a in (q, k, v))
    inputs = {"q": q, "k": k, "v": v, **extra_inputs(dropout, q_lengths, kv_lengths)}
    dtypes = {"q": dtype, "k": dtype, "v": dtype, **INTEGERS}
    y, _ = evaluate(expression(mask, left, scale, dropout, q_lengths is not None), inputs, stream, dtypes)
    expected = reference_of(q, k, v, mask, left, scale, dropout, q_lengths, kv_lengths)
    assert np.all(np.isfinite(y))
    tolerance = 1e-10 if dtype == F64 else 2e-5
    np.testing.assert_allclose(np.asarray(y, np.float64), expected, rtol=tolerance, atol=tolerance)
    if name == "rows_without_keys":
        assert np.all(y[:, :, :65] == 0)


# Key tiles that begin inside a query block, past the first queries' diagonal: the queries before
# the first that sees a key of the tile take none of its columns, the ones after take all of them.
# (Sq, Skv, mask, left, right, dropout)
DIAGONAL_CASES = [
    (200, 300, "causal_bottom_right", 0, 0, None),
    (300, 2100, "causal_bottom_right", 0, 0, None),  # 128-row query blocks
    (130, 300, "causal", 0, 20, 0.2),
    (129, 300, "sliding", 50, 20, None),
    (65, 257, "causal", 0, 70, None),
]


@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("case", DIAGONAL_CASES, ids=[f"{c[0]}x{c[1]}_{c[2]}_right{c[4]}" for c in DIAGONAL_CASES])
def test_key_tiles_that_begin_inside_a_query_block(stream, case, dtype):
    Sq, Skv, mask, left, right, dropout = case
    q, k, v = tensors(41, 1, 2, 2, Sq, Skv)
    if dtype == F32:
        q, k, v = (a.astype(np.float32).astype(np.float64) for a in (q, k, v))
    extra = dict(dropout_probability=dropout, dropout_seed=E.input("seed"), dropout_offset=E.input("offset")) if dropout else {}
    attention = E.attention(Q, K, V, mask_kind=MASKS[mask], diagonal_left_bound=left, diagonal_right_bound=right, **extra)
    y, _ = evaluate(attention, {"q": q, "k": k, "v": v, **extra_inputs(dropout, None, None)}, stream,
                    {"q": dtype, "k": dtype, "v": dtype, **INTEGERS})
    expected = attention_reference(q, k, v, mask=mask, left=left, right=right,
                                   dropout=(dropout, SEED, OFFSET) if dropout else None)
    tolerance = 1e-10 if dtype == F64 else 2e-5
    np.testing.assert_allclose(np.asarray(y, np.float64), expected, rtol=tolerance, atol=tolerance)


# A key tile that crosses the diagonal is taken 24 key rows at a time, each part from the first query
# that sees one of its keys: a bias, ALiBi and dropout must follow each part's own keys, and the
# parts' first columns move with the right bound and the bottom-right alignment. Tiles of 128 keys
# leave last tiles of 2, 22 (24 - 2), 24 and 25 keys, and lengths of 2048 keys take 128-row query blocks.
# (Sq, Skv, mask, left, right, extra)
DIAGONAL_PART_CASES = [
    (150, 150, "causal", 0, 0, "bias"),
    (130, 280, "causal", 0, 0, "alibi"),
    (200, 152, "causal", 0, 5, "dropout"),
    (140, 301, "sliding", 40, 7, "key_bias"),
    (25, 25, "causal", 0, 0, None),
    (23, 130, "causal_bottom_right", 0, 3, None),
    (150, 2073, "causal", 0, 0, "alibi"),
    (150, 2073, "causal_bottom_right", 0, 0, None),
]


@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("case", DIAGONAL_PART_CASES, ids=[f"{c[0]}x{c[1]}_{c[2]}_{c[5]}" for c in DIAGONAL_PART_CASES])
def test_tiles_across_the_diagonal_in_parts(stream, case, dtype):
    Sq, Skv, mask, left, right, extra = case
    Hq = 2
    q, k, v = tensors(44, 1, Hq, 1, Sq, Skv)
    rng = np.random.default_rng(45)
    bias = {"bias": rng.standard_normal((1, Hq, Sq, Skv)), "key_bias": rng.standard_normal((1, 1, 1, Skv))}.get(extra)
    if dtype == F32:
        q, k, v = (a.astype(np.float32).astype(np.float64) for a in (q, k, v))
        bias = None if bias is None else bias.astype(np.float32).astype(np.float64)
    arguments = dict(mask_kind=MASKS[mask], diagonal_left_bound=left, diagonal_right_bound=right, use_alibi_mask=extra == "alibi")
    inputs = {"q": q, "k": k, "v": v, **extra_inputs(extra == "dropout", None, None)}
    if bias is not None:
        arguments["bias"] = E.input("b")
        inputs["b"] = bias
    if extra == "dropout":
        arguments.update(dropout_probability=0.25, dropout_seed=E.input("seed"), dropout_offset=E.input("offset"))
    y, _ = evaluate(E.attention(Q, K, V, **arguments), inputs, stream, {"q": dtype, "k": dtype, "v": dtype, "b": dtype, **INTEGERS})
    expected = attention_reference(q, k, v, mask=mask, left=left, right=right, bias=bias, alibi=extra == "alibi",
                                   dropout=(0.25, SEED, OFFSET) if extra == "dropout" else None)
    tolerance = 1e-10 if dtype == F64 else 2e-5
    assert np.all(np.isfinite(y))
    np.testing.assert_allclose(np.asarray(y, np.float64), expected, rtol=tolerance, atol=tolerance)


# One query against its keys: its scores are dot products along the head width, which need not
# fill whole vectors (widths below, at and past a vector of fp32 and fp64 lanes).
@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("D", [3, 8, 13, 64])
def test_a_single_query_row_at_head_widths_off_the_vector(stream, D, dtype):
    q, k, v = tensors(43, 1, 2, 1, 1, 300, D=D, Dv=5)
    if dtype == F32:
        q, k, v = (a.astype(np.float32).astype(np.float64) for a in (q, k, v))
    for mask in ("none", "causal_bottom_right"):
        y, _ = evaluate(E.attention(Q, K, V, mask_kind=MASKS[mask]), {"q": q, "k": k, "v": v}, stream, {"q": dtype, "k": dtype, "v": dtype})
        tolerance = 1e-10 if dtype == F64 else 2e-5
        np.testing.assert_allclose(np.asarray(y, np.float64), attention_reference(q, k, v, mask=mask), rtol=tolerance, atol=tolerance,
                                   err_msg=mask)


# ---------------------------------------------------------------- gradients


def backward_reference(q, k, v, g, scale=None, mask="none", left=0, dropout=None, q_lengths=None, kv_lengths=None):
    """dq, dk, dv of sum(attention(q, k, v) * g), written from the softmax's derivative."""
    B, Hq, Sq, D = q.shape
    Hkv, Skv = k.shape[1], k.shape[2]
    group = Hq // Hkv
    scale = 1 / math.sqrt(D) if scale is None else scale
    dq, dk, dv = np.zeros_like(q), np.zeros_like(k), np.zeros_like(v)
    for b in range(B):
        lq = Sq if q_lengths is None else q_lengths[b]
        lk = Skv if kv_lengths is None else kv_lengths[b]
        if lq == 0 or lk == 0:
            continue
        for h in range(Hq):
            hk = h // group
            i, j = np.arange(lq)[:, None], np.arange(lk)[None, :]
            diagonal = i + (lk - lq if "bottom_right" in mask else 0)
            allowed = np.ones((lq, lk), bool) if mask == "none" else (j <= diagonal)
            if left > 0:
                allowed &= j > diagonal - left
            scores = np.where(allowed, scale * q[b, h, :lq] @ k[b, hk, :lk].T, -np.inf)
            peak = scores.max(axis=1, keepdims=True)
            weights = np.where(allowed, np.exp(scores - np.where(np.isfinite(peak), peak, 0)), 0)
            totals = weights.sum(axis=1, keepdims=True)
            p = np.divide(weights, totals, out=np.zeros_like(weights), where=totals > 0)
            keep = np.ones_like(p)
            if dropout is not None:
                counters = OFFSET + ((b * Hq + h) * Sq + i) * Skv + j
                uniform = (philox_first_words(SEED, counters) >> np.uint64(8)).astype(np.float64) / 16777216.0
                keep = np.where(uniform >= np.float32(dropout), 1 / (1 - float(np.float32(dropout))), 0)
            gg = g[b, h, :lq]
            dv[b, hk, :lk] += (p * keep).T @ gg
            dp = (gg @ v[b, hk, :lk].T) * keep
            ds = p * (dp - (p * dp).sum(axis=1, keepdims=True))
            dq[b, h, :lq] = scale * ds @ k[b, hk, :lk]
            dk[b, hk, :lk] += scale * ds.T @ q[b, h, :lq]
    return dq, dk, dv


def test_the_numpy_backward_matches_central_differences():
    q, k, v = tensors(41, 1, 4, 2, 5, 6, D=3, Dv=2)
    g = np.random.default_rng(42).standard_normal((1, 4, 5, 2))
    options = dict(mask="sliding_bottom_right", left=3)
    analytic = backward_reference(q, k, v, g, dropout=0.3, **options)
    for index, name in enumerate("qkv"):
        values = [q, k, v]
        numeric = np.zeros_like(values[index])
        for position in np.ndindex(*values[index].shape):
            signed = []
            for step in (1e-6, -1e-6):
                moved = [a.copy() for a in values]
                moved[index][position] += step
                drop = (0.3, SEED, OFFSET)
                signed.append((attention_reference(*moved, dropout=drop, **options) * g).sum())
            numeric[position] = (signed[0] - signed[1]) / 2e-6
        np.testing.assert_allclose(analytic[index], numeric, rtol=1e-6, atol=1e-8, err_msg=name)


# (name, B, Hq, Hkv, Sq, Skv, mask, left, dropout, q_lengths, kv_lengths)
GRADIENT_CASES = [
    ("one_row", 1, 2, 2, 1, 257, "none", 0, None, None, None),
    ("block_and_one_causal", 1, 2, 2, 65, 65, "causal", 0, None, None, None),
    ("key_block_and_one", 1, 2, 2, 63, 129, "none", 0, None, None, None),
    ("cross_lengths_bottom_right", 1, 2, 2, 63, 257, "causal_bottom_right", 0, None, None, None),
    ("rows_without_keys", 1, 2, 2, 130, 65, "causal_bottom_right", 0, None, None, None),
    ("sliding_window", 1, 2, 2, 129, 300, "sliding", 70, None, None, None),
    ("grouped_heads", 2, 4, 2, 65, 257, "causal", 0, None, None, None),
    ("dropout_grouped", 1, 4, 1, 64, 256, "none", 0, 0.2, None, None),
    # Enough key-value heads that each task owns one with its whole group.
    ("grouped_many_batches", 32, 2, 1, 65, 129, "causal", 0, None, None, None),
    ("padding_lengths", 3, 2, 2, 65, 257, "causal", 0, None, [65, 0, 30], [257, 100, 0]),
]


@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("case", GRADIENT_CASES, ids=[c[0] for c in GRADIENT_CASES])
def test_tile_gradients_match_the_numpy_backward(stream, case, dtype):
    name, B, Hq, Hkv, Sq, Skv, mask, left, dropout, q_lengths, kv_lengths = case
    q, k, v = tensors(43, B, Hq, Hkv, Sq, Skv)
    g = np.random.default_rng(44).standard_normal((B, Hq, Sq, v.shape[3]))
    if dtype == F32:
        q, k, v, g = (a.astype(np.float32).astype(np.float64) for a in (q, k, v, g))
    inputs = {"q": q, "k": k, "v": v, **extra_inputs(dropout, q_lengths, kv_lengths)}
    forward = kavo.physical.compile(expression(mask, left, None, dropout, q_lengths is not None))
    backward = forward.compile_backward(["q", "k", "v"], "g")
    dtypes = {"q": dtype, "k": dtype, "v": dtype, "g": dtype, **INTEGERS}
    stamped = {n: on_gpu(a, dtypes[n], stream) for n, a in {**inputs, "g": g}.items()}
    plan = backward.stamp(stamped, stream)
    plan.run()
    expected = backward_reference(q, k, v, g, mask=mask, left=left, dropout=dropout, q_lengths=q_lengths, kv_lengths=kv_lengths)
    tolerance = 1e-9 if dtype == F64 else 1e-4
    for name, reference in zip("qkv", expected):
        got = np.asarray(to_numpy(plan.output(name + "_grad"), stream), np.float64)
        assert np.all(np.isfinite(got)), name
        np.testing.assert_allclose(got, reference, rtol=tolerance, atol=tolerance, err_msg=name)


def canonical_document(expression_json, outputs, inputs):
    document = {"cuda_kernel_sources": [], "expected_input_names": sorted(inputs), "expected_output_names": sorted(outputs),
                "expression": expression_json, "format": "kavo.expression_definition", "format_version": 1}
    text = json.dumps(document, separators=(",", ":"), sort_keys=True)
    document["canonical_hash"] = hashlib.sha256(text.encode()).hexdigest()
    return json.dumps(document)


@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
def test_a_backward_node_without_the_saved_log_sum_exp_recomputes_it(stream, dtype):
    # A graph written before the forward node kept its log-sum-exp: the backward node reads only
    # q, k, v, the forward output and the upstream gradient.
    forward = json.loads(kavo.physical.outputs({"y": expression("causal_bottom_right")}).to_json())["expression"]
    nodes = forward["nodes"]
    attention = next(index for index, node in enumerate(nodes) if node["op"] == "attention")
    nodes.append({"attributes": {"name": "g"}, "op": "input"})
    inputs = {node["attributes"]["name"]: index for index, node in enumerate(nodes) if node["op"] == "input"}
    nodes.append({"attributes": {**nodes[attention]["attributes"], "bias_gradient": False}, "op": "attention_backward",
                  "inputs": [[inputs["g"], 0], [inputs["q"], 0], [inputs["k"], 0], [inputs["v"], 0], [attention, 0]]})
    backward = len(nodes) - 1
    forward["outputs"] = sorted(({"name": name + "_grad", "node": backward, "result": index} for index, name in enumerate("qkv")),
                                key=lambda output: output["name"])
    outputs = kavo.physical.Outputs.from_json(canonical_document(forward, [o["name"] for o in forward["outputs"]], "gkqv"))
    q, k, v = tensors(45, 1, 4, 2, 65, 257)
    g = np.random.default_rng(46).standard_normal((1, 4, 65, 8))
    if dtype == F32:
        q, k, v, g = (a.astype(np.float32).astype(np.float64) for a in (q, k, v, g))
    plan = outputs.compile().stamp({n: on_gpu(a, dtype, stream) for n, a in {"q": q, "k": k, "v": v, "g": g}.items()}, stream)
    plan.run()
    tolerance = 1e-9 if dtype == F64 else 1e-4
    for name, reference in zip("qkv", backward_reference(q, k, v, g, mask="causal_bottom_right")):
        np.testing.assert_allclose(np.asarray(to_numpy(plan.output(name + "_grad"), stream), np.float64), reference, rtol=tolerance,
                                   atol=tolerance, err_msg=name)


# Heads side by side ([B, S, H, D], the attention layer's layout): a head's key rows lie H * D apart,
# and the kernel gathers them per key block (forward) and per head (backward).
BSHD_CASES = [
    # (B, Hq, Hkv, Sq, Skv, mask)
    (1, 4, 2, 65, 257, "causal_bottom_right"),
    (2, 2, 2, 129, 129, "none"),
    (1, 2, 1, 1, 300, "none"),
]


@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("case", BSHD_CASES, ids=[f"{c[3]}x{c[4]}_{c[5]}" for c in BSHD_CASES])
def test_heads_side_by_side_match_the_reference_values_and_gradients(stream, case, dtype):
    B, Hq, Hkv, Sq, Skv, mask = case
    q, k, v = tensors(47, B, Hq, Hkv, Sq, Skv)
    g = np.random.default_rng(48).standard_normal((B, Hq, Sq, v.shape[3]))
    if dtype == F32:
        q, k, v, g = (a.astype(np.float32).astype(np.float64) for a in (q, k, v, g))
    side = lambda a: np.ascontiguousarray(a.transpose(0, 2, 1, 3))
    inputs = {"q": side(q), "k": side(k), "v": side(v)}
    bshd = dict(q_layout=Layout.bshd, k_layout=Layout.bshd, v_layout=Layout.bshd, o_layout=Layout.bshd)
    attention = E.attention(Q, K, V, mask_kind=MASKS[mask], **bshd)
    tolerance = 1e-9 if dtype == F64 else 1e-4
    y, _ = evaluate(attention, inputs, stream, {"q": dtype, "k": dtype, "v": dtype})
    np.testing.assert_allclose(np.asarray(y, np.float64), side(reference_of(q, k, v, mask, 0, None, None, None, None)),
                               rtol=tolerance, atol=tolerance)
    backward = kavo.physical.compile(attention).compile_backward(["q", "k", "v"], "g")
    plan = backward.stamp({n: on_gpu(a, dtype, stream) for n, a in {**inputs, "g": side(g)}.items()}, stream)
    plan.run()
    for name, reference in zip("qkv", backward_reference(q, k, v, g, mask=mask)):
        got = np.asarray(to_numpy(plan.output(name + "_grad"), stream), np.float64)
        np.testing.assert_allclose(got, side(reference), rtol=tolerance, atol=tolerance, err_msg=name)


# With enough query blocks per key-value head for the pool, heads side by side are gathered one
# head at a time; the query length is chosen so that every pool size up to the machine's reaches it.
@pytest.mark.parametrize("dtype", [F64, F32], ids=["fp64", "fp32"])
@pytest.mark.parametrize("mask, Skv, lengths", [("causal", None, False), ("causal_bottom_right", 300, False), ("none", 129, False),
                                                ("sliding", 200, False), ("causal", 260, True)])
def test_long_runs_of_query_blocks_over_heads_side_by_side(stream, mask, Skv, lengths, dtype):
    Sq = 64 * max(16, 2 * len(os.sched_getaffinity(0))) + 1
    B = 3 if lengths else 1
    q, k, v = tensors(49, B, 4, 2, Sq, Skv or Sq)
    if dtype == F32:
        q, k, v = (a.astype(np.float32).astype(np.float64) for a in (q, k, v))
    # Padding: a full entry, one with keys cut short, one with no keys.
    q_lengths, kv_lengths = ([Sq, Sq - 70, Sq], [Skv, 131, 0]) if lengths else (None, None)
    side = lambda a: np.ascontiguousarray(a.transpose(0, 2, 1, 3))
    bshd = dict(q_layout=Layout.bshd, k_layout=Layout.bshd, v_layout=Layout.bshd, o_layout=Layout.bshd)
    left = 90 if mask == "sliding" else 0
    extra = dict(q_seq_len=E.input("ql"), kv_seq_len=E.input("kl")) if lengths else {}
    attention = E.attention(Q, K, V, mask_kind=MASKS[mask], diagonal_left_bound=left, **bshd, **extra)
    inputs = {"q": side(q), "k": side(k), "v": side(v), **extra_inputs(None, q_lengths, kv_lengths)}
    y, _ = evaluate(attention, inputs, stream, {"q": dtype, "k": dtype, "v": dtype, **INTEGERS})
    tolerance = 1e-10 if dtype == F64 else 2e-5
    expected = side(reference_of(q, k, v, mask, left, None, None, q_lengths, kv_lengths))
    np.testing.assert_allclose(np.asarray(y, np.float64), expected, rtol=tolerance, atol=tolerance)


# An explicit scale is held as given: fp64 attention with a scale no float holds (0.1, 1/3) is as
# accurate as with the default one, forward and backward, and the definition keeps its digits.
@pytest.mark.parametrize("scale", [0.1, 1 / 3])
def test_an_explicit_scale_keeps_fp64_accuracy(stream, scale):
    q, k, v = tensors(50, 1, 2, 1, 33, 70)
    g = np.random.default_rng(51).standard_normal((1, 2, 33, 8))
    attention = expression("causal_bottom_right", scale=scale)
    nodes = json.loads(kavo.physical.outputs({"y": attention}).to_json())["expression"]["nodes"]
    assert next(node for node in nodes if node["op"] == "attention")["attributes"]["attention_scale"] == scale
    y, _ = evaluate(attention, {"q": q, "k": k, "v": v}, stream, {"q": F64, "k": F64, "v": F64})
    np.testing.assert_allclose(y, reference_of(q, k, v, "causal_bottom_right", 0, scale, None, None, None), rtol=1e-12, atol=1e-13)
    plan = kavo.physical.compile(attention).compile_backward(["q", "k", "v"], "g").stamp(
        {n: on_gpu(a, F64, stream) for n, a in {"q": q, "k": k, "v": v, "g": g}.items()}, stream)
    plan.run()
    for name, want in zip("qkv", backward_reference(q, k, v, g, scale=scale, mask="causal_bottom_right")):
        np.testing.assert_allclose(to_numpy(plan.output(name + "_grad"), stream), want, rtol=1e-11, atol=1e-12, err_msg=name)
