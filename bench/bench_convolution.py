"""A training pass through two stacked Convolution2d layers against the same computation in numpy.

The network is x -> Convolution2d(C -> K, 3x3, same) -> Convolution2d(K -> K, 3x3, same) ->
BinaryCrossEntropy, with no activation; one training pass runs both forwards, the loss, the
filter and bias gradients of both layers and the data gradient of the second (the first layer's
input is a network input, which wants none). numpy runs the same arithmetic with im2col matrices
and matrix products (numpy's BLAS), the usual way to write a convolution there. Prints the time of
each, and the ratio numpy / kavo (goal: at least 1). PyTorch's CPU convolution is measured too when
it is installed.
"""

import time

import numpy as np

import kavo
from kavo import DataType, physical
from kavo.initializers import UniformRandom
from kavo.layers import Convolution2d, NetworkInput
from kavo.losses import BinaryCrossEntropy

N, C, K, H, W, R = 32, 16, 32, 32, 32, 3
CPU = physical.Placement(physical.DeviceType.cpu)


def best_seconds(run, repeats=5):
    run()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def cpu_tensor(array):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(DataType.fp32, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def kavo_pass(x, labels):
    net = kavo.Network("bench")
    features = NetworkInput(net, "x", [C, H, W], DataType.fp32).get_feature_output()
    init = UniformRandom(-0.1, 0.1)
    first = Convolution2d(net, features, K, R, R, padding="same", activation=None, weights_initializer=init)
    second = Convolution2d(net, first.get_feature_output(), K, R, R, padding="same", activation=None, weights_initializer=init)
    target = NetworkInput(net, "labels", [K, H, W], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, second.get_feature_output(), target)
    kavo.optimizers.Sgd(1e-3, network=net)
    placed = net.place(N)
    batch = {"x": cpu_tensor(x), "labels": cpu_tensor(labels)}
    return lambda: kavo._kavo._testing.train_step(placed, batch)


def im2col(x):
    """[N, C, H, W] -> [N, H * W, C * R * R] for a same-padded R x R filter."""
    padded = np.pad(x, ((0, 0), (0, 0), (R // 2, R // 2), (R // 2, R // 2)))
    windows = np.lib.stride_tricks.sliding_window_view(padded, (R, R), axis=(2, 3))  # [N, C, H, W, R, R]
    return np.ascontiguousarray(windows.transpose(0, 2, 3, 1, 4, 5)).reshape(x.shape[0], H * W, -1)


def col2im(columns, channels):
    """The adjoint of im2col: [N, H * W, channels * R * R] -> [N, channels, H, W]."""
    taps = columns.reshape(N, H, W, channels, R, R)
    padded = np.zeros((N, channels, H + R - 1, W + R - 1), np.float32)
    for i in range(R):
        for j in range(R):
            padded[:, :, i:i + H, j:j + W] += taps[:, :, :, :, i, j].transpose(0, 3, 1, 2)
    return padded[:, :, R // 2:R // 2 + H, R // 2:R // 2 + W]


def numpy_pass(x, labels):
    rng = np.random.default_rng(1)
    w1 = rng.uniform(-0.1, 0.1, (K, C * R * R)).astype(np.float32)
    w2 = rng.uniform(-0.1, 0.1, (K, K * R * R)).astype(np.float32)
    b1, b2 = np.zeros(K, np.float32), np.zeros(K, np.float32)

    def run():
        columns1 = im2col(x)
        y1 = (columns1 @ w1.T + b1).transpose(0, 2, 1).reshape(N, K, H, W)
        columns2 = im2col(y1)
        z = (columns2 @ w2.T + b2).transpose(0, 2, 1).reshape(N, K, H, W)
        dz = ((1 / (1 + np.exp(-z)) - labels) / N).reshape(N, K, H * W).transpose(0, 2, 1)  # [N, HW, K]
        dw2 = np.tensordot(dz, columns2, axes=([0, 1], [0, 1]))
        db2 = dz.sum(axis=(0, 1))
        dy1 = col2im(dz @ w2, K).reshape(N, K, H * W).transpose(0, 2, 1)
        dw1 = np.tensordot(dy1, columns1, axes=([0, 1], [0, 1]))
        db1 = dy1.sum(axis=(0, 1))
        return dw1, db1, dw2, db2

    return run


def torch_pass(x, labels):
    try:
        import torch
    except ImportError:
        return None
    first = torch.nn.Conv2d(C, K, R, padding=R // 2)
    second = torch.nn.Conv2d(K, K, R, padding=R // 2)
    xt, yt = torch.from_numpy(x), torch.from_numpy(labels)

    def run():
        loss = torch.nn.functional.binary_cross_entropy_with_logits(second(first(xt)), yt, reduction="sum") / N
        first.zero_grad()
        second.zero_grad()
        loss.backward()

    return run


def main():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((N, C, H, W)).astype(np.float32)
    labels = (rng.random((N, K, H, W)) > 0.5).astype(np.float32)
    kavo_seconds = best_seconds(kavo_pass(x, labels))
    numpy_seconds = best_seconds(numpy_pass(x, labels))
    print(f"conv2d x2 forward+backward  batch {N}  {C}->{K}->{K} channels  {H}x{W}  {R}x{R}")
    print(f"kavo  {kavo_seconds * 1e3:8.1f} ms   numpy {numpy_seconds * 1e3:8.1f} ms   ratio numpy/kavo {numpy_seconds / kavo_seconds:5.2f}")
    torch_run = torch_pass(x, labels)
    if torch_run is not None:
        torch_seconds = best_seconds(torch_run)
        print(f"torch {torch_seconds * 1e3:8.1f} ms   ratio torch/kavo {torch_seconds / kavo_seconds:5.2f}")


if __name__ == "__main__":
    main()
