"""An fp32 value is computed in fp32 whatever else the expression holds: the same bits compiled
alone, beside an unrelated fp64 or int32 output of its size, feeding an fp64 value, and computed
from an fp64 input cast to fp32. Expressions of + - * / and sqrt match numpy float32 op by op (each
correctly rounded); the transcendentals match the expression compiled alone. NaN, Inf, zeros and
negative square-root arguments among the inputs; sizes over two tiles and a tail."""

import numpy as np
import pytest
from expression_helpers import evaluate

from kavo import DataType
from kavo.physical import Expression as E

A, B, C, V = E.input("a"), E.input("b"), E.input("c"), E.input("v")
D, I, A64 = E.input("d"), E.input("i"), E.input("a64")
N = 2 * 1024 + 37  # the fused interpreter's tiles hold 1024 values
EPS = 1e-5
f32 = np.float32

# name: (build from (a, b, c, v), numpy float32 reference or None: the expression compiled alone).
CASES = {
    "quotient_by_root": (lambda a, b, c, v: b / E.sqrt(v + EPS), lambda a, b, c, v: b / np.sqrt(v + f32(EPS))),
    "product_sum": (lambda a, b, c, v: a * b + c, lambda a, b, c, v: a * b + c),
    "difference_quotient": (lambda a, b, c, v: (a - c) / b * 3.0, lambda a, b, c, v: (a - c) / b * f32(3.0)),
    "normalized": (lambda a, b, c, v: (a - c) / E.sqrt(v + EPS) * b + 0.1,
                   lambda a, b, c, v: (a - c) / np.sqrt(v + f32(EPS)) * b + f32(0.1)),
    "exp": (lambda a, b, c, v: E.exp(a) * b + c, None),
    "ln": (lambda a, b, c, v: E.ln(v) - a, None),
    "tanh": (lambda a, b, c, v: E.tanh(a * b), None),
    "expm1_log1p": (lambda a, b, c, v: E.expm1(a) + E.log1p(v), None),
    "sigmoid": (lambda a, b, c, v: E.sigmoid(a) * c, None),
    "gelu": (lambda a, b, c, v: E.gelu(a * 4.0), None),
    "swish_softplus": (lambda a, b, c, v: E.swish(a) + E.softplus(b), None),
    "hard_swish": (lambda a, b, c, v: E.hard_swish(a * 3.0), None),
    "sin_erf": (lambda a, b, c, v: E.sin(a) * E.erf(b), None),
}

# How the fp32 expression y is compiled: its outputs, given y and the fp32 inputs.
PLACEMENTS = {
    "alone": lambda build: {"y": build(A, B, C, V)},
    "beside_fp64": lambda build: {"y": build(A, B, C, V), "z": D * 2.0 + 1.0},
    "beside_int32": lambda build: {"y": build(A, B, C, V), "z": I * 3 + 1},
    "feeding_fp64": lambda build: {"y": build(A, B, C, V), "z": E.cast(build(A, B, C, V), DataType.fp64) * D},
    "from_fp64": lambda build: {"y": build(E.cast(A64, DataType.fp32), B, C, V), "z": A64 * D},
    # An input declared fp32 and bound to an fp64 tensor: converted as it is read.
    "typed_input": lambda build: {"y": build(A64.with_output_dtype(DataType.fp32), B, C, V)},
}


def inputs():
    rng = np.random.default_rng(17)
    a, b, c = (rng.standard_normal(N).astype(f32) * 3 for _ in range(3))
    v = rng.uniform(0, 2, N).astype(f32)
    v[:: 7] = 10.0 ** rng.uniform(-12, -3, v[:: 7].size)  # the epsilon decides
    specials = [np.nan, np.inf, -np.inf, 0.0, -0.0]
    for k, value in enumerate(specials):
        a[k::97], b[k + 5::89], c[k + 11::83] = value, value, value
    v[3::61], v[4::67], v[5::71], v[6::73] = np.nan, np.inf, -1.0, -f32(EPS)  # NaN root; W / 0
    return {"a": a, "b": b, "c": c, "v": v, "a64": a.astype(np.float64), "d": rng.standard_normal(N),
            "i": rng.integers(-1000, 1000, N).astype(np.int32)}


DTYPES = {"d": DataType.fp64, "a64": DataType.fp64, "i": DataType.int32}


def assert_same_values(actual, desired, what):
    """Equal bits where not NaN (signed zeros and infinities included), NaN in the same places."""
    assert actual.dtype == np.float32, what
    nan = np.isnan(desired)
    np.testing.assert_array_equal(np.isnan(actual), nan, err_msg=str(what))
    np.testing.assert_array_equal(actual[~nan].view(np.uint32), desired[~nan].view(np.uint32), err_msg=str(what))


@pytest.mark.parametrize("case", CASES)
def test_fp32_values_keep_their_bits_beside_fp64_and_int32_values(case):
    build, numpy_reference = CASES[case]
    x = inputs()
    results = {placement: evaluate(outputs(build), x, DTYPES) for placement, outputs in PLACEMENTS.items()}
    alone = results["alone"]["y"]
    if numpy_reference is not None:
        with np.errstate(all="ignore"):
            assert_same_values(alone, numpy_reference(x["a"], x["b"], x["c"], x["v"]), (case, "numpy float32"))
    assert np.isnan(alone).any() and np.isfinite(alone).sum() > N // 2
    for placement, result in results.items():
        assert_same_values(result["y"], alone, (case, placement))
    # The fp64 outputs themselves, in float64.
    np.testing.assert_array_equal(results["beside_fp64"]["z"], x["d"] * 2.0 + 1.0)
    np.testing.assert_array_equal(results["beside_int32"]["z"], x["i"] * 3 + 1)
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(results["feeding_fp64"]["z"], alone.astype(np.float64) * x["d"])
        np.testing.assert_array_equal(results["from_fp64"]["z"], x["a64"] * x["d"])
