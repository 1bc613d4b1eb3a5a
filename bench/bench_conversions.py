"""Element type conversions and elementwise chains in fp64 and fp16: kavo against numpy/ml_dtypes
and PyTorch eager (CPU), each in a process of its own.

    .venv/bin/python bench/bench_conversions.py [--cpus 12-13,7-14] [--only f32_bf16,chain64] [--rounds 5]

Workloads (16M elements):
- `f32_bf16`, `bf16_f32`, `f32_f16`, `f16_f32`: a conversion into a tensor that already exists
  (kavo: a CPU tensor copy between types; numpy: `np.copyto`; PyTorch: `Tensor.copy_`);
- the same with `_new`: into a new array (kavo: a new tensor, then the copy; numpy: `astype`;
  PyTorch: `Tensor.to`);
- `chain64`: x * 1.5 + 0.25, relu, - 0.5, tanh, squared, exp, + x over fp64 (kavo: one fused
  expression; numpy and PyTorch: one op at a time);
- `chain16`: the same chain from an fp16 input to an fp16 result.

For each CPU set the script starts one worker per side under `taskset`: kavo (this interpreter, or
KAVO_PY), numpy (the same interpreter) and PyTorch (TORCH_PY, default
build/peer-venv/bin/python). They take turns, round after round. Prints each side's median
time, the bandwidth (bytes read and written per second) and the ratios kavo / numpy and
kavo / PyTorch (below 1: kavo is faster). A benchmark, never a test: compare ratios from one run.
"""

import argparse
import os
import sys

from peer_workers import cpu_count, interleaved_medians, serve, start_workers, torch_python

HERE = os.path.dirname(os.path.abspath(__file__))
N = 16 * 1024 * 1024
CONVERSIONS = {"f32_bf16": ("float32", "bfloat16"), "bf16_f32": ("bfloat16", "float32"),
               "f32_f16": ("float32", "float16"), "f16_f32": ("float16", "float32")}
CHAINS = {"chain64": ("float64", 8), "chain16": ("float16", 2)}
DEFAULT_ONLY = ",".join([*CONVERSIONS, *(name + "_new" for name in CONVERSIONS), *CHAINS])


def bytes_moved(name):
    if name in CHAINS:
        return 2 * CHAINS[name][1] * N
    source, destination = CONVERSIONS[name.removesuffix("_new")]
    size = {"float32": 4, "bfloat16": 2, "float16": 2}
    return N * (size[source] + size[destination])


def source_values():
    import numpy as np

    return np.random.default_rng(0).standard_normal(N).astype(np.float32)


# ---------------------------------------------------------------- the sides
def kavo_workload(name):
    import numpy as np

    from kavo import DataType
    from kavo.physical import DeviceType, Expression as E, PhysicalTensor, Placement, Stream, compile

    cpu = Placement(DeviceType.cpu)
    types = {"float32": DataType.fp32, "bfloat16": DataType.bf16, "float16": DataType.fp16, "float64": DataType.fp64}

    def tensor(data_type, values=None):
        t = PhysicalTensor(cpu, PhysicalTensor.Descriptor(data_type, [N]))
        if values is not None:
            t.numpy()[...] = values
        return t

    stream = Stream(cpu)
    if name in CHAINS:
        gpu = Placement(DeviceType.gpu, 0)
        data_type = types[CHAINS[name][0]]
        x = tensor(data_type, source_values().astype(CHAINS[name][0])).clone_copy_async(gpu, stream)
        X = E.input("x")
        y = E.tanh(E.relu(X * 1.5 + 0.25) - 0.5)
        y = E.exp(y * y) + X
        device_stream = Stream(0)
        plan = compile(y).stamp({"x": x}, device_stream)
        stream.synchronize()
        device_stream.synchronize()

        def run():
            plan.run()
            device_stream.synchronize()

        return run
    source_type, destination_type = CONVERSIONS[name.removesuffix("_new")]
    import ml_dtypes

    values = source_values().astype({"float32": np.float32, "bfloat16": ml_dtypes.bfloat16,
                                     "float16": np.float16}[source_type])
    source = tensor(types[source_type], values)
    destination = tensor(types[destination_type])

    def run():
        target = tensor(types[destination_type]) if name.endswith("_new") else destination
        target.copy_from_async(source, stream)
        stream.synchronize()

    return run


def numpy_workload(name):
    import ml_dtypes
    import numpy as np

    dtypes = {"float32": np.float32, "bfloat16": ml_dtypes.bfloat16, "float16": np.float16}
    if name in CHAINS:
        x = source_values().astype(CHAINS[name][0])

        def run():
            y = np.tanh(np.maximum(x * 1.5 + 0.25, 0) - 0.5)
            return np.exp(y * y) + x

        return run
    source_type, destination_type = CONVERSIONS[name.removesuffix("_new")]
    source = source_values().astype(dtypes[source_type])
    destination = np.empty(N, dtypes[destination_type])
    if name.endswith("_new"):
        return lambda: source.astype(dtypes[destination_type])
    return lambda: np.copyto(destination, source, casting="unsafe")


def torch_workload(name):
    import torch

    torch.set_num_threads(int(os.environ["BENCH_THREADS"]))
    dtypes = {"float32": torch.float32, "bfloat16": torch.bfloat16, "float16": torch.float16}
    x = torch.from_numpy(source_values())
    if name in CHAINS:
        x = x.to(getattr(torch, CHAINS[name][0]))

        def run():
            y = torch.tanh(torch.relu(x * 1.5 + 0.25) - 0.5)
            return torch.exp(y * y) + x

        return run
    source_type, destination_type = CONVERSIONS[name.removesuffix("_new")]
    source = x.to(dtypes[source_type])
    destination = torch.empty(N, dtype=dtypes[destination_type])
    if name.endswith("_new"):
        return lambda: source.to(dtypes[destination_type])
    return lambda: destination.copy_(source)


SIDES = {"kavo": kavo_workload, "numpy": numpy_workload, "torch": torch_workload}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", default="12-13,7-14", help="CPU sets separated by ',' between sets")
    parser.add_argument("--only", default=DEFAULT_ONLY)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--serve", choices=list(SIDES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(lambda command: SIDES[args.serve](command["name"]))
        return
    kavo_py = os.environ.get("KAVO_PY", sys.executable)
    torch_py = torch_python()
    pythons = {"kavo": kavo_py, "numpy": kavo_py, "torch": torch_py}
    for cpus in args.cpus.split(","):
        threads = cpu_count(cpus)
        workers = start_workers(__file__, pythons, cpus)
        for name in args.only.split(","):
            median = interleaved_medians(workers, name, args.rounds, args.reps)
            rate = {side: bytes_moved(name) / seconds / 1e9 for side, seconds in median.items()}
            print(f"{threads}t {name:13s} kavo {median['kavo'] * 1e3:8.2f} ms {rate['kavo']:6.1f} GB/s  "
                  f"numpy {median['numpy'] * 1e3:8.2f} ms {rate['numpy']:6.1f} GB/s  "
                  f"torch {median['torch'] * 1e3:8.2f} ms {rate['torch']:6.1f} GB/s  "
                  f"kavo/numpy {median['kavo'] / median['numpy']:5.2f}  kavo/torch {median['kavo'] / median['torch']:5.2f}",
                  flush=True)
        for worker in workers.values():
            worker.close()


if __name__ == "__main__":
    main()
