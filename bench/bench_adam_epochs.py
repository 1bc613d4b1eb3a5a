"""Adam epoch times over ten epochs: a 784-256-256-10 ReLU MLP with softmax cross-entropy, batch
256, 60,000 random examples. Moments of weights into idle ReLU units decay toward zero; without
flush-to-zero on the engine threads their updates slow down epoch after epoch. Prints each
epoch's seconds and the tenth epoch over the second (goal: within 20 %, i.e. at most 1.2).

    KAVO_NUM_THREADS=8 taskset -c 0-7 .venv/bin/python bench/bench_adam_epochs.py
"""

import time

import numpy as np

import kavo
from kavo import DataType, activations
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import SparseCategoricalCrossEntropy
from kavo.training import Trainer

EXAMPLES, EPOCHS, BATCH = 60000, 10, 256


def network():
    net = kavo.Network("mlp")
    h = NetworkInput(net, "x", [784], DataType.fp32).get_feature_output()
    labels = NetworkInput(net, "labels", [1], DataType.uint32).get_feature_output()
    for width in (256, 256):
        h = FullyConnected(net, h, width, activation=activations.Relu()).get_feature_output()
    logits = FullyConnected(net, h, 10, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(net, logits, labels, 10)
    NetworkOutput(net, "logits", logits, DataType.fp32)
    return net


def main():
    rng = np.random.default_rng(0)
    x = rng.random((EXAMPLES, 784), dtype=np.float32)
    labels = rng.integers(0, 10, (EXAMPLES, 1)).astype(np.uint32)
    dataset = NumpyDataset({"x": x, "labels": labels})
    splits = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, EXAMPLES),
                                  validate_indices=ExampleIndexSet.contiguous(0, 0))
    trainer = Trainer(network=network(), optimizer=kavo.optimizers.Adam(1e-3), stats_interval_s=1e9,
                      data=TrainingData(dataset, splits, BatchPolicy(BATCH, random_seed=1)))
    seconds = []
    for _ in range(EPOCHS):
        start = time.perf_counter()
        trainer.fit(1)
        seconds.append(time.perf_counter() - start)
    print("epoch seconds:", " ".join(f"{s:.2f}" for s in seconds))
    print(f"tenth / second: {seconds[9] / seconds[1]:.2f} (goal <= 1.2)")


if __name__ == "__main__":
    main()
