"""Training throughput of the Trainer against the same training written in numpy.

One epoch of a 256-128-10 multilayer perceptron (ReLU, softmax cross-entropy, SGD) over 20,000
shuffled examples in batches of 128: the Trainer reads them from a NumpyDataset and runs the
training pass of each batch; numpy gathers each batch and runs the forward pass, the backward pass
and the update itself. Prints examples per second of each and the ratio to numpy (goal: at least
0.5, batching, statistics and evaluation included).
"""

import time

import numpy as np

import kavo
from kavo import DataType, activations
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import FullyConnected, NetworkInput
from kavo.losses import SparseCategoricalCrossEntropy
from kavo.training import Trainer

N, FEATURES, HIDDEN, CLASSES, BATCH, RATE = 20000, 256, 128, 10, 128, 0.05


def data():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((N, FEATURES)).astype(np.float32)
    labels = rng.integers(0, CLASSES, (N, 1)).astype(np.uint32)
    return x, labels


def kavo_epoch_seconds(x, labels, epochs=3):
    network = kavo.Network("bench")
    features = NetworkInput(network, "x", [FEATURES], DataType.fp32).get_feature_output()
    classes = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    hidden = FullyConnected(network, features, HIDDEN, activation=activations.Relu()).get_feature_output()
    logits = FullyConnected(network, hidden, CLASSES, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, classes, CLASSES)
    dataset = NumpyDataset({"x": x, "labels": labels})
    splits = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, N), validate_indices=ExampleIndexSet.contiguous(0, 0))
    trainer = Trainer(network=network, optimizer=kavo.optimizers.Sgd(RATE), stats_interval_s=1e9,
                      data=TrainingData(dataset, splits, BatchPolicy(BATCH, random_seed=1)))
    trainer.fit(1)  # placement and first compilation
    start = time.perf_counter()
    trainer.fit(epochs)
    return (time.perf_counter() - start) / epochs


def numpy_epoch_seconds(x, labels, epochs=3):
    rng = np.random.default_rng(1)
    w1 = (rng.standard_normal((FEATURES, HIDDEN)) * 0.05).astype(np.float32)
    b1 = np.zeros(HIDDEN, np.float32)
    w2 = (rng.standard_normal((HIDDEN, CLASSES)) * 0.05).astype(np.float32)
    b2 = np.zeros(CLASSES, np.float32)
    y = labels.reshape(-1)
    start = time.perf_counter()
    for _ in range(epochs):
        order = rng.permutation(N)
        for first in range(0, N, BATCH):
            rows = order[first:first + BATCH]
            xb, yb = x[rows], y[rows]
            h = np.maximum(xb @ w1 + b1, 0)
            z = h @ w2 + b2
            p = np.exp(z - z.max(axis=1, keepdims=True))
            p /= p.sum(axis=1, keepdims=True)
            p[np.arange(len(rows)), yb] -= 1
            dz = p / len(rows)
            dh = (dz @ w2.T) * (h > 0)
            w2 -= RATE * (h.T @ dz)
            b2 -= RATE * dz.sum(axis=0)
            w1 -= RATE * (xb.T @ dh)
            b1 -= RATE * dh.sum(axis=0)
    return (time.perf_counter() - start) / epochs


def main():
    x, labels = data()
    kavo_seconds = kavo_epoch_seconds(x, labels)
    numpy_seconds = numpy_epoch_seconds(x, labels)
    print(f"Trainer: {N / kavo_seconds:12.0f} examples/s")
    print(f"numpy:   {N / numpy_seconds:12.0f} examples/s")
    print(f"ratio (Trainer / numpy): {numpy_seconds / kavo_seconds:.2f}")


if __name__ == "__main__":
    main()
