"""The convolutions of ResNet-18 one at a time in kavo (inference, each a network of one
Convolution2d layer), with the share of the machine's peak each reaches.

    taskset -c 2 .venv/bin/python bench/bench_resnet_layers.py [--batch 32] [--only 3x3] [--reps 5] [--warmup 0.3]

Prints each layer's median time over `reps` calls (after `warmup` seconds of untimed calls), its
GFLOP/s (multiply-adds as 2 flops) and the share of PEAK_GFLOPS_PER_CORE (else the peer harness's
`peak`, measured on the first CPU the process may run on) times the CPUs the process may run on,
and the same for all 3x3 layers together, weighted by how often ResNet-18 runs each. A benchmark,
never a test.
"""

import argparse
import os
import time

import numpy as np

import kavo
from kavo import DataType, physical
from kavo.layers import Convolution2d, NetworkInput, NetworkOutput

from bench_resnet_peers import peak_per_core

# (name, in channels, out channels, input size, filter, stride, padding, times in ResNet-18)
LAYERS = [
    ("stem 7x7/2 3-64", 3, 64, 224, 7, 2, 3, 1),
    ("3x3 64 @56", 64, 64, 56, 3, 1, 1, 4),
    ("3x3/2 64-128 @56", 64, 128, 56, 3, 2, 1, 1),
    ("3x3 128 @28", 128, 128, 28, 3, 1, 1, 3),
    ("1x1/2 64-128 @56", 64, 128, 56, 1, 2, 0, 1),
    ("3x3/2 128-256 @28", 128, 256, 28, 3, 2, 1, 1),
    ("3x3 256 @14", 256, 256, 14, 3, 1, 1, 3),
    ("1x1/2 128-256 @28", 128, 256, 28, 1, 2, 0, 1),
    ("3x3/2 256-512 @14", 256, 512, 14, 3, 2, 1, 1),
    ("3x3 512 @7", 512, 512, 7, 3, 1, 1, 3),
    ("1x1/2 256-512 @14", 256, 512, 14, 1, 2, 0, 1),
]


def layer_run(batch, cin, cout, size, f, stride, pad, relu):
    cpu = physical.Placement(physical.DeviceType.cpu)
    net = kavo.Network("layer")
    x = NetworkInput(net, "x", [cin, size, size], DataType.fp32).get_feature_output()
    y = Convolution2d(net, x, cout, f, f, stride, stride, padding=(pad,) * 4, has_bias=relu,
                      activation=kavo.activations.Relu() if relu else None).get_feature_output()
    NetworkOutput(net, "y", y, DataType.fp32)
    placed = net.place(batch, inference_only=True)
    images = physical.PhysicalTensor(cpu, physical.PhysicalTensor.Descriptor(DataType.fp32, [batch, cin, size, size]))
    images.numpy()[...] = np.random.default_rng(3).random((batch, cin, size, size), dtype=np.float32)
    return lambda: placed.infer({"x": images})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--only", default="", help="run the layers whose name contains this")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--warmup", type=float, default=0.3, help="seconds of calls before timing each layer")
    parser.add_argument("--relu", action="store_true", help="layers with bias and ReLU (fused)")
    args = parser.parse_args()
    peak = peak_per_core()
    cpus = len(os.sched_getaffinity(0))
    print(f"batch {args.batch}, {cpus} CPUs, peak {peak} GFLOP/s per core", flush=True)
    total_time = total_flops = 0.0
    for name, cin, cout, size, f, stride, pad, count in LAYERS:
        if args.only not in name:
            continue
        run = layer_run(args.batch, cin, cout, size, f, stride, pad, args.relu)
        # Calls for a while before timing: a layer of a millisecond timed from cold reads 10-20 %
        # slow on two threads (the pool's threads and the cores' clocks not yet up to speed).
        warm = time.perf_counter()
        while True:
            run()
            if time.perf_counter() - warm > args.warmup:
                break
        times = []
        for _ in range(args.reps):
            start = time.perf_counter()
            run()
            times.append(time.perf_counter() - start)
        median = float(np.median(times))
        out = (size + 2 * pad - f) // stride + 1
        flops = 2.0 * args.batch * cout * cin * f * f * out * out
        if f == 3:
            total_time, total_flops = total_time + count * median, total_flops + count * flops
        share = f"{100 * flops / median / 1e9 / (peak * cpus):5.1f} % of peak" if peak else ""
        print(f"{name:20s} {1e3 * median:8.3f} ms  {flops / median / 1e9:6.1f} GFLOP/s  {share}", flush=True)
    if total_time > 0:
        share = f"{100 * total_flops / total_time / 1e9 / (peak * cpus):5.1f} % of peak" if peak else ""
        print(f"{'all 3x3 (weighted)':20s} {1e3 * total_time:8.3f} ms  {total_flops / total_time / 1e9:6.1f} GFLOP/s  {share}")


if __name__ == "__main__":
    main()
