"""Running expressions on a virtual GPU from numpy arrays, for the expression tests."""

import numpy as np
from physical_helpers import CPU, NUMPY_DTYPES, cpu_tensor, gpu

import kavo
from kavo import DataType
from kavo.physical import Stream

GPU0 = gpu(0)


def on_gpu(array, data_type, stream):
    """A GPU 0 tensor holding array converted to data_type."""
    host = cpu_tensor(data_type, array)
    return host.clone_copy_async(GPU0, stream)


def to_numpy(tensor, stream):
    host = tensor.clone_copy_async(CPU, stream)
    stream.synchronize()
    return host.numpy().copy()


def numpy_dtype(data_type):
    return NUMPY_DTYPES[data_type]


def evaluate(outputs, inputs, dtypes=None, stream=None, runtime_scalars=None):
    """Compiles {name: Expression}, stamps it on GPU 0 with numpy inputs (converted to dtypes,
    default fp32) and returns {name: numpy array}."""
    stream = stream or Stream(0)
    dtypes = dtypes or {}
    named = kavo.physical.outputs(outputs)
    read = set(kavo.physical.ExpressionDefinition.from_outputs(named).expected_input_names)
    tensors = {
        name: on_gpu(value, dtypes.get(name, DataType.fp32), stream) for name, value in inputs.items() if name in read
    }
    equation = kavo.physical.compile(named)
    plan = equation.stamp(tensors, stream)
    if runtime_scalars:
        plan.run(runtime_scalars)
    else:
        plan.run()
    return {name: to_numpy(tensor, stream) for name, tensor in plan.outputs().items()}


def evaluate_one(expression, inputs, dtypes=None):
    return evaluate({"y": expression}, inputs, dtypes)["y"]


def rounded(array, data_type):
    """array as data_type holds it, back in float64."""
    return np.asarray(array).astype(NUMPY_DTYPES[data_type]).astype(np.float64)
