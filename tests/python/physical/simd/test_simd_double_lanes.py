"""Fused elementwise work in double lanes (fp64 inputs) against numpy in float64: the arithmetic,
comparison, selection, rounding and clamping ops bit for bit (subnormal results flushed to zero, as
on every engine thread), the exponentials, logarithms, tanh and swish to a few units in the last
place, at lengths around the vector widths (2, 4 and 8 doubles) and the 1024-element tile,
through unaligned views, with the IEEE special values among the inputs."""

import math
from decimal import Decimal, getcontext

import numpy as np
import pytest
from expression_helpers import evaluate_one

from kavo import DataType
from kavo.physical import Expression as E

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

X = E.input("x")
Y = E.input("y")
Z = E.input("z")
LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1023, 1024, 1025, 3001]
SPECIAL = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 0.5, -0.5, 1.5, -2.5, 2.5, 0.49999999999999994, 2.0**52 + 1,
                    -(2.0**53), 1e308, -1e-300, 3.0, 6.0, 7.0, -1.0])


def first_wins_nan(pick):
    return lambda a, b: np.where(np.isnan(a), a, np.where(pick(a, b), a, b))


def round_away(x):
    t = np.trunc(x)
    return np.copysign(np.abs(t) + (np.abs(x - t) >= 0.5), x)


def truth(mask):
    return mask


# (expression, numpy reference) over x, y, z; every op compared bit for bit.
EXACT = [
    (X + Y, lambda x, y, z: x + y),
    (X - Y, lambda x, y, z: x - y),
    (X * Y, lambda x, y, z: x * y),
    (X / Y, lambda x, y, z: x / y),
    (E.min(X, Y), lambda x, y, z: first_wins_nan(np.less)(x, y)),
    (E.max(X, Y), lambda x, y, z: first_wins_nan(np.greater)(x, y)),
    (X < Y, lambda x, y, z: truth(x < y)),
    (X <= Y, lambda x, y, z: truth(x <= y)),
    (X > Y, lambda x, y, z: truth(x > y)),
    (X >= Y, lambda x, y, z: truth(x >= y)),
    (E.equal(X, Y), lambda x, y, z: truth(x == y)),
    (E.not_equal(X, Y), lambda x, y, z: truth(x != y)),
    (E.logical_and(X, Y), lambda x, y, z: truth((x != 0) & (y != 0))),
    (E.logical_or(X, Y), lambda x, y, z: truth((x != 0) | (y != 0))),
    (E.logical_not(X), lambda x, y, z: truth(x == 0)),
    (E.where(X > Z, Y, Z), lambda x, y, z: np.where(x > z, y, z)),
    (-X, lambda x, y, z: -x),
    (E.abs(X), lambda x, y, z: np.abs(x)),
    (E.ceil(X), lambda x, y, z: np.ceil(x)),
    (E.floor(X), lambda x, y, z: np.floor(x)),
    (E.trunc(X), lambda x, y, z: np.trunc(x)),
    (E.round(X), lambda x, y, z: round_away(x)),
    (E.sqrt(X), lambda x, y, z: np.sqrt(x)),
    (E.relu(X), lambda x, y, z: first_wins_nan(np.greater)(x, np.zeros_like(x))),
    (E.relu6(X), lambda x, y, z: first_wins_nan(np.less)(first_wins_nan(np.greater)(x, np.zeros_like(x)),
                                                          np.full_like(x, 6.0))),
    (E.hard_tanh(X, -0.5, 2.0), lambda x, y, z: first_wins_nan(np.less)(first_wins_nan(np.greater)(x, np.full_like(x, -0.5)),
                                                                        np.full_like(x, 2.0))),
    (E.threshold(X, 0.25, -3.0), lambda x, y, z: np.where(x > 0.25, x, -3.0)),
    (X * Y + Z, lambda x, y, z: x * y + z),
]


def inputs(n, seed):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal(3 * n) * np.exp2(rng.integers(-30, 30, 3 * n))
    values[rng.integers(0, 3 * n, max(1, n // 3))] = rng.choice(SPECIAL, max(1, n // 3))
    return values[:n], values[n:2 * n], values[2 * n:]


def evaluate(expression, x, y, z, offset=0):
    n = len(x) - offset
    source = X.strided_view([n], [1], offset) if offset else X
    expression = expression(source) if callable(expression) else expression
    return evaluate_one(expression, {"x": x, "y": y, "z": z},
                        {"x": DataType.fp64, "y": DataType.fp64, "z": DataType.fp64})


def flushed(values):
    """Engine threads flush subnormal results to zero (keeping the sign)."""
    return np.where(np.abs(values) < np.finfo(np.float64).smallest_normal, values * 0, values)


def assert_bits(actual, expected, what):
    if expected.dtype == bool:
        np.testing.assert_array_equal(actual, expected, err_msg=what)
        return
    assert actual.dtype == np.float64
    expected = flushed(expected)
    same = (actual.view(np.uint64) == expected.view(np.uint64)) | (np.isnan(actual) & np.isnan(expected))
    bad = np.flatnonzero(~same)
    assert bad.size == 0, f"{what}: {bad.size} differ, e.g. at {bad[:3]}: {actual[bad[:3]]} vs {expected[bad[:3]]}"


@pytest.mark.parametrize("n", LENGTHS)
def test_exact_ops_match_numpy_bit_for_bit(n):
    x, y, z = inputs(n, n)
    for index, (expression, reference) in enumerate(EXACT):
        assert_bits(evaluate(expression, x, y, z), reference(x, y, z), f"op {index}")


@pytest.mark.parametrize("offset", [1, 3])
@pytest.mark.parametrize("n", [5, 17, 1025])
def test_ops_read_unaligned_views(offset, n):
    x, y, z = inputs(n + offset, 7 * n + offset)
    y, z = y[:n], z[:n]
    cases = [(lambda v: E.where(v > Y, v * Z, E.min(v, Y) - 1.0), lambda a: np.where(a > y, a * z, first_wins_nan(np.less)(a, y) - 1.0)),
             (lambda v: E.round(v) + E.abs(v), lambda a: round_away(a) + np.abs(a))]
    for expression, reference in cases:
        assert_bits(evaluate(expression, x, y, z, offset), reference(x[offset:]), "view")


# Inputs across each function's range, its ends and special values; the bound is in units of
# the last place of the float64 result.
TRANSCENDENTAL = [
    (E.exp, np.exp, np.concatenate([np.linspace(-700, 700, 4001), [-708.0, -745.0, -746.0, 700.5, 706.0, 709.0, 709.78,
                                                                   710.0, 1e-300, -1e-20, 0.0, -0.0, np.inf, -np.inf, np.nan]])),
    (E.ln, np.log, np.concatenate([np.exp2(np.linspace(-1022, 1023, 4001)), [2.2250738585072014e-308, 1.7976931348623157e308, 1.0,
                                                                          0.0, -0.0, -1.0, np.inf, -np.inf, np.nan]])),
    (E.tanh, np.tanh, np.concatenate([np.linspace(-25, 25, 4001), [1e-300, -1e-300, 1e-10, 0.0, -0.0, 40.0, -40.0, 1e308,
                                                                   np.inf, -np.inf, np.nan]])),
    (E.expm1, np.expm1, np.concatenate([np.linspace(-40, 700, 4001), np.linspace(-1e-3, 1e-3, 101),
                                        [-708.0, -1e300, 701.0, 710.0, 1e-300, 0.0, -0.0, np.inf, -np.inf, np.nan]])),
    (E.swish, lambda x: x / (1 + np.exp(-x)), np.concatenate([np.linspace(-700, 700, 4001), np.linspace(-5, 5, 1001),
                                                             [-701.0, -1e5, 1e5, 0.0, -0.0, np.inf, np.nan]])),
    (E.log2, np.log2, np.concatenate([np.exp2(np.linspace(-1022, 1023, 4001)), [1.0, 2.0, 0.0, -0.0, -3.0, np.inf, np.nan]])),
    (E.log10, np.log10, np.concatenate([np.exp2(np.linspace(-1022, 1023, 4001)), [1.0, 10.0, 0.0, -1.0, np.inf, np.nan]])),
    (E.log1p, np.log1p, np.concatenate([np.exp2(np.linspace(-1022, 1023, 4001)), np.linspace(-0.999, 2, 1001),
                                        [-1.0, -2.0, 1e-300, 0.0, -0.0, np.inf, -np.inf, np.nan]])),
]


@pytest.mark.parametrize("build, reference, values", TRANSCENDENTAL,
                         ids=["exp", "ln", "tanh", "expm1", "swish", "log2", "log10", "log1p"])
def test_transcendentals_are_within_a_few_ulp(build, reference, values):
    for n in (len(values), 9, 3):
        part = values[-n:]
        actual = evaluate(build(X), part, part, part)
        expected = reference(part)
        np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
        number = ~np.isnan(expected)
        np.testing.assert_array_equal(np.signbit(actual[number]), np.signbit(expected[number]))
        finite = np.isfinite(expected)
        np.testing.assert_array_equal(actual[~finite], expected[~finite])
        ulps = np.abs(actual[finite] - expected[finite]) / np.spacing(np.abs(expected[finite]))
        assert ulps.max(initial=0) <= 4, f"{ulps.max()} ulp at {part[finite][np.argmax(ulps)]}"


# log1p is within 1 ulp of numpy's: densely over [0, 6), where 1 + x is rounded and reduced, over
# every binade up to the largest double, and the lengths that leave a tail shorter than a vector.
def test_log1p_is_within_one_ulp():
    values = np.concatenate([np.linspace(0, 6, 100003), np.random.default_rng(5).uniform(0.3, 0.5, 20001),
                             np.exp2(np.linspace(-60, 1023, 20001)), [math.nextafter(math.sqrt(2) - 1, 0), math.sqrt(2) - 1,
                                                                      1e-300, 1.7976931348623157e308]])
    for n in (len(values), 7, 1):
        part = values[-n:]
        actual = evaluate(E.log1p(X), part, part, part)
        expected = np.log1p(part)
        ulps = np.abs(actual - expected) / np.spacing(np.abs(expected))
        assert ulps.max() <= 1, f"{ulps.max()} ulp at {part[np.argmax(ulps)]!r}"


PI = Decimal("3.14159265358979323846264338327950288419716939937510582097494459230781640628620899")


def normcdf_exact(x):
    """normcdf of a double to about 50 digits: erfc(z) by its power series below z = 4 (90 digits
    carried through the cancellation), by its continued fraction from there on."""
    getcontext().prec = 90
    z = -Decimal(float(x)) / Decimal(2).sqrt()
    if z < 4:
        total, term, n = Decimal(0), z, 0
        while True:
            piece = term / (2 * n + 1)
            total += piece
            if abs(piece) < Decimal(10) ** -85:
                break
            n += 1
            term = -term * z * z / n
        return (1 - 2 / PI.sqrt() * total) / 2
    fraction = z
    for k in range(400, 0, -1):
        fraction = z + Decimal(k) / 2 / fraction
    return (-z * z).exp() / PI.sqrt() / fraction / 2


# normcdf and gelu in fp64 over the lower tail down to where normcdf leaves the normal doubles, and
# the upper half, in ulps of an exactly computed reference.
@pytest.mark.parametrize("name, build, bound", [("normcdf", E.normcdf, 3), ("gelu", E.gelu, 3.5)])
def test_fp64_normcdf_and_gelu_tails(name, build, bound):
    x = np.concatenate([np.linspace(-37.5, 8, 2001), [-5.8, -1.0, math.nextafter(-1.0, -2), 0.0]])
    exact = [normcdf_exact(v) * (Decimal(float(v)) if name == "gelu" else 1) for v in x]
    expected = np.array([float(e) for e in exact])
    actual = evaluate(build(X), x, x, x)
    with np.errstate(invalid="ignore"):
        ulps = np.array([abs(Decimal(float(a)) - e) for a, e in zip(actual, exact)], dtype=float) / np.spacing(np.abs(expected))
    ulps[expected == 0] = np.abs(actual[expected == 0]) / np.spacing(0.0)
    assert ulps.max() <= bound, f"{ulps.max():.2f} ulp at x={x[np.argmax(ulps)]!r}"
    special = np.array([np.nan, np.inf, -np.inf])
    np.testing.assert_array_equal(evaluate(build(X), special, special, special), [np.nan, np.inf if name == "gelu" else 1.0,
                                                                                  np.nan if name == "gelu" else 0.0])
