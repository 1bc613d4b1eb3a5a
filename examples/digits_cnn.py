"""A convolutional digit classifier, from training to predictions in a new placement.

The journey: a network of convolution, batch normalisation, pooling and dropout; training,
validation and test splits of one NumpyDataset; a Trainer that keeps the epoch with the best
validation accuracy (model selection) and stops once validation stops improving (early
completion); the kept network saved to a directory; loaded again, placed for inference and asked
for predictions of the test images, a last short batch included.

The trained values live in the trainer's own placement: placing the original Network again would
start from its initializers. Predictions come from the saved network (save_model ->
Network._load_from_path -> place -> infer), here as a new process would do it.

The data are the 1,797 8x8 handwritten digits that scikit-learn ships inside its package.
"""

import tempfile

import numpy as np
from sklearn.datasets import load_digits

import kavo
from kavo import DataType
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import (BatchNormalization, Convolution2d, DropOut, Flatten, FullyConnected, NetworkInput, NetworkOutput,
                         Pooling)
from kavo.losses import LabelType, SparseCategoricalCrossEntropy
from kavo.metrics import CategoricalAccuracy
from kavo.physical import DeviceType, PhysicalTensor, Placement
from kavo.training import EarlyCompletionPolicy, Trainer

CLASSES = 10
CPU = Placement(DeviceType.cpu)


def load_images(count=None, seed=0):
    """Images fp32 [n, 1, 8, 8] in [0, 1] and uint32 labels [n, 1], in a fixed shuffled order."""
    digits = load_digits()
    order = np.random.default_rng(seed).permutation(len(digits.target))[:count]
    images = (digits.images[order] / 16.0).astype(np.float32).reshape(-1, 1, 8, 8)
    return images, digits.target[order].astype(np.uint32).reshape(-1, 1)


def build_network(channels=16):
    # Shapes omit the batch axis: an image is [channels, height, width].
    network = kavo.Network("digits_cnn")
    images = NetworkInput(network, "images", [1, 8, 8], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    features = Convolution2d(network, images, channels, 3, 3, padding="same").get_feature_output()  # ReLU by default
    features = BatchNormalization(network, features).get_feature_output()
    features = Pooling(network, features, Pooling.Type.max, 2, 2, vertical_stride=2, horizontal_stride=2).get_feature_output()
    features = Flatten(network, features, 1).get_feature_output()  # [channels * 4 * 4]
    features = DropOut(network, features, 0.2).get_feature_output()  # training passes only
    logits = FullyConnected(network, features, CLASSES, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, labels, CLASSES)
    CategoricalAccuracy(network, logits, labels, LabelType.index, CLASSES)
    NetworkOutput(network, "logits", logits, DataType.fp32)
    return network


def cpu_tensor(array, data_type):
    tensor = PhysicalTensor(CPU, PhysicalTensor.Descriptor(data_type, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def predict(placed, images, batch_size):
    """Logits of every image. infer takes every network input, the labels too (zeros will do: the
    loss and metric of an inference placement compute nothing), at the placement's batch size: a
    last short batch is padded by repeating its last image and the padding rows are dropped."""
    logits = []
    for start in range(0, len(images), batch_size):
        chunk = images[start:start + batch_size]
        padded = np.concatenate([chunk, np.repeat(chunk[-1:], batch_size - len(chunk), axis=0)])
        outputs = placed.infer({"images": cpu_tensor(padded, DataType.fp32),
                                "labels": cpu_tensor(np.zeros((batch_size, 1)), DataType.uint32)})
        logits.append(outputs["logits"].numpy()[:len(chunk)].copy())
    return np.concatenate(logits)


def main(count=None, epochs=30, batch_size=32, directory=None, verbose=True):
    images, labels = load_images(count)
    total = len(labels)
    train, validate = int(total * 0.7), int(total * 0.15)
    test = total - train - validate
    dataset = NumpyDataset({"images": images, "labels": labels})
    splits = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, train),
                                  validate_indices=ExampleIndexSet.contiguous(train, validate),
                                  test_indices=ExampleIndexSet.contiguous(train + validate, test))
    data = TrainingData(dataset, splits, BatchPolicy(batch_size, random_seed=1), dataset_name="digits")

    # Model selection: the epoch with the highest score is the one save_model writes. Return None
    # for "no score" (a constant would make every epoch tie, and the first epoch would be kept).
    def validation_accuracy(context):
        return context["validate"]["metrics"].get("categorical_accuracy")

    # Early completion: called after every epoch with these four values; True ends the fit.
    def stalled(validation_loss, training_loss, epoch, epochs_since_improvement):
        return epochs_since_improvement >= 4

    directory = directory or tempfile.mkdtemp(prefix="kavo-digits-")
    saved = f"{directory}/digits_cnn"
    trainer = Trainer(network=build_network(), optimizer=kavo.optimizers.Adam(0.005), data=data,
                      stats_interval_s=5.0 if verbose else 1e9, model_selection_score=validation_accuracy)
    result = trainer.fit(epochs, early_completion_policies=[EarlyCompletionPolicy(stalled)])
    trainer.save_model(saved)

    # What a new process does: load the saved network and place it for inference, at any batch size.
    loaded = kavo.Network._load_from_path(saved, "digits_cnn")
    placed = loaded.place(batch_size=batch_size, inference_only=True)
    test_images, test_labels = images[train + validate:], labels[train + validate:, 0]
    predictions = predict(placed, test_images, batch_size).argmax(axis=1)
    accuracy = float((predictions == test_labels).mean())

    best = result.best_model_selection
    if verbose:
        how = "stopped early" if result.early_completed else "ran every epoch"
        print(f"trained {result.completed_epoch} epochs ({how}); kept epoch {result.selected_epoch}")
        print(f"  validation accuracy {best['validate']['metrics']['categorical_accuracy']:.4f}"
              f"  test accuracy {best['test']['metrics']['categorical_accuracy']:.4f} (trainer),"
              f" {accuracy:.4f} (loaded network, {test} images)")
    return {"result": result, "test_accuracy": accuracy, "test_count": test,
            "trainer_test_accuracy": best["test"]["metrics"]["categorical_accuracy"]}


if __name__ == "__main__":
    main()
