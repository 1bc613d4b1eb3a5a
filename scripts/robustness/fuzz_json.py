"""Feeds random texts (mutations of valid documents, non-ASCII and NUL bytes included) to every
JSON reader the Python API has: deserialize and from_json functions, saved models, dataset and
split manifests. Every outcome must be a result or a RuntimeError / ValueError / TypeError whose
message is valid text; a UnicodeDecodeError, any other exception or a crash is a fault."""

import argparse
import json
import os
import random
import tempfile

import numpy as np

import kavo
from kavo import DataType, data, training
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput

ALLOWED = (RuntimeError, ValueError, TypeError)


def mutate(rng, text):
    content = bytearray(text.encode())
    for _ in range(rng.randrange(1, 4)):
        position = rng.randrange(len(content) + 1)
        choice = rng.randrange(5)
        if choice == 0 and content:
            del content[position:position + rng.randrange(1, 8)]
        elif choice == 1:
            content[position:position] = rng.choice(["é", "€", "\U0001f600", "\0", "\\u00e9", '"', "{", "]"]).encode()
        elif choice == 2:
            content[position:position] = bytes([rng.randrange(256)])
        elif choice == 3 and content:
            content[rng.randrange(len(content))] = rng.randrange(256)
        else:
            content = content[:position]
    return bytes(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cases", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    rng = random.Random(arguments.seed)
    with tempfile.TemporaryDirectory() as root:
        net = kavo.Network("fuzzed")
        x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
        NetworkOutput(net, "y", FullyConnected(net, x, 3, activation=None).get_feature_output(), DataType.fp32)
        net.place(2).save(os.path.join(root, "network"))
        with data.DatasetWriter(os.path.join(root, "dataset"), data.DatasetLayout({"x": data.TensorLayout([3])})) as writer:
            writer.write_indexed_examples({"x": np.ones((4, 3), np.float32)})
        dataset = data.FileDataset.open(os.path.join(root, "dataset"))
        data.DatasetSplitManifest(dataset, [0, 1], validate_indices=[2]).save(os.path.join(root, "split.json"))

        def file_reader(path, read):
            original = open(path, "rb").read()

            def feed(content):
                open(path, "wb").write(content)
                try:
                    return read()
                finally:
                    open(path, "wb").write(original)
            return original.decode(), feed

        readers = {
            "model.json": file_reader(os.path.join(root, "network", "model.json"),
                                      lambda: kavo.Network._load_from_path(os.path.join(root, "network"), "n")),
            "manifest.json": file_reader(os.path.join(root, "dataset", "manifest.json"),
                                         lambda: data.FileDataset.open(os.path.join(root, "dataset"))),
            "split.json": file_reader(os.path.join(root, "split.json"),
                                      lambda: data.DatasetSplitManifest.load(os.path.join(root, "split.json"))),
        }
        for name in ("TrainingProgram", "TrainingPhase", "TrainingStep", "TrainingInputBinding"):
            deserialize = getattr(training, name).deserialize
            readers[name] = ('{"name": "x", "steps": [], "phases": []}',
                             lambda content, deserialize=deserialize: deserialize(content.decode("utf-8", "replace")))
        counts = {}
        for case in range(arguments.cases):
            name = rng.choice(sorted(readers))
            valid, feed = readers[name]
            try:
                feed(mutate(rng, valid))
                outcome = "accepted"
            except ALLOWED as error:
                str(error).encode("utf-8")
                outcome = type(error).__name__
            except Exception as error:
                raise SystemExit(f"{name}: {type(error).__name__}: {error}")
            counts[(name, outcome)] = counts.get((name, outcome), 0) + 1
        for (name, outcome), count in sorted(counts.items()):
            print(f"{name:22} {outcome:14} {count}")


if __name__ == "__main__":
    main()
