import gc
import json

import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.layers import Add, NetworkInput, NetworkOutput

CPU = physical.Placement(physical.DeviceType.cpu)


def cpu_tensor(array):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(kavo.DataType.fp32, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def sum_network(name="adder"):
    net = kavo.Network(name)
    a = NetworkInput(net, "a", [3], DataType.fp32)
    b = NetworkInput(net, "b", [3], DataType.fp32)
    total = Add(net, a.get_feature_output(), b.get_feature_output())
    NetworkOutput(net, "sum", total.get_feature_output(), DataType.fp32)
    return net, a, b, total


def test_two_inputs_added_and_inferred():
    net, *_ = sum_network()
    placed = net.place(batch_size=2)
    assert isinstance(placed, kavo.PlacedNetwork)
    assert placed.get_num_stamps() == 1
    a = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32)
    b = np.array([[0.5, -1, 2], [10, 20, 30]], dtype=np.float32)
    result = placed.infer({"a": cpu_tensor(a), "b": cpu_tensor(b)})
    assert list(result) == ["sum"]
    np.testing.assert_array_equal(result["sum"].numpy(), a + b)


def test_every_inference_returns_fresh_outputs():
    net, *_ = sum_network()
    placed = net.place(batch_size=1)
    first = placed.infer({"a": cpu_tensor(np.ones((1, 3), np.float32)), "b": cpu_tensor(np.ones((1, 3), np.float32))})
    second = placed.infer({"a": cpu_tensor(np.full((1, 3), 5, np.float32)), "b": cpu_tensor(np.ones((1, 3), np.float32))})
    np.testing.assert_array_equal(first["sum"].numpy(), [[2, 2, 2]])
    np.testing.assert_array_equal(second["sum"].numpy(), [[6, 6, 6]])


def test_output_keys_are_sorted_and_shared_input_fans_out():
    net = kavo.Network("fan")
    x = NetworkInput(net, "x", [2], DataType.fp32).get_feature_output()
    doubled = Add(net, x, x).get_feature_output()
    tripled = Add(net, doubled, x).get_feature_output()
    NetworkOutput(net, "zeta", tripled, DataType.fp32)
    NetworkOutput(net, "alpha", doubled, DataType.fp64)
    placed = net.place(batch_size=1, forced_devices=[1])
    result = placed.infer({"x": cpu_tensor(np.array([[1.5, -2]], np.float32))})
    assert list(result) == ["alpha", "zeta"]
    assert result["alpha"].dtype is DataType.fp64
    np.testing.assert_array_equal(result["alpha"].numpy(), [[3, -4]])
    np.testing.assert_array_equal(result["zeta"].numpy(), [[4.5, -6]])


def test_stamps_on_several_devices():
    net, *_ = sum_network()
    placed = net.place(batch_size=1, forced_devices=[0, 2], forced_num_stamps_per_gpu=2)
    assert placed.get_num_stamps() == 4
    devices = [placed.get_stamped_network(i).get_placement().get_device_num() for i in range(4)]
    assert devices == [0, 0, 2, 2]
    ones = cpu_tensor(np.ones((1, 3), np.float32))
    for i in range(4):
        np.testing.assert_array_equal(placed.infer({"a": ones, "b": ones}, i)["sum"].numpy(), [[2, 2, 2]])
    with pytest.raises(RuntimeError, match=r"Kavo check failed: i < stampedNetworks.size\(\)"):
        placed.get_stamped_network(4)


@pytest.mark.parametrize("inputs, message", [
    ({"a": np.ones((1, 3), np.float32)}, "Missing network input 'b'"),
    ({"a": np.ones((1, 3), np.float32), "b": np.ones((1, 3), np.float32), "c": np.ones((1, 3), np.float32)},
     "Unknown network input 'c'"),
    ({"a": np.ones((2, 3), np.float32), "b": np.ones((1, 3), np.float32)},
     r"Network input 'a' expects fp32 \[1, 3\] \(batch size 1\), but got fp32 \[2, 3\]"),
])
def test_bad_inference_inputs_name_the_input(inputs, message):
    net, *_ = sum_network()
    placed = net.place(batch_size=1)
    with pytest.raises(ValueError, match=message):
        placed.infer({name: cpu_tensor(array) for name, array in inputs.items()})
    ones = cpu_tensor(np.ones((1, 3), np.float32))
    np.testing.assert_array_equal(placed.infer({"a": ones, "b": ones})["sum"].numpy(), [[2, 2, 2]])


def test_inference_rejects_wrong_value_types_and_dtypes():
    net, *_ = sum_network()
    placed = net.place(batch_size=1)
    with pytest.raises(TypeError, match="PlacedNetwork.infer input values must be kavo.physical.PhysicalTensor"):
        placed.infer({"a": np.ones((1, 3), np.float32)})
    fp16 = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(DataType.fp16, [1, 3]))
    with pytest.raises(ValueError, match=r"expects fp32 \[1, 3\] .* but got fp16 \[1, 3\]"):
        placed.infer({"a": fp16, "b": fp16})
    with pytest.raises(TypeError):
        placed.infer({"a": fp16}, -1)


def test_graph_validation_failures_are_explained():
    net = kavo.Network("dangling")
    NetworkInput(net, "x", [2], DataType.fp32)
    with pytest.raises(RuntimeError, match="dangling output"):
        net.place(batch_size=1)
    assert "is produced by NetworkInput layer" in net.get_last_graph_validation_error()

    net = kavo.Network("floating")
    foreign = kavo.Tensor([2], DataType.fp32)
    NetworkOutput(net, "y", foreign, DataType.fp32)
    with pytest.raises(RuntimeError, match="floating input"):
        net.place(batch_size=1)
    assert f"tensor {foreign.get_id()} " in net.get_last_graph_validation_error()

    net = kavo.Network("twins")
    for _ in range(2):
        x = NetworkInput(net, "x", [2], DataType.fp32)
        NetworkOutput(net, f"y{x.get_id()}", x.get_feature_output(), DataType.fp32)
    with pytest.raises(RuntimeError, match="duplicate named network input"):
        net.place(batch_size=1)
    assert net.get_last_graph_validation_error().endswith('more than one NetworkInput is named "x".')


def test_place_arguments_are_strict():
    net, *_ = sum_network()
    for kwargs in ({"batch_size": -1}, {"batch_size": 1, "inference_only": 1}, {"batch_size": 1, "forced_devices": 0}):
        with pytest.raises(TypeError):
            net.place(**kwargs)
    with pytest.raises(ValueError, match="forced device 9 does not exist"):
        net.place(batch_size=1, forced_devices=[9])
    with pytest.raises(ValueError, match="batch_size must be > 0"):
        net.place(batch_size=0)


def test_status_codes():
    members = [(m.name, m.value) for m in kavo.Network.StatusCode]
    assert members == [("success", 0), ("floating_input", 1), ("dangling_output", 2), ("gpu_out_of_memory", 3),
                       ("duplicate_named_network_input", 4), ("duplicate_named_network_output", 5),
                       ("deadlock_cycle", 6)]
    assert kavo.Network.StatusCode.__qualname__ == "Network.StatusCode"
    net = kavo.Network("n")
    assert net.status_code_to_string(kavo.Network.StatusCode.deadlock_cycle) == "deadlock cycle"
    with pytest.raises(TypeError):
        net.status_code_to_string(6)


def test_network_basics_and_architecture():
    net, a, b, total = sum_network("described")
    assert net.get_network_name() == "described"
    assert net.get_last_graph_validation_error() == ""
    assert net.get_num_trainable_layers() == 0
    architecture = json.loads(net.get_architecture_json())
    assert architecture["network_name"] == "described"
    assert [layer["layer_type"] for layer in architecture["layers"]] == [
        "network_input", "network_input", "add", "network_output"]
    assert architecture["layers"][0]["name"] == "a" and architecture["layers"][0]["dimensions"] == [3]
    assert kavo.Network.__new__.__doc__.endswith("\nA Network that contains layers. FIXME.\n")


def test_dropout_flag_round_trip():
    net = kavo.Network("d")
    assert net.is_training_dropout_enabled()
    net.set_training_dropout_enabled(False)
    assert not net.is_training_dropout_enabled()
    assert net.get_num_training_dropout_controllable_layers() == 0
    with pytest.raises(TypeError):
        net.set_training_dropout_enabled(0)


def test_infer_network_for_tensors_uses_the_live_registry():
    net, a, _, total = sum_network()
    tensors = [a.get_feature_output(), total.get_feature_output()]
    assert kavo._kavo._infer_network_for_tensors(tensors).get_network_name() == "adder"

    other = kavo.Network("other")
    NetworkInput(other, "a", [3], DataType.fp32, pass_through_source=a.get_feature_output())
    with pytest.raises(ValueError, match="found more than one live Network containing every operand"):
        kavo._kavo._infer_network_for_tensors([a.get_feature_output()])
    del other
    gc.collect()
    assert kavo._kavo._infer_network_for_tensors([a.get_feature_output()]).get_network_name() == "adder"

    with pytest.raises(ValueError, match=r"^kavo.einsum\(\) requires at least one operand\.$"):
        kavo._kavo._infer_network_for_tensors([])
    with pytest.raises(ValueError, match="could not infer a Network containing every operand"):
        kavo._kavo._infer_network_for_tensors([kavo.Tensor([1], DataType.fp32)])
    with pytest.raises(TypeError, match=r"argument 'tensors'\[1\]: expected kavo.Tensor, got int"):
        kavo._kavo._infer_network_for_tensors([a.get_feature_output(), 3])


def test_a_network_that_is_gone_is_never_found():
    net, a, *_ = sum_network("temporary")
    tensor = a.get_feature_output()
    del net
    gc.collect()
    with pytest.raises(ValueError, match="could not infer"):
        kavo._kavo._infer_network_for_tensors([tensor])


def test_outputs_convert_to_a_narrower_type_on_the_way_out():
    net = kavo.Network("narrow")
    x = NetworkInput(net, "x", [3], DataType.fp64).get_feature_output()
    NetworkOutput(net, "y", x, DataType.fp16)
    placed = net.place(batch_size=1)
    value = np.array([[1.0 / 3.0, 2.5, -7.125]])
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(DataType.fp64, [1, 3]))
    tensor.numpy()[...] = value
    result = placed.infer({"x": tensor})["y"]
    assert result.dtype is DataType.fp16
    np.testing.assert_array_equal(result.numpy(), value.astype(np.float16))
