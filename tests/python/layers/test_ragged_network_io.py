import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.layers import Add, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput

CPU = physical.Placement(physical.DeviceType.cpu)


def cpu_tensor(array, dtype):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def ragged_value(values, offsets, max_values_per_row=None):
    return physical.PhysicalRaggedTensor(cpu_tensor(values, DataType.fp32), cpu_tensor(offsets, DataType.uint32),
                                         max_values_per_row)


def test_ragged_input_creates_values_and_offsets_inputs():
    net = kavo.Network("r")
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [2], max_total_values=6, batch_size=2,
                                max_values_per_row=4)
    assert isinstance(tokens, kavo.RaggedTensor)
    assert tokens.values.get_dimensions() == [6, 2] and tokens.offsets.get_dimensions() == [3]
    assert tokens.offsets_data_type is DataType.uint32 and tokens.max_values_per_row == 4
    names = [layer["name"] for layer in __import__("json").loads(net.get_architecture_json())["layers"]]
    assert names == ["tokens.values", "tokens.offsets"]


def test_ragged_sum_round_trip_through_inference():
    net = kavo.Network("ragged_sum")
    left = RaggedNetworkInput(net, "left", DataType.fp32, [2], max_total_values=5, batch_size=2)
    right = RaggedNetworkInput(net, "right", DataType.fp32, [2], partition=left)
    assert right.offsets == left.offsets
    total = Add(net, left, right).get_feature_output()
    RaggedNetworkOutput(net, "total", total)
    placed = net.place(batch_size=2)

    offsets = np.array([0, 1, 4], np.uint32)
    a = np.arange(10, dtype=np.float32).reshape(5, 2)
    b = np.full((5, 2), 0.5, np.float32)
    result = placed.infer({"left": ragged_value(a, offsets), "right": cpu_tensor(b, DataType.fp32)})
    out = result["total"]
    assert isinstance(out, physical.PhysicalRaggedTensor)
    np.testing.assert_array_equal(out.offsets.numpy(), offsets)
    expected = a + b
    expected[4:] = 0  # only the active packed prefix is summed
    np.testing.assert_array_equal(out.values.numpy(), expected)


@pytest.mark.parametrize("kwargs, message", [
    (dict(name="", trailing_dimensions=[2], max_total_values=4, batch_size=1), "RaggedNetworkInput name must not be empty."),
    (dict(name="x", trailing_dimensions=[0], max_total_values=4, batch_size=1),
     "RaggedNetworkInput trailing_dimensions must contain only positive dimensions."),
    (dict(name="x", trailing_dimensions=[2], max_total_values=0), "RaggedNetworkInput max_total_values must be >= 1 when partition is not provided."),
    (dict(name="x", trailing_dimensions=[2], max_total_values=3), "RaggedNetworkInput batch_size is required when partition is not provided."),
])
def test_ragged_input_checks(kwargs, message):
    net = kavo.Network("checks")
    with pytest.raises(ValueError) as error:
        RaggedNetworkInput(net, values_data_type=DataType.fp32, **kwargs)
    assert str(error.value) == message
    assert "network_input" not in net.get_architecture_json()


def test_partition_is_the_sole_structural_source():
    net = kavo.Network("partition")
    base = RaggedNetworkInput(net, "base", DataType.fp32, [], max_total_values=4, batch_size=2)
    with pytest.raises(ValueError, match="partition=... is the sole structural source of truth"):
        RaggedNetworkInput(net, "copy", DataType.fp32, [], batch_size=2, partition=base)


def test_ragged_output_name_and_mixed_inference_values():
    net = kavo.Network("out")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [], max_total_values=3, batch_size=1)
    with pytest.raises(ValueError, match="^RaggedNetworkOutput name must not be empty.$"):
        RaggedNetworkOutput(net, "", x)
    layer = RaggedNetworkOutput(net, "y", x)
    assert layer.get_name() == "y" and layer.get_input() == x
    placed = net.place(batch_size=1)
    with pytest.raises(ValueError, match="'x' is a ragged input with its own row partition"):
        placed.infer({"x": cpu_tensor(np.zeros(3, np.float32), DataType.fp32)})
    result = placed.infer({"x": ragged_value(np.array([1, 2, 3], np.float32), np.array([0, 2], np.uint32))})
    np.testing.assert_array_equal(result["y"].values.numpy(), [1, 2, 3])
    assert placed.has_network_input("x")
