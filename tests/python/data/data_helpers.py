"""Helpers of the data tests: batches acquired through the private hooks, as numpy arrays."""

import ml_dtypes
import numpy as np

from kavo import DataType
from kavo._kavo import _testing

NUMPY_DTYPES = {
    DataType.bool: np.bool_, DataType.int8: np.int8, DataType.uint8: np.uint8, DataType.int16: np.int16,
    DataType.uint16: np.uint16, DataType.int32: np.int32, DataType.uint32: np.uint32, DataType.int64: np.int64,
    DataType.uint64: np.uint64, DataType.fp16: np.float16, DataType.fp32: np.float32, DataType.fp64: np.float64,
    DataType.bf16: ml_dtypes.bfloat16, DataType.fp8_e4m3: ml_dtypes.float8_e4m3fn, DataType.fp8_e5m2: ml_dtypes.float8_e5m2,
}


def to_numpy(contents):
    """(bytes, data type, shape) of a host tensor as a numpy array."""
    raw, data_type, shape = contents
    return np.frombuffer(raw, NUMPY_DTYPES[data_type]).reshape(shape)


class Batch:
    """One acquired batch: dense arrays, ragged (values, offsets) pairs, and its bookkeeping."""

    def __init__(self, acquired):
        self.acquired = acquired
        self.number = acquired.batch_num
        self.valid = acquired.valid_example_count
        self.dense = {name: to_numpy(contents) for name, contents in acquired.dense.items()}
        self.ragged = {}
        for name, (values, offsets, _) in acquired.ragged.items():
            self.ragged[name] = (to_numpy(values), to_numpy(offsets))

    def rows(self, name):
        """The ragged field's rows as a list of arrays."""
        values, offsets = self.ragged[name]
        return [values[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]

    def recycle(self):
        self.acquired.recycle()


def acquire(session, split, batch_num=2**64 - 1):
    return Batch(_testing.acquire_batch(session, split, batch_num))


def open_session(dataset, manifest, batch_size, **options):
    return _testing.open_data_session(dataset, manifest, batch_size, **options)
