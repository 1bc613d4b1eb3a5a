"""Small builders shared by the physical-layer tests."""

import os
import subprocess
import sys
from pathlib import Path

import ml_dtypes
import numpy as np
import pytest

from kavo import DataType
from kavo.physical import DeviceType, PhysicalTensor, Placement, Stream

CPU = Placement(DeviceType.cpu)

NUMPY_DTYPES = {
    DataType.fp16: np.dtype(np.float16),
    DataType.fp32: np.dtype(np.float32),
    DataType.fp64: np.dtype(np.float64),
    DataType.int8: np.dtype(np.int8),
    DataType.int16: np.dtype(np.int16),
    DataType.int32: np.dtype(np.int32),
    DataType.int64: np.dtype(np.int64),
    DataType.uint8: np.dtype(np.uint8),
    DataType.uint16: np.dtype(np.uint16),
    DataType.uint32: np.dtype(np.uint32),
    DataType.uint64: np.dtype(np.uint64),
    DataType.bool: np.dtype(np.bool_),
    DataType.fp8_e4m3: np.dtype(ml_dtypes.float8_e4m3fn),
    DataType.fp8_e5m2: np.dtype(ml_dtypes.float8_e5m2),
    DataType.bf16: np.dtype(ml_dtypes.bfloat16),
}
STORAGE_TYPES = list(NUMPY_DTYPES)


def gpu(number):
    return Placement(DeviceType.gpu, number)


def empty(data_type, shape, placement=CPU):
    return PhysicalTensor(placement, PhysicalTensor.Descriptor(data_type, list(shape)))


def cpu_tensor(data_type, values):
    """A CPU tensor of data_type holding values (converted by numpy)."""
    values = np.asarray(values)
    tensor = empty(data_type, values.shape or (1,))
    tensor.numpy()[...] = values.astype(NUMPY_DTYPES[data_type]).reshape(tensor.numpy().shape)
    return tensor


def cpu_tensor_of_bits(data_type, bits):
    """A CPU tensor whose elements have exactly the given bit patterns."""
    bits = np.asarray(bits)
    tensor = empty(data_type, bits.shape)
    tensor.numpy().view(bits.dtype)[...] = bits
    return tensor


def converted(source, data_type, stream=None):
    """source copied into a new CPU tensor of data_type, synchronized."""
    stream = stream or Stream(CPU)
    destination = empty(data_type, source.get_dimensions())
    destination.copy_from_async(source, stream)
    stream.synchronize()
    return destination.numpy()


def assert_same_bits_or_both_nan(actual, expected):
    """Bit-for-bit equality, except that any NaN matches any NaN."""
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    actual_nan = np.isnan(actual.astype(np.float64))
    expected_nan = np.isnan(expected.astype(np.float64))
    np.testing.assert_array_equal(actual_nan, expected_nan)
    unsigned = np.dtype(f"u{actual.dtype.itemsize}")
    keep = ~expected_nan
    mismatched = np.flatnonzero(actual.view(unsigned)[keep] != expected.view(unsigned)[keep])
    assert mismatched.size == 0, (
        f"{mismatched.size} mismatches, first inputs at {np.flatnonzero(keep)[mismatched[:5]]}: "
        f"got {actual[keep][mismatched[:5]]}, expected {expected[keep][mismatched[:5]]}"
    )


def rerun_module_with_threads(test_file, threads):
    """Runs the test module `test_file` again in a process whose pool has `threads` threads, leaving
    out its tests named *thread_counts* (the ones that call this); skips when this process already
    runs at a chosen thread count or SIMD path."""
    if os.environ.get("KAVO_NUM_THREADS") or os.environ.get("KAVO_SIMD"):
        pytest.skip("already running at a chosen thread count or SIMD path")
    tests = Path(__file__).resolve().parents[1]
    env = dict(os.environ, KAVO_NUM_THREADS=str(threads))
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "not thread_counts",
                             str(Path(test_file).resolve().relative_to(tests))], env=env, cwd=tests, capture_output=True,
                            text=True, timeout=900)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
