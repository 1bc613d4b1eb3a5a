"""Networks with metrics, and the passes that evaluate them on partial batches."""

import json

import ml_dtypes
import numpy as np

import kavo
from kavo import DataType
from kavo.layers import NetworkInput, NetworkOutput
from kavo.physical import DeviceType, PhysicalTensor, Placement

NUMPY_TYPES = {
    DataType.fp16: np.float16, DataType.fp32: np.float32, DataType.bf16: ml_dtypes.bfloat16,
    DataType.fp8_e4m3: ml_dtypes.float8_e4m3fn, DataType.fp8_e5m2: ml_dtypes.float8_e5m2,
    DataType.int8: np.int8, DataType.int16: np.int16, DataType.int32: np.int32, DataType.int64: np.int64,
    DataType.uint8: np.uint8, DataType.uint16: np.uint16, DataType.uint32: np.uint32, DataType.bool: np.bool_,
}

testing = kavo._kavo._testing


def cpu_tensor(values, data_type=DataType.fp32):
    values = np.asarray(values)
    tensor = PhysicalTensor(Placement(DeviceType.cpu), PhysicalTensor.Descriptor(data_type, list(values.shape)))
    tensor.numpy()[...] = values.astype(NUMPY_TYPES[data_type])
    return tensor


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def network_input(network, name, shape, data_type=DataType.fp32):
    return NetworkInput(network, name, list(shape), data_type).get_feature_output()


def physical_batch(values):
    """name -> array, or (array, DataType), as CPU physical tensors."""
    return {name: cpu_tensor(*value) if isinstance(value, tuple) else cpu_tensor(value) for name, value in values.items()}


def evaluate(placed, values, valid=None):
    """One validation pass over a batch whose first `valid` rows are real; the outputs as numpy."""
    outputs = testing.evaluate(placed, physical_batch(values), valid)
    return {name: tensor.numpy().copy() for name, tensor in outputs.items()}


def metric_value(metric_class, inputs, values, valid=None, **options):
    """Places a network feeding `inputs` (name -> (shape, DataType)) to one metric, whose value it
    returns for one batch. The metric receives the input tensors in the order given."""
    network = kavo.Network("metric")
    tensors = [network_input(network, name, shape, data_type) for name, (shape, data_type) in inputs.items()]
    metric = metric_class(network, *tensors, **options)
    NetworkOutput(network, "metric", metric.get_metric(), DataType.fp32)
    batch = len(next(iter(values.values()))[0]) if isinstance(next(iter(values.values())), tuple) else len(next(iter(values.values())))
    placed = network.place(batch_size=batch)
    return float(evaluate(placed, values, valid)["metric"][0])


def epoch(placed, metric, batches):
    """[(values, valid)] through testing.metric_epoch."""
    return testing.metric_epoch(placed, metric, [(physical_batch(values), valid) for values, valid in batches])


def binary_accuracy(p, y, valid):
    p, y = np.asarray(p, np.float32)[:valid], np.asarray(y, np.float32)[:valid]
    return float(np.mean(np.where(p >= 0.5, 1.0, 0.0) == y))
