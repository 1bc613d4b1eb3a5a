"""Shared pieces of the training tests: small separable problems, the networks that learn them,
recipes over them, and numpy references of what a trained model predicts."""

import numpy as np

import kavo
from kavo import DataType
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import LabelType, SparseCategoricalCrossEntropy
from kavo.metrics import CategoricalAccuracy
from kavo.training import Trainer
from network_helpers import cpu_tensor

CLASSES = 3
FEATURES = 4


def blobs(count, seed=0, spread=0.35):
    """Three well separated clusters in four dimensions: x fp32 [count, 4], labels uint32 [count, 1]."""
    rng = np.random.default_rng(seed)
    centers = np.array([[2.0, 0.0, 0.0, 1.0], [-2.0, 1.0, 0.0, -1.0], [0.0, -2.0, 1.5, 0.0]])
    labels = rng.integers(0, CLASSES, count)
    x = centers[labels] + spread * rng.standard_normal((count, FEATURES))
    return x.astype(np.float32), labels.astype(np.uint32).reshape(count, 1)


class Classifier:
    """x [4] -> FullyConnected(3) -> softmax cross-entropy against uint32 class indices."""

    def __init__(self, name="classifier", hidden=None, input_name="x", labels_name="labels", loss_weight=None,
                 accuracy=False):
        self.network = network = kavo.Network(name)
        self.x_input = NetworkInput(network, input_name, [FEATURES], DataType.fp32)
        self.labels_input = NetworkInput(network, labels_name, [1], DataType.uint32)
        x = self.x_input.get_feature_output()
        labels = self.labels_input.get_feature_output()
        features = x
        self.layers = []
        if hidden:
            self.hidden = FullyConnected(network, x, hidden, activation=None)
            self.layers.append(self.hidden)
            features = self.hidden.get_feature_output()
        self.output = FullyConnected(network, features, CLASSES, activation=None)
        self.layers.append(self.output)
        options = {} if loss_weight is None else {"loss_weight": loss_weight}
        self.loss = SparseCategoricalCrossEntropy(network, self.output.get_feature_output(), labels, CLASSES, **options)
        NetworkOutput(network, "logits", self.output.get_feature_output(), DataType.fp32)
        if accuracy:
            self.accuracy = CategoricalAccuracy(network, self.output.get_feature_output(), labels, LabelType.index, CLASSES)
        self.input_name = input_name


def recipe(count=240, train=160, validate=None, batch_size=32, seed=0, test=None, dataset=None, **options):
    """A TrainingData over blobs: the first `train` examples train, the rest validate (and test)."""
    if dataset is None:
        x, labels = blobs(count, seed)
        dataset = NumpyDataset({"x": x, "labels": labels})
    validate = count - train if validate is None else validate
    manifest_options = {}
    if test is not None:
        manifest_options["test_indices"] = ExampleIndexSet.contiguous(*test)
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, train),
                                    validate_indices=ExampleIndexSet.contiguous(train, validate), **manifest_options)
    return TrainingData(dataset, manifest, BatchPolicy(batch_size, random_seed=seed), **options)


def trainer(model, data, optimizer=None, **options):
    options.setdefault("stats_interval_s", 1e9)
    optimizer = optimizer or kavo.optimizers.Adam(0.05)
    return Trainer(network=model.network, optimizer=optimizer, data=data, **options)


def predict(trainer_object, x, output="logits", input_name="x"):
    """The trained model's outputs for x, by inference on the trainer's placement (padded batches)."""
    placed = kavo._kavo._testing.trainer_placed_network(trainer_object)
    batch = placed.get_stamped_network(0).get_batch_size()
    rows = []
    for start in range(0, len(x), batch):
        chunk = x[start:start + batch]
        padded = np.concatenate([chunk, np.repeat(chunk[-1:], batch - len(chunk), axis=0)])
        inputs = {input_name: cpu_tensor(padded), "labels": cpu_tensor(np.zeros((batch, 1)), DataType.uint32)}
        rows.append(placed.infer(inputs)[output].numpy()[:len(chunk)].astype(np.float64))
    return np.concatenate(rows)


def cross_entropy(logits, labels):
    """Mean softmax cross-entropy of class indices, in float64."""
    shifted = logits - logits.max(axis=1, keepdims=True)
    log_probabilities = shifted - np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    return float(-log_probabilities[np.arange(len(labels)), labels.reshape(-1)].mean())


def accuracy(logits, labels):
    return float((logits.argmax(axis=1) == labels.reshape(-1)).mean())
