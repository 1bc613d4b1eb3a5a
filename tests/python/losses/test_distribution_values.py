"""Reported likelihood and deviance losses and the gradients they send to every learned input,
against numpy references written from the textbook densities."""

import math

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import LossShape
from kavo.losses.distribution import (GammaNLLLoss, GaussianNLLLoss, LaplaceNLLLoss, NegativeBinomialNLLLoss, PoissonNLLLoss,
                                      StudentTNLLLoss, TweedieLoss)
from elementwise_cases import BATCH, Case, check_gradients, check_reported_losses, lgamma
from network_helpers import infer, parameter_gradient, parameter_value, train_step

LOG_2PI = math.log(2 * math.pi)


def poisson(v, log_input=True, full=False, eps=1e-8):
    p, y = v["predictions"], v["labels"]
    loss = np.exp(p) - y * p if log_input else p - y * np.log(p + eps)
    if full:
        safe = np.where(y > 1, y, 1.0)
        loss = loss + np.where(y > 1, safe * np.log(safe) - safe + 0.5 * np.log(2 * np.pi * safe), 0.0)
    return loss


def gaussian(v, log_variance=False, full=False, eps=1e-6):
    r2 = (v["predictions"] - v["labels"]) ** 2
    if log_variance:
        loss = 0.5 * (v["variance"] + r2 * np.exp(-v["variance"]))
    else:
        var = np.maximum(v["variance"], eps)
        loss = 0.5 * (np.log(var) + r2 / var)
    return loss + (0.5 * LOG_2PI if full else 0.0)


def laplace(v, log_scale=True, eps=1e-8):
    b = np.exp(v["scale"]) if log_scale else np.maximum(v["scale"], eps)
    return np.log(2 * b) + np.abs(v["labels"] - v["predictions"]) / b


def student_t(v, nu=None, minimum=0.0):
    if nu is None:
        nu = minimum + np.exp(v["learned"])
    s = np.exp(v["log_scale"])
    z = (v["labels"] - v["predictions"]) / s
    return (np.log(s) + lgamma(np.broadcast_to(nu / 2, z.shape)) - lgamma(np.broadcast_to((nu + 1) / 2, z.shape))
            + 0.5 * np.log(nu * np.pi) + 0.5 * (nu + 1) * np.log1p(z * z / nu))


def rising_log(r, y):
    """log(r (r + 1) ... (r + y - 1)) for integer y >= 0, as y log r + sum of log1p(k / r)."""
    r, y = np.broadcast_arrays(r, y)
    return np.array([count * math.log(base) + sum(math.log1p(k / base) for k in range(int(count)))
                     for base, count in zip(r.ravel(), y.ravel())]).reshape(r.shape)


def negative_binomial(v, log_mean=True, log_dispersion=True, eps=1e-8):
    mu = np.exp(v["predictions"]) if log_mean else np.maximum(v["predictions"], eps)
    alpha = np.exp(v["dispersion"]) if log_dispersion else np.maximum(v["dispersion"], eps)
    y, r = v["labels"], 1 / alpha
    # For count labels lgamma(y + r) - lgamma(r) = sum over k < y of log(r + k), and
    # r log(r / (r + mu)), y log(mu / (r + mu)) are written with log1p: exact for large r too.
    log_likelihood = (rising_log(r, y) - lgamma(y + 1) - r * np.log1p(mu / r) - y * (np.log(r / mu) + np.log1p(mu / r)))
    return -log_likelihood


def gamma(v, log_mean=False, dispersion=False, log_dispersion=False, eps=1e-6):
    mu = np.exp(v["predictions"]) if log_mean else np.maximum(v["predictions"], eps)
    y = v["labels"]
    if not dispersion:
        return np.log(mu) + y / mu
    phi = np.exp(v["dispersion"]) if log_dispersion else np.maximum(v["dispersion"], eps)
    k, theta = 1 / phi, mu * phi
    return lgamma(k) + k * np.log(theta) - (k - 1) * np.log(y) + y / theta


def tweedie(v, power=1.5, eps=1e-6):
    mu, y, p = np.maximum(v["predictions"], eps), v["labels"], power
    if p == 0:
        return (y - mu) ** 2
    if p == 1:
        return 2 * (np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu))
    if p == 2:
        return 2 * (np.log(mu / y) + y / mu - 1)
    return 2 * (y ** (2 - p) / ((1 - p) * (2 - p)) - y * mu ** (1 - p) / (1 - p) + mu ** (2 - p) / (2 - p))


def pair(cls, **parameters):
    return lambda net, t, **common: cls(net, t["predictions"], t["labels"], **parameters, **common)


CASES = [
    Case("poisson", pair(PoissonNLLLoss), {"predictions": "real", "labels": "counts"}, poisson, label_type=DataType.uint8),
    Case("poisson_rates_full", pair(PoissonNLLLoss, log_input=False, full=True), {"predictions": "positive", "labels": "counts"},
         lambda v: poisson(v, log_input=False, full=True)),
    Case("gaussian", lambda net, t, **c: GaussianNLLLoss(net, t["predictions"], t["labels"], t["variance"], **c),
         {"predictions": "real", "labels": "real", "variance": "positive"}, gaussian, learned=["predictions", "variance"]),
    Case("gaussian_log_full",
         lambda net, t, **c: GaussianNLLLoss(net, t["predictions"], t["labels"], t["variance"], True, log_variance=True, **c),
         {"predictions": "real", "labels": "real", "variance": "real"}, lambda v: gaussian(v, log_variance=True, full=True),
         learned=["predictions", "variance"]),
    Case("laplace", lambda net, t, **c: LaplaceNLLLoss(net, t["predictions"], t["scale"], t["labels"], **c),
         {"predictions": "real", "scale": "real", "labels": "real"}, laplace, learned=["predictions", "scale"]),
    Case("laplace_direct", lambda net, t, **c: LaplaceNLLLoss(net, t["predictions"], t["scale"], t["labels"], False, **c),
         {"predictions": "real", "scale": "positive", "labels": "real"}, lambda v: laplace(v, log_scale=False),
         learned=["predictions", "scale"]),
    Case("student_t", lambda net, t, **c: StudentTNLLLoss(net, t["predictions"], t["log_scale"], t["labels"], **c),
         {"predictions": "real", "log_scale": "real", "labels": "real"}, lambda v: student_t(v, 3.0),
         learned=["predictions", "log_scale"]),
    Case("student_t_fixed", lambda net, t, **c: StudentTNLLLoss(net, t["predictions"], t["log_scale"], t["labels"], 7.5, **c),
         {"predictions": "real", "log_scale": "real", "labels": "real"}, lambda v: student_t(v, 7.5),
         learned=["predictions", "log_scale"]),
    Case("student_t_learned",
         lambda net, t, **c: StudentTNLLLoss(net, t["predictions"], t["log_scale"], t["labels"], minimum_degrees_of_freedom=1.5,
                                             learned_log_degrees_of_freedom=t["learned"], **c),
         {"predictions": "real", "log_scale": "real", "labels": "real", "learned": "real"},
         lambda v: student_t(v, minimum=1.5), learned=["predictions", "log_scale", "learned"]),
    Case("student_t_learned_log",
         lambda net, t, **c: StudentTNLLLoss(net, t["predictions"], t["log_scale"], t["labels"],
                                             learned_log_degrees_of_freedom=t["learned"], **c),
         {"predictions": "real", "log_scale": "real", "labels": "real", "learned": "real"}, student_t,
         learned=["predictions", "log_scale", "learned"]),
    Case("negative_binomial", lambda net, t, **c: NegativeBinomialNLLLoss(net, t["predictions"], t["dispersion"], t["labels"], **c),
         {"predictions": "real", "dispersion": "real", "labels": "counts"}, negative_binomial,
         learned=["predictions", "dispersion"], label_type=DataType.uint16),
    # Dispersions near zero: concentrations on both sides of the switch to Stirling's series.
    Case("negative_binomial_near_poisson",
         lambda net, t, **c: NegativeBinomialNLLLoss(net, t["predictions"], t["dispersion"], t["labels"], **c),
         {"predictions": "real", "dispersion": "very_negative", "labels": "counts"}, negative_binomial,
         learned=["predictions", "dispersion"]),
    Case("negative_binomial_direct",
         lambda net, t, **c: NegativeBinomialNLLLoss(net, t["predictions"], t["dispersion"], t["labels"], False, False, **c),
         {"predictions": "positive", "dispersion": "positive", "labels": "counts"},
         lambda v: negative_binomial(v, False, False), learned=["predictions", "dispersion"]),
    Case("gamma", pair(GammaNLLLoss), {"predictions": "positive", "labels": "positive"}, gamma),
    Case("gamma_log_mean", pair(GammaNLLLoss, log_mean=True), {"predictions": "real", "labels": "positive"},
         lambda v: gamma(v, log_mean=True)),
    Case("gamma_dispersion",
         lambda net, t, **c: GammaNLLLoss(net, t["predictions"], t["labels"], dispersion=t["dispersion"], **c),
         {"predictions": "positive", "labels": "positive", "dispersion": "positive"}, lambda v: gamma(v, dispersion=True),
         learned=["predictions", "dispersion"]),
    Case("gamma_log_dispersion",
         lambda net, t, **c: GammaNLLLoss(net, t["predictions"], t["labels"], dispersion=t["dispersion"], log_mean=True,
                                          log_dispersion=True, **c),
         {"predictions": "real", "labels": "positive", "dispersion": "real"},
         lambda v: gamma(v, log_mean=True, dispersion=True, log_dispersion=True), learned=["predictions", "dispersion"]),
] + [
    Case(f"tweedie_{power}", pair(TweedieLoss, power=power), {"predictions": "positive", "labels": "positive"},
         lambda v, power=power: tweedie(v, power)) for power in (1.5, 0.0, 1.0, 2.0, 3.0, -0.5)
]


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 2e-5), (DataType.fp16, 5e-3)])
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_reported_losses(case, data_type, tolerance):
    check_reported_losses(case, data_type, tolerance)


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_gradients_reaching_every_learned_input(case):
    check_gradients(case)


def test_extreme_inputs_stay_finite():
    net = kavo.Network("extreme")
    t = {name: NetworkInput(net, name, [3], DataType.fp32).get_feature_output() for name in ("zeros", "also_zeros", "ones", "a")}
    counts = NetworkInput(net, "counts", [3], DataType.uint32).get_feature_output()
    losses = {
        # Residual 0 against a log variance or log scale whose exp(-x) overflows.
        "gaussian": GaussianNLLLoss(net, t["zeros"], t["also_zeros"], t["a"], log_variance=True),
        "laplace": LaplaceNLLLoss(net, t["zeros"], t["a"], t["also_zeros"]),
        # Tiny scales: z**2 overflows while log1p(z**2 / nu) does not.
        "student_t": StudentTNLLLoss(net, t["zeros"], t["a"], t["ones"]),
        # A dispersion near zero, the Poisson limit, where lgamma(y + r) - lgamma(r) cancels.
        "negative_binomial": NegativeBinomialNLLLoss(net, t["ones"], t["a"], counts),
        # Zero labels against a log mean whose exp(-m) overflows.
        "gamma": GammaNLLLoss(net, t["a"], t["zeros"], log_mean=True),
    }
    for name, loss in losses.items():
        NetworkOutput(net, name, loss.get_loss(), DataType.fp32)
    a = np.array([-200.0, -60.0, -30.0])
    y = np.array([0, 3, 50])
    feed = {"zeros": np.zeros((BATCH, 3)), "also_zeros": np.zeros((BATCH, 3)), "ones": np.ones((BATCH, 3)),
            "a": np.tile(a, (BATCH, 1)), "counts": (np.tile(y, (BATCH, 1)), DataType.uint32)}
    out = infer(net.place(BATCH), feed)
    for name, value in out.items():
        assert np.all(np.isfinite(value)), name
    # log z**2 for labels 1 at location 0 and scale exp(a), evaluated in log space.
    nu, log_z2 = 3.0, -2 * a
    student_t_expected = (a + math.lgamma(nu / 2) - math.lgamma((nu + 1) / 2) + 0.5 * math.log(nu * math.pi)
                          + 0.5 * (nu + 1) * (log_z2 - math.log(nu) + np.log1p(nu * np.exp(-log_z2))))
    # Mean e and dispersion exp(a): the Poisson negative log-likelihood in the limit.
    poisson_nll = math.e - y + np.array([math.lgamma(c + 1) for c in y])
    np.testing.assert_allclose(out["gaussian"], [0.5 * a.sum()], rtol=1e-6)
    np.testing.assert_allclose(out["laplace"], [3 * math.log(2) + a.sum()], rtol=1e-6)
    np.testing.assert_allclose(out["student_t"], [student_t_expected.sum()], rtol=1e-5)
    np.testing.assert_allclose(out["negative_binomial"], [poisson_nll.sum()], rtol=1e-4)
    np.testing.assert_allclose(out["gamma"], [a.sum()], rtol=1e-6)


def test_padded_examples_send_no_error():
    """A padded example whose contents lie outside the loss's domain (zero Gamma labels with a
    dispersion) reaches neither the report nor any weight gradient."""
    case = next(c for c in CASES if c.name == "gamma_log_dispersion")
    net = kavo.Network("padding")
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    mean = FullyConnected(net, x, 3, has_bias=False, activation=None, weights_initializer=UniformRandom(-0.5, 0.5))
    dispersion = FullyConnected(net, x, 3, has_bias=False, activation=None, weights_initializer=UniformRandom(-0.5, 0.5))
    y = NetworkInput(net, "labels", [3], DataType.fp32).get_feature_output()
    loss = GammaNLLLoss(net, mean.get_feature_output(), y, dispersion=dispersion.get_feature_output(), log_mean=True,
                        log_dispersion=True)
    NetworkOutput(net, "loss", loss.get_loss(), DataType.fp32)
    placed = net.place(BATCH)
    rng = np.random.default_rng(5)
    xs = rng.standard_normal((BATCH, 4))
    labels = rng.uniform(0.5, 2.0, (BATCH, 3))
    labels[-1] = 0.0  # the padded example
    out = train_step(placed, {"x": xs, "labels": labels}, num_valid_examples=BATCH - 1)
    w_mean, w_dispersion = (parameter_value(layer, placed, "weights") for layer in (mean, dispersion))
    valid = {"predictions": xs[:-1] @ w_mean, "dispersion": xs[:-1] @ w_dispersion, "labels": labels[:-1]}
    np.testing.assert_allclose(out["loss"], [case.formula(valid).sum(axis=1).mean()], rtol=1e-5)
    for layer in (mean, dispersion):
        gradient = parameter_gradient(layer, placed, "weights")
        assert np.all(np.isfinite(gradient))


@pytest.mark.parametrize("name", ["gaussian_log_full", "student_t_learned", "negative_binomial"])
def test_fp16_gradients(name):
    check_gradients(next(case for case in CASES if case.name == name), data_type=DataType.fp16, tolerance=2e-2)
