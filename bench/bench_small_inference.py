"""Per-call time of a small inference (the 784-256-256-10 ReLU MLP at batch 1, as the peer
benchmark's `mlp_infer`) against numpy's three products with bias and ReLU, measured so that the
ratio survives a shared machine.

A virtual CPU here runs for stretches of ~0.1 s to seconds at up to 1.8 times its usual time per
call (a pure Python loop slows as much), whatever the process does: a ratio of two medians taken
a second apart can swing from 0.8 to 1.3. So kavo and numpy run in one process, taking turns in
blocks of a few milliseconds, and the ratio printed is the median of the ratios of neighbouring
blocks. It also prints kavo's fixed cost per call (the same network at widths 8-8-8-2: bindings,
placement's host path, stream and stages, with next to no arithmetic).

One process per thread count: 1 thread on CPU 2, 2 on CPUs 0-1, 8 on CPUs 0-7 (kavo's pool and
numpy's BLAS both sized to it). Run under the benchmark lock:

    flock /tmp/kavo-bench.lock .venv/bin/python bench/bench_small_inference.py [--threads 1,2,8] [--blocks 400]
"""

import argparse
import os
import subprocess
import sys
import time

CPUS = {"1": "2", "2": "0-1", "8": "0-7"}


def measure(blocks, calls):
    import numpy as np

    import kavo
    from kavo import DataType, activations
    from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
    from kavo.losses import SparseCategoricalCrossEntropy
    from kavo.physical import DeviceType, PhysicalTensor, Placement

    cpu = Placement(DeviceType.cpu)

    def tensor(array, dtype=DataType.fp32):
        t = PhysicalTensor(cpu, PhysicalTensor.Descriptor(dtype, list(array.shape)))
        t.numpy()[...] = array
        return t

    def kavo_call(sizes):
        network = kavo.Network("mlp")
        x = NetworkInput(network, "x", [sizes[0]], DataType.fp32).get_feature_output()
        labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
        h = x
        for width in sizes[1:-1]:
            h = FullyConnected(network, h, width, activation=activations.Relu()).get_feature_output()
        logits = FullyConnected(network, h, sizes[-1], activation=None).get_feature_output()
        SparseCategoricalCrossEntropy(network, logits, labels, sizes[-1])
        NetworkOutput(network, "logits", logits, DataType.fp32)
        placed = network.place(1, inference_only=True)
        rng = np.random.default_rng(1)
        inputs = {"x": tensor(rng.random((1, sizes[0]), dtype=np.float32)),
                  "labels": tensor(np.zeros((1, 1), np.uint32), DataType.uint32)}
        return lambda: placed.infer(inputs)["logits"].numpy()

    def numpy_call(sizes):
        rng = np.random.default_rng(1)
        w = [rng.standard_normal((a, b), dtype=np.float32) * np.float32(a ** -0.5) for a, b in zip(sizes, sizes[1:])]
        b = [np.zeros(n, np.float32) for n in sizes[1:]]
        x = rng.random((1, sizes[0]), dtype=np.float32)
        return lambda: np.maximum(np.maximum(x @ w[0] + b[0], 0) @ w[1] + b[1], 0) @ w[2] + b[2]

    mlp = (784, 256, 256, 10)
    runs = {"kavo": kavo_call(mlp), "numpy": numpy_call(mlp), "kavo 8-8-8-2": kavo_call((8, 8, 8, 2))}
    for run in runs.values():
        for _ in range(300):
            run()
    clock = time.perf_counter
    per_call = {name: [] for name in runs}
    for _ in range(blocks):
        for name, run in runs.items():
            start = clock()
            for _ in range(calls):
                run()
            per_call[name].append((clock() - start) / calls)
    median = lambda values: sorted(values)[len(values) // 2]
    ratios = [k / n for k, n in zip(per_call["kavo"], per_call["numpy"])]
    quartiles = sorted(ratios)[len(ratios) // 4], sorted(ratios)[3 * len(ratios) // 4]
    print(f"{os.environ.get('KAVO_NUM_THREADS', '?')} threads: "
          f"kavo {median(per_call['kavo']) * 1e6:6.1f} us, numpy {median(per_call['numpy']) * 1e6:6.1f} us, "
          f"kavo / numpy {median(ratios):.3f} (quartiles {quartiles[0]:.3f}-{quartiles[1]:.3f}), "
          f"kavo's fixed cost {median(per_call['kavo 8-8-8-2']) * 1e6:5.1f} us", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,8")
    parser.add_argument("--blocks", type=int, default=400)
    parser.add_argument("--calls", type=int, default=100, help="calls per block")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        measure(args.blocks, args.calls)
        return
    for threads in args.threads.split(","):
        env = dict(os.environ, KAVO_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=threads)
        subprocess.run(["taskset", "-c", CPUS[threads], sys.executable, os.path.abspath(__file__), "--worker",
                        "--blocks", str(args.blocks), "--calls", str(args.calls)], env=env, check=True)


if __name__ == "__main__":
    main()
