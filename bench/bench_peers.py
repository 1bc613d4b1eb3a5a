"""kavo against PyTorch (CPU, eager) on the workloads users run most, side by side.

    .venv/bin/python bench/bench_peers.py [--only mlp_epoch,matmul] [--cpus 0,1 0-7] [--rounds N]

Runs the peer harness (PEER_BENCH, default shared/peer-bench beside the checkout or its parent): each
framework in a long-lived worker process pinned with taskset to the same CPUs, taking turns round
after round, for every CPU set given (default 2 CPUs and, where the machine has them, 8). TORCH_PY
names the interpreter with PyTorch (default build/peer-venv/bin/python). Prints, per workload and
thread count, the medians and the ratio kavo / PyTorch (below 1: kavo is faster), and kavo /
numpy where numpy runs the same work. A benchmark, never a test: the machine may be shared, so
compare ratios from one run only.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The harness sits in shared/peer-bench beside the checkout (or beside the folder of worktrees).
HARNESS = os.environ.get("PEER_BENCH") or next(
    (path for path in (os.path.join(up, "shared", "peer-bench") for up in (os.path.dirname(ROOT), os.path.dirname(os.path.dirname(ROOT))))
     if os.path.exists(os.path.join(path, "driver.py"))), os.path.join(os.path.dirname(ROOT), "shared", "peer-bench"))
DEFAULT_ONLY = "mlp_epoch,mlp_infer,matmul,chain,layernorm_step"


def run_driver(cpus, out, only, rounds):
    env = dict(os.environ, KAVO_PY=os.environ.get("KAVO_PY", sys.executable))
    env.setdefault("TORCH_PY", os.path.join(ROOT, "build", "peer-venv", "bin", "python"))
    command = [env["TORCH_PY"], os.path.join(HARNESS, "driver.py"), "--cpus", cpus, "--out", out, "--only", only]
    if rounds:
        command += ["--rounds", str(rounds)]
    subprocess.run(command, env=env, check=True)


def label(record):
    params = {k: v for k, v in record["params"].items() if k not in ("warmup", "calibrate")}
    return record["workload"] + "".join(f" {k}={v}" for k, v in params.items())


def seconds(value):
    return f"{value * 1e3:.1f} ms" if value >= 1e-3 else f"{value * 1e6:.0f} µs"


def table(paths):
    medians = defaultdict(dict)
    order = []
    for path in paths:
        for line in open(path):
            record = json.loads(line)
            key = (label(record), record["threads"])
            if key not in order:
                order.append(key)
            if record.get("times"):
                medians[key][record["framework"]] = statistics.median(record["times"])
    print(f"| workload | threads | kavo | torch | kavo/torch | kavo/numpy |")
    print("|---|---|---|---|---|---|")
    for key in order:
        m = medians[key]
        if "kavo" not in m:
            continue
        ratio = lambda peer: f"{m['kavo'] / m[peer]:.2f}" if peer in m else "-"
        torch = seconds(m["torch"]) if "torch" in m else "-"
        print(f"| {key[0]} | {key[1]} | {seconds(m['kavo'])} | {torch} | {ratio('torch')} | {ratio('numpy')} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default=DEFAULT_ONLY)
    parser.add_argument("--cpus", nargs="+", default=["0,1"] + (["0-7"] if os.cpu_count() >= 8 else []))
    parser.add_argument("--rounds", type=int, default=0)
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench-peers"))
    args = parser.parse_args()
    if not os.path.exists(os.path.join(HARNESS, "driver.py")):
        sys.exit(f"no peer harness at {HARNESS} (set PEER_BENCH)")
    os.makedirs(args.out, exist_ok=True)
    paths = []
    for cpus in args.cpus:
        path = os.path.join(args.out, f"results-{cpus.replace(',', '_')}.jsonl")
        if os.path.exists(path):
            os.remove(path)
        run_driver(cpus, path, args.only, args.rounds)
        paths.append(path)
    table(paths)


if __name__ == "__main__":
    main()
