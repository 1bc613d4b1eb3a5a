"""Construction of the regression losses: signatures, defaults, checks and their messages."""

import json
import math

import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import (MAE, MAPE, MSE, AsymmetricPowerLoss, ExpectileLoss, HuberLoss, Loss, LossShape, MeanPowerError,
                         QuantileLoss, SmoothL1Loss)

POINTWISE = [MSE, MAE, MeanPowerError]
ASYMMETRIC = [QuantileLoss, ExpectileLoss, AsymmetricPowerLoss]
ROBUST = [HuberLoss, SmoothL1Loss]
ALL = POINTWISE + [MAPE] + ASYMMETRIC + ROBUST


@pytest.fixture
def net():
    return kavo.Network("regression")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def describe(dimensions, data_type="fp32"):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_classes_docstrings_and_the_pinball_alias():
    for cls in ALL:
        assert cls.__module__ == "kavo.losses" and issubclass(cls, Loss)
    assert kavo.losses.PinballLoss is QuantileLoss and QuantileLoss.__name__ == "QuantileLoss"
    docs = {MSE: "Construct a MSE loss.", MAE: "Construct a MAE loss.", MAPE: "Construct a MAPE loss.",
            MeanPowerError: "Construct a MeanPowerError loss.", QuantileLoss: "Construct a Quantile / pinball loss.",
            ExpectileLoss: "Construct an asymmetric squared-error expectile loss.",
            AsymmetricPowerLoss: "Construct an asymmetric absolute-power regression loss.",
            HuberLoss: "Construct a Huber loss.", SmoothL1Loss: "Construct a Smooth L1 loss."}
    for cls, doc in docs.items():
        assert cls.__init__.__doc__.endswith(doc), cls
    summaries = {MSE: "MSE loss.", MAE: "MAE loss.", MAPE: "MAPE loss.", MeanPowerError: "MeanPowerError loss.",
                 QuantileLoss: "Quantile / pinball loss.", ExpectileLoss: "Asymmetric squared-error expectile loss.",
                 AsymmetricPowerLoss: "Asymmetric absolute-power regression loss.", HuberLoss: "Huber loss.",
                 SmoothL1Loss: "Smooth L1 loss."}
    for cls, summary in summaries.items():
        assert cls.__doc__.startswith("\n" + summary + "\n"), cls
    for cls in (MSE, MAE, MeanPowerError):
        assert "loss_data_type : kavo.DataType | None, default fp16 for fp16 predictions, otherwise fp32\n" in cls.__doc__
        assert cls.__doc__.endswith("    * ``raw`` reports the unreduced pointwise loss.\n\n")
        assert "loss_weight" not in cls.__doc__ and "example_weights" not in cls.__doc__
    assert "loss_data_type : kavo.DataType | None, default same data type as predictions\n" in MAPE.__doc__
    assert "exponent : float, default 1.5\n    Power applied to abs(prediction - label). Must be >= 1.0.\n" in MeanPowerError.__doc__
    assert "loss = mean(abs(prediction - label) ** exponent)" in MeanPowerError.__doc__
    assert QuantileLoss.__doc__.rstrip().endswith("The subgradient at zero error is defined as 0.")
    assert "AsymmetricPowerLoss(level=tau, exponent=2) == ExpectileLoss(expectile=tau)" in AsymmetricPowerLoss.__doc__


def test_defaults_and_properties(net):
    p, y = tensor(net, [3]), tensor(net, [3])
    assert MeanPowerError(net, p, y).exponent == 1.5
    assert MeanPowerError(net, p, y, 2.25).exponent == 2.25
    assert kavo.losses.PinballLoss(net, p, y).quantile == 0.5
    assert QuantileLoss(net, p, y, 0.3).quantile == pytest.approx(0.3, abs=1e-7)
    assert QuantileLoss(net, p, y, 0.3).quantile == 0.30000001192092896
    assert ExpectileLoss(net, p, y).expectile == 0.5
    default_power = AsymmetricPowerLoss(net, p, y)
    assert (default_power.level, default_power.exponent) == (0.5, 1.5)
    chosen = AsymmetricPowerLoss(net, p, y, 0.25, 7.0)
    assert (chosen.level, chosen.exponent) == (0.25, 7.0)
    assert HuberLoss(net, p, y).delta == 1.0 and SmoothL1Loss(net, p, y).beta == 1.0
    assert HuberLoss(net, p, y, 1e-6).delta == pytest.approx(1e-6)
    for cls in ALL:
        loss = cls(net, p, y)
        assert loss.get_predictions() == p and loss.get_labels() == y
        assert loss.loss_weight is None and loss.example_weights is None
        assert loss.get_loss().get_dimensions() == [1]
    assert MSE(net, p, y, loss_weight=0.5).loss_weight == 0.5


@pytest.mark.parametrize("cls", ALL)
def test_keyword_only_arguments(net, cls):
    p, y = tensor(net, [3]), tensor(net, [3])
    positional = {MeanPowerError: [1.5], QuantileLoss: [0.5], ExpectileLoss: [0.5], AsymmetricPowerLoss: [0.5, 1.5],
                  HuberLoss: [1.0], SmoothL1Loss: [1.0]}.get(cls, [])
    cls(net, p, y, *positional, None, LossShape.batch)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls(net, p, y, *positional, None, LossShape.batch, 0.5)


@pytest.mark.parametrize("cls", ALL)
def test_every_reported_shape(net, cls):
    p, y = tensor(net, [4, 3]), tensor(net, [4, 3])
    dimensions = {LossShape.batch: [1], LossShape.per_example: [1], LossShape.per_output: [4, 3], LossShape.raw: [4, 3]}
    for shape, expected in dimensions.items():
        assert cls(net, p, y, reported_loss_shape=shape).get_loss().get_dimensions() == expected
    none = cls(net, p, y, reported_loss_shape=LossShape.none)
    with pytest.raises(RuntimeError) as error:
        none.get_loss()
    assert str(error.value) == (f"{cls.__name__} was configured with LossShape::NONE and does not expose a reported loss "
                                "tensor.")


def test_mape_raw_report_is_its_raw_loss(net):
    loss = MAPE(net, tensor(net, [4], DataType.fp16), tensor(net, [4], DataType.fp16), reported_loss_shape=LossShape.raw)
    assert loss.get_loss().get_dimensions() == [4] and loss.get_loss().get_data_type() == DataType.fp16
    layers = json.loads(net.get_architecture_json())["layers"]
    assert [layer["layer_type"] for layer in layers][-1] == "m_a_p_e"
    assert layers[-1]["raw_loss"]["id"] == layers[-1]["loss"]["id"]


@pytest.mark.parametrize("cls, predictions, loss_data_type, expected", [
    (MSE, DataType.fp16, None, DataType.fp16), (MSE, DataType.bf16, None, DataType.fp32),
    (MAE, DataType.fp8_e4m3, None, DataType.fp32), (MeanPowerError, DataType.fp8_e5m2, None, DataType.fp32),
    (QuantileLoss, DataType.fp16, None, DataType.fp16), (ExpectileLoss, DataType.fp16, DataType.fp32, DataType.fp32),
    (AsymmetricPowerLoss, DataType.fp16, None, DataType.fp16), (AsymmetricPowerLoss, DataType.bf16, None, DataType.fp32),
    (MAPE, DataType.bf16, None, DataType.bf16), (MAPE, DataType.fp32, DataType.bf16, DataType.bf16),
    (HuberLoss, DataType.fp16, None, DataType.fp16), (SmoothL1Loss, DataType.bf16, DataType.fp32, DataType.fp32),
])
def test_loss_data_type(net, cls, predictions, loss_data_type, expected):
    loss = cls(net, tensor(net, [3], predictions), tensor(net, [3], predictions), loss_data_type=loss_data_type)
    assert loss.get_loss().get_data_type() == expected


@pytest.mark.parametrize("cls", POINTWISE + ASYMMETRIC)
@pytest.mark.parametrize("labels", [DataType.int32, DataType.bool, DataType.uint64, DataType.int8, DataType.fp8_e4m3])
def test_integer_and_boolean_labels(net, cls, labels):
    y = tensor(net, [3], labels)
    loss = cls(net, tensor(net, [3]), y)
    assert loss.get_labels() == y and loss.get_labels().get_data_type() == labels
    assert loss.get_loss().get_data_type() == DataType.fp32


@pytest.mark.parametrize("cls", POINTWISE + ASYMMETRIC)
@pytest.mark.parametrize("dimensions", [[1], [3]])
def test_example_weights_accepted(net, cls, dimensions):
    weights = tensor(net, dimensions, DataType.bf16)
    assert cls(net, tensor(net, [3]), tensor(net, [3]), example_weights=weights).get_example_weights() == weights


def regression_errors():
    # (class, kwargs, predictions (dims, type), labels (dims, type), example weights or None, message after the prefix)
    cases = []
    for cls in POINTWISE + ASYMMETRIC:
        cases += [
            (cls, {}, ([3], DataType.int32), ([3], DataType.fp32), None,
             ": predictions must use fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32 dtype."),
            (cls, {}, ([3], DataType.fp64), ([3], DataType.fp32), None,
             ": predictions must use fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32 dtype."),
            (cls, {}, ([3], DataType.fp32), ([3], DataType.fp64), None,
             ": labels must use a Kavo integer dtype, bool, fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32."),
            (cls, {"loss_data_type": DataType.bf16}, ([3], DataType.fp32), ([3], DataType.fp32), None,
             ": loss_data_type must be fp16 or fp32."),
            (cls, {"loss_data_type": DataType.fp8_e4m3}, ([3], DataType.fp32), ([3], DataType.fp32), None,
             ": loss_data_type must be fp16 or fp32."),
            (cls, {}, ([3], DataType.fp32), ([3], DataType.fp32), "predictions",
             ": example_weights must be distinct from predictions and labels."),
            (cls, {}, ([3], DataType.fp32), ([3], DataType.fp32), "labels",
             ": example_weights must be distinct from predictions and labels."),
            (cls, {}, ([3], DataType.fp32), ([3], DataType.fp32), ([1], DataType.uint8),
             ": example_weights must use fp8_e4m3, fp8_e5m2, fp16, bf16, or fp32 dtype."),
            (cls, {}, ([3], DataType.fp32), ([3], DataType.fp32), ([2], DataType.fp32),
             ": example_weights dimensions must be [1] for per-example weights or match predictions. example_weights tensor is "
             + describe([2]) + "; predictions tensor is " + describe([3]) + "."),
        ]
    for cls in POINTWISE:
        cases.append((cls, {}, ([4], DataType.fp32), ([4, 1], DataType.fp32), None,
                      ": predictions and labels dimensions must match. predictions tensor is " + describe([4])
                      + "; labels tensor is " + describe([4, 1]) + "."))
    cases.append((MAPE, {}, ([4], DataType.fp32), ([4, 1], DataType.fp32), None,
                  ": predictions and labels dimensions must match. predictions tensor is " + describe([4])
                  + "; labels tensor is " + describe([4, 1]) + "."))
    for cls in ASYMMETRIC + ROBUST:
        cases.append((cls, {}, ([8], DataType.fp32), ([4, 2], DataType.fp32), None,
                      ": labels dimensions " + describe([4, 2]) + " must match predictions dimensions " + describe([8])))
    for value in (0.999, math.nan, math.inf, -math.inf):
        cases.append((MeanPowerError, {"exponent": value}, ([3], DataType.int32), ([4], DataType.fp32), None,
                      ": exponent must be finite and greater than or equal to 1.0."))
    for name, cls in (("quantile", QuantileLoss), ("expectile", ExpectileLoss)):
        for value in (0.0, 1.0, -0.1, 1.5):
            cases.append((cls, {name: value}, ([3], DataType.fp32), ([3], DataType.fp32), None,
                          f": {name} must be greater than zero and less than one"))
        # The dimension check comes first.
        cases.append((cls, {name: 2.0}, ([4], DataType.fp32), ([3], DataType.fp32), None,
                      ": labels dimensions " + describe([3]) + " must match predictions dimensions " + describe([4])))
    for value in (0.0, 1.0, math.nan, math.inf):
        cases.append((AsymmetricPowerLoss, {"level": value}, ([3], DataType.fp32), ([3], DataType.fp32), None,
                      ": level must be finite, greater than zero, and less than one."))
    for value in (0.5, math.nan, math.inf):
        cases.append((AsymmetricPowerLoss, {"exponent": value}, ([3], DataType.fp32), ([3], DataType.fp32), None,
                      ": exponent must be finite and greater than or equal to 1.0."))
    cases.append((AsymmetricPowerLoss, {"level": 2.0, "exponent": 0.5}, ([3], DataType.fp32), ([3], DataType.fp32), None,
                  ": level must be finite, greater than zero, and less than one."))
    cases.append((AsymmetricPowerLoss, {"level": 2.0}, ([4], DataType.fp32), ([5], DataType.fp32), None,
                  ": labels dimensions " + describe([5]) + " must match predictions dimensions " + describe([4])))
    for name, cls in (("delta", HuberLoss), ("beta", SmoothL1Loss)):
        for value in (0.0, -1.0):
            cases.append((cls, {name: value}, ([3], DataType.fp32), ([3], DataType.fp32), None,
                          f": {name} must be greater than zero"))
        cases += [
            (cls, {}, ([3], DataType.bf16), ([3], DataType.bf16), None, ": loss_data_type must be fp16 or fp32"),
            (cls, {"loss_data_type": DataType.fp64}, ([3], DataType.fp32), ([3], DataType.fp32), None,
             ": loss_data_type must be fp16 or fp32"),
        ]
    return cases


@pytest.mark.parametrize("cls, kwargs, predictions, labels, weights, message", regression_errors())
def test_construction_errors(net, cls, kwargs, predictions, labels, weights, message):
    p, y = tensor(net, *predictions), tensor(net, *labels)
    if weights is not None:
        named = {"predictions": p, "labels": y}
        kwargs = dict(kwargs, example_weights=named[weights] if isinstance(weights, str) else tensor(net, *weights))
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, p, y, **kwargs)
    assert str(error.value) == cls.__name__ + " instance" + message
    assert layer_count(net) == before


def test_loss_data_type_of_non_float_predictions_is_reported_after_their_type(net):
    # The predictions' own check refuses them before the default data type is looked up.
    with pytest.raises(ValueError, match="predictions must use"):
        MSE(net, tensor(net, [3], DataType.uint8), tensor(net, [3]), loss_data_type=DataType.fp32)


@pytest.mark.parametrize("cls, kwargs, expression", [
    (QuantileLoss, {"quantile": math.nan}, "_quantile > 0.0f && _quantile < 1.0f"),
    (ExpectileLoss, {"expectile": math.nan}, "_expectile > 0.0f && _expectile < 1.0f"),
    (HuberLoss, {"delta": math.nan}, "_delta > 0.0f"),
    (SmoothL1Loss, {"beta": math.nan}, "_beta > 0.0f"),
])
def test_nan_parameters_reach_the_builder_check(net, raises_check, cls, kwargs, expression):
    p, y = tensor(net, [3]), tensor(net, [3])
    before = layer_count(net)
    with raises_check(expression, list(kwargs)[0]):
        cls(net, p, y, **kwargs)
    assert layer_count(net) == before


@pytest.mark.parametrize("cls", ALL)
def test_the_same_tensor_as_predictions_and_labels(net, raises_check, cls):
    x = tensor(net, [4])
    before = layer_count(net)
    with raises_check("_predictions.value() != _labels.value()", "build"):
        cls(net, x, x)
    assert layer_count(net) == before


@pytest.mark.parametrize("weight", [math.inf, math.nan, 1e39])
@pytest.mark.parametrize("cls", ALL)
def test_loss_weight_must_be_finite(net, cls, weight):
    p, y = tensor(net, [3]), tensor(net, [3])
    before = layer_count(net)
    with pytest.raises(ValueError, match="^Loss weight must be finite.$"):
        cls(net, p, y, loss_weight=weight)
    assert layer_count(net) == before


def test_accepted_parameter_edges(net):
    p, y = tensor(net, [3]), tensor(net, [3])
    MeanPowerError(net, p, y, exponent=1.0)
    QuantileLoss(net, p, y, quantile=1e-6)
    QuantileLoss(net, p, y, quantile=0.999999)
    AsymmetricPowerLoss(net, p, y, level=1e-6, exponent=1.0)
    AsymmetricPowerLoss(net, p, y, level=0.999)
    SmoothL1Loss(net, p, y, beta=1e-6)
    MAPE(net, tensor(net, [3], DataType.int32), tensor(net, [3], DataType.fp64), loss_data_type=DataType.bf16)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        MAPE(net, p, y, example_weights=tensor(net, [1]))
