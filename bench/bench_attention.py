"""Self-attention in kavo against PyTorch (CPU), side by side: training steps and long-sequence inference.

    .venv/bin/python bench/bench_attention.py --cpus 0-1 [--only step_causal,infer_8192] [--rounds 5]

TORCH_PY names the PyTorch interpreter (default build/peer-venv/bin/python, as ../shared/peer-bench/setup-torch makes it); kavo runs
in the interpreter running this script. Each workload gets a fresh pair of worker processes pinned
with `taskset` to the same CPUs; after setup and warm-up they take turns, round after round (the
order alternates), and the median of every repetition is compared. Each worker then reports its peak
resident memory (ru_maxrss, which includes the interpreter and the framework's own libraries).

Workloads: a training step of `kavo.layers.Attention(x, x, x)` (8 heads, width 512, batch 8,
sequence 512, projections without bias, MSE loss, SGD) with a causal mask, without one, and with
grouped-query heads (8 query heads, 2 key-value heads); causal forward-only inference of the same
layer at batch 1, sequence 2048 and 8192. In PyTorch: four bias-free Linear layers and
`scaled_dot_product_attention`.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

from peer_workers import Worker, cpu_count, serve, torch_python

WORKLOADS = {
    # name: (params, rounds, reps per turn)
    "step_causal": ({"batch": 8, "seq": 512, "causal": True, "train": True}, 5, 3),
    "step_full": ({"batch": 8, "seq": 512, "causal": False, "train": True}, 5, 3),
    "step_gqa": ({"batch": 8, "seq": 512, "causal": True, "kv_heads": 2, "train": True}, 5, 3),
    "infer_2048": ({"batch": 1, "seq": 2048, "causal": True, "train": False}, 5, 3),
    "infer_8192": ({"batch": 1, "seq": 8192, "causal": True, "train": False}, 3, 2),
}
WIDTH, HEADS = 512, 8


def kavo_setup(p):
    import kavo
    from kavo import DataType
    from kavo.layers import Attention, NetworkInput, NetworkOutput
    from kavo.losses import MSE
    from kavo.physical import DeviceType, PhysicalTensor, Placement

    cpu = Placement(DeviceType.cpu)

    def tensor(array):
        t = PhysicalTensor(cpu, PhysicalTensor.Descriptor(DataType.fp32, list(array.shape)))
        t.numpy()[...] = array
        return t

    batch, seq = p["batch"], p["seq"]
    network = kavo.Network("attention")
    x = NetworkInput(network, "x", [seq, WIDTH], DataType.fp32).get_feature_output()
    y = Attention(network, x, x, x, HEADS, num_key_value_heads=p.get("kv_heads"),
                  mask_kind="causal_top_left" if p["causal"] else "none", has_bias=False).get_feature_output()
    rng = np.random.default_rng(3)
    inputs = {"x": tensor(rng.standard_normal((batch, seq, WIDTH), dtype=np.float32))}
    if p["train"]:
        target = NetworkInput(network, "target", [seq, WIDTH], DataType.fp32).get_feature_output()
        MSE(network, y, target)
        kavo.optimizers.Sgd(0.01, network=network)
        placed = network.place(batch)
        inputs["target"] = tensor(rng.standard_normal((batch, seq, WIDTH), dtype=np.float32))
        train_step = kavo._kavo._testing.train_step
        return lambda: train_step(placed, inputs)
    NetworkOutput(network, "y", y, DataType.fp32)
    placed = network.place(batch, inference_only=True)
    return lambda: placed.infer(inputs)["y"].numpy()


def torch_setup(p):
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(int(os.environ["BENCH_THREADS"]))
    batch, seq, kv_heads = p["batch"], p["seq"], p.get("kv_heads", HEADS)
    head = WIDTH // HEADS

    class SelfAttention(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.q = torch.nn.Linear(WIDTH, WIDTH, bias=False)
            self.k = torch.nn.Linear(WIDTH, kv_heads * head, bias=False)
            self.v = torch.nn.Linear(WIDTH, kv_heads * head, bias=False)
            self.o = torch.nn.Linear(WIDTH, WIDTH, bias=False)

        def forward(self, x):
            b, s, _ = x.shape
            split = lambda t, h: t.view(b, s, h, head).transpose(1, 2)
            out = F.scaled_dot_product_attention(split(self.q(x), HEADS), split(self.k(x), kv_heads),
                                                 split(self.v(x), kv_heads), is_causal=p["causal"],
                                                 enable_gqa=kv_heads != HEADS)
            return self.o(out.transpose(1, 2).reshape(b, s, WIDTH))

    model = SelfAttention()
    rng = np.random.default_rng(3)
    x = torch.from_numpy(rng.standard_normal((batch, seq, WIDTH), dtype=np.float32))
    if p["train"]:
        optimizer = torch.optim.SGD(model.parameters(), 0.01)
        target = torch.from_numpy(rng.standard_normal((batch, seq, WIDTH), dtype=np.float32))

        def step():
            optimizer.zero_grad(set_to_none=True)
            F.mse_loss(model(x), target).backward()
            optimizer.step()

        return step

    def infer():
        with torch.inference_mode():
            model(x).numpy()

    return infer


def worker(framework):
    serve(lambda command: (kavo_setup if framework == "kavo" else torch_setup)(command["params"]))


def start_worker(framework, python, cpus, threads):
    # numpy's own BLAS threads do no work here; one thread keeps them from spinning beside ours.
    env = dict(os.environ, KAVO_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads), BENCH_THREADS=str(threads),
               OPENBLAS_NUM_THREADS="1")
    return Worker(["taskset", "-c", cpus, python, os.path.abspath(__file__), "--worker", framework], env)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", default="0-1")
    parser.add_argument("--only", default="")
    parser.add_argument("--rounds", type=int, default=0)
    parser.add_argument("--worker")
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return
    pythons = {"kavo": sys.executable, "torch": torch_python()}
    threads = cpu_count(args.cpus)
    names = [n for n in WORKLOADS if not args.only or n in args.only.split(",")]
    print(f"cpus {args.cpus} ({threads} threads)")
    print(f"{'workload':<12} {'kavo ms':>9} {'torch ms':>9} {'ratio':>6} {'kavo MB':>8} {'torch MB':>8}")
    for name in names:
        params, rounds, reps = WORKLOADS[name]
        workers = {f: start_worker(f, pythons[f], args.cpus, threads) for f in pythons}
        for w in workers.values():
            w.call(cmd="setup", params=params)
        times = {f: [] for f in workers}
        order = list(workers)
        for _ in range(args.rounds or rounds):
            for f in order:
                times[f] += workers[f].call(cmd="time", reps=reps)["times"]
                time.sleep(0.2)
            order.reverse()
        peaks = {f: w.close() for f, w in workers.items()}
        k, t = statistics.median(times["kavo"]), statistics.median(times["torch"])
        print(f"{name:<12} {k * 1e3:9.1f} {t * 1e3:9.1f} {k / t:6.2f} {peaks['kavo']:8.0f} {peaks['torch']:8.0f}", flush=True)


if __name__ == "__main__":
    main()
