"""Shared helpers of the tests that place, run and train networks."""

import ml_dtypes
import numpy as np

import kavo
from kavo import DataType
from kavo.physical import DeviceType, PhysicalTensor, Placement, Stream

CPU = Placement(DeviceType.cpu)

NUMPY_TYPES = {
    DataType.fp16: np.float16,
    DataType.fp32: np.float32,
    DataType.fp64: np.float64,
    DataType.bf16: ml_dtypes.bfloat16,
    DataType.int8: np.int8,
    DataType.int16: np.int16,
    DataType.int32: np.int32,
    DataType.int64: np.int64,
    DataType.uint8: np.uint8,
    DataType.uint16: np.uint16,
    DataType.uint32: np.uint32,
    DataType.uint64: np.uint64,
    DataType.bool: np.bool_,
}


def cpu_tensor(values, data_type=DataType.fp32):
    """A CPU physical tensor holding values (converted by numpy)."""
    values = np.asarray(values)
    tensor = PhysicalTensor(CPU, PhysicalTensor.Descriptor(data_type, list(values.shape)))
    tensor.numpy()[...] = values.astype(NUMPY_TYPES[data_type])
    return tensor


def to_numpy(tensor):
    """A physical tensor on any placement, copied to the CPU as a numpy array."""
    descriptor = tensor.get_descriptor()
    copy = PhysicalTensor(CPU, PhysicalTensor.Descriptor(descriptor.get_data_type(), descriptor.get_dimensions()))
    stream = Stream(CPU)
    copy.copy_from_async(tensor, stream)
    stream.synchronize()
    return copy.numpy().copy()


def parameter_value(layer, placed, name, stamp=0):
    return to_numpy(layer.get_bound_parameter(placed, name).get_tensor(stamp)).astype(np.float64)


def parameter_gradient(layer, placed, name, stamp=0):
    gradient = kavo._kavo._testing.get_gradient(layer.get_bound_parameter(placed, name), stamp)
    return None if gradient is None else to_numpy(gradient).astype(np.float64)


def train_step(placed, inputs, **kwargs):
    """One training pass; inputs maps names to (array, DataType) or arrays (fp32)."""
    batch = {name: cpu_tensor(*value) if isinstance(value, tuple) else cpu_tensor(value) for name, value in inputs.items()}
    outputs = kavo._kavo._testing.train_step(placed, batch, **kwargs)
    return {name: tensor.numpy().copy() for name, tensor in outputs.items()}


def infer(placed, inputs):
    batch = {name: cpu_tensor(*value) if isinstance(value, tuple) else cpu_tensor(value) for name, value in inputs.items()}
    return {name: tensor.numpy().copy() for name, tensor in placed.infer(batch).items()}


def finite_difference(function, values, epsilon=1e-6):
    """The central-difference gradient of a scalar function of an array (float64)."""
    values = np.array(values, dtype=np.float64)
    gradient = np.zeros_like(values)
    for index in np.ndindex(values.shape):
        saved = values[index]
        values[index] = saved + epsilon
        above = function(values)
        values[index] = saved - epsilon
        below = function(values)
        values[index] = saved
        gradient[index] = (above - below) / (2 * epsilon)
    return gradient
