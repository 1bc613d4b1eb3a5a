"""Convolutional inference in kavo against PyTorch eager (CPU), each in a process of its own, with
the share of the machine's peak each side reaches.

    .venv/bin/python bench/bench_resnet_peers.py [--cpus 0,0-1,4-11] [--only resnet18_b1] [--rounds 5]

Workloads (inference only, random weights: the speed of the architecture, not of trained values):
- `resnet18_b1`, `resnet18_b32`: ResNet-18 on 224x224 images (7x7 stem, max-pool, eight basic
  blocks of 3x3 convolutions with batch normalisation and ReLU, 1x1 projections, average pool,
  dense head to 1000), batch 1 and 32, built from kavo layers;
- `conv_stack_b1`: one 112x112 image through six 3x3 convolutions with ReLU, 'same' padding:
  3->64, 64->64, then 64->128 with stride 2, 128->128, then 128->256 with stride 2, 256->256.

For each CPU set the script starts one kavo worker (this interpreter, or KAVO_PY) and one PyTorch
worker (TORCH_PY, default build/peer-venv/bin/python) under `taskset`, speaking the peer
harness's worker protocol; they take turns, round after round (the order rotates), each timing a
few calls per turn. Prints each side's median, the spread (min-max) of its times, the ratio
kavo / PyTorch (below 1: kavo is faster) and the share of the peak each side reaches: the
multiply-adds of the convolutions and the head as 2 flops each, over the median time, over
PEAK_GFLOPS_PER_CORE (else the peer harness's `peak`, run on the set's first CPU) times the CPUs
of the set.
A benchmark, never a test: compare ratios from one run, not times across runs.
"""

import argparse
import os
import subprocess
import sys

from peer_workers import cpu_count, interleaved_times, serve, start_workers, torch_python

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- the architectures, as layer lists
# ("conv", cout, kernel, stride, pad, relu) | ("bn", relu) | ("block", width, stride) | ("maxpool") | ("head")
def resnet18_layers():
    layers = [("conv", 64, 7, 2, 3), ("bn", True), ("maxpool",)]
    for stage, width in enumerate([64, 128, 256, 512]):
        for block in range(2):
            layers.append(("block", width, 2 if stage > 0 and block == 0 else 1))
    return layers + [("head",)]


CONV_STACK = [(64, 1), (64, 1), (128, 2), (128, 1), (256, 2), (256, 1)]


def workload_shape(name):
    """(batch, input shape) of a workload."""
    return (32 if name.endswith("b32") else 1), ([3, 224, 224] if name.startswith("resnet18") else [3, 112, 112])


def flops(name):
    """2 x the multiply-adds of the convolutions and dense layers of a workload."""
    batch, (c, h, w) = workload_shape(name)
    total = 0

    def conv(cin, cout, k, stride, pad, h, w):
        oh, ow = (h + 2 * pad - k) // stride + 1, (w + 2 * pad - k) // stride + 1
        return 2 * batch * cout * cin * k * k * oh * ow, oh, ow

    if name.startswith("conv_stack"):
        for cout, stride in CONV_STACK:
            f, h, w = conv(c, cout, 3, stride, 1, h, w)
            total, c = total + f, cout
        return total
    f, h, w = conv(3, 64, 7, 2, 3, h, w)
    total += f
    h, w, c = (h + 2 - 3) // 2 + 1, (w + 2 - 3) // 2 + 1, 64
    for stage, width in enumerate([64, 128, 256, 512]):
        for block in range(2):
            stride = 2 if stage > 0 and block == 0 else 1
            f1, oh, ow = conv(c, width, 3, stride, 1, h, w)
            f2, _, _ = conv(width, width, 3, 1, 1, oh, ow)
            f3 = conv(c, width, 1, stride, 0, h, w)[0] if stride != 1 or c != width else 0
            total, h, w, c = total + f1 + f2 + f3, oh, ow, width
    return total + 2 * batch * 512 * 1000


# ---------------------------------------------------------------- kavo side
def kavo_workload(name):
    import numpy as np

    import kavo
    from kavo import DataType, activations, physical
    from kavo.layers import Add, BatchNormalization, Convolution2d, FullyConnected, NetworkInput, NetworkOutput, Pooling, Reshape

    cpu = physical.Placement(physical.DeviceType.cpu)
    batch, shape = workload_shape(name)
    net = kavo.Network(name)
    relu = activations.Relu()

    def conv(x, cout, k, stride, pad, act=None, bias=False):
        return Convolution2d(net, x, cout, k, k, stride, stride, padding=(pad,) * 4, has_bias=bias,
                             activation=act).get_feature_output()

    def conv_bn(x, cout, k, stride, pad, act):
        y = BatchNormalization(net, conv(x, cout, k, stride, pad), epsilon=1e-5).get_feature_output()
        return relu.add_to_network(net, y) if act else y

    x = NetworkInput(net, "image", shape, DataType.fp32).get_feature_output()
    if name.startswith("conv_stack"):
        for cout, stride in CONV_STACK:
            x = conv(x, cout, 3, stride, 1, act=activations.Relu(), bias=True)
        NetworkOutput(net, "out", x, DataType.fp32)
    else:
        x = Pooling(net, conv_bn(x, 64, 7, 2, 3, True), Pooling.Type.max, 3, 3, 2, 2, 1, 1).get_feature_output()
        cin = 64
        for stage, width in enumerate([64, 128, 256, 512]):
            for block in range(2):
                stride = 2 if stage > 0 and block == 0 else 1
                h = conv_bn(conv_bn(x, width, 3, stride, 1, True), width, 3, 1, 1, False)
                shortcut = conv_bn(x, width, 1, stride, 0, False) if stride != 1 or cin != width else x
                x = relu.add_to_network(net, Add(net, h, shortcut).get_feature_output())
                cin = width
        x = Reshape(net, Pooling(net, x, Pooling.Type.average, 7, 7, 7, 7).get_feature_output(), [512]).get_feature_output()
        NetworkOutput(net, "out", FullyConnected(net, x, 1000, activation=None).get_feature_output(), DataType.fp32)
    placed = net.place(batch, inference_only=True)
    images = physical.PhysicalTensor(cpu, physical.PhysicalTensor.Descriptor(DataType.fp32, [batch] + shape))
    images.numpy()[...] = np.random.default_rng(3).random((batch, *shape), dtype=np.float32)
    return lambda: placed.infer({"image": images})["out"].numpy()


# ---------------------------------------------------------------- PyTorch side
def torch_workload(name):
    import numpy as np
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(int(os.environ["BENCH_THREADS"]))
    batch, shape = workload_shape(name)
    nn = torch.nn
    if name.startswith("conv_stack"):
        layers, cin = [], shape[0]
        for cout, stride in CONV_STACK:
            layers += [nn.Conv2d(cin, cout, 3, stride, 1), nn.ReLU()]
            cin = cout
        model = nn.Sequential(*layers)
    else:
        class Block(nn.Module):
            def __init__(self, cin, width, stride):
                super().__init__()
                self.c1, self.b1 = nn.Conv2d(cin, width, 3, stride, 1, bias=False), nn.BatchNorm2d(width)
                self.c2, self.b2 = nn.Conv2d(width, width, 3, 1, 1, bias=False), nn.BatchNorm2d(width)
                self.shortcut = (nn.Sequential(nn.Conv2d(cin, width, 1, stride, bias=False), nn.BatchNorm2d(width))
                                 if stride != 1 or cin != width else nn.Identity())

            def forward(self, x):
                return F.relu(self.b2(self.c2(F.relu(self.b1(self.c1(x))))) + self.shortcut(x))

        blocks, cin = [], 64
        for stage, width in enumerate([64, 128, 256, 512]):
            for block in range(2):
                blocks.append(Block(cin, width, 2 if stage > 0 and block == 0 else 1))
                cin = width
        model = nn.Sequential(nn.Conv2d(3, 64, 7, 2, 3, bias=False), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(3, 2, 1),
                              *blocks, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(512, 1000))
    model.eval()
    x = torch.from_numpy(np.random.default_rng(3).random((batch, *shape), dtype=np.float32))

    def run():
        with torch.inference_mode():
            model(x).numpy()

    return run


# ---------------------------------------------------------------- worker and driver
def peak_per_core(cpu=None):
    """GFLOP/s of one core: PEAK_GFLOPS_PER_CORE, else the peer harness's `peak` (found beside a
    parent of the checkout as shared/peer-bench) run on `cpu`, by default the first CPU this
    process may run on (the script pins itself to CPU 0 unless told, busy or not)."""
    if "PEAK_GFLOPS_PER_CORE" in os.environ:
        return float(os.environ["PEAK_GFLOPS_PER_CORE"])
    if cpu is None:
        cpu = min(os.sched_getaffinity(0))
    folder = HERE
    while folder != os.path.dirname(folder):
        folder = os.path.dirname(folder)
        script = os.path.join(folder, "shared", "peer-bench", "peak")
        if os.path.exists(script):
            run = subprocess.run([script], capture_output=True, text=True, check=True, env=dict(os.environ, CPU=str(cpu)))
            return float(run.stdout.split()[0])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", default="0,0-1,4-11", help="CPU sets, one per comma: '0,0-1,4-11'")
    parser.add_argument("--only", default="resnet18_b1,resnet18_b32,conv_stack_b1")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--serve", choices=["kavo", "torch"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(lambda command: (kavo_workload if args.serve == "kavo" else torch_workload)(command["name"]))
        return
    # Each comma starts a new set; a set of several ranges is written with ';' ("0-1;4-5").
    for cpus in (part.replace(";", ",") for part in args.cpus.split(",")):
        threads = cpu_count(cpus)
        # The peak of a core of the set the workers run on, measured before they start.
        peak = peak_per_core(int(cpus.split(",")[0].split("-")[0]))
        print(f"cpus {cpus}: peak {peak} GFLOP/s per core" if peak else "peak unknown: set PEAK_GFLOPS_PER_CORE", flush=True)
        workers = start_workers(__file__, {"kavo": os.environ.get("KAVO_PY", sys.executable), "torch": torch_python()}, cpus)
        for name in args.only.split(","):
            times = interleaved_times(workers, name, args.rounds, args.reps)
            line = f"{threads}t {name:14s}"
            medians = {}
            for side, t in times.items():
                t = sorted(t)
                medians[side] = t[len(t) // 2]
                share = f" {flops(name) / medians[side] / 1e9 / (peak * threads) * 100:5.1f}% peak" if peak else ""
                line += f"  {side} {medians[side] * 1e3:8.2f} ms [{t[0] * 1e3:.2f}-{t[-1] * 1e3:.2f}]{share}"
            print(line + f"  kavo/torch {medians['kavo'] / medians['torch']:5.2f}", flush=True)
        for worker in workers.values():
            worker.close()


if __name__ == "__main__":
    main()
