"""The fused interpreter's fp32 transcendentals against float64 numpy over a grid that covers the
range ends, subnormal inputs, signed zeros, infinities and NaN, measured in units in the last
place of the float32-rounded reference. Engine threads flush subnormals to zero, so a subnormal
input may read as zero and a result below the smallest normal float may be written as zero."""

import math

import numpy as np
import pytest
from expression_helpers import evaluate_one
from operation_cases import ULP_CASES, _normcdf

from kavo.physical import Expression as E

F32 = np.finfo(np.float32)
X = E.input("x")
Y = E.input("y")


def grid():
    tiny, big = float(F32.tiny), float(F32.max)
    special = [0.0, -0.0, np.inf, -np.inf, np.nan, tiny, -tiny, 1e-45, -1e-45, 3e-39, -3e-39, big, -big, 1.0, -1.0]
    magnitudes = np.geomspace(1e-37, 3e38, 1500)
    # Dense where functions bend: around zero, the overflow and underflow ends of exp, the domain
    # ends of asin/atanh/acosh/log1p, and the trigonometric reduction limit.
    dense = [
        np.linspace(-12, 12, 6001),
        np.linspace(-110, 110, 2201),
        np.linspace(88.5, 89.5, 101),
        np.linspace(-1.02, 1.02, 511),
        np.linspace(-1.0001, -0.9999, 41),
        np.linspace(38990, 39010, 41),
        [math.nextafter(1.0, 0), math.nextafter(-1.0, 0), 88.72283935546875, 88.7228317, -87.33654, -103.9],
    ]
    values = np.concatenate([special, magnitudes, -magnitudes, *dense])
    return values.astype(np.float32)  # 12 163 values: not a multiple of any vector width


# (name, expression, float64 reference, max ulp)
FUNCTIONS = ULP_CASES


def ulp_errors(actual, reference):
    """Per element: the distance in float32 ulps, 0 where both are the same NaN or infinity and
    inf where only one is NaN or infinite."""
    actual = actual.astype(np.float64)
    reference = np.asarray(reference, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        rounded = reference.astype(np.float32)
        unit = np.spacing(np.maximum(np.abs(rounded), F32.tiny)).astype(np.float64)
        # Below the smallest normal the engine may flush to zero: count in units of that normal.
        unit = np.where(np.abs(reference) < F32.tiny, F32.tiny, unit)
        finite = np.isfinite(actual) & np.isfinite(rounded)
        errors = np.where(finite, np.abs(actual - reference) / unit, np.inf)
    same_special = (np.isnan(actual) & np.isnan(reference)) | (
        np.isinf(actual) & np.isinf(rounded) & (np.sign(actual) == np.sign(rounded))
    )
    return np.where(same_special, 0.0, errors)


def daz_aware_errors(actual, x, reference):
    """Subnormal inputs may read as zero of the same sign: the smaller of both errors counts."""
    x64 = x.astype(np.float64)
    with np.errstate(all="ignore"):
        errors = ulp_errors(actual, reference(x64))
        subnormal = (x64 != 0) & (np.abs(x64) < F32.tiny)
        if subnormal.any():
            flushed = ulp_errors(actual, reference(np.copysign(0.0, x64)))
            errors = np.where(subnormal, np.minimum(errors, flushed), errors)
    return errors


def worst(errors, x):
    i = int(np.argmax(errors))
    return f"max {errors[i]:.2f} ulp at x={x[i]!r}"


@pytest.fixture(scope="module")
def x():
    return grid()


@pytest.mark.parametrize("name,build,reference,bound", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_fp32_function_within_ulp_bound_of_float64(x, name, build, reference, bound):
    actual = evaluate_one(build(X), {"x": x})
    errors = daz_aware_errors(actual, x, reference)
    assert errors.max() <= bound, f"{name}: {worst(errors, x)}"


# The gelu tail where the normcdf intermediate is subnormal and the product normal, densely, at
# lengths that leave a tail shorter than a vector; and gelu inside a larger expression, where the
# normcdf is read twice.
def test_fp32_gelu_tail_is_not_flushed():
    x = np.concatenate([np.linspace(-13.3, -12.8, 4001), [np.nan, -np.inf, np.inf, -0.0, 0.0]]).astype(np.float32)
    for n in (7, 3, len(x)):
        part = x[:n]
        actual = evaluate_one(E.gelu(X), {"x": part})
        errors = daz_aware_errors(actual, part, lambda v: v * _normcdf(v))
        assert errors.max() <= 1.5, worst(errors, part)
    with np.errstate(invalid="ignore"):  # -Inf * normcdf(-Inf) = -Inf * 0
        exact = x.astype(np.float64) * _normcdf(x.astype(np.float64))
    normal = np.abs(exact) >= F32.tiny
    assert np.all(actual[normal] != 0)
    x = np.linspace(-6, 6, 1001).astype(np.float32)
    both = evaluate_one(E.gelu(X) * E.normcdf(X), {"x": x})
    errors = ulp_errors(both, x.astype(np.float64) * _normcdf(x.astype(np.float64)) ** 2)
    assert errors.max() <= 3, worst(errors, x)


def test_fp32_pow_within_ulp_bound_of_float64():
    bases = np.concatenate([[0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, np.inf, -np.inf, np.nan], np.geomspace(1e-30, 1e30, 61)])
    bases = np.concatenate([bases, -bases[10:]])
    exponents = np.array([0.0, -0.0, 1.0, -1.0, 2.0, 3.0, -3.0, 0.5, -0.5, 7.25, 30.0, -30.0, 1e-3, np.inf, -np.inf, np.nan])
    a, b = (v.ravel().astype(np.float32) for v in np.meshgrid(bases, exponents))
    actual = evaluate_one(X**Y, {"x": a, "y": b})
    with np.errstate(all="ignore"):
        reference = np.power(a.astype(np.float64), b.astype(np.float64))
    errors = ulp_errors(actual, reference)
    i = int(np.argmax(errors))
    assert errors.max() <= 1, f"pow: max {errors[i]:.2f} ulp at {a[i]!r} ** {b[i]!r}"


def test_nan_and_infinity_propagate_through_arithmetic_and_selection():
    x = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 2.0, np.nan], dtype=np.float32)
    y = np.array([1.0, np.nan, 2.0, np.inf, -np.inf, 0.0, -0.0, np.nan, np.nan], dtype=np.float32)
    cases = [
        (X + Y, np.add),
        (X * Y, np.multiply),
        (X / Y, np.divide),
        (E.min(X, Y), lambda a, b: np.where(np.isnan(a) | np.isnan(b), np.nan, np.minimum(a, b))),
        (E.max(X, Y), lambda a, b: np.where(np.isnan(a) | np.isnan(b), np.nan, np.maximum(a, b))),
        (E.relu(X), lambda a, b: np.where(np.isnan(a), np.nan, np.maximum(a, 0.0))),
        (E.where(X > Y, X, Y), lambda a, b: np.where(a > b, a, b)),
        (E.abs(X), lambda a, b: np.abs(a)),
        (-X, lambda a, b: -a),
    ]
    with np.errstate(all="ignore"):
        for expression, reference in cases:
            actual = evaluate_one(expression, {"x": x, "y": y})
            expected = reference(x.astype(np.float64), y.astype(np.float64)).astype(np.float32)
            np.testing.assert_array_equal(actual, expected)
            # The sign of zero results is kept too.
            np.testing.assert_array_equal(np.signbit(actual[expected == 0]), np.signbit(expected[expected == 0]))
