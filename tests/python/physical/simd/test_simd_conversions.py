"""The vectorised fp16, bf16 and fp8 conversions, bit for bit: every code widened, a grid of
floats and doubles narrowed (ties with a sticky bit at each position below the rounding bit,
overflow, the largest finite values, subnormal boundaries, signed zeros, NaNs with payloads), at
lengths around the vector widths, in tensor copies, in sums and in the fused interpreter's loads
and stores (contiguous and through unaligned views). Finite values are checked against numpy and
ml_dtypes; NaNs against the documented rules: fp16 and bf16 widen a NaN keeping its payload, fp8
widens it to the payload-free quiet NaN; fp32 to bf16 keeps the payload's top bits, every other
narrowing (and e4m3's overflow) gives the format's NaN code with the input's sign."""

import functools

import ml_dtypes
import numpy as np
import pytest
from expression_helpers import evaluate_one
from physical_helpers import converted, cpu_tensor, cpu_tensor_of_bits

from kavo import DataType
from kavo.physical import Expression as E

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

NARROW = {DataType.fp16: np.dtype(np.float16), DataType.bf16: np.dtype(ml_dtypes.bfloat16),
          DataType.fp8_e4m3: np.dtype(ml_dtypes.float8_e4m3fn), DataType.fp8_e5m2: np.dtype(ml_dtypes.float8_e5m2)}
# Per format: bits of the magnitude, the largest non-NaN magnitude code, the NaN code narrowing gives.
FORMATS = {DataType.fp16: (15, 0x7C00, 0x7E00), DataType.bf16: (15, 0x7F80, 0x7FC0),
           DataType.fp8_e4m3: (7, 0x7E, 0x7F), DataType.fp8_e5m2: (7, 0x7C, 0x7E)}
WIDE = {DataType.fp32: np.dtype(np.float32), DataType.fp64: np.dtype(np.float64)}
# Up to two AVX-512 vectors of floats and one more, and a longer run with a tail.
LENGTHS = list(range(1, 34)) + [1023, 1025]
X = E.input("x")


def bits_dtype(narrow):
    return np.dtype(f"u{NARROW[narrow].itemsize}")


def all_codes(narrow):
    return np.arange(1 << (8 * NARROW[narrow].itemsize), dtype=np.uint32).astype(bits_dtype(narrow))


def widened_as_float_bits(narrow, codes):
    """The float32 bits each code widens to: numpy/ml_dtypes for numbers, the rule for NaNs."""
    magnitude_bits, largest, _ = FORMATS[narrow]
    codes = codes.astype(np.uint32)
    expected = codes.astype(bits_dtype(narrow)).view(NARROW[narrow]).astype(np.float32).view(np.uint32)
    sign = (codes >> magnitude_bits) << 31
    nan = (codes & ((1 << magnitude_bits) - 1)) > largest
    if narrow == DataType.fp16:
        rule = sign | 0x7FC00000 | ((codes & 0x3FF) << 13)
    elif narrow == DataType.bf16:
        rule = codes << 16
    else:
        rule = sign | 0x7FC00000
    return np.where(nan, rule, expected).astype(np.uint32)


def expected_narrow_bits(narrow, values):
    """Codes of values (float32 or float64) narrowed to `narrow`."""
    magnitude_bits, _, nan_code = FORMATS[narrow]
    narrowed = values.astype(NARROW[narrow])
    expected = narrowed.view(bits_dtype(narrow)).astype(np.uint32)
    # NaN inputs, and e4m3's overflow, which ml_dtypes also makes NaN.
    nan = np.isnan(narrowed.astype(np.float32))
    sign = np.signbit(values).astype(np.uint32) << magnitude_bits
    rule = sign | nan_code
    if narrow == DataType.bf16 and values.dtype == np.float32:
        rule = np.where(np.isnan(values), (values.view(np.uint32) >> 16) | 0x40, rule)
    return np.where(nan, rule, expected).astype(bits_dtype(narrow))


@functools.cache
def float_grid(narrow):
    """Float32 inputs for narrowing: every code's value, the midpoints between neighbours and those
    midpoints moved by one unit at each bit below, the extremes of the format."""
    values = all_codes(narrow).view(NARROW[narrow]).astype(np.float64)
    finite = np.unique(values[np.isfinite(values)])
    midpoints = ((finite[1:] + finite[:-1]) / 2).astype(np.float32)  # exact in float32
    bits = midpoints.view(np.uint32).astype(np.int64)
    nudged = [bits + (1 << j) for j in range(21)] + [bits - (1 << j) for j in range(21)]
    ties = np.concatenate([bits] + nudged)
    ties = ties[(ties >= 0) & (ties < 1 << 31)]
    ties = np.concatenate([ties, ties | (1 << 31)]).astype(np.uint32).view(np.float32)
    info = ml_dtypes.finfo(NARROW[narrow])
    largest = float(info.max)
    ulp = largest - float(np.nextafter(NARROW[narrow].type(largest), NARROW[narrow].type(0)))
    tiny = float(info.smallest_subnormal)
    normal = float(info.smallest_normal)
    extremes = np.array([0.0, largest, largest + ulp / 2, largest + ulp / 4, largest + ulp, 3.4028235e38, np.inf,
                         tiny, tiny / 2, tiny * 0.75, tiny * 1.5, tiny * 2.5, normal, normal - tiny, normal - tiny / 2,
                         1e-45, 1e-40, 1.0, 1.5, 0.1], dtype=np.float32)
    extremes = np.concatenate([extremes, -extremes])
    payloads = np.array([0x7FC00000, 0x7F800001, 0x7FBFFFFF, 0x7FC0ABCD, 0x7FFFFFFF, 0x7F812345], dtype=np.uint32)
    nans = np.concatenate([payloads, payloads | 0x80000000]).view(np.float32)
    return np.concatenate([values.astype(np.float32), ties, extremes, nans])


@functools.cache
def double_grid(narrow):
    """Float64 inputs: the float grid, and the same values off by a little in the 29 bits a float
    lacks (a rounding through float32 to nearest would get ties among them wrong)."""
    floats = float_grid(narrow)
    doubles = floats.astype(np.float64)
    bits = doubles.view(np.uint64)
    finite = np.isfinite(doubles) & (doubles != 0)
    off = [(bits[finite] + np.uint64(1 << j)).view(np.float64) for j in (0, 14, 28)]
    off += [(bits[finite] - np.uint64(1 << j)).view(np.float64) for j in (0, 14, 28)]
    payloads = np.array([0x7FF8000000000000, 0x7FF0000000000001, 0x7FFABCDEF0123456, 0xFFF4000000000000],
                        dtype=np.uint64).view(np.float64)
    return np.concatenate([doubles, *off, payloads, np.array([1e-300, -1e-300, 1e300, -1e300, 1e-39, -3e-41])])


@pytest.mark.parametrize("narrow", list(NARROW), ids=lambda t: t.name)
@pytest.mark.parametrize("wide", list(WIDE), ids=lambda t: t.name)
def test_every_code_widens_bit_for_bit(narrow, wide):
    codes = all_codes(narrow)
    actual = converted(cpu_tensor_of_bits(narrow, codes), wide)
    expected = widened_as_float_bits(narrow, codes).view(np.float32).astype(WIDE[wide])
    unsigned = np.dtype(f"u{WIDE[wide].itemsize}")
    np.testing.assert_array_equal(actual.view(unsigned), expected.view(unsigned))


@pytest.mark.parametrize("narrow", list(NARROW), ids=lambda t: t.name)
@pytest.mark.parametrize("wide", list(WIDE), ids=lambda t: t.name)
def test_narrowing_rounds_like_the_reference(narrow, wide):
    values = float_grid(narrow) if wide == DataType.fp32 else double_grid(narrow)
    actual = converted(cpu_tensor(wide, values), narrow).view(bits_dtype(narrow))
    expected = expected_narrow_bits(narrow, values)
    wrong = np.flatnonzero(actual != expected)
    assert wrong.size == 0, f"{wrong.size} wrong, e.g. {values[wrong[:4]]!r}: {actual[wrong[:4]]} vs {expected[wrong[:4]]}"


@pytest.mark.parametrize("narrow", list(NARROW), ids=lambda t: t.name)
@pytest.mark.parametrize("wide", list(WIDE), ids=lambda t: t.name)
def test_every_length_around_the_vector_widths(narrow, wide):
    # A sequence of hard cases, so that each lands in vector lanes and in the scalar tail.
    values = float_grid(narrow)[::-4099][:40].astype(WIDE[wide])
    for n in LENGTHS:
        part = np.resize(values, n)
        actual = converted(cpu_tensor(wide, part), narrow).view(bits_dtype(narrow))
        np.testing.assert_array_equal(actual, expected_narrow_bits(narrow, part), err_msg=f"length {n}")
        codes = expected_narrow_bits(narrow, part)
        back = converted(cpu_tensor_of_bits(narrow, codes), wide)
        expected = widened_as_float_bits(narrow, codes).view(np.float32).astype(WIDE[wide])
        np.testing.assert_array_equal(back.view(f"u{WIDE[wide].itemsize}"), expected.view(f"u{WIDE[wide].itemsize}"),
                                      err_msg=f"length {n}")


@pytest.mark.parametrize("narrow", list(NARROW), ids=lambda t: t.name)
@pytest.mark.parametrize("wide", list(WIDE), ids=lambda t: t.name)
@pytest.mark.parametrize("offset", [0, 1, 3, 5])
@pytest.mark.parametrize("n", [1, 7, 17, 33, 1025, 3000])
def test_fused_loads_and_stores_through_views(narrow, wide, offset, n):
    """The interpreter widens a narrow input read at an element offset into its lanes and rounds
    its lane values on the way out. Subnormal results of the narrow type are kept although the
    engine's threads flush subnormals in arithmetic."""
    grid = float_grid(narrow)
    grid = grid[np.isfinite(grid)]
    values = np.resize(grid[::-7], n + offset).astype(WIDE[wide])
    codes = expected_narrow_bits(narrow, values)
    view = X.strided_view([n], [1], offset)
    # Load: narrow input, lane-type output (x * 1 keeps every value, subnormals of fp16 included).
    loaded = evaluate_one((view * 1.0).with_output_dtype(wide), {"x": codes.view(NARROW[narrow])}, {"x": narrow})
    widened = widened_as_float_bits(narrow, codes[offset:]).view(np.float32).astype(WIDE[wide])
    if narrow == DataType.bf16 and wide == DataType.fp32:
        # bf16 subnormals are float subnormals, which arithmetic in float lanes on engine threads
        # reads as zero; widened to double lanes they are kept, as every conversion keeps them.
        widened = np.where(np.abs(widened) < np.finfo(np.float32).smallest_normal, widened * 0, widened)
    np.testing.assert_array_equal(loaded.astype(np.float64), widened.astype(np.float64))
    # Store: lane-type input, narrow output. x * 1 changes no value but a float subnormal in float
    # lanes; the rounding to the narrow type keeps the subnormals it makes, as every conversion does.
    stored = evaluate_one((view * 1.0).with_output_dtype(narrow), {"x": values}, {"x": wide})
    expected = codes[offset:]
    flushed = np.abs(values[offset:]) < np.finfo(np.float32).smallest_normal
    if wide == DataType.fp32:
        expected = np.where(flushed, expected & (1 << FORMATS[narrow][0]), expected)
    np.testing.assert_array_equal(stored.view(bits_dtype(narrow)), expected)


@pytest.mark.parametrize("narrow", list(NARROW), ids=lambda t: t.name)
@pytest.mark.parametrize("n", [1, 17, 1025, 6001])
def test_narrow_sums_round_once_from_float32(narrow, n):
    """An Add layer over fp16 or bf16 inputs widens both, adds in float32 and rounds once, through
    the vectorised conversions in blocks (the batch of 3 crosses the pool's chunks at n = 6001)."""
    import kavo
    from kavo.layers import Add, NetworkInput, NetworkOutput

    net = kavo.Network("narrow_sum")
    a = NetworkInput(net, "a", [n], narrow).get_feature_output()
    b = NetworkInput(net, "b", [n], narrow).get_feature_output()
    NetworkOutput(net, "y", Add(net, a, b).get_feature_output(), narrow)
    grid = float_grid(narrow)
    grid = grid[np.isfinite(grid) & (np.abs(grid) < 1e4)]
    rng = np.random.default_rng(n)
    left, right = (rng.choice(grid, (3, n)).astype(NARROW[narrow]) for _ in range(2))
    inputs = {name: cpu_tensor_of_bits(narrow, values.view(bits_dtype(narrow))) for name, values in (("a", left), ("b", right))}
    result = net.place(batch_size=3).infer(inputs)["y"].numpy()
    # Engine threads flush float32 subnormals, in the inputs and in the sum.
    tiny = np.finfo(np.float32).smallest_normal
    left32, right32 = (np.where(np.abs(v.astype(np.float32)) < tiny, v.astype(np.float32) * 0, v.astype(np.float32)) for v in (left, right))
    total = left32 + right32
    total = np.where(np.abs(total) < tiny, total * 0, total)
    np.testing.assert_array_equal(result.view(bits_dtype(narrow)), expected_narrow_bits(narrow, total.astype(np.float32)))
