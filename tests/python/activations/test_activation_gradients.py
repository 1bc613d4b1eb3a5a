"""Backward of standalone activations inside a training pass, against finite differences."""

import numpy as np
import pytest
from network_helpers import finite_difference, parameter_gradient, parameter_value, train_step
from test_activations import GATED, PLAIN

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy

BATCH = 3


def bce(z, y):
    return np.maximum(z, 0) - z * y + np.log1p(np.exp(-np.abs(z)))


def gated_reference(gate):
    def apply(z):
        half = z.shape[-1] // 2
        return z[..., :half] * gate(z[..., half:])
    return apply


CASES = [(a, f) for a, f in PLAIN] + [(a, gated_reference(g)) for a, g in GATED]


@pytest.mark.parametrize("activation, reference", CASES, ids=[type(a).__name__ + str(i) for i, (a, _) in enumerate(CASES)])
def test_activation_backward_matches_finite_differences(activation, reference):
    net = kavo.Network("grad")
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    linear = FullyConnected(net, x, 4, activation=None, weights_initializer=UniformRandom(-0.8, 0.8),
                            biases_initializer=UniformRandom(-0.3, 0.3))
    activated = activation.add_to_network(net, linear.get_feature_output())
    width = activated.get_dimensions()[-1]
    labels = NetworkInput(net, "labels", [width], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, activated, labels)
    NetworkOutput(net, "y", activated, DataType.fp32)
    placed = net.place(BATCH)

    weights = parameter_value(linear, placed, "weights")
    biases = parameter_value(linear, placed, "biases")
    rng = np.random.default_rng(7)
    inputs = rng.uniform(-1, 1, (BATCH, 3))
    targets = (rng.random((BATCH, width)) > 0.5).astype(np.float64)
    outputs = train_step(placed, {"x": inputs, "labels": targets})
    np.testing.assert_allclose(outputs["y"], reference(inputs @ weights + biases), rtol=2e-5, atol=2e-5)

    def objective(w):
        return bce(reference(inputs @ w + biases), targets).sum(axis=1).mean()

    np.testing.assert_allclose(parameter_gradient(linear, placed, "weights"), finite_difference(objective, weights),
                               rtol=2e-3, atol=2e-5)
