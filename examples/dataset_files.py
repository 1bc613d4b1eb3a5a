"""Dataset files: written once, trained from, and a fit resumed in a new trainer.

A DatasetWriter writes examples into a dataset directory (shards of fixed-size records, described
by a DatasetLayout); FileDataset.open reads it back, and a TrainingData recipe over it trains like
any dataset. The splits are saved beside the data, so that every later session trains and
validates on the same examples.

The first trainer fits a few epochs and saves its model with the optimizer's state (Adam's moments
and step count). A second trainer, as a new session would make it, loads the saved network, gets
an optimizer of the same class and resumes: its fit continues from the saved moments.
"""

import pathlib
import tempfile

import numpy as np

import kavo
from kavo import DataType
from kavo.data import (BatchPolicy, DatasetLayout, DatasetSplitManifest, DatasetWriter, ExampleIndexSet, FileDataset,
                       TensorLayout, TrainingData)
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import LabelType, SparseCategoricalCrossEntropy
from kavo.metrics import CategoricalAccuracy
from kavo.training import Trainer

FEATURES, CLASSES = 8, 4


def write_dataset(path, count, seed=0):
    """Points around four centres, written in shards of 256 examples, 100 at a time."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CLASSES, FEATURES))
    layout = DatasetLayout({"x": TensorLayout([FEATURES], DataType.fp32), "labels": TensorLayout([1], DataType.uint32)})
    with DatasetWriter(path, layout, examples_per_shard=256, expected_num_examples=count) as writer:
        for start in range(0, count, 100):
            n = min(100, count - start)
            labels = rng.integers(0, CLASSES, n)
            x = centres[labels] + rng.standard_normal((n, FEATURES))
            writer.write_indexed_examples({"x": x.astype(np.float32), "labels": labels.astype(np.uint32).reshape(n, 1)})
    return path


def build_network():
    network = kavo.Network("points")
    x = NetworkInput(network, "x", [FEATURES], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    hidden = FullyConnected(network, x, 32).get_feature_output()
    logits = FullyConnected(network, hidden, CLASSES, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, labels, CLASSES)
    CategoricalAccuracy(network, logits, labels, LabelType.index, CLASSES)
    NetworkOutput(network, "logits", logits, DataType.fp32)
    return network


def recipe(dataset_path, splits_path, batch_size):
    dataset = FileDataset.open(dataset_path)
    return TrainingData(dataset, DatasetSplitManifest.load(splits_path), BatchPolicy(batch_size, random_seed=7))


def main(count=2000, epochs=4, resumed_epochs=4, batch_size=64, directory=None, verbose=True):
    directory = pathlib.Path(directory or tempfile.mkdtemp(prefix="kavo-files-"))
    dataset_path = write_dataset(directory / "points", count)
    dataset = FileDataset.open(dataset_path)
    train = int(dataset.num_examples * 0.8)
    splits = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, train),
                                  validate_indices=ExampleIndexSet.contiguous(train, dataset.num_examples - train))
    splits.save(directory / "splits.json")

    # First session: train, then save the model with its optimizer state.
    stats = 5.0 if verbose else 1e9
    first = Trainer(network=build_network(), optimizer=kavo.optimizers.Adam(0.01),
                    data=recipe(dataset_path, directory / "splits.json", batch_size), stats_interval_s=stats)
    before = first.fit(epochs)
    first.save_model(directory / "model", save_optimizer_state=True)

    # Later session: load the model, give it an optimizer of the same class, resume.
    loaded = kavo.Network._load_from_path(str(directory / "model"), "points")
    resumed = Trainer(network=loaded, optimizer=kavo.optimizers.Adam(0.01),
                      data=recipe(dataset_path, directory / "splits.json", batch_size), stats_interval_s=stats)
    after = resumed.fit(resumed_epochs)
    if verbose:
        print(f"{dataset.num_examples} examples in {dataset_path}")
        for name, result in (("first fit", before), ("resumed fit", after)):
            print(f"{name}: validation loss {result.final_validation_loss:.4f}, accuracy "
                  f"{result.final_validation_stats.metrics['categorical_accuracy']:.4f}")
    return {"before": before, "after": after, "num_examples": dataset.num_examples}


if __name__ == "__main__":
    main()
