"""What a saved description declares goes through the checks a constructed network goes through:
optimizer settings, layer sizes and versions, tensor file sizes. Each refusal names model.json and
the field. Edited descriptions carry no checksum, which the loader accepts as it accepts files
saved before checksums were written, so the checks behind the checksum are reached."""

import json

import numpy as np
import pytest
from network_helpers import train_step

import kavo
from kavo import DataType, optimizers
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy

BATCH = 2


def classifier(optimizer=None):
    net = kavo.Network("described")
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    logits = FullyConnected(net, x, 2, activation=None).get_feature_output()
    labels = NetworkInput(net, "labels", [2], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, logits, labels)
    NetworkOutput(net, "logits", logits, DataType.fp32)
    if optimizer is not None:
        optimizer(net)
    return net


def edited(directory, edit):
    path = directory / "model.json"
    model = json.loads(path.read_text())
    del model["description_sha256"]
    edit(model)
    path.write_text(json.dumps(model))


def load(directory):
    return kavo.Network._load_from_path(str(directory), "loaded")


def fully_connected(model):
    return next(layer for layer in model["architecture"]["layers"] if layer["layer_type"] == "fully_connected")


# ---------------------------------------------------------------- optimizer settings

@pytest.mark.parametrize("name, field, argument, value, rule", [
    ("Adam", "beta1", "beta1", 5.0, "assertion 0 <= beta1 < 1 failed. beta1: 5.000000"),
    ("Adam", "epsilon", "epsilon", -1.0, "epsilon must be > 0. epsilon: -1.000000"),
    ("Adam", "alpha", "alpha", 0.0, "alpha must be > 0. alpha: 0.000000"),
    ("AdamW", "weightDecay", "weight_decay", -1.0, "weight_decay must be >= 0. weight_decay: -1.000000"),
    ("Sgd", "decay", "decay", 1.5, "assertion 0 <= decay < 1 failed. decay: 1.500000"),
    ("ASGD", "t0", "t0", 0.5, "t0 must be >= 1. t0: 0.500000"),
    ("RMSprop", "rho", "rho", -0.1, "assertion 0 <= rho < 1 failed. rho: -0.100000"),
    ("Lars", "trustCoefficient", "trust_coefficient", 0.0, "trust_coefficient must be > 0. trust_coefficient: 0.000000"),
    ("Muon", "beta", "beta", 1.0, "assertion 0 <= beta < 1 failed. beta: 1.000000"),
])
def test_saved_optimizer_settings_get_the_constructors_checks(tmp_path, name, field, argument, value, rule):
    cls = getattr(optimizers, name)
    with pytest.raises(ValueError) as constructed:
        cls(**{argument: value})
    assert str(constructed.value) == f"{name} builder: {rule}"
    classifier(lambda net: cls(network=net)).save(str(tmp_path / "m"))
    edited(tmp_path / "m", lambda model: model["default_optimizer"].update({field: value}))
    with pytest.raises(RuntimeError) as loaded:
        load(tmp_path / "m")
    assert str(loaded.value).endswith(f'model.json: default_optimizer: field "{field}" of the saved {name} optimizer '
                                      f"is refused: {name} builder: {rule}")


@pytest.mark.parametrize("field, value, problem", [
    ("numIterations", 0, "is refused: Muon builder: num_iterations must be > 0."),
    ("numIterations", 2**32 + 5, "holds 4294967301, which is not an integer from 0 to 4294967295"),
    ("numIterations", -1, "holds -1, which is not an integer from 0 to 4294967295"),
    ("alpha", "fast", 'is not a number (type must be number, but is string): "fast"'),
    ("nesterov", 1, "is not true or false (type must be boolean, but is number): 1"),
])
def test_saved_optimizer_settings_of_the_wrong_type_are_refused(tmp_path, field, value, problem):
    classifier(lambda net: optimizers.Muon(network=net)).save(str(tmp_path / "m"))
    edited(tmp_path / "m", lambda model: model["default_optimizer"].update({field: value}))
    with pytest.raises(RuntimeError, match="model.json: default_optimizer: field \"" + field):
        load(tmp_path / "m")
    with pytest.raises(RuntimeError) as refused:
        load(tmp_path / "m")
    assert str(refused.value).endswith(problem)


@pytest.mark.parametrize("count", [-1, 2**63, 2**64 - 1])
def test_an_optimizer_update_count_that_would_wrap_is_refused(tmp_path, count):
    placed = classifier(lambda net: optimizers.Adam(network=net)).place(BATCH)
    rng = np.random.default_rng(1)
    train_step(placed, {"x": rng.standard_normal((BATCH, 3)), "labels": np.ones((BATCH, 2))})
    placed.save(str(tmp_path / "m"), save_optimizer_state=True)
    edited(tmp_path / "m", lambda model: model["optimizer_states"][0]["state"].update(update_count=count))
    with pytest.raises(RuntimeError, match=f'field "update_count" .* holds {count}, which is not an integer from 0 to '
                                           f"{2**63 - 1}"):
        load(tmp_path / "m")


# ---------------------------------------------------------------- layer fields

@pytest.mark.parametrize("field, value, problem", [
    ("num_output_features", 2**32 + 16, "holds 4294967312, which is not an integer from 0 to 4294967295"),
    ("num_output_features", 2**40, "holds 1099511627776, which is not an integer from 0 to 4294967295"),
    ("num_output_features", -5, "holds -5, which is not an integer from 0 to 4294967295"),
    ("num_output_features", 2.0, "holds 2.0, which is not an integer from 0 to 4294967295"),
    ("has_bias", "yes", 'is not true or false (type must be boolean, but is string): "yes"'),
    ("output_dropout_probability", 1e300, "holds 1e+300, beyond the range of its type"),
    ("output_dropout_seed", 2**64 - 1, "holds 18446744073709551615, which is not an integer from -9223372036854775808 to 9223372036854775807"),
    ("num_input_features", 4, "holds 4, but the layer's input has 3 features"),
    ("version", "2.0.0", 'holds "2.0.0", but this build loads version 1.0.0'),
])
def test_layer_fields_outside_their_type_are_refused_naming_the_field(tmp_path, field, value, problem):
    classifier().save(str(tmp_path / "m"))
    edited(tmp_path / "m", lambda model: fully_connected(model).update({field: value}))
    with pytest.raises(RuntimeError) as refused:
        load(tmp_path / "m")
    assert f'model.json: Saved network architecture: field "{field}" of layer fully_connected {problem}.' in str(refused.value)


# ---------------------------------------------------------------- tensor files

@pytest.mark.parametrize("dimensions, needed", [
    ([2**40, 2**40], "more than 2^64"),
    ([2**31, 2**31], "more than 2^64"),
    ([50000, 50000], "10000000000"),
    ([5, 3], "60"),
])
def test_declared_tensor_sizes_are_compared_with_the_file_before_anything_is_reserved(tmp_path, dimensions, needed):
    classifier().place(BATCH).save(str(tmp_path / "m"))
    edited(tmp_path / "m", lambda model: model["parameters"][0]["value"].update(dimensions=dimensions))
    name = json.loads((tmp_path / "m" / "model.json").read_text())["parameters"][0]["value"]["file"]
    size = (tmp_path / "m" / name).stat().st_size
    with pytest.raises(RuntimeError) as refused:
        load(tmp_path / "m")
    assert str(refused.value) == (f"Saved network in {tmp_path / 'm'}: tensor file {name} holds {size} bytes, but its "
                                  f'"dimensions" {json.dumps(dimensions, separators=(",", ":"))} of fp32 need {needed}.')
