"""fp32 matrix products at the shapes of a 784-256-256-10 MLP at batch 1024 (forward, weight and
input gradients) and square ones: kavo against numpy (its own BLAS) and PyTorch eager (CPU),
each in a process of its own.

    .venv/bin/python bench/bench_products.py [--cpus 0-1,4-11] [--only fc1,dw1] [--rounds 5] [--baseline PY]

Workloads, `m x n x k` with the operands transposed as the layer's pass reads them:
- `fc1` 1024x256x784 (x @ W1, with bias and ReLU in kavo's and PyTorch's product), `fc2`
  1024x256x256 (the same);
- `dw1` 784x256x1024 (x^T @ dz1), `dw2` 256x256x1024, `dx2` 1024x256x256 (dz2 @ W2^T);
- `sq1024`, `sq2048`, `sq4096`: square products;
- `n10` .. `n97`: narrow products 1024xNx256 (a classifier layer and narrower hidden layers), `n97k`
  769x97x2049 (deep and narrow), `b32` 32x256x784 (a layer at batch 32);
- `row` 1x256x784 (a layer at batch 1), `rowT` 1x784x256 (its input gradient, B transposed), `col`
  1031x1x1031 (one output column): matrix-vector products.

`--baseline PY` adds a side `base`, kavo under another interpreter (a build from before a change),
taking turns with the others, and prints kavo / base.

For each CPU set the script starts one worker per side under `taskset`: kavo (this interpreter, or
KAVO_PY), numpy (the same interpreter, its BLAS held to the set's size) and PyTorch (TORCH_PY,
default build/peer-venv/bin/python). They take turns, round after round. Prints each side's
median time, GFLOP/s and the ratios kavo / numpy and kavo / PyTorch (below 1: kavo is faster).
A benchmark, never a test: compare ratios from one run.
"""

import argparse
import os
import sys

from peer_workers import cpu_count, interleaved_medians, serve, start_workers, torch_python

# name: (m, n, k, transpose a, transpose b, bias and ReLU after the product)
SHAPES = {
    "fc1": (1024, 256, 784, False, False, True),
    "fc2": (1024, 256, 256, False, False, True),
    "dw1": (784, 256, 1024, True, False, False),
    "dw2": (256, 256, 1024, True, False, False),
    "dx2": (1024, 256, 256, False, True, False),
    "sq1024": (1024, 1024, 1024, False, False, False),
    "sq2048": (2048, 2048, 2048, False, False, False),
    "sq4096": (4096, 4096, 4096, False, False, False),
    "n10": (1024, 10, 256, False, False, True),
    "n17": (1024, 17, 256, False, False, True),
    "n33": (1024, 33, 256, False, False, True),
    "n65": (1024, 65, 256, False, False, True),
    "n97": (1024, 97, 256, False, False, True),
    "n97k": (769, 97, 2049, False, False, False),
    "b32": (32, 256, 784, False, False, True),
    "row": (1, 256, 784, False, False, True),
    "rowT": (1, 784, 256, False, True, False),
    "col": (1031, 1, 1031, False, False, False),
}


def operands(name):
    import numpy as np

    m, n, k, ta, tb, _ = SHAPES[name]
    rng = np.random.default_rng(0)
    a = rng.standard_normal((k, m) if ta else (m, k), dtype=np.float32)
    b = rng.standard_normal((n, k) if tb else (k, n), dtype=np.float32)
    bias = rng.standard_normal(n, dtype=np.float32)
    return a, b, bias


# ---------------------------------------------------------------- the sides
def kavo_workload(name):
    from kavo import DataType
    from kavo.physical import DeviceType, Expression as E, PhysicalTensor, Placement, Stream, compile

    _, _, _, ta, tb, epilogue = SHAPES[name]
    cpu, gpu = Placement(DeviceType.cpu), Placement(DeviceType.gpu, 0)
    stream = Stream(0)

    def on_gpu(array):
        tensor = PhysicalTensor(cpu, PhysicalTensor.Descriptor(DataType.fp32, list(array.shape)))
        tensor.numpy()[...] = array
        return tensor.clone_copy_async(gpu, stream)

    a, b, bias = operands(name)
    product = E.matmul(E.input("a"), E.input("b"), ta, tb)
    inputs = {"a": on_gpu(a), "b": on_gpu(b)}
    if epilogue:
        product = E.relu(product + E.input("bias"))
        inputs["bias"] = on_gpu(bias)
    plan = compile(product).stamp(inputs, stream)
    stream.synchronize()

    def run():
        plan.run()
        stream.synchronize()

    return run


def numpy_workload(name):
    import numpy as np

    _, _, _, ta, tb, epilogue = SHAPES[name]
    a, b, bias = operands(name)
    a, b = (a.T if ta else a), (b.T if tb else b)
    if epilogue:
        return lambda: np.maximum(a @ b + bias, 0)
    return lambda: a @ b


def torch_workload(name):
    import torch

    torch.set_num_threads(int(os.environ["BENCH_THREADS"]))
    _, _, _, ta, tb, epilogue = SHAPES[name]
    a, b, bias = (torch.from_numpy(x) for x in operands(name))
    a, b = (a.T if ta else a), (b.T if tb else b)
    if epilogue:
        return lambda: torch.relu(torch.addmm(bias, a, b))
    return lambda: a @ b


SIDES = {"kavo": kavo_workload, "base": kavo_workload, "numpy": numpy_workload, "torch": torch_workload}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", default="0-1,4-11", help="CPU sets separated by ',' between sets")
    parser.add_argument("--only", default=",".join(SHAPES))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--baseline", help="another interpreter with kavo installed, timed as side `base`")
    parser.add_argument("--serve", choices=list(SIDES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(lambda command: SIDES[args.serve](command["name"]))
        return
    kavo_py = os.environ.get("KAVO_PY", sys.executable)
    pythons = {"kavo": kavo_py, "numpy": kavo_py, "torch": torch_python()}
    if args.baseline:
        pythons["base"] = args.baseline
    for cpus in args.cpus.split(","):
        threads = cpu_count(cpus)
        workers = start_workers(__file__, pythons, cpus)
        for name in args.only.split(","):
            m, n, k = SHAPES[name][:3]
            median = interleaved_medians(workers, name, args.rounds, args.reps)
            rate = {side: 2.0 * m * n * k / seconds / 1e9 for side, seconds in median.items()}
            print(f"{threads}t {name:7s} {m}x{n}x{k:<5d} kavo {median['kavo'] * 1e6:8.0f} us {rate['kavo']:5.0f} GF/s  "
                  f"numpy {median['numpy'] * 1e6:8.0f} us {rate['numpy']:5.0f} GF/s  "
                  f"torch {median['torch'] * 1e6:8.0f} us {rate['torch']:5.0f} GF/s  "
                  f"kavo/numpy {median['kavo'] / median['numpy']:5.2f}  kavo/torch {median['kavo'] / median['torch']:5.2f}"
                  + (f"  kavo/base {median['kavo'] / median['base']:5.2f}" if "base" in median else ""),
                  flush=True)
        for worker in workers.values():
            worker.close()


if __name__ == "__main__":
    main()
