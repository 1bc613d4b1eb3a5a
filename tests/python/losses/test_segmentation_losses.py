"""kavo.losses.segmentation: construction checks, reported values and gradients against numpy."""

import json

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import LossShape
from kavo.losses.segmentation import DiceLoss, FocalTverskyLoss, TverskyLoss
from loss_harness import BATCH, LossInput, check_gradients, check_reports, check_saved_network, layer_count

CLASSES = [DiceLoss, TverskyLoss, FocalTverskyLoss]


@pytest.fixture
def net():
    return kavo.Network("segmentation")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def describe(data_type, dimensions):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_classes_and_docstrings():
    assert kavo.losses.segmentation.__doc__ == "Kavo segmentation losses"
    assert [n for n in vars(kavo.losses.segmentation) if not n.startswith("_")] == ["DiceLoss", "TverskyLoss", "FocalTverskyLoss"]
    summaries = {DiceLoss: "Soft Dice loss over dense probability tensors.", TverskyLoss: "Tversky loss over dense probability tensors.",
                 FocalTverskyLoss: "Focal Tversky loss over dense probability tensors."}
    for cls, summary in summaries.items():
        assert cls.__module__ == "kavo.losses.segmentation" and cls.__doc__.startswith("\n" + summary + "\n")
    assert FocalTverskyLoss.__init__.__doc__.endswith("Construct a focal Tversky loss.")


def test_defaults_and_positional_parameters(net):
    p, y = tensor(net, [3, 4]), tensor(net, [3, 4], DataType.uint8)
    focal = FocalTverskyLoss(net, p, y)
    assert (focal.alpha, focal.beta, focal.gamma, focal.smooth) == (0.30000001192092896, 0.699999988079071, 0.75, 1.0)
    tversky = TverskyLoss(net, p, y, 0.7, 0.3)
    assert (tversky.alpha, tversky.beta, tversky.smooth) == (0.699999988079071, 0.30000001192092896, 1.0)
    assert (TverskyLoss(net, p, y).alpha, DiceLoss(net, p, y).smooth) == (0.5, 1.0)


@pytest.mark.parametrize("label_type", [DataType.bool, DataType.uint8, DataType.uint16, DataType.uint32, DataType.fp16, DataType.fp32])
def test_dice_label_types(net, label_type):
    loss = DiceLoss(net, tensor(net, [3, 64, 64], DataType.fp16), tensor(net, [3, 64, 64], label_type))
    assert loss.get_loss().get_data_type() == DataType.fp16 and loss.get_loss().get_dimensions() == [1]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("predictions, labels, options, message", [
    ([3, 64, 64], [3, 64, 32], {}, ": labels dimensions " + describe("fp32", [3, 64, 32]) + " must match predictions dimensions " +
     describe("fp32", [3, 64, 64])),
    (([4], DataType.fp64), ([4], DataType.int32), {}, ": predictions must use fp16 or fp32 dtype"),
    ([4], ([4], DataType.int32), {}, ": labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype"),
    ([4], ([4], DataType.uint64), {}, ": labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype"),
    ([4], ([4], DataType.fp64), {}, ": labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype"),
    ([4], ([4], DataType.int32), {"smooth": -1.0}, ": labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype"),
    ([4], [4], {"smooth": -1.0}, ": smooth must be non-negative"),
    ([4], [4], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_shared_checks(net, cls, predictions, labels, options, message):
    p, y = (tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (predictions, labels))
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, p, y, **options)
    assert str(error.value) == cls.__name__ + " instance" + message and layer_count(net) == before


@pytest.mark.parametrize("cls, options, message", [
    (TverskyLoss, {"alpha": -0.1}, ": alpha must be non-negative"),
    (TverskyLoss, {"beta": -0.1}, ": beta must be non-negative"),
    (FocalTverskyLoss, {"gamma": 0.0}, ": gamma must be greater than zero"),
    (FocalTverskyLoss, {"alpha": -1.0, "gamma": 0.0}, ": alpha must be non-negative"),
])
def test_parameter_checks(net, cls, options, message):
    with pytest.raises(ValueError) as error:
        cls(net, tensor(net, [4]), tensor(net, [4]), **options)
    assert str(error.value) == cls.__name__ + " instance" + message


@pytest.mark.parametrize("cls, options", [(DiceLoss, {}), (TverskyLoss, {"alpha": 0.0, "beta": 0.0}), (FocalTverskyLoss, {"smooth": 0.0})])
def test_zero_parameters_accepted(net, cls, options):
    p, y = tensor(net, [4]), tensor(net, [4])
    loss = cls(net, p, y, **options)
    assert loss.get_predictions() == p and loss.get_labels() == y
    saved = [layer for layer in json.loads(net.get_architecture_json())["layers"] if "predictions" in layer]
    assert len(saved) == 1 and {key: saved[0][key] for key in options} == options


@pytest.mark.parametrize("cls, parameter, check", [(DiceLoss, "smooth", "_smooth >= 0.0f"), (TverskyLoss, "beta", "_beta >= 0.0f"),
                                                   (FocalTverskyLoss, "gamma", "_gamma > 0.0f")])
def test_nan_parameters_and_identical_tensors(net, raises_check, cls, parameter, check):
    with raises_check(check):
        cls(net, tensor(net, [4]), tensor(net, [4]), **{parameter: float("nan")})
    p = tensor(net, [4])
    before = layer_count(net)
    with raises_check("_predictions.value() != _labels.value()", "build"):
        cls(net, p, p)
    assert layer_count(net) == before


def groups(x):
    """[batch, N] -> [batch, 1, N]; [batch, C, ...] -> [batch, C, spatial]."""
    return x[:, None, :] if x.ndim == 2 else x.reshape(x.shape[0], x.shape[1], -1)


def counts(d):
    p, y = groups(d["predictions"]), groups(d["labels"])
    return (p * y).sum(-1), (p * (1 - y)).sum(-1), ((1 - p) * y).sum(-1), p.sum(-1), y.sum(-1)


def dice(d, smooth=0.5):
    tp, _, _, sp, sy = counts(d)
    return 1 - (2 * tp + smooth) / (sp + sy + smooth)


def tversky_index(d, alpha, beta, smooth):
    tp, fp, fn, _, _ = counts(d)
    return (tp + smooth) / (tp + alpha * fp + beta * fn + smooth)


def tversky(d):
    return 1 - tversky_index(d, 0.7, 0.2, 0.5)


def focal_tversky(d):
    return (1 - tversky_index(d, 0.4, 0.6, 0.25)) ** 1.5


RNG = np.random.default_rng(41)
OPTIONS = {DiceLoss: {"smooth": 0.5}, TverskyLoss: {"alpha": 0.7, "beta": 0.2, "smooth": 0.5},
           FocalTverskyLoss: {"alpha": 0.4, "beta": 0.6, "gamma": 1.5, "smooth": 0.25}}
REFERENCES = {DiceLoss: dice, TverskyLoss: tversky, FocalTverskyLoss: focal_tversky}


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 3e-3)])
@pytest.mark.parametrize("dimensions, label_type", [([6], DataType.uint8), ([3, 2, 2], DataType.bool), ([2, 5], DataType.fp32)])
@pytest.mark.parametrize("cls", CLASSES)
def test_values(cls, dimensions, label_type, data_type, tolerance):
    loss_inputs = [LossInput("predictions", dimensions, data_type), LossInput("labels", dimensions, label_type)]
    data = {"predictions": RNG.random([BATCH] + dimensions), "labels": RNG.integers(0, 2, [BATCH] + dimensions)}
    if label_type == DataType.fp32:
        data["labels"] = RNG.random([BATCH] + dimensions)
    raw_shape = [1] if len(dimensions) == 1 else [dimensions[0]]
    check_reports(loss_inputs, lambda net, t, shape: cls(net, t["predictions"], t["labels"], loss_data_type=data_type, reported_loss_shape=shape,
                                                   **OPTIONS[cls]),
                  data, REFERENCES[cls], tolerance, raw_shape=raw_shape)


@pytest.mark.parametrize("cls", CLASSES)
def test_gradients(cls):
    loss_inputs = [LossInput("predictions", [2, 5], differentiable=True), LossInput("labels", [2, 5], DataType.uint8)]
    data = {"labels": RNG.integers(0, 2, [BATCH, 2, 5])}
    check_gradients(loss_inputs, lambda net, t, shape: cls(net, t["predictions"], t["labels"], reported_loss_shape=shape, **OPTIONS[cls]),
                    data, REFERENCES[cls], squash=True)


def test_focal_tversky_of_a_perfect_overlap_is_zero():
    """(1 - index) ** gamma with gamma < 1 at a perfect overlap: zero, not NaN."""
    loss_inputs = [LossInput("predictions", [4]), LossInput("labels", [4])]
    ones = np.ones([BATCH, 4])
    check_reports(loss_inputs, lambda net, t, shape: FocalTverskyLoss(net, t["predictions"], t["labels"], reported_loss_shape=shape),
                  {"predictions": ones, "labels": ones}, lambda d: np.zeros([BATCH, 1]), 1e-12)


def test_saved_network(tmp_path):
    loss_inputs = [LossInput("predictions", [2, 5]), LossInput("labels", [2, 5], DataType.uint8)]

    def add_losses(net, t):
        return {"dice": DiceLoss(net, t["predictions"], t["labels"], 0.5, loss_weight=2.0).get_loss(),
                "tversky": TverskyLoss(net, t["predictions"], t["labels"], 0.7, 0.2, 0.5, DataType.fp16, LossShape.raw).get_loss(),
                "focal": FocalTverskyLoss(net, t["predictions"], t["labels"], 0.4, 0.6, 1.5, 0.25,
                                          reported_loss_shape=LossShape.per_output).get_loss()}
    check_saved_network(tmp_path, loss_inputs, add_losses, {"predictions": RNG.random([BATCH, 2, 5]),
                                                      "labels": RNG.integers(0, 2, [BATCH, 2, 5])})
