"""A training step through stacked LayerNorm layers into a mean squared error, checked against a float64
numpy reference: the loss, the output and every layer's weight and bias gradients. The backward pass sums
the gradient columns while it normalizes the rows again, in chunks of rows; the sizes below sit around
those chunks (64 rows), around the vector widths, and include one row, a partial batch and a batch whose
loss outputs are large enough to be written past the caches."""

import numpy as np
import pytest
from network_helpers import parameter_gradient, parameter_value, train_step

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import LayerNorm, NetworkInput, NetworkOutput, RMSNorm
from kavo.losses import MSE, LossShape

EPSILON = 1e-5


def normalize(x, centered):
    mean = x.mean(axis=-1, keepdims=True) if centered else 0.0
    inverse = 1.0 / np.sqrt(((x - mean) ** 2).mean(axis=-1, keepdims=True) + EPSILON)
    return (x - mean) * inverse, inverse


def reference(x, target, layers, valid):
    """Forward through (weights, biases or None, centered) layers, then the gradients of
    1/valid * sum over the valid rows of (y - target)^2."""
    saved, y = [], x
    for weights, biases, centered in layers:
        n, inverse = normalize(y, centered)
        saved.append((n, inverse, weights, centered))
        y = n * weights + (biases if biases is not None else 0.0)
    raw = (y - target) ** 2
    raw[valid:] = 0.0
    g = 2.0 * (y - target) / valid
    g[valid:] = 0.0
    gradients = []
    for n, inverse, weights, centered in reversed(saved):
        gradients.append(((g * n).sum(axis=0), g.sum(axis=0)))
        d = g * weights
        mean = d.mean(axis=-1, keepdims=True) if centered else 0.0
        g = inverse * (d - mean - n * (d * n).mean(axis=-1, keepdims=True))
    return y, raw, gradients[::-1]


@pytest.mark.parametrize("rows, width, valid, kinds", [
    (1, 7, 1, ["layer"]),                    # one row, a width below one vector
    (63, 9, 63, ["layer", "layer"]),         # one short chunk of rows
    (64, 8, 64, ["layer"]),                  # exactly one chunk, exactly one vector
    (65, 33, 65, ["layer", "layer"]),        # one row into a second chunk
    (130, 1003, 130, ["layer", "rms"]),      # chunks and a long row with a tail
    (129, 16, 100, ["layer", "layer"]),      # a partial batch: the padding sends nothing back
    (200, 24, 200, ["rms", "layer", "layer"]),
    (4097, 1025, 4000, ["layer", "layer"]),  # the loss's outputs large enough to be streamed past the caches
])
def test_stacked_normalization_step_matches_numpy(rows, width, valid, kinds):
    net = kavo.Network("stacked_norms")
    init = UniformRandom(0.5, 1.5)
    x = NetworkInput(net, "x", [width], DataType.fp32).get_feature_output()
    target = NetworkInput(net, "target", [width], DataType.fp32).get_feature_output()
    layers, y = [], x
    for kind in kinds:
        layer = (LayerNorm(net, y, weights_initializer=init, biases_initializer=UniformRandom(-0.5, 0.5)) if kind == "layer"
                 else RMSNorm(net, y, weights_initializer=init))
        layers.append((layer, kind))
        y = layer.get_feature_output()
    loss = MSE(net, y, target, reported_loss_shape=LossShape.raw)
    NetworkOutput(net, "y", y, DataType.fp32)
    NetworkOutput(net, "loss", loss.get_loss(), DataType.fp32)
    kavo.optimizers.Sgd(0.01, network=net)
    placed = net.place(rows)

    parameters = [(parameter_value(layer, placed, "weights"),
                   parameter_value(layer, placed, "biases") if kind == "layer" else None, kind == "layer")
                  for layer, kind in layers]
    rng = np.random.default_rng(rows * 1000 + width)
    xs = rng.standard_normal((rows, width)).astype(np.float32)
    xs[:, 0] += 3.0  # rows with a mean well away from zero
    targets = rng.standard_normal((rows, width)).astype(np.float32)
    fed = xs.copy()
    fed[valid:] = 1e30  # the padding of a partial batch may hold anything
    outputs = train_step(placed, {"x": fed, "target": targets}, num_valid_examples=valid)

    expected_y, expected_raw, gradients = reference(xs.astype(np.float64), targets.astype(np.float64), parameters, valid)
    np.testing.assert_allclose(outputs["y"][:valid], expected_y[:valid], rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(outputs["loss"][:valid], expected_raw[:valid], rtol=1e-4, atol=1e-4)
    for (layer, kind), (weights_gradient, biases_gradient) in zip(layers, gradients):
        scale = 1e-4 * max(1.0, np.abs(weights_gradient).max())
        np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), weights_gradient, rtol=1e-3, atol=scale,
                                   err_msg=f"{kind} weights")
        if kind == "layer":
            np.testing.assert_allclose(parameter_gradient(layer, placed, "biases"), biases_gradient, rtol=1e-3, atol=scale,
                                       err_msg=f"{kind} biases")
