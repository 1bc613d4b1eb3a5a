"""kavo end to end: train a classifier of handwritten digits and report its accuracy.

The data are the 1,797 8x8 handwritten digits that scikit-learn ships inside its package (no
download). A two-layer network is trained with a Trainer on a NumpyDataset split into training,
validation and test populations; the trainer prints its progress, keeps the epoch with the best
validation accuracy and stops early when the validation loss stops improving.
"""

import time

import numpy as np
from sklearn.datasets import load_digits

import kavo
from kavo import DataType, activations
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import LabelType, SparseCategoricalCrossEntropy
from kavo.metrics import CategoricalAccuracy
from kavo.training import EarlyCompletionPolicy, Trainer

CLASSES = 10


def load_data(seed=0):
    """Digits as fp32 pixels in [0, 1] and uint32 labels, in a fixed shuffled order."""
    digits = load_digits()
    order = np.random.default_rng(seed).permutation(len(digits.target))
    pixels = (digits.data[order] / 16.0).astype(np.float32)
    labels = digits.target[order].astype(np.uint32).reshape(-1, 1)
    return pixels, labels


def build_network():
    network = kavo.Network("digits")
    pixels = NetworkInput(network, "pixels", [64], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    hidden = FullyConnected(network, pixels, 64, activation=activations.Relu()).get_feature_output()
    logits = FullyConnected(network, hidden, CLASSES, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, labels, CLASSES)
    CategoricalAccuracy(network, logits, labels, LabelType.index, CLASSES)
    NetworkOutput(network, "logits", logits, DataType.fp32)
    return network


def main():
    print(f"kavo {kavo.__version__} ({kavo.__git_version__})")
    pixels, labels = load_data()
    total = len(labels)
    train, validate = 1297, 250
    dataset = NumpyDataset({"pixels": pixels, "labels": labels})
    splits = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, train),
                                  validate_indices=ExampleIndexSet.contiguous(train, validate),
                                  test_indices=ExampleIndexSet.contiguous(train + validate, total - train - validate))
    data = TrainingData(dataset, splits, BatchPolicy(32, random_seed=1), dataset_name="digits")
    print(f"digits: {train} training, {validate} validation and {total - train - validate} test examples of 8x8 pixels")

    def validation_accuracy(context):
        return context["validate"]["metrics"].get("categorical_accuracy")

    # Stop once the validation loss has not improved for four epochs.
    def stalled(validation_loss, training_loss, epoch, epochs_since_improvement):
        return epochs_since_improvement >= 4

    trainer = Trainer(network=build_network(), optimizer=kavo.optimizers.Adam(0.005), data=data, stats_interval_s=0.05,
                      model_selection_score=validation_accuracy)
    start = time.perf_counter()
    result = trainer.fit(30, early_completion_policies=[EarlyCompletionPolicy(stalled)])
    seconds = time.perf_counter() - start

    how = "stopped early" if result.early_completed else "ran every epoch"
    print(f"\ntrained {result.completed_epoch} epochs in {seconds:.1f} s ({how}); kept epoch {result.selected_epoch}, "
          f"whose validation accuracy was {result.best_score:.4f}")
    best = result.best_model_selection
    test = best["test"]
    print(f"  validation: loss {best['validation_loss']:.4f}  accuracy {best['validate']['metrics']['categorical_accuracy']:.4f}")
    print(f"  test:       loss {test['loss']:.4f}  accuracy {test['metrics']['categorical_accuracy']:.4f}")


if __name__ == "__main__":
    main()
