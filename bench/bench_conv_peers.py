"""Convolutional training steps in kavo against PyTorch eager (CPU), each in a process of its own.

    .venv/bin/python bench/bench_conv_peers.py [--cpus 0-1,0-7] [--only resnet_block] [--rounds 5]

Workloads (one training step each: forward, backward, SGD update):
- `conv_step`: 3x3 conv 1->32 + ReLU, 2x2 max-pool, 3x3 conv 32->64 + ReLU, 2x2 max-pool,
  fully connected 3136->10, softmax cross-entropy; 28x28x1 images, batch 128, 'same' padding;
- `resnet_block`: a ResNet basic block, x -> conv 3x3 64->64 -> batch norm -> ReLU -> conv 3x3
  64->64 -> batch norm -> + x -> ReLU, 56x56, batch 32, MSE against a target;
- `causal_stack`: four causal 1-d convolutions (kernel 3, 256 channels, left padding 2) with ReLU
  between them, length 1024, batch 16, MSE against a target.

For each CPU set the script starts one kavo worker (this interpreter, or KAVO_PY) and one PyTorch
worker (TORCH_PY, default build/peer-venv/bin/python) under `taskset`; they take turns,
round after round, each timing a few steps per turn. Prints each side's median step time and the
ratio kavo / PyTorch (below 1: kavo is faster), then kavo's speed-up between the first and last
CPU sets. A benchmark, never a test: compare ratios from one run, not times across runs.
"""

import argparse
import os
import sys

from peer_workers import cpu_count, interleaved_medians, serve, start_workers, torch_python

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- kavo side
def kavo_workload(name):
    import numpy as np

    import kavo
    from kavo import DataType, activations, physical
    from kavo.layers import Add, BatchNormalization, Convolution1d, Convolution2d, Flatten, FullyConnected, NetworkInput, Pooling
    from kavo.losses import MSE, SparseCategoricalCrossEntropy

    cpu = physical.Placement(physical.DeviceType.cpu)

    def tensor(array, dtype=DataType.fp32):
        t = physical.PhysicalTensor(cpu, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
        t.numpy()[...] = array
        return t

    rng = np.random.default_rng(1)
    net = kavo.Network(name)
    if name == "conv_step":
        batch = 128
        x = NetworkInput(net, "x", [1, 28, 28], DataType.fp32).get_feature_output()
        labels = NetworkInput(net, "labels", [1], DataType.uint32).get_feature_output()
        h = Convolution2d(net, x, 32, 3, 3, padding="same", activation=activations.Relu()).get_feature_output()
        h = Pooling(net, h, Pooling.Type.max, 2, 2, 2, 2).get_feature_output()
        h = Convolution2d(net, h, 64, 3, 3, padding="same", activation=activations.Relu()).get_feature_output()
        h = Pooling(net, h, Pooling.Type.max, 2, 2, 2, 2).get_feature_output()
        logits = FullyConnected(net, Flatten(net, h, 1).get_feature_output(), 10, activation=None).get_feature_output()
        SparseCategoricalCrossEntropy(net, logits, labels, 10)
        inputs = {"x": tensor(rng.random((batch, 1, 28, 28), dtype=np.float32)),
                  "labels": tensor(rng.integers(0, 10, (batch, 1)).astype(np.uint32), DataType.uint32)}
    elif name == "resnet_block":
        batch, shape = 32, [64, 56, 56]
        x = NetworkInput(net, "x", shape, DataType.fp32).get_feature_output()
        target = NetworkInput(net, "target", shape, DataType.fp32).get_feature_output()
        h = Convolution2d(net, x, 64, 3, 3, padding="same", has_bias=False, activation=None).get_feature_output()
        h = activations.Relu().add_to_network(net, BatchNormalization(net, h).get_feature_output())
        h = Convolution2d(net, h, 64, 3, 3, padding="same", has_bias=False, activation=None).get_feature_output()
        h = Add(net, BatchNormalization(net, h).get_feature_output(), x).get_feature_output()
        MSE(net, activations.Relu().add_to_network(net, h), target)
        inputs = {"x": tensor(rng.standard_normal((batch, *shape), dtype=np.float32)),
                  "target": tensor(rng.standard_normal((batch, *shape), dtype=np.float32))}
    elif name == "causal_stack":
        batch, shape = 16, [256, 1024]
        x = NetworkInput(net, "x", shape, DataType.fp32).get_feature_output()
        target = NetworkInput(net, "target", shape, DataType.fp32).get_feature_output()
        h = x
        for layer in range(4):
            h = Convolution1d(net, h, 256, 3, padding="causal", activation=activations.Relu() if layer < 3 else None).get_feature_output()
        MSE(net, h, target)
        inputs = {"x": tensor(rng.standard_normal((batch, *shape), dtype=np.float32)),
                  "target": tensor(rng.standard_normal((batch, *shape), dtype=np.float32))}
    else:
        raise ValueError(name)
    kavo.optimizers.Sgd(0.01, network=net)
    placed = net.place(batch)
    step = kavo._kavo._testing.train_step
    return lambda: step(placed, inputs)


# ---------------------------------------------------------------- PyTorch side
def torch_workload(name):
    import numpy as np
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(int(os.environ["BENCH_THREADS"]))
    rng = np.random.default_rng(1)
    if name == "conv_step":
        batch = 128
        model = torch.nn.Sequential(torch.nn.Conv2d(1, 32, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
                                    torch.nn.Flatten(), torch.nn.Linear(64 * 7 * 7, 10))
        x = torch.from_numpy(rng.random((batch, 1, 28, 28), dtype=np.float32))
        y = torch.from_numpy(rng.integers(0, 10, batch).astype(np.int64))
        loss = lambda: F.cross_entropy(model(x), y)
    elif name == "resnet_block":
        class Block(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.c1, self.c2 = (torch.nn.Conv2d(64, 64, 3, padding=1, bias=False) for _ in range(2))
                self.b1, self.b2 = torch.nn.BatchNorm2d(64), torch.nn.BatchNorm2d(64)

            def forward(self, x):
                return F.relu(self.b2(self.c2(F.relu(self.b1(self.c1(x))))) + x)

        model = Block()
        x = torch.from_numpy(rng.standard_normal((32, 64, 56, 56), dtype=np.float32))
        t = torch.from_numpy(rng.standard_normal((32, 64, 56, 56), dtype=np.float32))
        loss = lambda: F.mse_loss(model(x), t)
    elif name == "causal_stack":
        layers = []
        for layer in range(4):
            layers += [torch.nn.ConstantPad1d((2, 0), 0.0), torch.nn.Conv1d(256, 256, 3)] + ([torch.nn.ReLU()] if layer < 3 else [])
        model = torch.nn.Sequential(*layers)
        x = torch.from_numpy(rng.standard_normal((16, 256, 1024), dtype=np.float32))
        t = torch.from_numpy(rng.standard_normal((16, 256, 1024), dtype=np.float32))
        loss = lambda: F.mse_loss(model(x), t)
    else:
        raise ValueError(name)
    optimizer = torch.optim.SGD(model.parameters(), 0.01)

    def step():
        optimizer.zero_grad(set_to_none=True)
        loss().backward()
        optimizer.step()

    return step


# ---------------------------------------------------------------- worker and driver
def serve_side(side):
    serve(lambda command: (kavo_workload if side == "kavo" else torch_workload)(command["name"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpus", default="0-1,0-7", help="CPU sets separated by ',' between sets: '0-1,0-7'")
    parser.add_argument("--only", default="conv_step,resnet_block,causal_stack")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--serve", choices=["kavo", "torch"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve_side(args.serve)
        return
    kavo_py = os.environ.get("KAVO_PY", sys.executable)
    torch_py = torch_python()
    medians = {}
    for cpus in args.cpus.split(","):
        threads = cpu_count(cpus)
        workers = start_workers(__file__, {"kavo": kavo_py, "torch": torch_py}, cpus)
        for name in args.only.split(","):
            median = interleaved_medians(workers, name, args.rounds, args.reps)
            medians[(name, threads)] = median
            print(f"{threads}t {name:14s} kavo {median['kavo'] * 1e3:9.2f} ms  torch {median['torch'] * 1e3:9.2f} ms  "
                  f"kavo/torch {median['kavo'] / median['torch']:5.2f}", flush=True)
        for worker in workers.values():
            worker.close()
    counts = sorted({threads for _, threads in medians})
    if len(counts) > 1:
        for name in args.only.split(","):
            low, high = medians[(name, counts[0])]["kavo"], medians[(name, counts[-1])]["kavo"]
            print(f"kavo {name}: {counts[0]}->{counts[-1]} threads speed-up {low / high:.2f}x")


if __name__ == "__main__":
    main()
