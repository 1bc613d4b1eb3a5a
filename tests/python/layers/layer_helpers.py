"""Builders shared by the layer tests: physical inputs and one-call inference."""

import json

import ml_dtypes
import numpy as np

import kavo
from kavo import DataType, physical

CPU = physical.Placement(physical.DeviceType.cpu)

NUMPY_DTYPES = {
    DataType.fp16: np.float16,
    DataType.fp32: np.float32,
    DataType.fp64: np.float64,
    DataType.bf16: ml_dtypes.bfloat16,
    DataType.fp8_e4m3: ml_dtypes.float8_e4m3fn,
    DataType.fp8_e5m2: ml_dtypes.float8_e5m2,
    DataType.int8: np.int8,
    DataType.int32: np.int32,
    DataType.uint8: np.uint8,
    DataType.uint32: np.uint32,
    DataType.int64: np.int64,
    DataType.bool: np.bool_,
}


def cpu_tensor(array, dtype=DataType.fp32):
    array = np.asarray(array)
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    tensor.numpy()[...] = array.astype(NUMPY_DTYPES[dtype])
    return tensor


def ragged_value(values, offsets, dtype=DataType.fp32):
    return physical.PhysicalRaggedTensor(cpu_tensor(values, dtype), cpu_tensor(np.asarray(offsets, np.uint32), DataType.uint32))


def layer_types(net):
    return [layer["layer_type"] for layer in json.loads(net.get_architecture_json())["layers"]]


def infer(net, batch_size, inputs):
    """Places the network and runs one inference batch; returns numpy arrays (values for ragged)."""
    placed = net.place(batch_size=batch_size)
    results = placed.infer(inputs)
    return {name: value for name, value in results.items()}
