"""Placing a loss over network inputs (or over linear layers feeding its differentiable inputs) and
checking its reports and gradients against numpy references written by the tests."""

import json

import numpy as np

import kavo
from kavo import DataType
from kavo.activations import Sigmoid
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import LossShape
from network_helpers import NUMPY_TYPES, finite_difference, infer, parameter_gradient, parameter_value, train_step

BATCH = 4
REPORTED = [LossShape.batch, LossShape.per_example, LossShape.per_output, LossShape.raw]
FEATURES = 3


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def report(raw, shape, valid):
    """The reported loss of a raw loss [batch, ...] whose rows from `valid` on are padding."""
    raw = np.array(raw, dtype=np.float64)
    raw[valid:] = 0
    per_example = raw.reshape(len(raw), -1).sum(axis=1)
    if shape is LossShape.batch:
        return per_example[:valid].mean(keepdims=True)
    if shape is LossShape.per_example:
        return per_example[:, None]
    if shape is LossShape.per_output:
        return raw[:valid].mean(axis=0)
    return raw


def objective(raw, valid, weight=1.0):
    """The training objective: the per-example sums averaged over the valid examples, weighted."""
    return weight * np.asarray(raw, np.float64)[:valid].reshape(valid, -1).sum(axis=1).mean()


class LossInput:
    """One loss input: its name, per-example dimensions, data type and whether a gradient reaches it."""

    def __init__(self, name, dimensions, data_type=DataType.fp32, differentiable=False):
        self.name, self.dimensions, self.data_type, self.differentiable = name, list(dimensions), data_type, differentiable


def network_inputs(network, loss_inputs):
    return {loss_input.name: NetworkInput(network, loss_input.name, loss_input.dimensions, loss_input.data_type).get_feature_output() for loss_input in loss_inputs}


def rounded(values, data_type):
    """Values as the engine stores them in `data_type`, widened back to float64 for the references."""
    return np.asarray(values).astype(NUMPY_TYPES[data_type]).astype(np.float64)


def check_reports(loss_inputs, add_loss, data, reference, tolerance=1e-5, raw_shape=None, shapes=REPORTED):
    """Places one loss per reported shape (and one reporting nothing) over network inputs; checks
    inference and a training pass with a padded last example against `reference(data)`.

    add_loss(network, tensors, reported_loss_shape) builds the loss; data maps input names to
    arrays [BATCH, ...]; reference(data) gives the raw loss [BATCH, ...]; `shapes` are the reported
    shapes the loss offers."""
    network = kavo.Network("reports")
    tensors = network_inputs(network, loss_inputs)
    for shape in shapes:
        NetworkOutput(network, shape.name, add_loss(network, tensors, shape).get_loss(), DataType.fp32)
    add_loss(network, tensors, LossShape.none)
    placed = network.place(BATCH)
    data = {loss_input.name: rounded(data[loss_input.name], loss_input.data_type) for loss_input in loss_inputs}
    feed = {loss_input.name: (data[loss_input.name], loss_input.data_type) for loss_input in loss_inputs}
    raw = np.asarray(reference(data), np.float64)
    if raw_shape is not None:
        assert raw.shape == (BATCH, *raw_shape)
    for valid, outputs in [(BATCH, infer(placed, feed)), (BATCH - 1, train_step(placed, feed, num_valid_examples=BATCH - 1))]:
        for shape in shapes:
            expected = report(raw, shape, valid)
            assert outputs[shape.name].shape == expected.shape, shape
            np.testing.assert_allclose(outputs[shape.name], expected, rtol=tolerance, atol=tolerance, err_msg=shape.name)
    return placed


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def check_gradients(loss_inputs, add_loss, data, reference, weight=1.0, rtol=1e-4, atol=1e-6, seed=3, squash=False):
    """Feeds every differentiable input from a linear layer x @ W (x given, W random), through a
    sigmoid when `squash`; after a training pass the gradient of each W must match the finite
    differences of the objective.

    Each differentiable input reaches `reference` as the layer's output, the others as given in `data`."""
    rng = np.random.default_rng(seed)
    network = kavo.Network("gradients")
    tensors, layers, features = {}, {}, {}
    for loss_input in loss_inputs:
        if not loss_input.differentiable:
            tensors[loss_input.name] = NetworkInput(network, loss_input.name, loss_input.dimensions, loss_input.data_type).get_feature_output()
            continue
        x_dimensions = loss_input.dimensions[:-1] + [FEATURES]
        x = NetworkInput(network, loss_input.name + "_x", x_dimensions, DataType.fp32).get_feature_output()
        layer = FullyConnected(network, x, loss_input.dimensions[-1], has_bias=False, activation=Sigmoid() if squash else None,
                               preserve_prefix_dimensions=len(loss_input.dimensions) > 1, weights_initializer=UniformRandom(-1, 1))
        tensors[loss_input.name], layers[loss_input.name] = layer.get_feature_output(), layer
        features[loss_input.name] = rng.standard_normal([BATCH] + x_dimensions)
    add_loss(network, tensors, LossShape.batch)
    placed = network.place(BATCH)
    feed = {name: (rounded(data[name], loss_input.data_type), loss_input.data_type) for name, loss_input in ((s.name, s) for s in loss_inputs)
            if not loss_input.differentiable}
    feed.update({name + "_x": value for name, value in features.items()})

    def raw_for(candidates, valid):
        values = {name: value[0][:valid] for name, value in feed.items() if not name.endswith("_x")}
        values.update({name: (sigmoid if squash else np.asarray)(features[name][:valid] @ candidates[name]) for name in layers})
        return reference(values)

    for valid in (BATCH, 2):
        weights = {name: parameter_value(layer, placed, "weights") for name, layer in layers.items()}
        train_step(placed, feed, num_valid_examples=valid)
        for name, layer in layers.items():
            def function(candidate, name=name):
                return objective(raw_for({**weights, name: candidate}, valid), valid, weight)
            expected = finite_difference(function, weights[name])
            np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), expected, rtol=rtol, atol=atol,
                                       err_msg=f"{name}, {valid} valid examples")


def check_saved_network(tmp_path, loss_inputs, add_losses, data):
    """A network whose losses' reports are network outputs infers the same after saving and loading.

    add_losses(network, tensors) adds the losses and returns the reported tensors by output name."""
    network = kavo.Network("saved")
    tensors = network_inputs(network, loss_inputs)
    for name, reported in add_losses(network, tensors).items():
        NetworkOutput(network, name, reported, DataType.fp32)
    network.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    layers = [json.loads(n.get_architecture_json())["layers"] for n in (network, loaded)]
    assert [layer["layer_type"] for layer in layers[1]] == [layer["layer_type"] for layer in layers[0]]
    strip = {"id", "original_id"}

    def settings(layer):
        return {k: v for k, v in layer.items() if k != "id" and (not isinstance(v, dict) or not strip & v.keys())}
    assert [settings(layer) for layer in layers[1]] == [settings(layer) for layer in layers[0]]
    feed = {loss_input.name: (rounded(data[loss_input.name], loss_input.data_type), loss_input.data_type) for loss_input in loss_inputs}
    before, after = infer(network.place(BATCH), feed), infer(loaded.place(BATCH), feed)
    assert before.keys() == after.keys()
    for name in before:
        np.testing.assert_array_equal(after[name], before[name], err_msg=name)
    return layers[1]
