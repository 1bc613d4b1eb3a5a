"""Numpy references of the convolution, normalisation and embedding layers, and the model used to
check their gradients: inputs -> [optional upstream FullyConnected] -> layer -> BinaryCrossEntropy."""

import itertools
import math

import numpy as np

erf = np.vectorize(math.erf)


def gelu(z):
    return z * 0.5 * (1 + erf(z / math.sqrt(2)))


def bce(z, y):
    return np.maximum(z, 0) - z * y + np.log1p(np.exp(-np.abs(z)))


def objective(z, labels, valid=None):
    """The training objective of BinaryCrossEntropy: summed per example, averaged over the batch."""
    valid = len(z) if valid is None else valid
    return bce(z, labels)[:valid].reshape(valid, -1).sum(axis=1).mean()


def convolution(x, w, b=None, strides=None, dilations=None, before=None, after=None, groups=1):
    """x [N, C, *S] with w [K, C / groups, *F] (zero padding before/after each spatial axis)."""
    x, w = np.asarray(x, np.float64), np.asarray(w, np.float64)
    rank = x.ndim - 2
    strides = strides or [1] * rank
    dilations = dilations or [1] * rank
    before = before or [0] * rank
    after = after or [0] * rank
    padded = np.pad(x, [(0, 0), (0, 0)] + list(zip(before, after)))
    filters = w.shape[2:]
    outputs = [(padded.shape[2 + a] - dilations[a] * (filters[a] - 1) - 1) // strides[a] + 1 for a in range(rank)]
    n, c = x.shape[:2]
    k = w.shape[0]
    cg, kg = c // groups, k // groups
    y = np.zeros([n, k] + outputs)
    for tap in itertools.product(*[range(f) for f in filters]):
        window = tuple(slice(tap[a] * dilations[a], tap[a] * dilations[a] + (outputs[a] - 1) * strides[a] + 1, strides[a])
                       for a in range(rank))
        for g in range(groups):
            xs = padded[(slice(None), slice(g * cg, (g + 1) * cg)) + window]
            ws = w[(slice(g * kg, (g + 1) * kg), slice(None)) + tap]
            y[:, g * kg:(g + 1) * kg] += np.einsum("nc...,kc->nk...", xs, ws)
    if b is not None:
        y += np.asarray(b, np.float64).reshape([1, k] + [1] * rank)
    return y


def same_padding(size, stride, filter_size, dilation=1):
    output = -(-size // stride)
    needed = (output - 1) * stride + dilation * (filter_size - 1) + 1
    total = max(needed - size, 0)
    return total // 2, total - total // 2


def ragged_causal_convolution(values, offsets, w, b=None, dilation=1, groups=1):
    """Packed tokens [capacity, C] -> [capacity, K], each row convolved causally on its own."""
    capacity = len(values)
    k = w.shape[0]
    out = np.zeros((capacity, k))
    for start, end in zip(offsets[:-1], offsets[1:]):
        row = np.asarray(values[start:end], np.float64).T[None]  # [1, C, L]
        if end == start:
            continue
        left = dilation * (w.shape[2] - 1)
        out[start:end] = convolution(row, w, b, dilations=[dilation], before=[left], after=[0], groups=groups)[0].T
    return out


def layer_norm(x, weights, biases, rank, epsilon):
    axes = tuple(range(x.ndim - rank, x.ndim))
    mean = x.mean(axis=axes, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    return (x - mean) / np.sqrt(variance + epsilon) * weights + biases


def rms_norm(x, weights, rank, epsilon):
    axes = tuple(range(x.ndim - rank, x.ndim))
    return x / np.sqrt((x ** 2).mean(axis=axes, keepdims=True) + epsilon) * weights


def instance_norm(x, weights, biases, epsilon):
    axes = tuple(range(2, x.ndim))
    mean = x.mean(axis=axes, keepdims=True)
    variance = ((x - mean) ** 2).mean(axis=axes, keepdims=True)
    shape = [1, -1] + [1] * (x.ndim - 2)
    return (x - mean) / np.sqrt(variance + epsilon) * weights.reshape(shape) + biases.reshape(shape)


def batch_statistics(x):
    axes = (0,) + tuple(range(2, x.ndim))
    return x.mean(axis=axes), x.var(axis=axes), x.var(axis=axes, ddof=1)


def batch_norm(x, weights, biases, mean, variance, epsilon):
    shape = [1, -1] + [1] * (x.ndim - 2)
    return (x - mean.reshape(shape)) / np.sqrt(variance.reshape(shape) + epsilon) * weights.reshape(shape) + biases.reshape(shape)
