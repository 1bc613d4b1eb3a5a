"""Shared harness of the elementwise loss value tests: a loss case names its input tensors, how
they are drawn, which of them are learned, how the loss is made and its numpy reference."""

import math

import numpy as np

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import LossShape
from loss_harness import BATCH, REPORTED, report
from network_helpers import NUMPY_TYPES, finite_difference, infer, parameter_gradient, parameter_value, train_step

lgamma = np.vectorize(math.lgamma, otypes=[np.float64])


def draw(kind, rng, shape):
    if kind == "real":
        return rng.standard_normal(shape)
    if kind == "positive":
        return rng.uniform(0.2, 2.0, shape)
    if kind == "counts":
        return rng.integers(0, 7, shape).astype(np.float64)
    if kind == "very_negative":
        return rng.uniform(-24.0, -3.0, shape)
    raise ValueError(kind)


class Case:
    """inputs: name -> kind ("real", "positive", "counts", "very_negative"); the first input is the predictions'
    place. make(network, tensors, **common) builds the loss; formula(values) is the numpy raw loss."""

    def __init__(self, name, make, inputs, formula, learned=None, weights=True, label_type=None):
        self.name, self.make, self.inputs, self.formula = name, make, inputs, formula
        self.learned = learned if learned is not None else [next(iter(inputs))]
        self.weights = weights
        # The element type of the labels when it is not the case's data type (counts as uint8).
        self.label_type = label_type

    def __repr__(self):
        return self.name

    def input_type(self, name, data_type):
        return self.label_type if name == "labels" and self.label_type is not None else data_type

    def draw(self, rng, shape, data_type):
        """Inputs as (float64 values exactly representable in their type, type)."""
        values = {}
        for name, kind in self.inputs.items():
            input_type = self.input_type(name, data_type)
            values[name] = (draw(kind, rng, shape).astype(NUMPY_TYPES[input_type]).astype(np.float64), input_type)
        return values


def check_reported_losses(case, data_type, tolerance, shape=(2, 3)):
    """Every reported shape, with and without example weights, in inference and in a training pass
    with a padded example, against numpy."""
    shape = list(shape)
    network = kavo.Network(case.name)
    tensors = {name: NetworkInput(network, name, shape, case.input_type(name, data_type)).get_feature_output()
               for name in case.inputs}
    expected_weights = {}
    for reported in REPORTED:
        NetworkOutput(network, reported.name, case.make(network, tensors, reported_loss_shape=reported).get_loss(), DataType.fp32)
    if case.weights:
        per_example = NetworkInput(network, "w_example", [1], data_type).get_feature_output()
        per_element = NetworkInput(network, "w_element", shape, data_type).get_feature_output()
        NetworkOutput(network, "weighted_example",
                      case.make(network, tensors, reported_loss_shape=LossShape.per_example, example_weights=per_example,
                                loss_weight=3.0).get_loss(), DataType.fp32)
        NetworkOutput(network, "weighted_element",
                      case.make(network, tensors, reported_loss_shape=LossShape.raw, example_weights=per_element).get_loss(),
                      DataType.fp32)
    none = case.make(network, tensors, reported_loss_shape=LossShape.none)
    placed = network.place(BATCH)
    rng = np.random.default_rng(11)
    inputs = case.draw(rng, [BATCH] + shape, data_type)
    cast = NUMPY_TYPES[data_type]
    if case.weights:
        expected_weights["w_example"] = rng.uniform(0.0, 2.0, (BATCH, 1)).astype(cast).astype(np.float64)
        expected_weights["w_element"] = rng.uniform(0.0, 2.0, [BATCH] + shape).astype(cast).astype(np.float64)
        for name, values in expected_weights.items():
            inputs[name] = (values, data_type)
    raw = case.formula({name: value for name, (value, _) in inputs.items()})
    assert np.all(np.isfinite(raw)), "the reference inputs must lie in the loss's domain"
    for valid, outputs in [(BATCH, infer(placed, inputs)), (BATCH - 1, train_step(placed, inputs, num_valid_examples=BATCH - 1))]:
        expectations = {reported.name: report(raw, reported, valid) for reported in REPORTED}
        if case.weights:
            expectations["weighted_example"] = report(raw * expected_weights["w_example"][:, :, None], LossShape.per_example, valid)
            expectations["weighted_element"] = report(raw * expected_weights["w_element"], LossShape.raw, valid)
        for name, expected in expectations.items():
            assert outputs[name].shape == expected.shape, name
            np.testing.assert_allclose(outputs[name], expected, rtol=tolerance, atol=tolerance, err_msg=name)
    return none


FEATURES = 4


def check_gradients(case, loss_weight=0.5, width=3, data_type=DataType.fp32, tolerance=2e-4):
    """Each learned input is made by a linear layer; the weight gradient the training pass
    computes is the gradient of the objective carried back, against finite differences (of the
    objective over the values as stored in `data_type`)."""
    cast = NUMPY_TYPES[data_type]
    network = kavo.Network(case.name)
    rng = np.random.default_rng(12)
    tensors, layers, features = {}, {}, {}
    for name, kind in case.inputs.items():
        if name in case.learned:
            x = NetworkInput(network, "x_" + name, [FEATURES], data_type).get_feature_output()
            # Weights and features whose products lie in the input's domain.
            low, high = {"positive": (0.1, 0.6), "very_negative": (-6.0, -4.0)}.get(kind, (-0.5, 0.5))
            layers[name] = FullyConnected(network, x, width, has_bias=False, activation=None,
                                          weights_initializer=UniformRandom(low, high))
            tensors[name] = layers[name].get_feature_output()
            positive = kind in ("positive", "very_negative")
            drawn = rng.uniform(0.2, 1.0, (BATCH, FEATURES)) if positive else rng.standard_normal((BATCH, FEATURES))
            features[name] = drawn.astype(cast).astype(np.float64)
        else:
            tensors[name] = NetworkInput(network, name, [width], case.input_type(name, data_type)).get_feature_output()
    common = {"reported_loss_shape": LossShape.batch, "loss_weight": loss_weight}
    if case.weights:
        common["example_weights"] = NetworkInput(network, "weights", [width], data_type).get_feature_output()
    case.make(network, tensors, **common)
    placed = network.place(BATCH)
    data = case.draw(rng, [BATCH, width], data_type)
    inputs = {name: value for name, value in data.items() if name not in case.learned}
    inputs.update({"x_" + name: (value, data_type) for name, value in features.items()})
    weights = rng.uniform(0.5, 1.5, (BATCH, width)).astype(cast).astype(np.float64)
    if case.weights:
        inputs["weights"] = (weights, data_type)
    matrices = {name: parameter_value(layer, placed, "weights") for name, layer in layers.items()}

    def objective(name, candidate, valid):
        values = {key: value[:valid] for key, (value, _) in data.items()}
        for key, matrix in matrices.items():
            values[key] = features[key][:valid] @ (candidate if key == name else matrix)
        raw = case.formula(values) * (weights[:valid] if case.weights else 1.0)
        return loss_weight * raw.reshape(valid, -1).sum(axis=1).mean()

    for valid in (BATCH, 2):
        train_step(placed, inputs, num_valid_examples=valid)
        for name, layer in layers.items():
            expected = finite_difference(lambda candidate: objective(name, candidate, valid), matrices[name])
            np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), expected, rtol=tolerance, atol=tolerance / 100,
                                       err_msg=f"{name}, {valid} valid examples")
