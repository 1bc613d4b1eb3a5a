"""Every elementwise op of the expression language against numpy (or a formula written here),
in fp32 and in the 16-bit storage types."""

import math

import numpy as np
import pytest
from expression_helpers import evaluate, evaluate_one, rounded
from operation_cases import FORWARD_CASES, erfinv, lgamma

from kavo import DataType
from kavo.physical import Expression as E

X = E.input("x")
Y = E.input("y")

# The functions of one operand: (name, expression builder, numpy reference, input range).
UNARY = FORWARD_CASES

BINARY = [
    ("add", lambda x, y: x + y, np.add),
    ("radd", lambda x, y: 1.5 + x, lambda x, y: 1.5 + x),
    ("sub", lambda x, y: x - y, np.subtract),
    ("rsub", lambda x, y: 1 - x, lambda x, y: 1 - x),
    ("mul", lambda x, y: x * y, np.multiply),
    ("rmul", lambda x, y: 2.5 * x, lambda x, y: 2.5 * x),
    ("div", lambda x, y: x / y, np.divide),
    ("rdiv", lambda x, y: 2 / y, lambda x, y: 2 / y),
    ("pow", lambda x, y: E.abs(x) ** y, lambda x, y: np.abs(x) ** y),
    ("rpow", lambda x, y: 2 ** x, lambda x, y: 2.0**x),
    ("min", E.min, np.minimum),
    ("max", E.max, np.maximum),
    ("clamp_expressions", lambda x, y: E.clamp(x, y - 1, y + 1), lambda x, y: np.minimum(np.maximum(x, y - 1), y + 1)),
    ("equal", lambda x, y: E.round(x) == E.round(y), lambda x, y: np.round(x) == np.round(y)),
    ("not_equal", lambda x, y: E.round(x).not_equal(E.round(y)), lambda x, y: np.round(x) != np.round(y)),
    ("less_than", lambda x, y: x < y, np.less),
    ("less_equal", lambda x, y: x.less_equal(y), np.less_equal),
    ("greater_than", lambda x, y: x > y, np.greater),
    ("greater_equal", lambda x, y: x >= y, np.greater_equal),
    ("reflected_less_than", lambda x, y: 0.5 < x, lambda x, y: 0.5 < x),
    ("logical_and", lambda x, y: (x > 0) & (y > 0), lambda x, y: (x > 0) & (y > 0)),
    ("logical_or", lambda x, y: (x > 0).logical_or(y > 0), lambda x, y: (x > 0) | (y > 0)),
    ("where", lambda x, y: E.where(x > y, x * 2, y), lambda x, y: np.where(x > y, x * 2, y)),
    ("select", lambda x, y: (x > 0).select(y, -1.0), lambda x, y: np.where(x > 0, y, -1.0)),
]


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(20240601)


def tolerance(data_type):
    # Values go in already rounded to the storage type; results are rounded once on store.
    return {DataType.fp32: 2e-6, DataType.fp16: 2e-3, DataType.bf16: 1e-2}[data_type]


def check(actual, expected, data_type, scale=1.0):
    expected = np.asarray(expected, dtype=np.float64)
    if expected.dtype == bool or actual.dtype == bool:
        np.testing.assert_array_equal(actual, expected.astype(bool))
        return
    tol = tolerance(data_type) * 4
    np.testing.assert_allclose(actual.astype(np.float64), expected, rtol=tol, atol=tol * scale)


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16, DataType.bf16])
@pytest.mark.parametrize("name,build,reference,bounds", UNARY, ids=[u[0] for u in UNARY])
def test_unary_op_matches_reference(rng, data_type, name, build, reference, bounds):
    x = rng.uniform(*bounds, size=(3, 37))
    x_stored = rounded(x, data_type)
    y = evaluate_one(build(X), {"x": x}, {"x": data_type})
    expected = reference(x_stored)
    if y.dtype != bool:
        # A float result is stored in the input's type: compare with the reference rounded alike.
        expected = rounded(expected, data_type) if y.dtype != np.float32 or data_type == DataType.fp32 else expected
    check(y, expected, data_type, scale=max(1.0, float(np.max(np.abs(expected)))) if y.dtype != bool else 1.0)


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16])
@pytest.mark.parametrize("name,build,reference", BINARY, ids=[b[0] for b in BINARY])
def test_binary_op_matches_reference(rng, data_type, name, build, reference):
    x = rng.uniform(-3, 3, size=(4, 33))
    y = rng.uniform(0.5, 3, size=(4, 33)) * rng.choice([-1, 1], size=(4, 33))
    if name in ("pow", "rdiv", "div"):
        y = np.abs(y)
    xs, ys = rounded(x, data_type), rounded(y, data_type)
    result = evaluate_one(build(X, Y), {"x": x, "y": y}, {"x": data_type, "y": data_type})
    expected = reference(xs, ys)
    if result.dtype != bool:
        expected = rounded(expected, data_type)
    check(result, expected, data_type, scale=max(1.0, float(np.max(np.abs(np.asarray(expected, dtype=np.float64))))))


@pytest.mark.parametrize(
    "x_shape,y_shape",
    [((3, 1), (1, 4)), ((2, 3, 4), (4,)), ((5,), (2, 1, 5)), ((1,), (3, 3)), ((2, 1, 3), (2, 4, 1))],
)
def test_binary_ops_broadcast_like_numpy(rng, x_shape, y_shape):
    x = rng.standard_normal(x_shape).astype(np.float32)
    y = rng.standard_normal(y_shape).astype(np.float32)
    out = evaluate({"s": X + Y, "p": X * Y - Y, "w": E.where(X > Y, X, Y * 2)}, {"x": x, "y": y})
    np.testing.assert_allclose(out["s"], x + y, rtol=1e-6)
    np.testing.assert_allclose(out["p"], x * y - y, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(out["w"], np.where(x > y, x, y * 2), rtol=1e-6)


def test_shapes_that_do_not_broadcast_are_refused():
    x = np.zeros((2, 3), np.float32)
    y = np.zeros((4,), np.float32)
    with pytest.raises(RuntimeError, match=r"^add: shapes \[2, 3\] and \[4\] do not broadcast\.$"):
        evaluate_one(X + Y, {"x": x, "y": y})


def test_special_functions_are_accurate_to_fp32_roundoff(rng):
    # Deep tails and large arguments, where naive formulas lose their digits.
    cases = [
        (E.erfinv, np.array([-0.999999, -0.5, 1e-7, 0.3, 0.9999, 0.99999994]), erfinv),
        (E.erfcinv, np.array([1e-30, 1e-10, 0.001, 0.5, 1.5, 1.999]), lambda y: np.array([_erfcinv64(v) for v in y])),
        (E.erfcx, np.array([-3.0, 0.0, 5.0, 30.0, 300.0, 1e4]), lambda x: np.array([_erfcx64(v) for v in x])),
        (E.lgamma, np.array([1e-3, 0.5, 3.0, 100.0, 1e6]), lgamma),
        (E.digamma, np.array([0.1, 1.0, 2.5, 50.0, 1000.0, -0.5]), lambda x: np.array([_digamma64(v) for v in x])),
    ]
    for build, values, reference in cases:
        actual = evaluate_one(build(X), {"x": values}, {"x": DataType.fp64})
        np.testing.assert_allclose(actual, reference(values), rtol=1e-7)
        single = evaluate_one(build(X), {"x": values.astype(np.float32)})
        np.testing.assert_allclose(single, reference(values.astype(np.float32).astype(np.float64)), rtol=3e-7)


def _erfcx64(x):
    if x < 5:
        return math.exp(x * x) * math.erfc(x)
    # Asymptotic series, exact to double precision for x >= 5 with these terms.
    s, term = 1.0, 1.0
    for n in range(1, 30):
        term *= -(2 * n - 1) / (2 * x * x)
        s += term
    return s / (x * math.sqrt(math.pi))


def _erfcinv64(y):
    # Bisection on math.erfc (monotone), to the last bit.
    lo, hi = -30.0, 30.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if math.erfc(mid) > y:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _digamma64(x):
    # Reflection, recurrence to x >= 20, then the asymptotic series (Abramowitz and Stegun 6.3.18).
    if x < 0:
        return _digamma64(1 - x) - math.pi / math.tan(math.pi * x)
    result = 0.0
    while x < 20:
        result -= 1 / x
        x += 1
    f = 1 / (x * x)
    return result + math.log(x) - 0.5 / x - f * (1 / 12 - f * (1 / 120 - f * (1 / 252 - f * (1 / 240 - f / 132))))


@pytest.mark.parametrize(
    "build,inputs,dtypes,expected_dtype,expected",
    [
        # Constants adopt the operand's type.
        (lambda: X * 2, {"x": [1.5, 2.5]}, {"x": DataType.fp16}, np.float16, [3.0, 5.0]),
        # Integer arithmetic stays integral; division gives fp32.
        (lambda: X + 1, {"x": [1, 2]}, {"x": DataType.int32}, np.int32, [2, 3]),
        (lambda: X / 2, {"x": [1, 3]}, {"x": DataType.int32}, np.float32, [0.5, 1.5]),
        # Casts truncate toward zero and saturate.
        (lambda: X.cast(DataType.int8), {"x": [-2.7, 300.0]}, {}, np.int8, [-2, 127]),
        (lambda: (X > 0).cast(DataType.uint32), {"x": [-1.0, 2.0]}, {}, np.uint32, [0, 1]),
        # An output dtype rounds the node's value.
        (lambda: (X * 1.0).with_output_dtype(DataType.fp16), {"x": [1.0009765625 + 2**-12]}, {}, np.float16, [1.0009765625]),
        # An input's output_dtype converts the bound tensor as it enters.
        (lambda: E.input("x", DataType.int32) + 0.5, {"x": [2.9, -1.7]}, {}, np.float32, [2.5, -0.5]),
    ],
)
def test_data_type_rules(build, inputs, dtypes, expected_dtype, expected):
    result = evaluate_one(build(), inputs, dtypes)
    assert result.dtype == np.dtype(expected_dtype)
    np.testing.assert_array_equal(result, np.array(expected, dtype=expected_dtype))


def test_where_requires_a_boolean_condition():
    with pytest.raises(RuntimeError, match=r"^where: the condition must be BOOLEAN, got fp32\.$"):
        evaluate_one(E.where(X, 1.0, 2.0), {"x": [1.0]})


def test_a_long_chain_builds_compiles_and_frees_without_recursion():
    x = X
    for _ in range(20000):
        x = x + 1.0
    result = evaluate_one(x, {"x": [0.0, 1.0]})
    np.testing.assert_array_equal(result, [20000.0, 20001.0])
    del x


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16, DataType.bf16])
def test_rounding_ops_keep_the_sign_of_a_zero_result(data_type):
    # Past the vector width, so the vector loop and its tail both see negative values rounding to zero.
    x = np.tile([-0.3, -0.0, 0.0, 0.3, -0.5, 0.5, -0.7, -2.5, 2.5, -1.0, 0.2], 5)
    for build, reference in [(E.round, lambda v: np.copysign(np.floor(np.abs(v) + 0.5), v)),
                             (E.trunc, np.trunc), (E.ceil, np.ceil)]:
        y = evaluate_one(build(X), {"x": x}, {"x": data_type}).astype(np.float64)
        expected = reference(rounded(x, data_type))
        np.testing.assert_array_equal(y, expected)
        np.testing.assert_array_equal(np.signbit(y), np.signbit(expected))
