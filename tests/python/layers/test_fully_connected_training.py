"""Backward passes and updates of FullyConnected, checked against numpy finite differences."""

import math

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.constraints import MaxParameterConstraint, NonNegativeParameterConstraint
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy
import network_helpers
from network_helpers import finite_difference, infer, parameter_gradient, parameter_value, train_step

erf = np.vectorize(math.erf)
BATCH = 3


def gelu(z):
    return z * 0.5 * (1 + erf(z / math.sqrt(2)))


def bce(z, y):
    return np.maximum(z, 0) - z * y + np.log1p(np.exp(-np.abs(z)))


class TwoLayers:
    """x -> first -> second -> BinaryCrossEntropy, with the options of the second layer."""

    def __init__(self, second_options, input_shape=(4,), hidden=5, outputs=3):
        self.network = network = kavo.Network("two")
        self.input_shape = list(input_shape)
        x = NetworkInput(network, "x", self.input_shape, DataType.fp32).get_feature_output()
        init = UniformRandom(-0.6, 0.6)
        self.first = FullyConnected(network, x, hidden, activation=None, weights_initializer=init,
                                    biases_initializer=init, preserve_prefix_dimensions=len(input_shape) > 1)
        options = dict(second_options)
        self.residual = options.pop("residual", False)
        if self.residual:
            options["residual_input"] = self.first.get_feature_output()
        self.scaled = options.pop("scaled_by_first", False)
        if self.scaled:
            options["epilogue"] = FullyConnected.epilogue_input() * FullyConnected.epilogue_aux_input("scale") - 0.5
            options["epilogue_inputs"] = {"scale": self.first.get_feature_output()}
        self.relu = options.get("activation") == "relu"
        if self.relu:
            options["activation"] = kavo.activations.Relu()
        self.second = FullyConnected(network, self.first.get_feature_output(), outputs, weights_initializer=init,
                                     biases_initializer=init, **options)
        self.output_shape = self.second.get_feature_output().get_dimensions()
        labels = NetworkInput(network, "labels", self.output_shape, DataType.fp32).get_feature_output()
        BinaryCrossEntropy(network, self.second.get_feature_output(), labels)
        NetworkOutput(network, "y", self.second.get_feature_output(), DataType.fp32)
        self.gelu = "activation" not in second_options
        self.bias = second_options.get("has_bias", True)
        self.preserve = second_options.get("preserve_prefix_dimensions", False)

    def place(self):
        self.placed = self.network.place(BATCH)
        self.values = {(layer, name): parameter_value(getattr(self, layer), self.placed, name)
                       for layer in ("first", "second") for name in ("weights", "biases")
                       if name == "weights" or layer == "first" or self.bias}

    def forward(self, x, values):
        hidden = x @ values["first", "weights"] + values["first", "biases"]
        flat = hidden.reshape(-1, hidden.shape[-1]) if self.preserve else hidden.reshape(len(x), -1)
        z = flat @ values["second", "weights"]
        if self.bias:
            z = z + values["second", "biases"]
        if self.gelu:
            z = gelu(z)
        if self.relu:
            z = np.maximum(z, 0)
        z = z.reshape([len(x)] + self.output_shape)
        if self.scaled:
            z = z * hidden - 0.5
        if self.residual:
            z = z + hidden
        return z

    def objective(self, x, labels, values, valid=BATCH):
        z = self.forward(x, values)
        return bce(z, labels)[:valid].reshape(valid, -1).sum(axis=1).mean()


@pytest.mark.parametrize("second_options, input_shape", [
    ({"activation": None}, (4,)),
    ({}, (4,)),
    ({"activation": None, "has_bias": False}, (4,)),
    ({"activation": None, "residual": True}, (4,)),
    ({"activation": "relu"}, (4,)),
    ({"activation": "relu", "scaled_by_first": True}, (4,)),
    ({"activation": None, "preserve_prefix_dimensions": True}, (2, 4)),
    ({"activation": None}, (2, 4)),
])
def test_gradients_match_finite_differences(second_options, input_shape):
    same_shape = second_options.get("residual") or second_options.get("scaled_by_first")
    model = TwoLayers(second_options, input_shape, outputs=5 if same_shape else 3)
    model.place()
    rng = np.random.default_rng(2)
    x = rng.standard_normal([BATCH] + list(input_shape))
    labels = (rng.random([BATCH] + model.output_shape) > 0.5).astype(np.float64)
    outputs = train_step(model.placed, {"x": x, "labels": labels})
    np.testing.assert_allclose(outputs["y"], model.forward(x, model.values), rtol=1e-5, atol=1e-5)
    for (layer, name), value in model.values.items():
        def objective(candidate):
            return model.objective(x, labels, {**model.values, (layer, name): candidate})
        expected = finite_difference(objective, value)
        np.testing.assert_allclose(parameter_gradient(getattr(model, layer), model.placed, name), expected,
                                   rtol=1e-3, atol=1e-5, err_msg=f"{layer} {name}")


def test_padded_examples_do_not_count():
    model = TwoLayers({"activation": None})
    model.place()
    rng = np.random.default_rng(3)
    x = rng.standard_normal((BATCH, 4))
    labels = (rng.random((BATCH, 3)) > 0.5).astype(np.float64)
    garbage = x.copy()
    garbage[2] = 1e30  # a padded example may hold anything
    train_step(model.placed, {"x": garbage, "labels": labels}, num_valid_examples=2)
    value = model.values["first", "weights"]
    expected = finite_difference(lambda w: model.objective(x, labels, {**model.values, ("first", "weights"): w}, valid=2), value)
    np.testing.assert_allclose(parameter_gradient(model.first, model.placed, "weights"), expected, rtol=1e-3, atol=1e-5)
    for valid in (0, BATCH + 1):
        with pytest.raises(ValueError, match="valid examples"):
            train_step(model.placed, {"x": x, "labels": labels}, num_valid_examples=valid)


def test_frozen_layers_and_disabled_parameters_keep_their_values():
    model = TwoLayers({"activation": None})
    kavo.optimizers.Sgd(0.5, network=model.network)
    model.first.freeze_training()
    model.place()
    model.second.get_bound_parameter(model.placed, "biases").set_training_enabled(False)
    rng = np.random.default_rng(4)
    inputs = {"x": rng.standard_normal((BATCH, 4)), "labels": np.ones((BATCH, 3))}
    train_step(model.placed, inputs)
    np.testing.assert_array_equal(parameter_value(model.first, model.placed, "weights"), model.values["first", "weights"])
    np.testing.assert_array_equal(parameter_value(model.second, model.placed, "biases"), model.values["second", "biases"])
    changed = parameter_value(model.second, model.placed, "weights")
    assert not np.array_equal(changed, model.values["second", "weights"])
    # Unfreezing through the network's own record takes effect on the placed layer.
    model.network.unfreeze_training()
    train_step(model.placed, inputs)
    assert not np.array_equal(parameter_value(model.first, model.placed, "weights"), model.values["first", "weights"])


def test_updates_follow_the_optimizer_then_the_constraints():
    network = kavo.Network("update")
    x = NetworkInput(network, "x", [4], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [3], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, 3, activation=None, weights_initializer=UniformRandom(-0.5, 0.5),
                           biases_initializer=UniformRandom(0.1, 0.1), weights_constraints=MaxParameterConstraint(0.2),
                           biases_constraints=NonNegativeParameterConstraint(),
                           biases_optimizer=kavo.optimizers.Sgd(10.0))
    BinaryCrossEntropy(network, layer.get_feature_output(), labels)
    kavo.optimizers.Sgd(0.5, network=network)
    placed = network.place(BATCH)
    w0, b0 = parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases")
    rng = np.random.default_rng(5)
    xv, yv = rng.standard_normal((BATCH, 4)), np.ones((BATCH, 3))
    train_step(placed, {"x": xv, "labels": yv})
    z = xv @ w0 + b0
    dz = (1 / (1 + np.exp(-z)) - yv) / BATCH
    np.testing.assert_allclose(parameter_value(layer, placed, "weights"), np.minimum(w0 - 0.5 * xv.T @ dz, 0.2), rtol=1e-5, atol=1e-6)
    # The biases' own optimizer (learning rate 10) overrides the network's; the constraint clips.
    np.testing.assert_allclose(parameter_value(layer, placed, "biases"), np.maximum(b0 - 10 * dz.sum(0), 0), rtol=1e-5, atol=1e-6)
    assert layer.get_bound_parameter(placed, "weights").has_optimizer()


def test_dropout_only_while_training():
    network = kavo.Network("dropout")
    x = NetworkInput(network, "x", [64], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [256], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, 256, activation=None, output_dropout_probability=0.25, output_dropout_seed=5,
                           biases_initializer=UniformRandom(0.5, 0.5))
    BinaryCrossEntropy(network, layer.get_feature_output(), labels)
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    placed = network.place(BATCH)
    rng = np.random.default_rng(6)
    inputs = {"x": rng.standard_normal((BATCH, 64)), "labels": (rng.random((BATCH, 256)) > 0.5) * 1.0}
    w, b = parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases")
    z = inputs["x"] @ w + b
    np.testing.assert_allclose(infer(placed, inputs)["y"], z, rtol=1e-5, atol=1e-5)

    trained = train_step(placed, inputs)["y"]
    kept = trained != 0
    assert 0.65 < kept.mean() < 0.85
    np.testing.assert_allclose(trained[kept], z[kept] / 0.75, rtol=1e-5, atol=1e-5)
    # The gradient goes through the kept elements only, scaled the same way.
    y = np.where(kept, z / 0.75, 0)
    dz = np.where(kept, (1 / (1 + np.exp(-y)) - inputs["labels"]) / 0.75, 0) / BATCH
    np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), inputs["x"].T @ dz, rtol=1e-4, atol=1e-6)
    assert not np.array_equal(train_step(placed, inputs)["y"] != 0, kept)  # a new mask every pass

    placed.set_training_dropout_enabled(False)
    assert not layer.is_training_dropout_enabled()
    np.testing.assert_allclose(train_step(placed, inputs)["y"], z, rtol=1e-5, atol=1e-5)


def test_inference_only_placements_do_not_train():
    model = TwoLayers({"activation": None})
    placed = model.network.place(BATCH, inference_only=True)
    with pytest.raises(ValueError, match="placed for inference only"):
        train_step(placed, {"x": np.zeros((BATCH, 4)), "labels": np.zeros((BATCH, 3))})
    assert parameter_gradient(model.first, placed, "weights") is None


@pytest.mark.parametrize("unused_capacity", ["finite", "nan"])
def test_ragged_gradients_cover_the_active_tokens(unused_capacity):
    network = kavo.Network("ragged")
    tokens = kavo.layers.RaggedNetworkInput(network, "tokens", DataType.fp32, [4], max_total_values=7, batch_size=2,
                                            max_values_per_row=3)
    init = UniformRandom(-0.6, 0.6)
    first = FullyConnected(network, tokens, 5, activation=None, weights_initializer=init, biases_initializer=init)
    second = FullyConnected(network, first.get_feature_output(), 3, activation=None, weights_initializer=init,
                            biases_initializer=init)
    padded = kavo.layers.RaggedToPaddedDense(network, second.get_feature_output(), 0.0).get_feature_output()
    labels = NetworkInput(network, "labels", padded.get_dimensions(), DataType.fp32).get_feature_output()
    BinaryCrossEntropy(network, padded, labels)
    placed = network.place(2)
    rng = np.random.default_rng(11)
    values, offsets = rng.standard_normal((7, 4)), [0, 2, 5]
    if unused_capacity == "nan":  # whatever lies past the last row must not reach any gradient
        values[5:] = np.nan
    y = (rng.random((2, 3, 3)) > 0.5) * 1.0
    batch = {"tokens": kavo.physical.PhysicalRaggedTensor(
        network_helpers.cpu_tensor(values), network_helpers.cpu_tensor(np.asarray(offsets, np.uint32), DataType.uint32)),
        "labels": network_helpers.cpu_tensor(y)}
    kavo._kavo._testing.train_step(placed, batch)
    values_of = {(layer, name): parameter_value(layer, placed, name) for layer in (first, second) for name in ("weights", "biases")}

    def objective(parameters):
        hidden = values @ parameters[first, "weights"] + parameters[first, "biases"]
        z = hidden @ parameters[second, "weights"] + parameters[second, "biases"]
        dense = np.zeros((2, 3, 3))
        for row in range(2):
            length = offsets[row + 1] - offsets[row]
            dense[row, :length] = z[offsets[row]:offsets[row + 1]]
        return bce(dense, y).reshape(2, -1).sum(axis=1).mean()

    for (layer, name), value in values_of.items():
        expected = finite_difference(lambda candidate: objective({**values_of, (layer, name): candidate}), value)
        np.testing.assert_allclose(parameter_gradient(layer, placed, name), expected, rtol=1e-3, atol=1e-6)


@pytest.mark.parametrize("batch, features, hidden, outputs", [(1, 7, 5, 3), (150, 230, 290, 37), (257, 33, 300, 129)])
def test_products_split_into_blocks_give_numpy_values_and_gradients(batch, features, hidden, outputs):
    # Batches and widths that are not multiples of the product's blocks; the larger ones are split
    # over the compute pool, with bias and ReLU applied to each block as it is written.
    network = kavo.Network("blocks")
    x_input = NetworkInput(network, "x", [features], DataType.fp32).get_feature_output()
    init = UniformRandom(-0.3, 0.3)
    first = FullyConnected(network, x_input, hidden, activation=kavo.activations.Relu(), weights_initializer=init,
                           biases_initializer=init)
    second = FullyConnected(network, first.get_feature_output(), outputs, activation=None, weights_initializer=init,
                            biases_initializer=init)
    labels = NetworkInput(network, "labels", [outputs], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(network, second.get_feature_output(), labels)
    NetworkOutput(network, "y", second.get_feature_output(), DataType.fp32)
    placed = network.place(batch)
    w1, b1 = parameter_value(first, placed, "weights"), parameter_value(first, placed, "biases")
    w2, b2 = parameter_value(second, placed, "weights"), parameter_value(second, placed, "biases")
    rng = np.random.default_rng(batch)
    x = rng.standard_normal((batch, features)).astype(np.float32).astype(np.float64)
    y = (rng.random((batch, outputs)) > 0.5).astype(np.float64)
    result = train_step(placed, {"x": x, "labels": y})

    pre = x @ w1 + b1
    h = np.maximum(pre, 0)
    z = h @ w2 + b2
    np.testing.assert_allclose(result["y"], z, rtol=1e-4, atol=1e-4)
    dz = (1 / (1 + np.exp(-z)) - y) / batch
    dpre = (dz @ w2.T) * (pre > 0)
    expected = {("second", "weights"): h.T @ dz, ("second", "biases"): dz.sum(0),
                ("first", "weights"): x.T @ dpre, ("first", "biases"): dpre.sum(0)}
    for (layer, name), value in expected.items():
        np.testing.assert_allclose(parameter_gradient({"first": first, "second": second}[layer], placed, name), value,
                                   rtol=1e-3, atol=1e-5, err_msg=f"{layer} {name}")
