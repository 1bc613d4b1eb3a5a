"""Saved networks holding the regression and likelihood losses load and report the same losses."""

import json

import numpy as np

import kavo
from kavo import DataType
from kavo.layers import NetworkInput, NetworkOutput
from kavo.losses import (MAE, MAPE, MSE, AsymmetricPowerLoss, ExpectileLoss, HuberLoss, LossShape, MeanPowerError, QuantileLoss,
                         SmoothL1Loss)
from kavo.losses.distribution import (GammaNLLLoss, GaussianNLLLoss, LaplaceNLLLoss, NegativeBinomialNLLLoss, PoissonNLLLoss,
                                      StudentTNLLLoss, TweedieLoss)
from network_helpers import infer

BATCH = 3


def build(net):
    t = {name: NetworkInput(net, name, [2, 3], DataType.fp32).get_feature_output() for name in ("a", "b", "c", "d")}
    counts = NetworkInput(net, "counts", [2, 3], DataType.uint8).get_feature_output()
    w = NetworkInput(net, "w", [1], DataType.fp32).get_feature_output()
    shapes = [LossShape.batch, LossShape.per_example, LossShape.per_output, LossShape.raw]
    a, b, c, d = t["a"], t["b"], t["c"], t["d"]
    losses = [
        MSE(net, a, b, example_weights=w), MAE(net, a, b, loss_weight=0.25), MAPE(net, a, b, DataType.fp16),
        MeanPowerError(net, a, b, 2.5, example_weights=c), QuantileLoss(net, a, b, 0.1), ExpectileLoss(net, a, b, 0.9),
        AsymmetricPowerLoss(net, a, b, 0.3, 1.2, loss_weight=-1.0), HuberLoss(net, a, b, 0.2), SmoothL1Loss(net, a, b, 0.6),
        PoissonNLLLoss(net, a, counts, False, True, 1e-3, example_weights=w), GaussianNLLLoss(net, a, b, c, True, log_variance=True),
        GaussianNLLLoss(net, a, b, c, eps=0.5), LaplaceNLLLoss(net, a, c, b, False, 0.25),
        StudentTNLLLoss(net, a, c, b, 6.0), StudentTNLLLoss(net, a, c, b, minimum_degrees_of_freedom=2.0, learned_log_degrees_of_freedom=d),
        NegativeBinomialNLLLoss(net, a, c, counts, log_dispersion=False, eps=0.01),
        GammaNLLLoss(net, c, b, log_mean=True), GammaNLLLoss(net, c, b, dispersion=d, log_mean=True, log_dispersion=True),
        TweedieLoss(net, c, b, 1.3, 0.1, example_weights=w), TweedieLoss(net, c, b, 2.0),
    ]
    for i, loss in enumerate(losses):
        NetworkOutput(net, f"loss{i}", loss.get_loss(), DataType.fp32)
    MSE(net, a, b, reported_loss_shape=LossShape.none)
    for i, shape in enumerate(shapes):
        NetworkOutput(net, f"shaped{i}", QuantileLoss(net, a, b, reported_loss_shape=shape).get_loss(), DataType.fp32)


def test_saved_losses_load_and_infer_the_same(tmp_path):
    net = kavo.Network("losses")
    build(net)
    net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    rng = np.random.default_rng(6)
    feed = {name: rng.uniform(0.1, 1.5, (BATCH, 2, 3)) for name in ("a", "b", "c", "d")}
    feed["counts"] = (rng.integers(0, 9, (BATCH, 2, 3)), DataType.uint8)
    feed["w"] = rng.uniform(0.0, 2.0, (BATCH, 1))
    before, after = infer(net.place(BATCH), feed), infer(loaded.place(BATCH), feed)
    assert sorted(before) == sorted(after) and len(before) == 24
    for name in before:
        assert np.all(np.isfinite(before[name])), name
        np.testing.assert_array_equal(before[name], after[name], err_msg=name)

    def described(network):
        layers = json.loads(network.get_architecture_json())["layers"]
        return [{key: value for key, value in layer.items() if not isinstance(value, dict) and key != "id"} for layer in layers]

    assert described(net) == described(loaded)
