"""Damages the files of a saved network and of a dataset in random ways (flipped, cut, extended
bytes, NUL bytes, a FIFO, a link or a directory in a file's place) and loads each in a child
process with a time limit: every load must end in a clear RuntimeError with valid text, or give
back exactly what was saved."""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import kavo
from kavo import DataType, data
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput

LOAD = """
import sys
import numpy as np
import kavo
from kavo import DataType, data
from kavo.physical import DeviceType, PhysicalTensor, Placement
kind, path = sys.argv[1], sys.argv[2]
try:
    if kind == "network":
        placed = kavo.Network._load_from_path(path, "damaged").place(2)
        x = PhysicalTensor(Placement(DeviceType.cpu), PhysicalTensor.Descriptor(DataType.fp32, [2, 4]))
        x.numpy()[...] = np.arange(8, dtype=np.float32).reshape(2, 4)
        print("LOADED", placed.infer({"x": x})["y"].numpy().round(5).tolist())
    else:
        dataset = data.FileDataset.open(path)
        print("LOADED", dataset.num_examples)
except RuntimeError as error:
    print("REFUSED", str(error).encode("utf-8").hex())
"""


def damages(rng, path):
    size = os.path.getsize(path) if os.path.isfile(path) and not os.path.islink(path) else 0

    def flip():
        content = bytearray(open(path, "rb").read())
        if content:
            content[rng.randrange(len(content))] ^= 1 << rng.randrange(8)
        open(path, "wb").write(bytes(content))

    def cut():
        os.truncate(path, rng.randrange(size + 1))

    def extend():
        open(path, "ab").write(rng.choice([b"x", b"\0", b" ", "é".encode()[:1], b"{}"]))

    def nul():
        content = bytearray(open(path, "rb").read())
        content.insert(rng.randrange(len(content) + 1), 0)
        open(path, "wb").write(bytes(content))

    def fifo():
        os.remove(path)
        os.mkfifo(path)

    def link():
        os.rename(path, path + ".real")
        os.symlink(path + ".real", path)

    def directory():
        os.remove(path)
        os.mkdir(path)

    return [flip, cut, extend, nul, fifo, link, directory]


def run(kind, path):
    result = subprocess.run([sys.executable, "-c", LOAD, kind, path], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise SystemExit(f"the load crashed ({result.returncode}): {result.stderr[-2000:]}")
    outcome, _, detail = result.stdout.strip().partition(" ")
    if outcome == "REFUSED":
        bytes.fromhex(detail).decode("utf-8")
    return outcome, detail


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cases", type=int, default=60)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    rng = random.Random(arguments.seed)
    with tempfile.TemporaryDirectory() as root:
        net = kavo.Network("saved")
        x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
        NetworkOutput(net, "y", FullyConnected(net, x, 3, activation=None).get_feature_output(), DataType.fp32)
        net.place(2).save(os.path.join(root, "network"))
        with data.DatasetWriter(os.path.join(root, "dataset"), data.DatasetLayout({"x": data.TensorLayout([3])}),
                                examples_per_shard=4) as writer:
            writer.write_indexed_examples({"x": np.ones((10, 3), np.float32)})
        expected = {"network": run("network", os.path.join(root, "network")), "dataset": run("dataset", os.path.join(root, "dataset"))}
        counts = {}
        for case in range(arguments.cases):
            kind = rng.choice(["network", "dataset"])
            copy = os.path.join(root, f"case{case}")
            shutil.copytree(os.path.join(root, kind), copy)
            name = rng.choice(sorted(os.listdir(copy)))
            damage = rng.choice(damages(rng, os.path.join(copy, name)))
            damage()
            outcome = run(kind, copy)
            if outcome[0] == "LOADED" and outcome != expected[kind]:
                raise SystemExit(f"{damage.__name__} of {kind} file {name} loaded with other contents: {outcome[1]}")
            counts[(kind, damage.__name__, outcome[0])] = counts.get((kind, damage.__name__, outcome[0]), 0) + 1
            shutil.rmtree(copy)
        for (kind, damage, outcome), count in sorted(counts.items()):
            print(f"{kind:8} {damage:10} {outcome:8} {count}")


if __name__ == "__main__":
    main()
