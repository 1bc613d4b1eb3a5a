"""Reported losses and the gradients the losses send back, against numpy."""

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy, CategoricalCrossEntropy, LossShape, SparseCategoricalCrossEntropy
from network_helpers import NUMPY_TYPES, finite_difference, infer, parameter_gradient, parameter_value, train_step

BATCH = 4
CLASSES = 5


def log_softmax(z):
    shifted = z - z.max(axis=-1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))


def bce(z, y):
    return np.maximum(z, 0) - z * y + np.log1p(np.exp(-np.abs(z)))


def cce(z, y):
    return -y * log_softmax(z)


def scce(z, ids, ignore_index=None, mask=None):
    ids = ids.reshape(z.shape[:-1]).astype(np.int64)
    keep = np.ones(ids.shape, bool)
    if ignore_index is not None:
        keep &= ids != ignore_index
    if mask is not None:
        keep &= mask.reshape(ids.shape) > 0.5
    picked = np.take_along_axis(log_softmax(z), np.where(keep, ids, 0)[..., None], axis=-1)[..., 0]
    return np.where(keep, -picked, 0.0)


def report(raw, shape, valid):
    raw = raw.copy()
    raw[valid:] = 0
    per_example = raw.reshape(len(raw), -1).sum(axis=1)
    if shape is LossShape.batch:
        return per_example[:valid].mean(keepdims=True)
    if shape is LossShape.per_example:
        return per_example[:, None]
    if shape is LossShape.per_output:
        return raw[:valid].mean(axis=0)
    return raw


class LossCase:
    def __init__(self, kind, predictions_shape, data_type=DataType.fp32, predictions_input=True, label_type=DataType.uint32,
                 **options):
        self.kind, self.options = kind, options
        self.network = network = kavo.Network(kind)
        self.predictions_shape = predictions_shape
        self.data_type = data_type
        p = NetworkInput(network, "predictions", predictions_shape, data_type).get_feature_output() if predictions_input else None
        self.mask = None
        if kind == "sparse":
            y = NetworkInput(network, "labels", predictions_shape[:-1] or [1], label_type).get_feature_output()
            if options.get("mask"):
                self.mask = NetworkInput(network, "mask", predictions_shape[:-1], DataType.fp32).get_feature_output()
        else:
            y = NetworkInput(network, "labels", predictions_shape, data_type).get_feature_output()
        self.p, self.y, self.label_type = p, y, label_type

    def add(self, shape, predictions=None):
        options = {"loss_data_type": self.data_type, "reported_loss_shape": shape}
        if "loss_weight" in self.options:
            options["loss_weight"] = self.options["loss_weight"]
        predictions = predictions or self.p
        if self.kind == "binary":
            return BinaryCrossEntropy(self.network, predictions, self.y, **options)
        if self.kind == "categorical":
            return CategoricalCrossEntropy(self.network, predictions, self.y, **options)
        if "ignore_index" in self.options:
            options["ignore_index"] = self.options["ignore_index"]
        return SparseCategoricalCrossEntropy(self.network, predictions, self.y, CLASSES, mask=self.mask, **options)

    def data(self, rng):
        z = rng.standard_normal([BATCH] + self.predictions_shape) * 2
        inputs = {"predictions": (z, self.data_type)}
        if self.kind == "binary":
            y = rng.random(z.shape)
            inputs["labels"] = (y, self.data_type)
        elif self.kind == "categorical":
            y = rng.random(z.shape)
            y /= y.sum(axis=-1, keepdims=True)
            inputs["labels"] = (y, self.data_type)
        else:
            y = rng.integers(0, CLASSES, [BATCH] + (self.predictions_shape[:-1] or [1]))
            if "ignore_index" in self.options:
                y.flat[::3] = self.options["ignore_index"]
            inputs["labels"] = (y, self.label_type)
            if self.mask is not None:
                inputs["mask"] = (rng.random([BATCH] + self.predictions_shape[:-1]), DataType.fp32)
        cast = NUMPY_TYPES[self.data_type]
        return {k: (v[0].astype(cast).astype(np.float64) if v[1] == self.data_type else v[0], v[1]) for k, v in inputs.items()}

    def raw(self, z, inputs):
        y = inputs["labels"][0]
        if self.kind == "binary":
            return bce(z, y)
        if self.kind == "categorical":
            return cce(z, y)
        mask = inputs["mask"][0] if "mask" in inputs else None
        return scce(z, y, self.options.get("ignore_index"), mask).reshape(len(z), *(self.predictions_shape[:-1] or [1]))


KINDS = [
    ("binary", [3], {}),
    ("binary", [2, 3], {}),
    ("categorical", [CLASSES], {}),
    ("categorical", [2, CLASSES], {}),
    ("sparse", [CLASSES], {}),
    ("sparse", [3, CLASSES], {}),
    ("sparse", [3, CLASSES], {"ignore_index": 1}),
    ("sparse", [3, CLASSES], {"mask": True}),
    ("sparse", [3, CLASSES], {"ignore_index": 300, "loss_weight": 0.5}),
    ("sparse", [3, CLASSES], {"label_type": DataType.uint8, "ignore_index": 255}),
    ("sparse", [CLASSES], {"label_type": DataType.uint16}),
]
REPORTED = [LossShape.batch, LossShape.per_example, LossShape.per_output, LossShape.raw]


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 3e-3)])
@pytest.mark.parametrize("kind, shape, options", KINDS)
def test_reported_losses(kind, shape, options, data_type, tolerance):
    case = LossCase(kind, shape, data_type, **options)
    for reported in REPORTED:
        NetworkOutput(case.network, reported.name, case.add(reported).get_loss(), DataType.fp32)
    none = case.add(LossShape.none)
    placed = case.network.place(BATCH)
    inputs = case.data(np.random.default_rng(7))
    raw = case.raw(inputs["predictions"][0], inputs)
    for valid, outputs in [(BATCH, infer(placed, inputs)), (BATCH - 1, train_step(placed, inputs, num_valid_examples=BATCH - 1))]:
        for reported in REPORTED:
            expected = report(raw, reported, valid)
            assert outputs[reported.name].shape == expected.shape, reported
            np.testing.assert_allclose(outputs[reported.name], expected, rtol=tolerance, atol=tolerance, err_msg=reported.name)
    with pytest.raises(RuntimeError, match="was configured with LossShape::NONE"):
        none.get_loss()


@pytest.mark.parametrize("kind, shape, options", KINDS)
def test_gradient_reaching_the_logits(kind, shape, options):
    """Logits made by a linear layer: its weight gradient is the logits gradient carried back."""
    case = LossCase(kind, shape, predictions_input=False, **options)
    features = 6
    x = NetworkInput(case.network, "x", shape[:-1] + [features], DataType.fp32).get_feature_output()
    layer = FullyConnected(case.network, x, shape[-1], has_bias=False, activation=None,
                           preserve_prefix_dimensions=len(shape) > 1, weights_initializer=UniformRandom(-1, 1))
    case.add(LossShape.batch, layer.get_feature_output())
    placed = case.network.place(BATCH)
    rng = np.random.default_rng(8)
    inputs = case.data(rng)
    del inputs["predictions"]
    inputs["x"] = rng.standard_normal([BATCH] + shape[:-1] + [features])
    w = parameter_value(layer, placed, "weights")
    weight = options.get("loss_weight", 1.0)

    def objective(candidate, valid=BATCH):
        raw = case.raw(inputs["x"][:valid] @ candidate, {k: (v[0][:valid], v[1]) for k, v in inputs.items()})
        return weight * raw.reshape(valid, -1).sum(axis=1).mean()

    for valid in (BATCH, 2):
        train_step(placed, inputs, num_valid_examples=valid)
        expected = finite_difference(lambda candidate: objective(candidate, valid), w)
        np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), expected, rtol=1e-4, atol=1e-7)


def test_fp16_logits_gradient():
    case = LossCase("categorical", [CLASSES], DataType.fp16, predictions_input=False)
    x = NetworkInput(case.network, "x", [6], DataType.fp16).get_feature_output()
    layer = FullyConnected(case.network, x, CLASSES, has_bias=False, activation=None, weights_initializer=UniformRandom(-1, 1))
    case.add(LossShape.batch, layer.get_feature_output())
    placed = case.network.place(BATCH)
    rng = np.random.default_rng(9)
    inputs = case.data(rng)
    del inputs["predictions"]
    inputs["x"] = (rng.standard_normal((BATCH, 6)).astype(np.float16).astype(np.float64), DataType.fp16)
    train_step(placed, inputs)
    xv, y = inputs["x"][0], inputs["labels"][0]
    w = parameter_value(layer, placed, "weights")
    z = xv @ w
    expected = xv.T @ ((np.exp(log_softmax(z)) * y.sum(-1, keepdims=True) - y) / BATCH)
    np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), expected, rtol=2e-2, atol=2e-3)


def test_class_ids_out_of_range_are_refused():
    case = LossCase("sparse", [3, CLASSES], ignore_index=255, mask=True)
    NetworkOutput(case.network, "loss", case.add(LossShape.batch).get_loss(), DataType.fp32)
    placed = case.network.place(BATCH)
    inputs = case.data(np.random.default_rng(10))
    labels, mask = inputs["labels"][0].copy(), inputs["mask"][0].copy()
    labels[1, 2], mask[1, 2] = 9, 1.0
    with pytest.raises(RuntimeError) as error:
        infer(placed, {**inputs, "labels": (labels, DataType.uint32), "mask": (mask, DataType.fp32)})
    assert str(error.value) == "SparseCategoricalCrossEntropy: class id 9 of example 1, position 2 is not below num_classes 5."
    # Ignored, masked and padded positions may hold any id; the placement keeps working.
    labels[1, 2], labels[0, 0], labels[3, 1] = 255, 77, 12
    mask[0, 0] = 0.0
    reference_labels = labels.copy()
    reference_labels[3] = 0  # the padded example's ids never matter
    expected = report(case.raw(inputs["predictions"][0], {**inputs, "labels": (reference_labels, None), "mask": (mask, None)}),
                      LossShape.batch, 3)
    outputs = train_step(placed, {**inputs, "labels": (labels, DataType.uint32), "mask": (mask, DataType.fp32)}, num_valid_examples=3)
    np.testing.assert_allclose(outputs["loss"], expected, rtol=1e-5)
