"""Reported regression losses and the gradients they send back, against numpy."""

import ml_dtypes
import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import (MAE, MAPE, MSE, AsymmetricPowerLoss, ExpectileLoss, HuberLoss, LossShape, MeanPowerError, QuantileLoss,
                         SmoothL1Loss)
from elementwise_cases import BATCH, Case, check_gradients, check_reported_losses
from network_helpers import infer, parameter_gradient, train_step

PAIR = {"predictions": "real", "labels": "real"}


def regression(name, cls, formula, weights=True, **parameters):
    return Case(name, lambda net, t, **common: cls(net, t["predictions"], t["labels"], **parameters, **common), dict(PAIR),
                lambda v: formula(v["predictions"], v["labels"]), weights=weights)


def asymmetric(error, level):
    return np.where(error > 0, 2 * level, 2 * (1 - level))


def huber(r, delta):
    return np.where(np.abs(r) <= delta, 0.5 * r * r, delta * (np.abs(r) - 0.5 * delta))


def smooth_l1(r, beta):
    return np.where(np.abs(r) < beta, 0.5 * r * r / beta, np.abs(r) - 0.5 * beta)


CASES = [
    regression("mse", MSE, lambda p, y: (p - y) ** 2),
    regression("mae", MAE, lambda p, y: np.abs(p - y)),
    regression("mape", MAPE, lambda p, y: 100 * np.abs(p - y) / np.maximum(np.abs(y), 1e-7), weights=False),
    regression("mean_power", MeanPowerError, lambda p, y: np.abs(p - y) ** 1.5),
    regression("mean_power_3", MeanPowerError, lambda p, y: np.abs(p - y) ** 3, exponent=3.0),
    regression("quantile", QuantileLoss, lambda p, y: np.maximum(0.3 * (y - p), (0.3 - 1) * (y - p)), quantile=0.3),
    regression("expectile", ExpectileLoss, lambda p, y: asymmetric(y - p, 0.8) * (y - p) ** 2, expectile=0.8),
    regression("asymmetric_power", AsymmetricPowerLoss, lambda p, y: asymmetric(y - p, 0.25) * np.abs(y - p) ** 1.7,
               level=0.25, exponent=1.7),
    regression("huber", HuberLoss, lambda p, y: huber(p - y, 0.7), weights=False, delta=0.7),
    regression("smooth_l1", SmoothL1Loss, lambda p, y: smooth_l1(p - y, 0.7), weights=False, beta=0.7),
]


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 4e-3)])
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_reported_losses(case, data_type, tolerance):
    none = check_reported_losses(case, data_type, tolerance)
    with pytest.raises(RuntimeError, match="was configured with LossShape::NONE"):
        none.get_loss()


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_gradient_reaching_the_predictions(case):
    check_gradients(case)


def test_bf16_predictions_and_integer_labels():
    """bf16 predictions report an fp32 loss; integer and boolean labels are read as numbers."""
    net = kavo.Network("mixed")
    p = NetworkInput(net, "p", [3], DataType.bf16).get_feature_output()
    for name, label_type in (("int", DataType.uint16), ("bool", DataType.bool)):
        y = NetworkInput(net, name, [3], label_type).get_feature_output()
        loss = MSE(net, p, y, reported_loss_shape=LossShape.raw)
        assert loss.get_loss().get_data_type() == DataType.fp32
        NetworkOutput(net, "loss_" + name, loss.get_loss(), DataType.fp32)
    rng = np.random.default_rng(3)
    predictions = rng.standard_normal((BATCH, 3)).astype(ml_dtypes.bfloat16).astype(np.float64)
    counts = rng.integers(0, 1000, (BATCH, 3))
    flags = rng.integers(0, 2, (BATCH, 3)).astype(bool)
    outputs = infer(net.place(BATCH), {"p": (predictions, DataType.bf16), "int": (counts, DataType.uint16),
                                        "bool": (flags, DataType.bool)})
    np.testing.assert_allclose(outputs["loss_int"], (predictions - counts) ** 2, rtol=1e-6)
    np.testing.assert_allclose(outputs["loss_bool"], (predictions - flags) ** 2, rtol=1e-6)


def test_related_losses_agree():
    """ExpectileLoss(0.5) is MSE; AsymmetricPowerLoss(0.5, p) is MeanPowerError(p); at exponent 1 it is twice
    the pinball loss; HuberLoss(delta=b) is b times SmoothL1Loss(beta=b)."""
    net = kavo.Network("related")
    p = NetworkInput(net, "p", [5], DataType.fp32).get_feature_output()
    y = NetworkInput(net, "y", [5], DataType.fp32).get_feature_output()
    losses = {
        "mse": MSE(net, p, y), "expectile": ExpectileLoss(net, p, y, 0.5),
        "power": MeanPowerError(net, p, y, 1.3), "asymmetric": AsymmetricPowerLoss(net, p, y, 0.5, 1.3),
        "pinball": QuantileLoss(net, p, y, 0.2), "asymmetric_1": AsymmetricPowerLoss(net, p, y, 0.2, 1.0),
        "huber": HuberLoss(net, p, y, 0.4), "smooth": SmoothL1Loss(net, p, y, 0.4),
    }
    for name, loss in losses.items():
        NetworkOutput(net, name, loss.get_loss(), DataType.fp32)
    rng = np.random.default_rng(4)
    out = infer(net.place(BATCH), {"p": rng.standard_normal((BATCH, 5)), "y": rng.standard_normal((BATCH, 5))})
    np.testing.assert_allclose(out["expectile"], out["mse"], rtol=1e-6)
    np.testing.assert_allclose(out["asymmetric"], out["power"], rtol=1e-6)
    np.testing.assert_allclose(out["asymmetric_1"], 2 * out["pinball"], rtol=1e-6)
    np.testing.assert_allclose(out["huber"], 0.4 * out["smooth"], rtol=1e-6)


def test_subgradients_at_zero_error():
    """At a zero residual the absolute, pinball and power losses send no gradient."""
    for cls, parameters in ((MAE, {}), (QuantileLoss, {"quantile": 0.3}), (AsymmetricPowerLoss, {"exponent": 1.0})):
        net = kavo.Network("zero")
        x = NetworkInput(net, "x", [2], DataType.fp32).get_feature_output()
        layer = FullyConnected(net, x, 2, has_bias=False, activation=None, weights_initializer=UniformRandom(1.0, 1.0))
        y = NetworkInput(net, "y", [2], DataType.fp32).get_feature_output()
        cls(net, layer.get_feature_output(), y, **parameters)
        placed = net.place(BATCH)
        xs = np.ones((BATCH, 2))
        train_step(placed, {"x": xs, "y": np.full((BATCH, 2), 2.0)})
        np.testing.assert_array_equal(parameter_gradient(layer, placed, "weights"), np.zeros((2, 2)))


def test_extreme_residuals_stay_finite():
    net = kavo.Network("extreme")
    p = NetworkInput(net, "p", [3], DataType.fp32).get_feature_output()
    y = NetworkInput(net, "y", [3], DataType.fp32).get_feature_output()
    for name, loss in (("huber", HuberLoss(net, p, y, 1e-6)), ("smooth", SmoothL1Loss(net, p, y, 1e-6)),
                       ("mape", MAPE(net, p, y)), ("quantile", QuantileLoss(net, p, y, 1e-6))):
        NetworkOutput(net, name, loss.get_loss(), DataType.fp32)
    values = np.array([[1e15, -1e15, 0.0]] * BATCH)
    out = infer(net.place(BATCH), {"p": values, "y": np.zeros((BATCH, 3))})
    for name, value in out.items():
        assert np.all(np.isfinite(value)), name
    # Zero labels divide by the 1e-7 floor.
    np.testing.assert_allclose(out["mape"], [100 * 2e15 / 1e-7], rtol=1e-5)
    np.testing.assert_allclose(out["huber"], [2e15 * 1e-6], rtol=1e-5)


@pytest.mark.parametrize("case", [CASES[0], CASES[4], CASES[8]], ids=repr)
def test_fp16_gradients(case):
    check_gradients(case, data_type=DataType.fp16, tolerance=2e-2)
