"""NaN and infinities through the tiled attention kernel, forward and backward: a NaN reaches every
output and gradient element it feeds, under every mask kind, in whole 16-row query tiles and in the
rows past them, in fp32, fp64 and bf16, against a numpy reference that takes each query over the
keys it sees. The same cases run at 1 and 7 threads (and, through test_simd_paths, on every SIMD
path of the CPU)."""

import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy

import kavo
from kavo import DataType
from kavo.physical import AttentionMaskKind as Mask
from kavo.physical import Expression as E
from kavo.physical import Stream

MASKS = {"none": Mask.none, "causal": Mask.causal_top_left, "causal_bottom_right": Mask.causal_bottom_right,
         "sliding": Mask.sliding_window_top_left, "sliding_bottom_right": Mask.sliding_window_bottom_right}
LEFT = {"sliding": 5, "sliding_bottom_right": 5}
DTYPES = {"fp64": DataType.fp64, "fp32": DataType.fp32, "bf16": DataType.bf16}
ROUNDED = {"fp64": np.float64, "fp32": np.float32}


def visible(mask, Sq, Skv):
    i, j = np.arange(Sq)[:, None], np.arange(Skv)[None, :]
    diagonal = i + (Skv - Sq if "bottom_right" in mask else 0)
    allowed = np.ones((Sq, Skv), bool) if mask == "none" else (j <= diagonal)
    if LEFT.get(mask, 0) > 0:
        allowed &= j > diagonal - LEFT[mask]
    return allowed


def reference(q, k, v, g, mask):
    """Output and dq, dk, dv of sum(out * g), each query softmaxed over the keys it sees only: a
    key it does not see is no input of its row. A score of -inf (an infinite input) weighs as a
    masked key; +inf among the scores makes the row NaN (inf - inf)."""
    B, Hq, Sq, D = q.shape
    Hkv, Skv = k.shape[1], k.shape[2]
    scale = 1 / math.sqrt(D)
    allowed = visible(mask, Sq, Skv)
    out = np.zeros(q.shape[:3] + (v.shape[3],))
    dq, dk, dv = np.zeros_like(q), np.zeros_like(k), np.zeros_like(v)
    with np.errstate(invalid="ignore"):
        for b in range(B):
            for h in range(Hq):
                hk = h // (Hq // Hkv)
                for i in range(Sq):
                    keys = np.flatnonzero(allowed[i])
                    if keys.size == 0:
                        continue
                    kk, vv = k[b, hk, keys], v[b, hk, keys]
                    s = scale * (kk @ q[b, h, i])
                    if np.all(s == -np.inf):
                        continue  # a score of -inf takes no probability, as a masked key: a row of them is zero
                    e = np.exp(s - s.max())  # max is NaN where any score is
                    p = e / e.sum()
                    out[b, h, i] = p @ vv
                    dp = vv @ g[b, h, i]
                    ds = p * (dp - p @ dp)
                    dq[b, h, i] = scale * ds @ kk
                    dk[b, hk, keys] += scale * np.outer(ds, q[b, h, i])
                    dv[b, hk, keys] += np.outer(p, g[b, h, i])
    return out, dq, dk, dv


# (name, Sq, Skv): a whole 16-row query tile (two 8-lane vectors, one 16-lane), a tile and a
# remainder, and key counts off the vector width.
SHAPES = [("tile16", 16, 16), ("tile_and_rest", 21, 19), ("rest_only", 7, 23)]
# (name, tensor, index): one element set to NaN or +-inf.
POISONS = [("nan_key0", "k", (0, 0, 0, 1), np.nan), ("nan_query_row", "q", (0, 1, 3, 2), np.nan),
           ("nan_value_key0", "v", (0, 0, 0, 0), np.nan), ("nan_gradient_row", "g", (0, 0, 2, 1), np.nan),
           ("inf_key0", "k", (0, 0, 0, 1), np.inf), ("nan_last_query", "q", (0, 0, -1, 0), np.nan)]


def run_case(shape, mask, poison, dtype_name):
    _, Sq, Skv = shape
    _, tensor, index, value = poison
    rng = np.random.default_rng(Sq * 31 + Skv)
    arrays = {"q": rng.standard_normal((1, 2, Sq, 8)), "k": rng.standard_normal((1, 1, Skv, 8)),
              "v": rng.standard_normal((1, 1, Skv, 8)), "g": rng.standard_normal((1, 2, Sq, 8))}
    arrays[tensor][index] = value
    dtype = DTYPES[dtype_name]
    import ml_dtypes
    rounding = ROUNDED.get(dtype_name, ml_dtypes.bfloat16)
    arrays = {n: a.astype(rounding).astype(np.float64) for n, a in arrays.items()}
    stream = Stream(0)
    attention = E.attention(E.input("q"), E.input("k"), E.input("v"), mask_kind=MASKS[mask], diagonal_left_bound=LEFT.get(mask, 0))
    forward = kavo.physical.compile(attention)
    plan = forward.stamp({n: on_gpu(arrays[n], dtype, stream) for n in "qkv"}, stream)
    plan.run()
    got = {"out": to_numpy(plan.output(), stream)}
    backward = forward.compile_backward(["q", "k", "v"], "g").stamp({n: on_gpu(a, dtype, stream) for n, a in arrays.items()}, stream)
    backward.run()
    for name in "qkv":
        got["d" + name] = to_numpy(backward.output(name + "_grad"), stream)
    expected = dict(zip(["out", "dq", "dk", "dv"], reference(arrays["q"], arrays["k"], arrays["v"], arrays["g"], mask)))
    return {n: np.asarray(a, np.float64) for n, a in got.items()}, expected


def check(got, expected, mask, dtype_name):
    tolerance = {"fp64": 1e-10, "fp32": 1e-4, "bf16": 6e-2}[dtype_name]
    for name, want in expected.items():
        have = got[name]
        reached = np.isnan(want)
        # Every element the NaN feeds is NaN.
        assert np.all(np.isnan(have[reached])), f"{name}: NaN lost at {np.argwhere(reached & ~np.isnan(have))[:5].tolist()}"
        if mask == "none":
            # Every query sees every key: the NaN reaches exactly what the reference says.
            assert np.array_equal(np.isnan(have), reached), f"{name}: NaN at {np.argwhere(np.isnan(have) & ~reached)[:5].tolist()}"
        # A tile multiplies a query's zero probability of a key it does not see by that key's
        # values: a NaN there may reach the tile's other rows. What is finite is right.
        finite = ~np.isnan(have)
        np.testing.assert_allclose(have[finite], want[finite], rtol=tolerance, atol=tolerance, err_msg=name)


@pytest.mark.parametrize("dtype_name", list(DTYPES))
@pytest.mark.parametrize("poison", POISONS, ids=[p[0] for p in POISONS])
@pytest.mark.parametrize("mask", list(MASKS))
@pytest.mark.parametrize("shape", SHAPES, ids=[s[0] for s in SHAPES])
def test_nan_and_inf_reach_what_they_feed(shape, mask, poison, dtype_name):
    got, expected = run_case(shape, mask, poison, dtype_name)
    check(got, expected, mask, dtype_name)
    if poison[0] == "nan_key0" and mask in ("none", "causal"):
        # Every query sees key 0: every output row is NaN.
        assert np.all(np.isnan(got["out"]))


@pytest.mark.parametrize("threads", [1, 7])
def test_the_same_at_1_and_7_threads(threads):
    env = dict(os.environ, KAVO_NUM_THREADS=str(threads))
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x", __file__, "-k", "reach_what_they_feed"],
                            env=env, cwd=Path(__file__).resolve().parents[1], capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
