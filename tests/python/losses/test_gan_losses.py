"""kavo.losses.gan: construction checks, reported values and gradients against numpy."""

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import LossShape
from kavo.losses.gan import (HingeGANDiscriminatorLoss, HingeGANGeneratorLoss, LSGANDiscriminatorLoss, LSGANGeneratorLoss,
                             WassersteinGANCriticGradientPenaltyLoss, WassersteinGANCriticLoss, WassersteinGANGeneratorLoss)
from loss_harness import BATCH, LossInput, check_gradients, check_reports, check_saved_network, layer_count

DISCRIMINATORS = [HingeGANDiscriminatorLoss, LSGANDiscriminatorLoss, WassersteinGANCriticLoss]
GENERATORS = [HingeGANGeneratorLoss, LSGANGeneratorLoss, WassersteinGANGeneratorLoss]
GP = WassersteinGANCriticGradientPenaltyLoss


@pytest.fixture
def net():
    return kavo.Network("gan")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def describe(data_type, dimensions):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_classes_and_docstrings():
    assert kavo.losses.gan.__doc__ == "Kavo GAN losses"
    names = [name for name in vars(kavo.losses.gan) if not name.startswith("_")]
    assert names == ["HingeGANDiscriminatorLoss", "HingeGANGeneratorLoss", "WassersteinGANCriticLoss",
                     "WassersteinGANGeneratorLoss", "WassersteinGANCriticGradientPenaltyLoss", "LSGANDiscriminatorLoss",
                     "LSGANGeneratorLoss"]
    summaries = {HingeGANDiscriminatorLoss: "Discriminator-side hinge GAN loss.", HingeGANGeneratorLoss: "Generator-side hinge GAN loss.",
                 LSGANDiscriminatorLoss: "Discriminator-side least-squares GAN loss.",
                 LSGANGeneratorLoss: "Generator-side least-squares GAN loss.",
                 WassersteinGANCriticLoss: "Critic-side Wasserstein GAN loss.",
                 WassersteinGANGeneratorLoss: "Generator-side Wasserstein GAN loss.",
                 GP: "Critic-side Wasserstein GAN loss with gradient penalty."}
    for cls, summary in summaries.items():
        assert cls.__module__ == "kavo.losses.gan" and issubclass(cls, kavo.losses.Loss)
        assert cls.__doc__.startswith("\n" + summary + "\n")
    assert GP.__init__.__doc__.endswith(
        "Construct the WGAN-GP critic loss over scalar scores and a materialized per-sample input-gradient tensor.")
    assert HingeGANGeneratorLoss.__init__.__doc__.endswith(
        "Construct the generator-side hinge GAN loss over fake discriminator scores.")


@pytest.mark.parametrize("cls", DISCRIMINATORS)
def test_discriminator_builds_and_returns_its_scores(net, cls):
    real, fake = tensor(net, [1]), tensor(net, [1])
    loss = cls(net, real, fake)
    assert loss.get_real_scores().get_id() == real.get_id() and loss.get_fake_scores().get_id() == fake.get_id()
    assert loss.loss_weight is None and loss.get_loss().get_dimensions() == [1]
    assert loss.get_loss().get_data_type() == DataType.fp32
    assert cls(net, real, fake, DataType.fp16).get_loss().get_data_type() == DataType.fp16
    with pytest.raises(RuntimeError, match=f"^{cls.__name__} takes score tensors instead of predictions and labels: "
                                           r"use get_real_scores\(\) and get_fake_scores\(\).$"):
        loss.get_predictions()


@pytest.mark.parametrize("cls", GENERATORS)
def test_generator_builds(net, cls):
    fake = tensor(net, [2, 3], DataType.fp16)
    loss = cls(net, fake, reported_loss_shape=LossShape.per_output, loss_weight=1.0)
    assert loss.get_fake_scores().get_id() == fake.get_id() and not hasattr(loss, "get_real_scores")
    assert loss.get_loss().get_dimensions() == [2, 3] and loss.loss_weight is None
    with pytest.raises(RuntimeError, match=r"use get_fake_scores\(\).$"):
        loss.get_labels()


@pytest.mark.parametrize("cls", DISCRIMINATORS)
@pytest.mark.parametrize("real, fake, loss_data_type, message", [
    (([4], DataType.fp32), ([2], DataType.fp32), None,
     ": fake_scores dimensions " + describe("fp32", [2]) + " must match real_scores dimensions " + describe("fp32", [4])),
    (([4], DataType.fp64), ([4], DataType.fp32), None, ": real_scores must use fp16 or fp32 dtype"),
    (([4], DataType.fp32), ([4], DataType.fp16), None, ": real_scores and fake_scores must use the same fp16 or fp32 dtype"),
    (([4], DataType.fp32), ([4], DataType.fp32), DataType.bf16, ": loss_data_type must be fp16 or fp32"),
    (([4], DataType.bf16), ([4], DataType.bf16), DataType.fp32, ": real_scores must use fp16 or fp32 dtype"),
])
def test_score_pair_checks(net, cls, real, fake, loss_data_type, message):
    real, fake = tensor(net, *real), tensor(net, *fake)
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, real, fake, loss_data_type)
    assert str(error.value) == cls.__name__ + " instance" + message
    assert layer_count(net) == before


@pytest.mark.parametrize("cls", DISCRIMINATORS + [GP])
def test_same_tensor_twice(net, cls):
    scores = tensor(net, [1])
    arguments = (net, scores, scores, tensor(net, [3])) if cls is GP else (net, scores, scores)
    with pytest.raises(ValueError, match="must be distinct tensors$"):
        cls(*arguments)


@pytest.mark.parametrize("cls", GENERATORS)
@pytest.mark.parametrize("fake, loss_data_type, message", [
    (([3], DataType.uint8), None, ": fake_scores must use fp16 or fp32 dtype"),
    (([3], DataType.fp32), DataType.fp64, ": loss_data_type must be fp16 or fp32"),
])
def test_fake_score_checks(net, cls, fake, loss_data_type, message):
    with pytest.raises(ValueError) as error:
        cls(net, tensor(net, *fake), loss_data_type)
    assert str(error.value) == cls.__name__ + " instance" + message


def test_arguments_by_position_and_keyword(net):
    fake = tensor(net, [1])
    assert LSGANGeneratorLoss(net, fake, None, LossShape.batch, 0.5).target == 0.5
    with pytest.raises(TypeError):
        HingeGANGeneratorLoss(net, fake, None, LossShape.batch, 0.5)
    with pytest.raises(TypeError):
        WassersteinGANGeneratorLoss(net, real_scores=fake)
    with pytest.raises(TypeError):
        HingeGANDiscriminatorLoss(net, None, fake)
    with pytest.raises(ValueError, match="^Loss weight must be finite.$"):
        WassersteinGANCriticLoss(net, tensor(net, [1]), fake, loss_weight=float("inf"))
    with pytest.raises(TypeError):
        HingeGANGeneratorLoss(net, fake, None, 1)


def test_least_squares_targets(net):
    loss = LSGANDiscriminatorLoss(net, tensor(net, [1]), tensor(net, [1]))
    assert (loss.real_target, loss.fake_target) == (1.0, 0.0)
    loss = LSGANDiscriminatorLoss(net, tensor(net, [1]), tensor(net, [1]), real_target=0.9, fake_target=-float("inf"))
    assert loss.real_target == 0.8999999761581421 and loss.fake_target == -float("inf")
    assert LSGANGeneratorLoss(net, tensor(net, [1])).target == 1.0


def test_gradient_penalty_defaults_and_getters(net):
    real, fake, gradients = tensor(net, [1]), tensor(net, [1]), tensor(net, [2, 3], DataType.fp16)
    loss = GP(net, real, fake, gradients)
    assert (loss.gradient_penalty_weight, loss.target_gradient_norm, loss.eps) == (10.0, 1.0, 9.999999960041972e-13)
    assert loss.get_sample_gradients().get_id() == gradients.get_id() and loss.get_real_scores().get_id() == real.get_id()
    assert loss.get_loss().get_dimensions() == [1]
    assert GP(net, real, fake, gradients, gradient_penalty_weight=-0.0).gradient_penalty_weight == 0.0


@pytest.mark.parametrize("real, fake, gradients, options, message", [
    ([2], [2], [3], {}, ": real_scores must be a scalar 1D score tensor [1] for WGAN-GP but real_scores is " + describe("fp32", [2])),
    ([1, 1], [1, 1], [3], {}, ": real_scores must be a scalar 1D score tensor [1] for WGAN-GP but real_scores is " +
     describe("fp32", [1, 1])),
    ([1], [2], [3], {}, ": fake_scores dimensions " + describe("fp32", [2]) + " must match real_scores dimensions " +
     describe("fp32", [1])),
    ([1], [1], ([3], DataType.fp64), {}, ": sample_gradients must use fp16 or fp32 dtype"),
    ([1], [1], [3], {"gradient_penalty_weight": -1.0}, ": gradient_penalty_weight must be non-negative"),
    ([1], [1], [3], {"target_gradient_norm": 0.0}, ": target_gradient_norm must be greater than zero"),
    ([1], [1], [3], {"eps": 0.0}, ": eps must be greater than zero"),
    ([1], [1], [3], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_gradient_penalty_checks(net, real, fake, gradients, options, message):
    tensors = [tensor(net, *(loss_input if isinstance(loss_input, tuple) else (loss_input,))) for loss_input in (real, fake, gradients)]
    with pytest.raises(ValueError) as error:
        GP(net, *tensors, **options)
    assert str(error.value) == "WassersteinGANCriticGradientPenaltyLoss instance" + message


def test_gradient_penalty_distinct_tensors(net):
    real, fake = tensor(net, [1]), tensor(net, [1])
    with pytest.raises(ValueError, match="^WassersteinGANCriticGradientPenaltyLoss instance: real_scores, fake_scores, and "
                                         "sample_gradients must be distinct tensors$"):
        GP(net, real, fake, fake)


@pytest.mark.parametrize("parameter, check", [("gradient_penalty_weight", "_gradientPenaltyWeight >= 0.0f"),
                                              ("target_gradient_norm", "_targetGradientNorm > 0.0f"), ("eps", "_eps > 0.0f")])
def test_gradient_penalty_nan_parameters(net, raises_check, parameter, check):
    real, fake, gradients = tensor(net, [1]), tensor(net, [1]), tensor(net, [3])
    before = layer_count(net)
    with raises_check(check):
        GP(net, real, fake, gradients, **{parameter: float("nan")})
    assert layer_count(net) == before


RNG = np.random.default_rng(11)
REAL, FAKE = RNG.standard_normal([BATCH, 2, 3]) * 2, RNG.standard_normal([BATCH, 2, 3]) * 2

PAIR_FORMULAS = {
    HingeGANDiscriminatorLoss: (lambda r, f: np.maximum(1 - r, 0) + np.maximum(1 + f, 0), {}),
    LSGANDiscriminatorLoss: (lambda r, f: 0.5 * ((r - 0.75) ** 2 + (f + 0.5) ** 2), {"real_target": 0.75, "fake_target": -0.5}),
    WassersteinGANCriticLoss: (lambda r, f: f - r, {}),
}
GENERATOR_FORMULAS = {
    HingeGANGeneratorLoss: (lambda f: -f, {}),
    LSGANGeneratorLoss: (lambda f: 0.5 * (f - 0.25) ** 2, {"target": 0.25}),
    WassersteinGANGeneratorLoss: (lambda f: -f, {}),
}
DATA_TYPES = [(DataType.fp32, 1e-5), (DataType.fp16, 4e-3)]


@pytest.mark.parametrize("data_type, tolerance", DATA_TYPES)
@pytest.mark.parametrize("cls", DISCRIMINATORS)
def test_discriminator_values(cls, data_type, tolerance):
    formula, options = PAIR_FORMULAS[cls]
    loss_inputs = [LossInput("real", [2, 3], data_type), LossInput("fake", [2, 3], data_type)]
    check_reports(loss_inputs, lambda net, t, shape: cls(net, t["real"], t["fake"], data_type, shape, **options),
                  {"real": REAL, "fake": FAKE}, lambda d: formula(d["real"], d["fake"]), tolerance)


@pytest.mark.parametrize("data_type, tolerance", DATA_TYPES)
@pytest.mark.parametrize("cls", GENERATORS)
def test_generator_values(cls, data_type, tolerance):
    formula, options = GENERATOR_FORMULAS[cls]
    check_reports([LossInput("fake", [2, 3], data_type)], lambda net, t, shape: cls(net, t["fake"], None, shape, **options),
                  {"fake": FAKE}, lambda d: formula(d["fake"]), tolerance)


@pytest.mark.parametrize("cls", DISCRIMINATORS)
def test_discriminator_gradients_reach_both_score_producers(cls):
    formula, options = PAIR_FORMULAS[cls]
    loss_inputs = [LossInput("real", [2, 3], differentiable=True), LossInput("fake", [2, 3], differentiable=True)]
    check_gradients(loss_inputs, lambda net, t, shape: cls(net, t["real"], t["fake"], None, shape, loss_weight=0.5, **options),
                    {}, lambda d: formula(d["real"], d["fake"]), weight=0.5)


@pytest.mark.parametrize("cls", GENERATORS)
def test_generator_gradients(cls):
    formula, options = GENERATOR_FORMULAS[cls]
    check_gradients([LossInput("fake", [3], differentiable=True)], lambda net, t, shape: cls(net, t["fake"], None, shape, **options),
                    {}, lambda d: formula(d["fake"]))


def penalty(d, weight=2.5, target=0.5, eps=1e-4):
    norms = np.sqrt((d["grads"].reshape(len(d["grads"]), -1) ** 2).sum(axis=1, keepdims=True) + eps)
    return d["fake"] - d["real"] + weight * (norms - target) ** 2


GP_OPTIONS = {"gradient_penalty_weight": 2.5, "target_gradient_norm": 0.5, "eps": 1e-4}


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 2e-2)])
def test_gradient_penalty_values(data_type, tolerance):
    loss_inputs = [LossInput("real", [1], data_type), LossInput("fake", [1], data_type), LossInput("grads", [2, 3], data_type)]
    data = {"real": REAL[:, 0, :1], "fake": FAKE[:, 0, :1], "grads": RNG.standard_normal([BATCH, 2, 3]) * 0.5}
    check_reports(loss_inputs, lambda net, t, shape: GP(net, t["real"], t["fake"], t["grads"], loss_data_type=data_type,
                                                  reported_loss_shape=shape, **GP_OPTIONS),
                  data, penalty, tolerance, raw_shape=[1])


def test_gradient_penalty_gradients_reach_every_input():
    loss_inputs = [LossInput("real", [1], differentiable=True), LossInput("fake", [1], differentiable=True), LossInput("grads", [4], differentiable=True)]
    check_gradients(loss_inputs, lambda net, t, shape: GP(net, t["real"], t["fake"], t["grads"], reported_loss_shape=shape, **GP_OPTIONS),
                    {}, penalty)


def test_saved_network(tmp_path):
    loss_inputs = [LossInput("real", [1]), LossInput("fake", [1]), LossInput("grads", [3])]

    def add_losses(net, t):
        return {"hinge_d": HingeGANDiscriminatorLoss(net, t["real"], t["fake"], loss_weight=0.5).get_loss(),
                "hinge_g": HingeGANGeneratorLoss(net, t["fake"], DataType.fp16, LossShape.raw).get_loss(),
                "ls_d": LSGANDiscriminatorLoss(net, t["real"], t["fake"], None, LossShape.per_example, 0.9, -0.1).get_loss(),
                "ls_g": LSGANGeneratorLoss(net, t["fake"], target=0.3).get_loss(),
                "critic": WassersteinGANCriticLoss(net, t["real"], t["fake"]).get_loss(),
                "generator": WassersteinGANGeneratorLoss(net, t["fake"], reported_loss_shape=LossShape.per_output).get_loss(),
                "gp": GP(net, t["real"], t["fake"], t["grads"], 3.0, 0.5, 1e-3).get_loss()}
    layers = check_saved_network(tmp_path, loss_inputs, add_losses, {"real": REAL[:, 0, :1], "fake": FAKE[:, 0, :1],
                                                                "grads": REAL[:, 1]})
    gp = next(layer for layer in layers if layer["layer_type"] == "wasserstein_g_a_n_critic_gradient_penalty_loss")
    assert (gp["gradient_penalty_weight"], gp["target_gradient_norm"]) == (3.0, 0.5)
