"""Pooling in training passes: the error a Pooling layer sends back, seen through the filter gradient
of a 1x1 Convolution2d in front of it, against numpy (x -> 1x1 conv -> Pooling -> BinaryCrossEntropy)."""

import numpy as np
import pytest
from network_helpers import parameter_gradient, parameter_value, train_step

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import Convolution2d, NetworkInput, NetworkOutput, Pooling
from kavo.losses import BinaryCrossEntropy


def pool_and_backward(z, max_pool, window, stride, padding, upstream):
    """The pooled z and the gradient of sum(upstream * pooled) with respect to z, window by window."""
    (kh, kw), (sh, sw), (ph, pw) = window, stride, padding
    padded = np.pad(z, ((0, 0), (0, 0), (ph, ph), (pw, pw)), constant_values=-np.inf if max_pool else 0.0)
    out_h, out_w = (z.shape[2] + 2 * ph - kh) // sh + 1, (z.shape[3] + 2 * pw - kw) // sw + 1
    pooled = np.zeros(z.shape[:2] + (out_h, out_w))
    gradient = np.zeros_like(padded)
    for n, c, i, j in np.ndindex(*pooled.shape):
        cells = padded[n, c, i * sh:i * sh + kh, j * sw:j * sw + kw]
        if max_pool:
            a, b = np.unravel_index(np.argmax(cells), cells.shape)  # the first of equal cells
            pooled[n, c, i, j] = cells[a, b]
            gradient[n, c, i * sh + a, j * sw + b] += upstream[n, c, i, j]
        else:
            pooled[n, c, i, j] = cells.sum() / (kh * kw)
            gradient[n, c, i * sh:i * sh + kh, j * sw:j * sw + kw] += upstream[n, c, i, j] / (kh * kw)
    return pooled, gradient[:, :, ph:ph + z.shape[2], pw:pw + z.shape[3]]


@pytest.mark.parametrize("max_pool", [True, False])
@pytest.mark.parametrize("shape, window, stride, padding, batch", [
    ((3, 6, 8), (2, 2), (2, 2), (0, 0), 2),
    ((2, 7, 5), (3, 3), (1, 1), (1, 1), 3),
    ((2, 9, 7), (2, 3), (3, 4), (1, 2), 2),  # strides longer than the window
    ((1, 5, 5), (5, 5), (1, 1), (2, 2), 1),  # windows larger than most of the image
    ((1, 4, 150), (2, 2), (2, 2), (0, 0), 1),  # output rows longer than one run of columns
    ((2, 5, 135), (3, 3), (2, 2), (1, 1), 1),  # overlapping windows, padded borders around a long run
])
def test_pooling_error_against_numpy(max_pool, shape, window, stride, padding, batch):
    check_pooling(max_pool, shape, window, stride, padding, batch, ties=False)


@pytest.mark.parametrize("shape, window, stride, padding", [
    ((1, 3, 140), (2, 2), (2, 2), (0, 0)),
    ((1, 6, 133), (3, 3), (1, 1), (1, 1)),
])
def test_max_pooling_sends_the_error_to_the_first_of_equal_cells(shape, window, stride, padding):
    check_pooling(True, shape, window, stride, padding, 2, ties=True)


def check_pooling(max_pool, shape, window, stride, padding, batch, ties):
    net = kavo.Network("pool")
    x = NetworkInput(net, "x", list(shape), DataType.fp32).get_feature_output()
    conv = Convolution2d(net, x, shape[0], 1, 1, activation=None, weights_initializer=UniformRandom(-1, 1),
                         biases_initializer=UniformRandom(-1, 1))
    kind = Pooling.Type.max if max_pool else Pooling.Type.average
    pooled = Pooling(net, conv.get_feature_output(), kind, *window, *stride, *padding).get_feature_output()
    labels = NetworkInput(net, "labels", pooled.get_dimensions(), DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, pooled, labels)
    NetworkOutput(net, "y", pooled, DataType.fp32)
    placed = net.place(batch)
    w, b = parameter_value(conv, placed, "weights")[:, :, 0, 0], parameter_value(conv, placed, "biases")
    rng = np.random.default_rng(sum(shape))
    if ties:
        # Few distinct values, one channel: equal inputs stay equal after the 1x1 convolution.
        xv = rng.integers(0, 3, (batch,) + shape).astype(np.float64)
    else:
        # Distinct values: no two cells of a window tie after the 1x1 convolution.
        xv = rng.permutation(batch * int(np.prod(shape))).reshape((batch,) + shape) / 7.0 - 3.0
    y = (rng.random([batch] + pooled.get_dimensions()) > 0.5).astype(np.float64)
    z = np.einsum("kc,nchw->nkhw", w, xv) + b[None, :, None, None]
    expected, _ = pool_and_backward(z, max_pool, window, stride, padding, np.zeros(z.shape))
    outputs = train_step(placed, {"x": xv, "labels": y})
    np.testing.assert_allclose(outputs["y"], expected, rtol=1e-5, atol=1e-5)
    # d objective / d pooled for the batch-averaged, per-example-summed cross-entropy.
    upstream = (1 / (1 + np.exp(-expected)) - y) / batch
    _, dz = pool_and_backward(z, max_pool, window, stride, padding, upstream)
    np.testing.assert_allclose(parameter_gradient(conv, placed, "weights")[:, :, 0, 0], np.einsum("nkhw,nchw->kc", dz, xv),
                               rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(parameter_gradient(conv, placed, "biases"), dz.sum(axis=(0, 2, 3)), rtol=1e-4, atol=1e-5)
