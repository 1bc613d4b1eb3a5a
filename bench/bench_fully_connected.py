"""Forward and backward of a 1024 -> 1024 FullyConnected layer at batch 256 against numpy.

Two networks are trained one pass at a time:
    base:  seed -> FullyConnected(1 -> 1024) -> BinaryCrossEntropy
    full:  seed -> FullyConnected(1 -> 1024) -> FullyConnected(1024 -> 1024) -> BinaryCrossEntropy
The tiny first layer is trainable, so the big layer must compute the error of its input; the
difference of the two passes is the big layer's forward and backward: its three products
(y = x W, dx = dy W^T, dW = x^T dy), its bias and the bias gradient. numpy runs the same three
products on the same shapes. Prints the times and the ratio (goal: at most 1.2).
"""

import subprocess
import sys
import time

import numpy as np

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput
from kavo.losses import BinaryCrossEntropy
from kavo.physical import DeviceType, PhysicalTensor, Placement

BATCH, FEATURES = 256, 1024
CPU = Placement(DeviceType.cpu)


def best_seconds(runs, repeats):
    """The best time of each run; the runs take turns, so that a busy machine slows all alike."""
    for run in runs:
        run()
        run()
    best = [float("inf")] * len(runs)
    for _ in range(repeats):
        for i, run in enumerate(runs):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def cpu_tensor(values):
    tensor = PhysicalTensor(CPU, PhysicalTensor.Descriptor(DataType.fp32, list(values.shape)))
    tensor.numpy()[...] = values
    return tensor


def training_pass(with_layer):
    network = kavo.Network("bench_fully_connected")
    seed = NetworkInput(network, "seed", [1], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [FEATURES], DataType.fp32).get_feature_output()
    y = FullyConnected(network, seed, FEATURES, activation=None).get_feature_output()
    if with_layer:
        y = FullyConnected(network, y, FEATURES, activation=None).get_feature_output()
    BinaryCrossEntropy(network, y, labels)
    placed = network.place(BATCH)
    rng = np.random.default_rng(0)
    batch = {"seed": cpu_tensor(rng.standard_normal((BATCH, 1), dtype=np.float32)),
             "labels": cpu_tensor((rng.random((BATCH, FEATURES)) > 0.5).astype(np.float32))}
    return lambda: kavo._kavo._testing.train_step(placed, batch)


def numpy_products():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((BATCH, FEATURES), dtype=np.float32)
    w = rng.standard_normal((FEATURES, FEATURES), dtype=np.float32)
    dy = rng.standard_normal((BATCH, FEATURES), dtype=np.float32)

    def three_products():
        x @ w
        dy @ w.T
        x.T @ dy

    return three_products


def main():
    # Each BLAS keeps its threads spinning for a while after a call, and numpy's BLAS is another
    # library than ours: numpy is timed in a process of its own, so neither slows the other.
    theirs = float(subprocess.run([sys.executable, __file__, "--numpy"], check=True, capture_output=True, text=True).stdout)
    full, base = best_seconds([training_pass(True), training_pass(False)], 40)
    ours = full - base
    print(f"FullyConnected {FEATURES} -> {FEATURES}, batch {BATCH}: training pass {full * 1e3:.2f} ms, without the "
          f"layer {base * 1e3:.2f} ms, the layer {ours * 1e3:.2f} ms; numpy's three products {theirs * 1e3:.2f} ms; "
          f"ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--numpy"]:
        print(best_seconds([numpy_products()], 40)[0])
    else:
        main()
