import json
import os

import numpy as np
import pytest
from network_helpers import cpu_tensor, infer, parameter_value, train_step

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy
from kavo.optimizers import Adam

BATCH = 4


def classifier(name):
    net = kavo.Network(name)
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    hidden = FullyConnected(net, x, 5).get_feature_output()
    logits = FullyConnected(net, hidden, 2, activation=None)
    labels = NetworkInput(net, "labels", [2], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, logits.get_feature_output(), labels)
    NetworkOutput(net, "logits", logits.get_feature_output(), DataType.fp32)
    Adam(alpha=0.05, network=net)
    return net, logits


def data(seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((BATCH, 3))
    return {"x": x, "labels": (x[:, :2] > 0).astype(np.float64)}


def test_trained_values_and_optimizer_state_survive_a_save(tmp_path):
    net, logits = classifier("trained")
    placed = net.place(BATCH)
    for step in range(3):
        train_step(placed, data(step))
    directory = str(tmp_path / "model")
    placed.save(directory, save_optimizer_state=True)
    model = json.loads(open(os.path.join(directory, "model.json")).read())
    assert {entry["name"] for entry in model["parameters"]} == {"weights", "biases"}
    assert all(entry["value"]["file"].startswith("tensor_") for entry in model["parameters"])

    loaded = kavo.Network._load_from_path(directory, "restored")
    Adam(alpha=0.05, network=loaded)
    restored = loaded.place(BATCH)
    probe = {"x": data(9)["x"]}
    np.testing.assert_array_equal(infer(restored, {**probe, "labels": data(9)["labels"]})["logits"],
                                  infer(placed, {**probe, "labels": data(9)["labels"]})["logits"])
    # The same next step from the same optimizer state gives the same values.
    train_step(placed, data(5))
    train_step(restored, data(5))
    np.testing.assert_allclose(infer(restored, data(9))["logits"], infer(placed, data(9))["logits"], rtol=1e-6, atol=1e-7)


def test_values_saved_without_optimizer_state_restart_the_optimizer(tmp_path):
    net, logits = classifier("fresh_optimizer")
    placed = net.place(BATCH)
    train_step(placed, data(1))
    placed.save(str(tmp_path / "m"))
    model = json.loads((tmp_path / "m" / "model.json").read_text())
    assert "optimizer_states" not in model
    restored = kavo.Network._load_from_path(str(tmp_path / "m"), "r").place(BATCH)
    np.testing.assert_array_equal(infer(restored, data(2))["logits"], infer(placed, data(2))["logits"])


@pytest.mark.parametrize("damage, message", [
    (lambda d, m: open(os.path.join(d, m["parameters"][0]["value"]["file"]), "ab").write(b"x"), "holds .* bytes"),
    (lambda d, m: open(os.path.join(d, m["parameters"][0]["value"]["file"]), "r+b").write(b"\x00\x01\x02\x03"),
     "does not match its checksum"),
    (lambda d, m: os.remove(os.path.join(d, m["parameters"][0]["value"]["file"])), "tensor_0.bin|No such file"),
])
def test_damaged_parameter_files_are_refused(tmp_path, damage, message):
    net, _ = classifier("damaged")
    placed = net.place(BATCH)
    directory = str(tmp_path / "m")
    placed.save(directory)
    model = json.loads(open(os.path.join(directory, "model.json")).read())
    damage(directory, model)
    with pytest.raises(RuntimeError, match=message):
        kavo.Network._load_from_path(directory, "broken")


def test_parameter_file_names_must_stay_inside_the_directory(tmp_path):
    net, _ = classifier("escape")
    placed = net.place(BATCH)
    directory = tmp_path / "m"
    placed.save(str(directory))
    model = without_checksum(json.loads((directory / "model.json").read_text()))
    model["parameters"][0]["value"]["file"] = "../outside.bin"
    (directory / "model.json").write_text(json.dumps(model))
    with pytest.raises(RuntimeError, match="is not a plain file name inside the directory"):
        kavo.Network._load_from_path(str(directory), "escape")


def without_checksum(model):
    # A hand-edited description no longer matches its checksum; without one it loads as a file
    # saved before checksums were written, so the checks behind the checksum are reached.
    del model["description_sha256"]
    return model


def input_layer_id(model):
    return next(layer["id"] for layer in model["architecture"]["layers"] if layer["layer_type"] == "network_input")


def renamed(entries, name):
    entries[0]["name"] = name


# Entries no parameter would take are refused rather than dropped, which would leave the parameter
# they were saved for at its initializer's values.
@pytest.mark.parametrize("damage, message, when", [
    (lambda m: m["parameters"][0].update(layer=input_layer_id(m)), r"parameters refer to layer \d+, which has no parameters", "load"),
    (lambda m: m["parameters"].append(dict(m["parameters"][0])), r"the value of parameter 'weights' of layer \d+ is saved twice", "load"),
    (lambda m: m["optimizer_states"].append(dict(m["optimizer_states"][0])), r"optimizer state of parameter '\w+' of layer \d+ is saved twice", "load"),
    (lambda m: renamed(m["parameters"], "kernel"),
     r"holds a value for parameter 'kernel' of .*, which has no parameter of that name; its parameters are '\w+', '\w+'\.", "place"),
    (lambda m: renamed(m["optimizer_states"], "kernel"), r"holds an optimizer state for parameter 'kernel' of ", "place"),
])
def test_saved_entries_that_no_parameter_takes_are_refused(tmp_path, damage, message, when):
    net, _ = classifier("misfiled")
    placed = net.place(BATCH)
    train_step(placed, data(0))
    directory = tmp_path / "m"
    placed.save(str(directory), save_optimizer_state=True)
    model = without_checksum(json.loads((directory / "model.json").read_text()))
    damage(model)
    (directory / "model.json").write_text(json.dumps(model))
    if when == "load":
        with pytest.raises(RuntimeError, match=message):
            kavo.Network._load_from_path(str(directory), "misfiled")
    else:
        loaded = kavo.Network._load_from_path(str(directory), "misfiled")
        with pytest.raises(RuntimeError, match=message):
            loaded.place(BATCH)


def test_placed_save_refuses_to_overwrite(tmp_path):
    net, _ = classifier("twice")
    placed = net.place(BATCH)
    placed.save(str(tmp_path / "m"))
    with pytest.raises(RuntimeError, match="already exists"):
        placed.save(str(tmp_path / "m"))
    placed.save(str(tmp_path / "m"), overwrite=True)



@pytest.mark.parametrize("make_default", [
    lambda net: kavo.optimizers.Adam(alpha=0.01, beta1=0.8, amsgrad=True, network=net),
    lambda net: kavo.optimizers.Sgd(0.3, 0.01, 0.9, True, network=net),
    lambda net: kavo.optimizers.Muon(alpha=0.02, num_iterations=3, fallback_optimizer=kavo.optimizers.Lamb(alpha=0.002),
                                     network=net),
    lambda net: kavo.optimizers.Adafactor(factor_second_moment=False, network=net),
], ids=["adam", "sgd", "muon", "adafactor"])
def test_optimizers_travel_with_the_saved_network(tmp_path, make_default):
    net, _ = classifier("optimizers")
    make_default(net)
    x = NetworkInput(net, "extra", [3], DataType.fp32).get_feature_output()
    own = FullyConnected(net, x, 2, activation=None, weights_optimizer=kavo.optimizers.Sgd(0.7))
    BinaryCrossEntropy(net, own.get_feature_output(), NetworkInput(net, "extra_labels", [2], DataType.fp32).get_feature_output())
    placed = net.place(BATCH)
    feeds = {**data(3), "extra": data(4)["x"], "extra_labels": data(4)["labels"]}
    train_step(placed, feeds)
    placed.save(str(tmp_path / "m"), save_optimizer_state=True)

    loaded = kavo.Network._load_from_path(str(tmp_path / "m"), "loaded")
    assert type(loaded.get_default_optimizer()) is type(net.get_default_optimizer())
    restored = loaded.place(BATCH)
    # Equal hyperparameters and state: the next step moves both networks the same way.
    train_step(placed, feeds)
    train_step(restored, feeds)
    for name in ("logits",):
        np.testing.assert_allclose(infer(restored, feeds)[name], infer(placed, feeds)[name], rtol=1e-6, atol=1e-7)
