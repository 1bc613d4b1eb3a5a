"""Kills (SIGKILL) processes that save networks and write datasets at random moments, then checks
that every target holds the previous or the new complete version, and that the next write leaves
no private sibling behind."""

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import kavo
from kavo import DataType, data
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput

SAVER = """
import sys
import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
net = kavo.Network("killed")
x = NetworkInput(net, "x", [64], DataType.fp32).get_feature_output()
NetworkOutput(net, "y", FullyConnected(net, x, 512, activation=None).get_feature_output(), DataType.fp32)
placed = net.place(2)
print("ready", flush=True)
while True:
    placed.save(sys.argv[1], overwrite=True)
"""

WRITER = """
import sys
import numpy as np
from kavo import data
layout = data.DatasetLayout({"x": data.TensorLayout([256])})
print("ready", flush=True)
with data.DatasetWriter(sys.argv[1], layout, examples_per_shard=64) as writer:
    for _ in range(400):
        writer.write_indexed_examples({"x": np.ones((32, 256), np.float32)})
print("closed", flush=True)
"""


def hidden_siblings(path):
    return [name for name in os.listdir(os.path.dirname(path)) if name.startswith("." + os.path.basename(path) + ".")]


def kill_at_random(script, target, rng):
    process = subprocess.Popen([sys.executable, "-c", script, target], stdout=subprocess.PIPE, text=True)
    if process.stdout.readline() != "ready\n":
        raise SystemExit(f"the child did not start: {process.wait()}")
    time.sleep(rng.uniform(0.0, 0.3))
    process.send_signal(signal.SIGKILL)
    process.wait()
    process.stdout.close()


def check_network(target):
    placed = kavo.Network._load_from_path(target, "checked").place(2)
    x = np.ones((2, 64), np.float32)
    tensor = kavo.physical.PhysicalTensor(kavo.physical.Placement(kavo.physical.DeviceType.cpu),
                                          kavo.physical.PhysicalTensor.Descriptor(DataType.fp32, [2, 64]))
    tensor.numpy()[...] = x
    placed.infer({"x": tensor})


def check_dataset(target):
    if not os.path.exists(target):
        return "absent"
    dataset = data.FileDataset.open(target)
    if dataset.num_examples != 400 * 32:
        raise SystemExit(f"{target} holds {dataset.num_examples} examples")
    return "complete"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kills", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    rng = random.Random(arguments.seed)
    with tempfile.TemporaryDirectory() as root:
        network = os.path.join(root, "model")
        net = kavo.Network("first")
        x = NetworkInput(net, "x", [64], DataType.fp32).get_feature_output()
        NetworkOutput(net, "y", FullyConnected(net, x, 512, activation=None).get_feature_output(), DataType.fp32)
        net.place(2).save(network)
        for kill in range(arguments.kills):
            kill_at_random(SAVER, network, rng)
            check_network(network)
        left = len(hidden_siblings(network))
        net.place(2).save(network, overwrite=True)
        if hidden_siblings(network):
            raise SystemExit(f"private siblings remain after a save: {hidden_siblings(network)}")
        print(f"network saves: {arguments.kills} kills, the network loaded after each; "
              f"{left} private siblings were left and the next save removed them")

        outcomes = {"absent": 0, "complete": 0}
        for kill in range(arguments.kills):
            dataset = os.path.join(root, f"dataset{kill}")
            kill_at_random(WRITER, dataset, rng)
            outcomes[check_dataset(dataset)] += 1
            with data.DatasetWriter(os.path.join(root, f"dataset{kill}-next"), data.DatasetLayout({"x": data.TensorLayout([1])})):
                pass
        stale = [name for name in os.listdir(root) if name.startswith(".dataset") and "-next." not in name]
        for kill in range(arguments.kills):
            if not os.path.exists(os.path.join(root, f"dataset{kill}")):
                with data.DatasetWriter(os.path.join(root, f"dataset{kill}"), data.DatasetLayout({"x": data.TensorLayout([1])})):
                    pass
        remaining = [name for name in os.listdir(root) if name.startswith(".dataset")]
        if remaining:
            raise SystemExit(f"private dataset directories remain after the next writers: {remaining}")
        print(f"dataset writers: {arguments.kills} kills: {outcomes['absent']} left nothing at their path, "
              f"{outcomes['complete']} had finished; {len(stale)} private directories were removed by the next writers")


if __name__ == "__main__":
    main()
