"""Small and medium stages of each kind at 1, 2 and 8 threads: a stage too small to repay waking the
pool's workers should run on the calling thread, so that it is never slower at 8 threads than at 2.

One long-lived worker per (build, thread count), pinned like the peer benchmarks (1 thread on CPU 2,
2 on CPUs 0-1, 8 on CPUs 0-7), taking turns round by round; each case prints every worker's median
time per call. Builds: `after` is this checkout's .venv; `before`, when BEFORE_PYTHONPATH names a
directory holding another build's installed `kavo` package, is that build, run by the same
interpreter.

Run (under the benchmark lock): flock /tmp/kavo-bench.lock .venv/bin/python bench/bench_small_stages.py
ONLY=fused,softmax narrows the cases to those whose name starts with one of the words.
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_workers import build_workers, interleaved_times, serve  # noqa: E402

THREADS = {"1": "2", "2": "0-1", "8": "0-7"}


def cases():
    """name -> (setup parameters, repetitions per turn)."""
    table = {}
    for n in (4096, 32768, 262144):
        table[f"fused_short n={n}"] = ({"kind": "fused", "n": n, "long": False}, 400 if n < 100000 else 100)
    for n in (4096, 32768):
        table[f"fused_long n={n}"] = ({"kind": "fused", "n": n, "long": True}, 400)
    for rows, length in ((16, 128), (128, 256), (1024, 256)):
        table[f"softmax {rows}x{length}"] = ({"kind": "softmax", "rows": rows, "length": length}, 300)
        table[f"scan {rows}x{length}"] = ({"kind": "scan", "rows": rows, "length": length}, 300)
        table[f"row_sums {rows}x{length}"] = ({"kind": "reduce", "rows": rows, "length": length, "axis": 1}, 300)
        table[f"column_sums {rows}x{length}"] = ({"kind": "reduce", "rows": rows, "length": length, "axis": 0}, 300)
    for heads, length, dim in ((2, 16, 32), (4, 64, 64), (8, 128, 64)):
        table[f"attention h={heads} s={length} d={dim}"] = ({"kind": "attention", "heads": heads, "length": length, "dim": dim}, 200)
    for rows, width in ((16, 256), (128, 512)):
        table[f"layernorm_step {rows}x{width}"] = ({"kind": "layernorm", "rows": rows, "width": width}, 200)
    for inputs, outputs in ((64, 64), (256, 512)):
        table[f"adam_step fc {inputs}->{outputs} batch 2"] = ({"kind": "adam", "inputs": inputs, "outputs": outputs}, 200)
    for count, width in ((64, 64), (1024, 128)):
        table[f"embedding {count}x{width}"] = ({"kind": "embedding", "count": count, "width": width}, 300)
    return table


# ---------------------------------------------------------------- worker side

def setup_stage(p):
    import kavo
    from kavo import DataType, activations
    from kavo.layers import FullyConnected, LayerNorm, NetworkInput, NetworkOutput
    from kavo.losses import MSE
    from kavo.physical import DeviceType, PhysicalTensor, Placement, Stream
    from kavo.physical import Expression as E

    cpu, gpu = Placement(DeviceType.cpu), Placement(DeviceType.gpu, 0)
    stream = Stream(0)
    rng = np.random.default_rng(0)

    def host(array, dtype=DataType.fp32):
        tensor = PhysicalTensor(cpu, PhysicalTensor.Descriptor(dtype, list(array.shape)))
        tensor.numpy()[...] = array
        return tensor

    def planned(expression, arrays):
        plan = kavo.physical.compile(expression).stamp({name: host(a).clone_copy_async(gpu, stream) for name, a in arrays.items()},
                                                       stream)
        stream.synchronize()

        def run():
            plan.run()
            stream.synchronize()
        return run

    def step(network, rows, arrays):
        placed = network.place(rows)
        tensors = {name: host(a) for name, a in arrays.items()}
        return lambda: kavo._kavo._testing.train_step(placed, tensors)

    kind = p["kind"]
    if kind == "fused":
        x = E.input("x")
        y = x * 1.5 + 0.25
        y = E.relu(y)
        if p["long"]:
            y = E.exp(E.tanh(y - 0.5) * y) + E.sigmoid(x) * 0.5
        return planned(y + x, {"x": rng.standard_normal(p["n"], dtype=np.float32)})
    matrix = {"x": rng.standard_normal((p.get("rows", 1), p.get("length", 1)), dtype=np.float32)}
    if kind == "softmax":
        return planned(E.softmax(E.input("x")), matrix)
    if kind == "scan":
        return planned(E.input("x").inclusive_scan_sum(), matrix)
    if kind == "reduce":
        return planned(E.reduce_sum(E.input("x"), axis=p["axis"]), matrix)
    if kind == "attention":
        shape = (1, p["heads"], p["length"], p["dim"])
        arrays = {name: rng.standard_normal(shape, dtype=np.float32) for name in "qkv"}
        return planned(E.attention(E.input("q"), E.input("k"), E.input("v")), arrays)
    if kind == "embedding":
        table = rng.standard_normal((512, p["width"]), dtype=np.float32)
        indices = rng.integers(0, 512, p["count"]).astype(np.uint32)
        plan = kavo.physical.compile(E.embedding_lookup(E.input("i"), E.input("t"))).stamp(
            {"i": host(indices, DataType.uint32).clone_copy_async(gpu, stream), "t": host(table).clone_copy_async(gpu, stream)}, stream)
        stream.synchronize()

        def run():
            plan.run()
            stream.synchronize()
        return run
    if kind == "layernorm":
        rows, width = p["rows"], p["width"]
        network = kavo.Network("layernorm")
        x = NetworkInput(network, "x", [width], DataType.fp32).get_feature_output()
        target = NetworkInput(network, "target", [width], DataType.fp32).get_feature_output()
        MSE(network, LayerNorm(network, x).get_feature_output(), target)
        kavo.optimizers.Sgd(0.01, network=network)
        return step(network, rows, {"x": rng.standard_normal((rows, width), dtype=np.float32),
                                    "target": rng.standard_normal((rows, width), dtype=np.float32)})
    if kind == "adam":
        network = kavo.Network("adam")
        x = NetworkInput(network, "x", [p["inputs"]], DataType.fp32).get_feature_output()
        target = NetworkInput(network, "target", [p["outputs"]], DataType.fp32).get_feature_output()
        y = FullyConnected(network, x, p["outputs"], activation=activations.Relu()).get_feature_output()
        MSE(network, y, target)
        NetworkOutput(network, "y", y, DataType.fp32)
        kavo.optimizers.Adam(1e-3, network=network)
        return step(network, 2, {"x": rng.standard_normal((2, p["inputs"]), dtype=np.float32),
                                 "target": rng.standard_normal((2, p["outputs"]), dtype=np.float32)})
    raise ValueError(kind)


def worker_setup(command):
    return setup_stage(cases()[command["name"]][0])


# ---------------------------------------------------------------- driver side

def main():
    builds, workers = build_workers(__file__, THREADS)
    only = [word for word in os.environ.get("ONLY", "").split(",") if word]
    rounds = int(os.environ.get("ROUNDS", "5"))
    names = list(workers)
    print(f"{'case':38s}" + "".join(f"{name:>12s}" for name in names) + "   (median us per call)")
    for name, (_, reps) in cases().items():
        if only and not any(name.startswith(word) for word in only):
            continue
        times = interleaved_times(workers, name, rounds, reps)
        medians = {side: sorted(t)[len(t) // 2] * 1e6 for side, t in times.items()}
        flags = []
        for build in builds:
            if medians[f"{build}@8"] > medians[f"{build}@2"] * 1.05:
                flags.append(f"{build}: 8 thr slower than 2")
        print(f"{name:38s}" + "".join(f"{medians[side]:12.1f}" for side in names) + ("   " + "; ".join(flags) if flags else ""),
              flush=True)
    for worker in workers.values():
        worker.close()


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve(worker_setup)
    else:
        main()
