"""Element conversions of copies, checked bit for bit against numpy and ml_dtypes."""

import itertools

import ml_dtypes
import numpy as np
import pytest
from physical_helpers import (
    NUMPY_DTYPES,
    STORAGE_TYPES,
    assert_same_bits_or_both_nan,
    converted,
    cpu_tensor,
    cpu_tensor_of_bits,
)

from kavo import DataType

# The references overflow and meet NaN on purpose.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SMALL_FLOATS = [
    (DataType.fp16, np.uint16),
    (DataType.bf16, np.uint16),
    (DataType.fp8_e4m3, np.uint8),
    (DataType.fp8_e5m2, np.uint8),
]


def every_pattern(bits_dtype):
    return np.arange(np.iinfo(bits_dtype).max + 1, dtype=np.int64).astype(bits_dtype)


@pytest.fixture(scope="module")
def float32_probes():
    """Float32 inputs that exercise every rounding case of the small formats: random bit patterns
    (NaNs, infinities and subnormals among them), every small-format value, every midpoint
    between neighbours of each format and the floats right next to those midpoints."""
    rng = np.random.default_rng(1234)
    probes = [rng.integers(0, 2**32, size=1 << 18, dtype=np.uint64).astype(np.uint32).view(np.float32)]
    for data_type, bits_dtype in SMALL_FLOATS:
        values = every_pattern(bits_dtype).view(NUMPY_DTYPES[data_type]).astype(np.float32)
        finite = np.unique(values[np.isfinite(values)].astype(np.float64))
        midpoints = ((finite[1:] + finite[:-1]) / 2).astype(np.float32)
        probes += [values, midpoints, np.nextafter(midpoints, np.float32(np.inf)),
                   np.nextafter(midpoints, np.float32(-np.inf)), finite.astype(np.float32) * np.float32(1.5)]
    extremes = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 448, 464, 465, 480, 57344, 61440, 65504, 65520,
                         3.4028235e38, 1e-45, -1e-45, 2.0**-24, 2.0**-25, 2.0**-9, 2.0**-10, 2.0**-17],
                        dtype=np.float32)
    return np.concatenate(probes + [extremes, -extremes]).astype(np.float32)


@pytest.mark.parametrize("data_type, bits_dtype", SMALL_FLOATS, ids=lambda v: getattr(v, "name", ""))
@pytest.mark.parametrize("wide_type", [DataType.fp32, DataType.fp64])
def test_every_pattern_widens_exactly(data_type, bits_dtype, wide_type):
    patterns = every_pattern(bits_dtype)
    expected = patterns.view(NUMPY_DTYPES[data_type]).astype(NUMPY_DTYPES[wide_type])
    actual = converted(cpu_tensor_of_bits(data_type, patterns), wide_type)
    assert_same_bits_or_both_nan(actual, expected)


@pytest.mark.parametrize("data_type, bits_dtype", SMALL_FLOATS, ids=lambda v: getattr(v, "name", ""))
def test_every_pattern_survives_a_round_trip_through_fp32(data_type, bits_dtype):
    patterns = every_pattern(bits_dtype)
    source = cpu_tensor_of_bits(data_type, patterns)
    back = converted(cpu_tensor(DataType.fp32, converted(source, DataType.fp32)), data_type)
    assert_same_bits_or_both_nan(back, patterns.view(NUMPY_DTYPES[data_type]))


@pytest.mark.parametrize("data_type", [t for t, _ in SMALL_FLOATS], ids=lambda t: t.name)
def test_float32_narrows_like_the_reference(data_type, float32_probes):
    actual = converted(cpu_tensor(DataType.fp32, float32_probes), data_type)
    assert_same_bits_or_both_nan(actual, float32_probes.astype(NUMPY_DTYPES[data_type]))


@pytest.mark.parametrize("data_type", [t for t, _ in SMALL_FLOATS] + [DataType.fp32], ids=lambda t: t.name)
def test_float64_narrows_in_one_rounding(data_type, float32_probes):
    rng = np.random.default_rng(99)
    # Doubles just off float32 values: rounding through float32 first would get some of these wrong.
    doubles = float32_probes.astype(np.float64)
    nudged = doubles * (1 + rng.choice([-1, 1], size=doubles.size) * 2.0**-40)
    probes = np.concatenate([doubles, nudged, rng.standard_normal(1 << 14) * 1e3])
    actual = converted(cpu_tensor(DataType.fp64, probes), data_type)
    assert_same_bits_or_both_nan(actual, probes.astype(NUMPY_DTYPES[data_type]))


@pytest.mark.parametrize(
    "data_type, inputs, expected_bits",
    [
        # e4m3 "fn": no infinities; past the largest finite value (448) everything is NaN.
        (DataType.fp8_e4m3, [448, 464, 464.1, 1e30, np.inf, -np.inf, -500], [0x7E, 0x7E, 0x7F, 0x7F, 0x7F, 0xFF, 0xFF]),
        # e5m2: IEEE-like, overflow to infinity.
        (DataType.fp8_e5m2, [57344, 61439, 61440, np.inf, -1e9], [0x7B, 0x7B, 0x7C, 0x7C, 0xFC]),
        # Smallest subnormals and ties to even below them.
        (DataType.fp8_e4m3, [2.0**-9, 2.0**-10, 1.5 * 2.0**-9, -(2.0**-11)], [0x01, 0x00, 0x02, 0x80]),
        (DataType.fp16, [65504, 65519.99, 65520, 2.0**-24, 2.0**-25, 1.5 * 2.0**-24], [0x7BFF, 0x7BFF, 0x7C00, 0x0001, 0x0000, 0x0002]),
        (DataType.bf16, [1.0 + 2.0**-8, 1.0 + 3 * 2.0**-8, 3.4e38], [0x3F80, 0x3F82, 0x7F80]),
    ],
)
def test_hand_computed_roundings(data_type, inputs, expected_bits):
    bits_dtype = np.uint8 if NUMPY_DTYPES[data_type].itemsize == 1 else np.uint16
    actual = converted(cpu_tensor(DataType.fp32, np.array(inputs, dtype=np.float32)), data_type)
    np.testing.assert_array_equal(actual.view(bits_dtype), np.array(expected_bits, dtype=bits_dtype))


EXACT_VALUES = np.array([0, 1, 2, 3, 6, 12, 0, 1], dtype=np.int64)
SIGNED_EXACT_VALUES = np.array([0, -1, 2, -3, 6, -12, 1, -2], dtype=np.int64)


@pytest.mark.parametrize("source_type, destination_type", list(itertools.product(STORAGE_TYPES, STORAGE_TYPES)),
                         ids=lambda t: t.name)
def test_every_pair_of_types_converts(source_type, destination_type):
    # Negative floats have no defined unsigned value in the reference: those pairs use
    # non-negative values (their saturation is tested below).
    source_is_signed_integer = np.issubdtype(NUMPY_DTYPES[source_type], np.signedinteger)
    source_is_float = not np.issubdtype(NUMPY_DTYPES[source_type], np.integer) and source_type != DataType.bool
    destination_is_unsigned = np.issubdtype(NUMPY_DTYPES[destination_type], np.unsignedinteger)
    signed = source_is_signed_integer or (source_is_float and not destination_is_unsigned)
    values = SIGNED_EXACT_VALUES if signed else EXACT_VALUES
    source_values = values.astype(NUMPY_DTYPES[source_type])
    actual = converted(cpu_tensor(source_type, source_values), destination_type)
    expected = source_values.astype(NUMPY_DTYPES[destination_type])
    if NUMPY_DTYPES[destination_type] in (np.dtype(ml_dtypes.float8_e4m3fn), np.dtype(ml_dtypes.float8_e5m2)) or \
            destination_type == DataType.bf16:
        # Integers reach ml_dtypes' types through float: compare the bits of the same values.
        expected = source_values.astype(np.float64).astype(NUMPY_DTYPES[destination_type])
    assert_same_bits_or_both_nan(actual, expected)


@pytest.mark.parametrize(
    "source_type, inputs, destination_type, expected",
    [
        (DataType.fp32, [1.9, -1.9, 2.5, -0.5], DataType.int32, [1, -1, 2, 0]),
        (DataType.fp32, [300.0, -300.0, np.nan, np.inf, -np.inf], DataType.int8, [127, -128, 0, 127, -128]),
        (DataType.fp64, [-1.0, 70000.0, 65535.9, np.nan], DataType.uint16, [0, 65535, 65535, 0]),
        (DataType.fp64, [1e300, -1e300, 9.3e18, -9.3e18], DataType.int64, [2**63 - 1, -(2**63), 2**63 - 1, -(2**63)]),
        (DataType.fp32, [2e19, 1.8e19, -5.0], DataType.uint64, [2**64 - 1, int(np.float32(1.8e19)), 0]),
        (DataType.fp32, [0.0, -0.0, 0.25, np.nan], DataType.bool, [False, False, True, True]),
        (DataType.int32, [256, 257, -1, 2**31 - 1], DataType.uint8, [0, 1, 255, 255]),
        (DataType.uint64, [2**64 - 1, 2**63], DataType.int64, [-1, -(2**63)]),
    ],
)
def test_out_of_range_values_saturate_or_wrap(source_type, inputs, destination_type, expected):
    source = cpu_tensor(source_type, np.array(inputs, dtype=NUMPY_DTYPES[source_type]))
    actual = converted(source, destination_type)
    np.testing.assert_array_equal(actual, np.array(expected, dtype=NUMPY_DTYPES[destination_type]))


def test_bool_bytes_other_than_one_read_as_true():
    source = cpu_tensor_of_bits(DataType.bool, np.array([0, 1, 2, 255], dtype=np.uint8))
    np.testing.assert_array_equal(converted(source, DataType.int32), [0, 1, 1, 1])
    np.testing.assert_array_equal(converted(source, DataType.bool).view(np.uint8), [0, 1, 1, 1])


@pytest.mark.parametrize(
    "destination_type, value, expected",
    [
        # Just above a tie of the destination: rounding through an intermediate double would
        # drop the 1 and then round the tie to even, downwards.
        (DataType.fp32, 2**60 + 2**36 + 1, 2**60 + 2**37),
        (DataType.fp32, -(2**62 + 2**38 + 1), -(2**62 + 2**39)),
        (DataType.bf16, 2**60 + 2**52 + 1, 2**60 + 2**53),
        (DataType.fp8_e5m2, 2**14 + 2**11 + 1, 2**14 + 2**12),
        (DataType.fp64, 2**53 + 1, 2**53),
        (DataType.fp64, 2**63 - 1, 2**63),
        (DataType.fp32, 2**64 - 1, 2**64),
    ],
)
def test_64_bit_integers_round_once(destination_type, value, expected):
    source_type = DataType.int64 if value < 2**63 else DataType.uint64
    source = cpu_tensor(source_type, np.array([value], dtype=NUMPY_DTYPES[source_type]))
    assert int(converted(source, destination_type).astype(np.float64)[0]) == expected


def test_large_arrays_convert_on_the_pool():
    values = np.random.default_rng(5).standard_normal(3_000_001).astype(np.float32)
    actual = converted(cpu_tensor(DataType.fp32, values), DataType.fp16)
    assert_same_bits_or_both_nan(actual, values.astype(np.float16))
