"""Shared pieces of the custom-layer tests: small networks, expression definitions and probes."""

import json

import numpy as np

from kavo import DataType, physical
from kavo.layers import NetworkInput
from kavo.physical import DynamicExpression, ExpressionDefinition

CPU = physical.Placement(physical.DeviceType.cpu)


def layer_types(network):
    return [layer["layer_type"] for layer in json.loads(network.get_architecture_json())["layers"]]


def dense_input(network, name="x", dimensions=(4,), data_type=DataType.fp32):
    return NetworkInput(network, name, list(dimensions), data_type).get_feature_output()


def definition_expression(outputs):
    """A DynamicExpression that recompiles the definition of {name: Expression}."""
    return DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(physical.outputs(outputs)))


def cpu_tensor(array, data_type=DataType.fp32):
    array = np.asarray(array)
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(data_type, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def ragged_value(values, offsets):
    return physical.PhysicalRaggedTensor(cpu_tensor(np.asarray(values, np.float32)), cpu_tensor(np.asarray(offsets, np.uint32), DataType.uint32))


def packed(lengths, trailing, capacity, seed=0):
    """Packed ragged values: normal draws for the rows' values, NaN in the unused capacity."""
    rng = np.random.default_rng(seed)
    values = np.full((capacity, *trailing), np.nan)
    total = int(sum(lengths))
    values[:total] = rng.standard_normal((total, *trailing))
    return values, np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)
