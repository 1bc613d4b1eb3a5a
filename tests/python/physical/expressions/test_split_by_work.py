"""Stages split their work over the pool by its cost: at the sizes where a stage goes from the calling
thread alone to two chunks and more (fused elementwise programs, cheap and transcendental; softmax
rows; scans, their sums and products; row and column sums), with NaN and infinities among the inputs, the results match numpy,
and they are the same bits at 1, 2 and 7 threads."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from kavo.physical import Expression as E
from kavo.physical import ScanOp

TILE = 1024


def inputs(shape, seed):
    """Normal values with NaN, +inf and -inf at the first, middle and last elements and at both sides
    of every 32-tile boundary the flat order crosses."""
    x = np.random.default_rng(seed).standard_normal(shape).astype(np.float32)
    flat = x.reshape(-1)
    specials = [0, flat.size // 2, flat.size - 1] + [b + d for b in range(32 * TILE, flat.size, 32 * TILE) for d in (-1, 0)]
    for i, index in enumerate(specials):
        flat[index] = (np.nan, np.inf, -np.inf)[i % 3]
    return x


def softmax(x):
    shifted = x - x.max(axis=-1, keepdims=True)
    e = np.exp(shifted)
    return e / e.sum(axis=-1, keepdims=True)


def cheap(x):
    return np.maximum(x * 1.5 + 0.25, 0.0) + x


def transcendental(x):
    return np.exp(np.tanh(x) * 0.5) + np.tanh(x)


# name -> (expression of X, numpy reference in float64, input shapes). The sizes straddle the
# points where each stage's work fills two minimum chunks, and reach several chunks.
CASES = {}
for n in (31 * TILE + 5, 32 * TILE + 1, 93 * TILE + 7, 94 * TILE, 96 * TILE + 1, 130000, 300000):
    CASES[f"fused cheap {n}"] = (lambda X: E.relu(X * 1.5 + 0.25) + X, cheap, (n,))
for n in (6 * TILE + 1, 15 * TILE + 3, 16 * TILE, 17 * TILE + 1, 40 * TILE):
    CASES[f"fused transcendental {n}"] = (lambda X: E.exp(E.tanh(X) * 0.5) + E.tanh(X), transcendental, (n,))
for rows in (42, 124, 125, 126, 300):
    CASES[f"softmax {rows}x256"] = (E.softmax, softmax, (rows, 256))
for rows in (21, 62, 187, 188, 189, 600):
    CASES[f"scan {rows}x128"] = (lambda X: X.inclusive_scan_sum(), lambda x: np.cumsum(x, axis=-1), (rows, 128))
for rows in (187, 188, 600):
    CASES[f"exclusive scan {rows}x128"] = (lambda X: X.exclusive_scan_sum(),
                                           lambda x: np.concatenate([np.zeros_like(x[:, :1]), np.cumsum(x, axis=-1)[:, :-1]], axis=-1),
                                           (rows, 128))
    CASES[f"product scan {rows}x128"] = (lambda X: (X * 0.01 + 1.0).scan(ScanOp.product),
                                         lambda x: np.cumprod(x * 0.01 + 1.0, axis=-1), (rows, 128))
for rows in (312, 937, 938, 939, 2000):
    CASES[f"row sums {rows}x256"] = (lambda X: E.reduce_sum(X, axis=1), lambda x: x.sum(axis=1, keepdims=True), (rows, 256))
for rows in (320, 895, 896, 960, 961, 2000):
    CASES[f"column sums {rows}x256"] = (lambda X: E.reduce_sum(X, axis=0), lambda x: x.sum(axis=0, keepdims=True), (rows, 256))


def run_case(name):
    from expression_helpers import evaluate_one
    expression, _, shape = CASES[name]
    x = inputs(shape, seed=len(name))
    return x, evaluate_one(expression(E.input("x")), {"x": x})


def check_against_numpy(name, x, y):
    _, reference, _ = CASES[name]
    with np.errstate(invalid="ignore", over="ignore"):
        expected = reference(x.astype(np.float64))
    assert y.shape == expected.shape, name
    np.testing.assert_array_equal(np.isnan(y), np.isnan(expected), err_msg=f"{name}: NaN positions")
    np.testing.assert_allclose(y, expected, rtol=2e-5, atol=2e-5, err_msg=name)


@pytest.mark.parametrize("name", list(CASES))
def test_matches_numpy(name):
    x, y = run_case(name)
    check_against_numpy(name, x, y)


@pytest.mark.parametrize("count", [1, 3749, 3751, 20000])
@pytest.mark.parametrize("table_type,padding", [("fp32", None), ("fp32", 7), ("int64", None), ("int64", 7)])
def test_embedding_rows_are_copied_bit_for_bit(count, table_type, padding):
    # Lookups of 64-wide rows straddle the count where the copy splits; the table holds NaN, both
    # infinities and subnormals (fp32), or integers past 2^53 (int64), each of which must come back as
    # stored, and the padding row comes back as zeros.
    from expression_helpers import evaluate_one
    from kavo import DataType
    rng = np.random.default_rng(count)
    if table_type == "fp32":
        table = rng.standard_normal((512, 64)).astype(np.float32)
        table[3, :4] = [np.nan, np.inf, -np.inf, 1e-40]
        table[7, 5:7] = [-3e-42, np.float32(1.4e-45)]
    else:
        table = rng.integers(-2**62, 2**62, (512, 64), dtype=np.int64)
        table[3, :2] = [2**60 + 1, -(2**55) - 3]
    indices = rng.integers(0, 512, count).astype(np.uint32)
    indices[:min(count, 2)] = [3, 7][:min(count, 2)]
    lookup = E.embedding_lookup(E.input("i"), E.input("t"), padding_index=padding)
    y = evaluate_one(lookup, {"i": indices, "t": table}, {"i": DataType.uint32, "t": getattr(DataType, table_type)})
    expected = table[indices]
    if padding is not None:
        expected[indices == padding] = 0
    assert y.dtype == table.dtype
    assert y.tobytes() == expected.tobytes()


def test_the_same_bits_at_1_2_and_7_threads(tmp_path):
    results = {}
    for threads in (1, 2, 7):
        path = tmp_path / f"{threads}.npz"
        env = dict(os.environ, KAVO_NUM_THREADS=str(threads))
        done = subprocess.run([sys.executable, __file__, str(path)], env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
        results[threads] = dict(np.load(path))
    for name in CASES:
        x = inputs(CASES[name][2], seed=len(name))
        check_against_numpy(name, x, results[1][name])
        for threads in (2, 7):
            np.testing.assert_array_equal(results[threads][name].view(np.uint32), results[1][name].view(np.uint32),
                                          err_msg=f"{name} at {threads} threads")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    np.savez(sys.argv[1], **{name: run_case(name)[1] for name in CASES})
