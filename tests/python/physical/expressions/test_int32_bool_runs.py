"""int32 and bool tensors read into and written from float and double lanes a vector at a time:
an fp32 select on an int32 comparison (whose bool result passes between stages), fp64 values
truncated and saturated into int32 and tested "!= 0" into bool, bool masks (any nonzero byte is
true) selecting fp32 and fp64 values, and the products' int32 and bool operands and outputs in
float lanes. Lengths around every path's vector widths and the fused interpreter's tile of 1024,
NaN, infinities, signed zeros, subnormals and the int32 range's edges among the values; checked
against numpy."""

import numpy as np
import pytest
from expression_helpers import GPU0, to_numpy
from physical_helpers import cpu_tensor, cpu_tensor_of_bits

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import Stream

A, B, C, D, F, I, M = (E.input(name) for name in "abcdfim")
LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 65, 1023, 1024, 1025, 2 * 1024 + 37]
INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
F32_SPECIALS = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-45, 2147483520.0, 2.0 ** 31, -2.0 ** 31,
                -2147483904.0, 0.9, -0.9, 3e9, -3e9]
F64_SPECIALS = [np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, 2147483647.0, 2147483647.9, 2.0 ** 31, -2.0 ** 31,
                -2147483648.9, -2147483649.0, 1e300, -1e300, 0.9, -0.9]
# Integers that float rounds (to nearest even), and the ends of the range.
I32_SPECIALS = [INT32_MIN, INT32_MAX, 16777217, -16777217, 2147483583, 2147483584, 3]


def sprinkled(rng, values, specials):
    """values with about a third of its places (tails included) taken by the special values."""
    values = values.copy()
    places = rng.random(values.size) < 0.35
    values[places] = rng.choice(np.asarray(specials, dtype=values.dtype), places.sum())
    return values


def inputs(n):
    rng = np.random.default_rng(n)
    a, b, c = (sprinkled(rng, rng.standard_normal(n).astype(np.float32), F32_SPECIALS[:6]) for _ in range(3))
    return {
        "a": a, "b": b, "c": c,
        "d": sprinkled(rng, rng.standard_normal(n) * 2e9, F64_SPECIALS),
        "f": sprinkled(rng, rng.standard_normal(n), F64_SPECIALS[:6]),
        "i": sprinkled(rng, rng.integers(0, 8, n).astype(np.int32), I32_SPECIALS),
        # A bool tensor's bytes: any nonzero byte reads as true.
        "m": rng.choice(np.array([0, 1, 2, 128, 255], np.uint8), n),
    }


TYPES = {"a": DataType.fp32, "b": DataType.fp32, "c": DataType.fp32, "d": DataType.fp64, "f": DataType.fp64,
         "i": DataType.int32, "m": DataType.bool}


def run(outputs, x):
    stream = Stream(0)
    named = kavo.physical.outputs(outputs)
    read = set(kavo.physical.ExpressionDefinition.from_outputs(named).expected_input_names)
    tensors = {}
    for name in read:
        host = cpu_tensor_of_bits(DataType.bool, x[name]) if name == "m" else cpu_tensor(TYPES[name], x[name])
        tensors[name] = host.clone_copy_async(GPU0, stream)
    plan = kavo.physical.compile(named).stamp(tensors, stream)
    plan.run()
    return {name: to_numpy(tensor, stream) for name, tensor in plan.outputs().items()}


def as_int32(values):
    """Toward zero, saturated at the int32 range, NaN as 0 (from float64 values)."""
    values = np.asarray(values, np.float64)
    return np.clip(np.trunc(np.nan_to_num(values, nan=0.0)), INT32_MIN, INT32_MAX).astype(np.int32)


# name: (outputs, {output: numpy reference from the inputs}).
CASES = {
    # int32 read in double lanes, the comparison stored as bool from them, read back in float lanes.
    "fp32_select_on_int32_comparison": (
        {"y": E.where(I.equal(3), A, B * C), "same": I.equal(3), "below": I < 2},
        {"y": lambda x: np.where(x["i"] == 3, x["a"], x["b"] * x["c"]), "same": lambda x: x["i"] == 3,
         "below": lambda x: x["i"] < 2}),
    "fp64_into_int32_and_bool": (
        {"k": E.cast(D, DataType.int32), "t": E.cast(D, DataType.bool), "j": E.cast(I * 2, DataType.int32)},
        {"k": lambda x: as_int32(x["d"]), "t": lambda x: x["d"] != 0,
         "j": lambda x: as_int32(x["i"].astype(np.float64) * 2)}),
    "bool_mask_selects": (
        {"y": E.where(M, A, B), "z": E.where(M, D, F), "t": E.cast(A, DataType.bool), "g": A > B,
         "mf": E.cast(M, DataType.fp32) + A * 0.0, "md": E.cast(M, DataType.fp64) + D * 0.0},
        {"y": lambda x: np.where(x["m"] != 0, x["a"], x["b"]), "z": lambda x: np.where(x["m"] != 0, x["d"], x["f"]),
         "t": lambda x: x["a"] != 0, "g": lambda x: x["a"] > x["b"],
         "mf": lambda x: (x["m"] != 0).astype(np.float32) + x["a"] * np.float32(0.0),
         "md": lambda x: (x["m"] != 0).astype(np.float64) + x["d"] * 0.0}),
}


def assert_same(actual, desired, what):
    desired = np.asarray(desired)
    assert actual.dtype == desired.dtype, what
    if desired.dtype.kind == "f":
        nan = np.isnan(desired)
        np.testing.assert_array_equal(np.isnan(actual), nan, err_msg=what)
        unsigned = np.dtype(f"u{desired.dtype.itemsize}")
        np.testing.assert_array_equal(actual[~nan].view(unsigned), desired[~nan].view(unsigned), err_msg=what)
    else:
        np.testing.assert_array_equal(actual, desired, err_msg=what)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("case", CASES)
def test_int32_and_bool_runs_match_numpy(case, n):
    outputs, references = CASES[case]
    x = inputs(n)
    results = run(outputs, x)
    with np.errstate(all="ignore"):
        for name, reference in references.items():
            assert_same(results[name], reference(x), f"{case} {name} n={n}")


@pytest.mark.parametrize("n", [1, 7, 9, 17, 33, 1025])
def test_products_read_and_write_int32_and_bool_in_float_lanes(n):
    rng = np.random.default_rng(n)
    # No subnormals: the product may flush them (its own rule, not the stores').
    normal = [value for value in F32_SPECIALS if value != 1e-45]
    a = sprinkled(rng, (rng.standard_normal(n) * 3e9).astype(np.float32), normal).reshape(n, 1)
    c = sprinkled(rng, rng.integers(-1000, 1000, n).astype(np.int32), I32_SPECIALS).reshape(n, 1)
    one = np.ones((1, 1), np.float32)
    stream = Stream(0)
    tensors = {"a": cpu_tensor(DataType.fp32, a), "one": cpu_tensor(DataType.fp32, one),
               "zero": cpu_tensor(DataType.fp32, np.zeros((n, 1), np.float32)), "c": cpu_tensor(DataType.int32, c)}
    tensors = {name: host.clone_copy_async(GPU0, stream) for name, host in tensors.items()}
    product = E.matmul(E.input("a"), E.input("one"), output_dtype=DataType.int32)
    flags = E.matmul(E.input("a"), E.input("one"), output_dtype=DataType.bool)
    # 0 @ 1 + c: c read into float lanes (rounded to nearest float), written back as int32.
    shifted = E.gemm(E.input("zero"), E.input("one"), E.input("c"), output_dtype=DataType.int32)
    results = {}
    for name, expression in {"product": product, "flags": flags, "shifted": shifted}.items():
        named = kavo.physical.outputs({"y": expression})
        read = kavo.physical.ExpressionDefinition.from_outputs(named).expected_input_names
        plan = kavo.physical.compile(named).stamp({k: tensors[k] for k in read}, stream)
        plan.run()
        results[name] = to_numpy(plan.outputs()["y"], stream)
    assert_same(results["product"], as_int32(a), "int32 product")
    assert_same(results["flags"], a != 0, "bool product")
    assert_same(results["shifted"], as_int32(c.astype(np.float32)), "int32 through float lanes")
