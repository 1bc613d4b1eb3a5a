"""Engine threads compute with subnormals flushed to zero (inputs read as zero, results written
as zero); NaN and infinities are untouched, element conversions keep subnormals exactly, and the
calling Python thread's floating-point mode is left as it was."""

import numpy as np
import pytest
from expression_helpers import evaluate_one

from kavo import DataType
from kavo.physical import Expression as E

X = E.input("x")
TINY = np.finfo(np.float32).tiny
SUBNORMALS = np.array([1e-45, -3e-39, 1e-40, TINY / 2], dtype=np.float32)


def test_subnormal_inputs_and_results_are_flushed_in_arithmetic():
    # Long enough to be shared out across the compute pool as well.
    x = np.resize(SUBNORMALS, 100_003)
    np.testing.assert_array_equal(evaluate_one(X * 1.0 + 0.0, {"x": x}), np.zeros_like(x))
    normal = np.full(100_003, 1e-30, dtype=np.float32)
    np.testing.assert_array_equal(evaluate_one(X * 1e-10, {"x": normal}), np.zeros_like(normal))
    # Normal results and the IEEE specials are not affected.
    special = np.array([np.inf, -np.inf, np.nan, TINY, -TINY, 1.0], dtype=np.float32)
    np.testing.assert_array_equal(evaluate_one(X * 1.0, {"x": special}), special)


def test_conversions_keep_subnormals():
    for data_type in (DataType.fp32, DataType.fp64):
        x = evaluate_one(E.input("x").cast(data_type), {"x": SUBNORMALS})
        np.testing.assert_array_equal(x.astype(np.float32), SUBNORMALS)


# An expression's casts follow the rule of tensor copies: a conversion keeps subnormals exactly,
# whether its input or its result is one, alone or between other casts, over enough elements to
# run on the pool's threads; only arithmetic flushes.
CASTS = [
    (DataType.fp64, DataType.fp32, np.array([1e-40, -3e-39, 1e-45, 1e-310, 2e-38]), np.float32),
    (DataType.fp64, DataType.bf16, np.array([1e-40, -3e-39, 1e-39, 1e-310, 2e-38]), None),
    (DataType.fp32, DataType.fp64, SUBNORMALS.astype(np.float64), np.float64),
    (DataType.fp32, DataType.fp16, np.array([1e-40, 6e-8, -3e-5, 1e-45]), np.float16),
]


@pytest.mark.parametrize("source, target, values, numpy_type", CASTS, ids=["fp64_fp32", "fp64_bf16", "fp32_fp64", "fp32_fp16"])
def test_expression_casts_keep_subnormals(source, target, values, numpy_type):
    import ml_dtypes
    numpy_type = numpy_type or ml_dtypes.bfloat16
    x = np.resize(values, 100_003)
    if source == DataType.fp32:
        x = x.astype(np.float32).astype(np.float64)
    expected = x.astype(numpy_type)
    cast = evaluate_one(X.cast(target), {"x": x}, {"x": source})
    np.testing.assert_array_equal(cast.astype(np.float64), expected.astype(np.float64))
    # Through the other type and back: the rounding to it is the only change.
    back = evaluate_one(X.cast(target).cast(source), {"x": x}, {"x": source})
    np.testing.assert_array_equal(back.astype(np.float64), expected.astype(np.float64))


def test_the_callers_mode_is_left_unchanged():
    evaluate_one(E.tanh(X) * 2.0, {"x": np.ones(200_000, dtype=np.float32)})
    # numpy computes on this thread: subnormal results still appear.
    product = np.float32(1e-30) * np.float32(1e-10)
    assert product != 0 and abs(product) < TINY
    assert np.float32(1e-40) * np.float32(1.0) == np.float32(1e-40)
