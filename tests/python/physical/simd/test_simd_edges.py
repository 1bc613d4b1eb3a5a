"""Vectorised kernels at the sizes that reach their edges: lengths around the vector widths (4, 8
and 16 lanes) and the 1024-element tile, inputs read through unaligned and strided views, rows of
odd length, column sums over many rows. Every result is checked against numpy in float64."""

import numpy as np
import pytest
from expression_helpers import evaluate, evaluate_one, rounded

from kavo import DataType
from kavo.physical import Expression as E

X = E.input("x")
Y = E.input("y")
LENGTHS = [1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 1023, 1024, 1025, 4099]


def data(n, seed=0, scale=2.0):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float32)


def chain(x, y):
    return E.where(x > y, E.tanh(x) * E.exp(-y * y), E.log1p(E.abs(y)) - E.sigmoid(x))


def numpy_chain(x, y):
    x, y = x.astype(np.float64), y.astype(np.float64)
    return np.where(x > y, np.tanh(x) * np.exp(-y * y), np.log1p(np.abs(y)) - 1 / (1 + np.exp(-x)))


@pytest.mark.parametrize("n", LENGTHS)
def test_fused_chain_at_every_length(n):
    x, y = data(n, 1), data(n, 2)
    np.testing.assert_allclose(evaluate_one(chain(X, Y), {"x": x, "y": y}), numpy_chain(x, y), rtol=2e-6, atol=1e-7)


# Outputs of 4M elements and more are written with non-temporal stores: sizes on both sides of
# that bound, with tails shorter than a vector and than a tile.
@pytest.mark.parametrize("n", [(1 << 22) - 1, 1 << 22, (1 << 22) + 3, (1 << 22) + 1029])
def test_fused_chain_writes_large_outputs(n):
    x, y = data(n, 8), data(n, 9)
    # (Among millions of values a few results lie near zero after cancellation: a slightly wider atol.)
    np.testing.assert_allclose(evaluate_one(chain(X, Y), {"x": x, "y": y}), numpy_chain(x, y), rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize("offset", [1, 2, 3, 5])
@pytest.mark.parametrize("n", [9, 17, 1025])
def test_fused_chain_reads_unaligned_views(offset, n):
    x, y = data(n + offset, 3), data(n, 4)
    view = X.strided_view([n], [1], offset)
    actual = evaluate_one(chain(view, Y), {"x": x, "y": y})
    np.testing.assert_allclose(actual, numpy_chain(x[offset:], y), rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("shape", [(3, 37), (37, 29), (130, 9)])
def test_fused_ops_read_transposed_and_broadcast_inputs(shape):
    x, y = data(shape[0] * shape[1], 5).reshape(shape), data(shape[0], 6)
    expression = E.exp(X.transpose() * 0.5) + E.reshape(Y, [1, shape[0]]) * E.cos(X.transpose())
    actual = evaluate_one(expression, {"x": x, "y": y})
    x64, y64 = x.astype(np.float64).T, y.astype(np.float64)[None, :]
    np.testing.assert_allclose(actual, np.exp(x64 * 0.5) + y64 * np.cos(x64), rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize("n", [1, 7, 9, 17, 33, 1025, 4099])
def test_softmax_rows_of_odd_length(n):
    x = data(3 * n, 7, scale=4.0).reshape(3, n)
    x64 = x.astype(np.float64)
    shifted = x64 - x64.max(axis=1, keepdims=True)
    softmax = np.exp(shifted) / np.exp(shifted).sum(axis=1, keepdims=True)
    log_softmax = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    np.testing.assert_allclose(evaluate_one(E.softmax(X), {"x": x}), softmax, rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(evaluate_one(E.softmax(X, "fast"), {"x": x}), softmax, rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(evaluate_one(E.log_softmax(X), {"x": x}), log_softmax, rtol=1e-5, atol=1e-5)


def test_softmax_rows_with_nan_and_infinity_follow_ieee():
    x = np.array([[0.0, np.nan, 1.0], [np.inf, 0.0, 1.0], [-np.inf, 0.0, 0.0]], dtype=np.float32)
    actual = evaluate_one(E.softmax(X), {"x": x})
    assert np.isnan(actual[0]).all()
    # Shifted by its maximum, +inf: inf - inf is NaN, and so is the row.
    assert np.isnan(actual[1]).all()
    np.testing.assert_allclose(actual[2], [0.0, 0.5, 0.5])


@pytest.mark.parametrize("rows, columns", [(5, 1037), (3, 4099), (130, 17), (257, 1024), (1000, 33)])
def test_row_and_column_sums(rows, columns):
    x = data(rows * columns, 8).reshape(rows, columns)
    x64 = x.astype(np.float64)
    for build, reference in [(E.reduce_sum, np.sum), (E.reduce_mean, np.mean), (E.reduce_max, np.max)]:
        for axis in (0, 1):
            actual = evaluate_one(build(X, axis=axis), {"x": x})
            expected = reference(x64, axis=axis, keepdims=True)
            np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5, err_msg=f"{build.__name__} axis {axis}")
    norm2 = evaluate_one(E.reduce_norm2(X, axis=0), {"x": x})
    np.testing.assert_allclose(norm2, np.sqrt((x64**2).sum(axis=0, keepdims=True)), rtol=1e-5)


def test_long_sums_keep_fp32_accuracy():
    # 2^22 values of mean 1: a running fp32 sum ends about 14 ulps off here; the result must be
    # within one ulp of the exact sum.
    x = (1.0 + 0.01 * np.random.default_rng(9).standard_normal(1 << 22)).astype(np.float32)
    exact = x.astype(np.float64).sum()
    total = evaluate_one(E.reduce_sum(X, axis=0), {"x": x})
    assert abs(float(total[0]) - exact) <= np.spacing(np.float32(exact))


# A one-element input broadcast over the whole group (a [1] tensor), and ops of nothing but it,
# constants and runtime scalars, are computed once per chunk of tiles and only read by the tiles:
# the results at lengths around the tile and past the streaming bound, an output that is such a
# value alone, and double lanes.
S = E.input("s")
K = E.runtime_scalar("k")

UNIFORM_CASES = [
    pytest.param(DataType.fp32, DataType.fp32, id="fp32"),
    pytest.param(DataType.fp64, DataType.fp64, id="fp64-lanes"),
]


@pytest.mark.parametrize("x_type,s_type", UNIFORM_CASES)
@pytest.mark.parametrize("n", [1, 7, 1023, 1024, 1025, 4099, (1 << 22) + 3])
def test_one_element_inputs_broadcast_over_every_tile(n, x_type, s_type):
    x = data(n, 10)
    s = np.array([0.8125 + 1e-3], np.float32)
    k = 1.5
    outputs = {
        "mixed": E.where(S > 0.5, X * E.exp(S * K) + S, X - S),
        "alone": (E.exp(S) * 2.0 - K).broadcast_to([n]),
        "reused": X * (S * S - 1.0) + E.tanh(S) * X + S,
    }
    actual = evaluate(outputs, {"x": x, "s": s}, dtypes={"x": x_type, "s": s_type}, runtime_scalars={"k": k})
    x64, s64 = rounded(x, x_type), rounded(s, s_type)
    expected = {
        "mixed": np.where(s64 > 0.5, x64 * np.exp(s64 * k) + s64, x64 - s64),
        "alone": np.broadcast_to(np.exp(s64) * 2.0 - k, (n,)),
        "reused": x64 * (s64 * s64 - 1.0) + np.tanh(s64) * x64 + s64,
    }
    tolerance = 1e-12 if x_type == DataType.fp64 else 2e-6
    for name in outputs:
        assert actual[name].shape == (n,), name
        np.testing.assert_allclose(actual[name], expected[name], rtol=tolerance, atol=tolerance, err_msg=name)


@pytest.mark.parametrize("n", [7, 1025, 4099])
def test_narrow_one_element_input_is_converted_once_and_rounded_as_its_type(n):
    # 0.8125 and its double are exact in fp16: every result has one right answer.
    x = data(n, 11)
    outputs = {"scaled": X * S, "chosen": E.where(S > 0.5, X, -X), "alone": (S * 2.0).broadcast_to([n])}
    actual = evaluate(outputs, {"x": x, "s": np.array([0.8125], np.float32)}, dtypes={"s": DataType.fp16})
    np.testing.assert_allclose(actual["scaled"], x.astype(np.float64) * 0.8125, rtol=1e-7)
    np.testing.assert_array_equal(actual["chosen"], x)
    assert actual["alone"].dtype == np.float16
    np.testing.assert_array_equal(actual["alone"], np.full(n, 1.625, np.float16))
