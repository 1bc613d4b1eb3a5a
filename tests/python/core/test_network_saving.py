import json
import os

import numpy as np
import pytest

import kavo
from kavo import DataType, activations, physical
from kavo.layers import Add, NetworkInput, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput

CPU = physical.Placement(physical.DeviceType.cpu)


def cpu_tensor(array, dtype=DataType.fp32):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def build(net):
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    bias = NetworkInput(net, "bias", [3], DataType.fp32).get_feature_output()
    epilogue = activations.Activation.epilogue_input() * 3.0 - activations.Activation.epilogue_aux_input("b")
    hidden = activations.Elu(alpha=0.5).add_to_network(net, x, epilogue=epilogue, epilogue_inputs={"b": bias})
    widened = activations.Reglu().add_to_network(net, NetworkInput(net, "pair", [4], DataType.fp32).get_feature_output())
    NetworkOutput(net, "halves", widened, DataType.fp32)
    NetworkOutput(net, "y", Add(net, hidden, x).get_feature_output(), DataType.fp64)
    tokens = RaggedNetworkInput(net, "t", DataType.fp32, [2], max_total_values=4, batch_size=2)
    RaggedNetworkOutput(net, "t_out", activations.Tanh().add_to_network(net, tokens))
    return x


def infer(net):
    x = np.array([[-1.0, 0.5, 2.0], [3.0, -2.0, 0.0]], np.float32)
    bias = np.full((2, 3), 0.25, np.float32)
    values = np.arange(8, dtype=np.float32).reshape(4, 2) / 4
    ragged = physical.PhysicalRaggedTensor(cpu_tensor(values), cpu_tensor(np.array([0, 1, 3], np.uint32), DataType.uint32))
    pair = np.array([[1, 2, 3, -4], [5, 6, -7, 8]], np.float32)
    result = net.place(batch_size=2).infer({"x": cpu_tensor(x), "bias": cpu_tensor(bias), "t": ragged,
                                             "pair": cpu_tensor(pair)})
    return result["y"].numpy(), result["t_out"].values.numpy()[:3], result["halves"].numpy()


def test_saved_network_loads_with_the_same_behaviour(tmp_path):
    net = kavo.Network("saved")
    x = build(net)
    directory = str(tmp_path / "model")
    net.save(directory)
    assert os.listdir(directory) == ["model.json"]

    loaded = kavo.Network._load_from_path(directory, "restored")
    assert loaded.get_network_name() == "restored"
    before, after = infer(net), infer(loaded)
    np.testing.assert_array_equal(before[0], after[0])
    np.testing.assert_array_equal(before[1], after[1])
    np.testing.assert_array_equal(before[2], [[3, 0], [0, 48]])
    np.testing.assert_array_equal(after[2], before[2])
    types = [layer["layer_type"] for layer in json.loads(loaded.get_architecture_json())["layers"]]
    assert types == [layer["layer_type"] for layer in json.loads(net.get_architecture_json())["layers"]]
    # The loaded network answers for the original's tensors.
    placed = loaded.place(batch_size=2)
    assert placed.has_api_tensor(x)
    assert placed.resolve_api_tensor(x) != x


def test_a_network_saved_again_from_a_loaded_one_answers_for_the_first(tmp_path):
    net = kavo.Network("first")
    x = build(net)
    net.save(str(tmp_path / "once"))
    once = kavo.Network._load_from_path(str(tmp_path / "once"), "once")
    once.save(str(tmp_path / "twice"))
    twice = kavo.Network._load_from_path(str(tmp_path / "twice"), "twice")
    placed = twice.place(batch_size=2)
    assert placed.has_api_tensor(x)
    assert placed.resolve_api_tensor(x) != x
    np.testing.assert_array_equal(infer(net)[0], infer(twice)[0])


def test_load_in_place_replaces_the_layers(tmp_path):
    source = kavo.Network("source")
    build(source)
    source.save(str(tmp_path / "m"))
    target = kavo.Network("target")
    NetworkInput(target, "other", [1], DataType.fp32)
    target._load_in_place(str(tmp_path / "m"))
    assert target.get_network_name() == "target"
    assert "other" not in target.get_architecture_json()
    np.testing.assert_array_equal(infer(source)[0], infer(target)[0])


def test_saving_refuses_to_overwrite_unless_asked(tmp_path):
    net = kavo.Network("n")
    build(net)
    directory = tmp_path / "m"
    net.save(str(directory))
    with pytest.raises(RuntimeError, match="already exists; pass overwrite=True"):
        net.save(str(directory))
    net.save(str(directory), overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["m"]


@pytest.mark.parametrize("contents, message", [
    ("not json", "is not valid JSON"),
    ('{"format": "other"}', "is not a saved Kavo network"),
    ('{"format": "kavo.network", "format_version": 99}', "unsupported format_version 99"),
    ('{"format": "kavo.network", "format_version": 1, "architecture": {"layers": [{"layer_type": "mystery"}]}}',
     'layer type "mystery" cannot be loaded'),
    ('{"format": "kavo.network", "format_version": 1, "architecture": {"layers": [{"layer_type": "network_output", '
     '"name": "y", "data_type": "fp32", "external": true, "feature_input": {"id": 5}, "feature_output": {"id": 6}}]}}',
     "tensor 5 is used before any layer produces it"),
])
def test_bad_saved_networks_are_refused_and_change_nothing(tmp_path, contents, message):
    directory = tmp_path / "bad"
    directory.mkdir()
    (directory / "model.json").write_text(contents)
    net = kavo.Network("kept")
    NetworkInput(net, "x", [1], DataType.fp32)
    before = net.get_architecture_json()
    with pytest.raises(RuntimeError, match=message):
        net._load_in_place(str(directory))
    assert net.get_architecture_json() == before


def test_load_from_path_checks_the_name_first():
    with pytest.raises(ValueError, match="^network_name must be non-empty when loading a Kavo Network artifact$"):
        kavo.Network._load_from_path("/nonexistent", "")


def test_cuda_kernel_surfaces_of_a_plain_network(tmp_path):
    net = kavo.Network("plain")
    assert not net.has_cuda_kernel_expressions()
    assert net.cuda_kernel_source_info() == [] and net.cuda_kernel_out_of_band_keys() == []
    assert net.cuda_kernel_sources() == [] and net.cuda_kernel_signing_public_keys() == []
    assert json.loads(net.cuda_kernel_source_info_json()) == []
    assert not net.cuda_kernel_save_key_capture_configured()

    keys = tmp_path / "keys.json"
    net.capture_cuda_kernel_save_keys_to_file(str(keys))
    assert net.cuda_kernel_save_key_capture_configured()
    assert oct(keys.stat().st_mode & 0o777) == "0o600"
    assert json.loads(keys.read_text())["status"] == "pending"
    with pytest.raises(RuntimeError, match="pass overwrite=True"):
        net.capture_cuda_kernel_save_keys_to_file(str(keys))
    build(net)
    net.save(str(tmp_path / "m"))
    assert json.loads(keys.read_text())["status"] == "saved"
    net.clear_cuda_kernel_save_key_capture()
    assert not net.cuda_kernel_save_key_capture_configured()


def test_key_capture_never_follows_a_symlink(tmp_path):
    target = tmp_path / "elsewhere"
    target.write_text("precious")
    link = tmp_path / "keys.json"
    link.symlink_to(target)
    net = kavo.Network("links")
    with pytest.raises(RuntimeError, match="Cannot create the key capture file"):
        net.capture_cuda_kernel_save_keys_to_file(str(link), overwrite=True)
    assert target.read_text() == "precious"
