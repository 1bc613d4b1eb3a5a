"""Construction of the likelihood and deviance losses of kavo.losses.distribution: signatures,
defaults, properties, checks and their messages."""

import json
import math

import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import Loss, LossShape
from kavo.losses.distribution import (GammaNLLLoss, GaussianNLLLoss, LaplaceNLLLoss, NegativeBinomialNLLLoss, PoissonNLLLoss,
                                      StudentTNLLLoss, TweedieLoss)

CLASSES = [PoissonNLLLoss, GaussianNLLLoss, NegativeBinomialNLLLoss, LaplaceNLLLoss, StudentTNLLLoss, GammaNLLLoss, TweedieLoss]
# How many tensors each class takes before its other arguments.
TENSORS = {PoissonNLLLoss: 2, GaussianNLLLoss: 3, NegativeBinomialNLLLoss: 3, LaplaceNLLLoss: 3, StudentTNLLLoss: 3,
           GammaNLLLoss: 2, TweedieLoss: 2}


@pytest.fixture
def net():
    return kavo.Network("distribution")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def tensors(net, cls, dimensions=(3,), data_type=DataType.fp32):
    return [tensor(net, list(dimensions), data_type) for _ in range(TENSORS[cls])]


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def describe(dimensions, data_type="fp32"):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_module_classes_and_docstrings():
    assert kavo.losses.distribution.__doc__ == "Kavo distributional likelihood and deviance losses"
    for cls in CLASSES:
        assert cls.__module__ == "kavo.losses.distribution" and issubclass(cls, Loss)
        assert getattr(kavo.losses.distribution, cls.__name__) is cls
    first_lines = {
        PoissonNLLLoss: "Poisson negative log-likelihood loss.",
        GaussianNLLLoss: "Gaussian negative log-likelihood loss.",
        LaplaceNLLLoss: "Laplace negative log-likelihood using location and scale parameters.",
        StudentTNLLLoss: "Student-t negative log-likelihood using location, log-scale, and fixed or learned degrees of freedom.",
        NegativeBinomialNLLLoss: "Negative Binomial negative log-likelihood using the NB2 mean/dispersion parameterization.",
        GammaNLLLoss: "Gamma negative log-likelihood loss in mean/dispersion parameterization.",
        TweedieLoss: "Tweedie unit-deviance loss for positive mean predictions.",
    }
    for cls, line in first_lines.items():
        assert cls.__doc__.startswith("\n" + line + "\n"), cls
    init_docs = {
        PoissonNLLLoss: "Construct a Poisson negative log-likelihood loss.",
        GaussianNLLLoss: "Construct a Gaussian negative log-likelihood loss.",
        LaplaceNLLLoss: "Construct a Laplace negative log-likelihood loss.",
        StudentTNLLLoss: "Construct a Student-t negative log-likelihood loss.",
        NegativeBinomialNLLLoss: "Construct a Negative Binomial negative log-likelihood loss.",
        GammaNLLLoss: "Construct a Gamma negative log-likelihood loss.",
        TweedieLoss: "Construct a Tweedie unit-deviance loss.",
    }
    for cls, doc in init_docs.items():
        assert cls.__init__.__doc__.endswith(doc), cls


def test_defaults_and_properties(net):
    p, y = tensor(net, [3]), tensor(net, [3])
    poisson = PoissonNLLLoss(net, p, y)
    assert (poisson.log_input, poisson.full, poisson.eps) == (True, False, 9.99999993922529e-09)
    v = tensor(net, [3])
    gaussian = GaussianNLLLoss(net, p, y, v)
    assert gaussian.variance == v and (gaussian.log_variance, gaussian.full, gaussian.eps) == (False, False, 9.999999974752427e-07)
    # A fifth positional argument is `full`; log_variance is keyword-only.
    assert GaussianNLLLoss(net, p, y, v, True).full and not GaussianNLLLoss(net, p, y, v, True).log_variance
    assert GaussianNLLLoss(net, p, y, v, log_variance=True).log_variance
    laplace = LaplaceNLLLoss(net, p, v, y)
    assert laplace.location == p and laplace.scale == v and laplace.get_labels() == y and laplace.get_predictions() == p
    assert (laplace.log_scale, laplace.eps) == (True, 9.99999993922529e-09)
    student = StudentTNLLLoss(net, p, v, y)
    assert student.location == p and student.log_scale == v
    assert (student.degrees_of_freedom, student.learned_log_degrees_of_freedom, student.minimum_degrees_of_freedom) == (3.0, None, 0.0)
    assert StudentTNLLLoss(net, p, v, y, 5.5).degrees_of_freedom == 5.5
    learned = tensor(net, [3])
    student = StudentTNLLLoss(net, p, v, y, learned_log_degrees_of_freedom=learned, minimum_degrees_of_freedom=3.0)
    assert student.degrees_of_freedom is None and student.learned_log_degrees_of_freedom == learned
    assert student.minimum_degrees_of_freedom == 3.0
    negative_binomial = NegativeBinomialNLLLoss(net, p, v, y)
    assert negative_binomial.mean == p and negative_binomial.dispersion == v
    assert (negative_binomial.log_mean, negative_binomial.log_dispersion, negative_binomial.eps) == (True, True, 9.99999993922529e-09)
    gamma = GammaNLLLoss(net, p, y)
    assert (gamma.dispersion, gamma.log_mean, gamma.log_dispersion, gamma.eps) == (None, False, False, 9.999999974752427e-07)
    gamma = GammaNLLLoss(net, p, y, dispersion=v, log_dispersion=True, log_mean=True)
    assert gamma.dispersion == v and gamma.log_dispersion and gamma.log_mean
    tweedie = TweedieLoss(net, p, y)
    assert (tweedie.power, tweedie.eps) == (1.5, 9.999999974752427e-07)
    for power in (0.0, 1.0, 2.0, -1.0, 3.5, 0.5):
        assert TweedieLoss(net, p, y, power).power == power
    for loss in (poisson, laplace, student, negative_binomial, gamma, tweedie):
        assert loss.loss_weight is None and loss.example_weights is None
        assert loss.get_loss().get_dimensions() == [1]
    assert PoissonNLLLoss(net, p, y, loss_weight=2.0).loss_weight == 2.0


@pytest.mark.parametrize("cls, loss_data_type, predictions, expected", [
    (PoissonNLLLoss, None, DataType.fp16, DataType.fp16), (GaussianNLLLoss, DataType.fp32, DataType.fp16, DataType.fp32),
    (LaplaceNLLLoss, None, DataType.fp16, DataType.fp16), (StudentTNLLLoss, DataType.fp16, DataType.fp32, DataType.fp16),
    (NegativeBinomialNLLLoss, None, DataType.fp16, DataType.fp16), (GammaNLLLoss, None, DataType.fp16, DataType.fp16),
    (TweedieLoss, DataType.fp32, DataType.fp16, DataType.fp32),
])
def test_loss_data_type(net, cls, loss_data_type, predictions, expected):
    loss = cls(net, *tensors(net, cls, data_type=predictions), loss_data_type=loss_data_type, reported_loss_shape=LossShape.raw)
    assert loss.get_loss().get_data_type() == expected and loss.get_loss().get_dimensions() == [3]


@pytest.mark.parametrize("cls", CLASSES)
def test_keyword_only_and_strict_arguments(net, cls):
    ts = tensors(net, cls)
    positional = {PoissonNLLLoss: [True, False, 1e-8], GaussianNLLLoss: [False, 1e-6], NegativeBinomialNLLLoss: [True, True, 1e-8],
                  LaplaceNLLLoss: [True, 1e-8], StudentTNLLLoss: [None], GammaNLLLoss: [1e-6], TweedieLoss: [1.5, 1e-6]}[cls]
    cls(net, *ts, *positional, None, LossShape.batch)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls(net, *ts, *positional, None, LossShape.batch, 1.0)
    booleans = {PoissonNLLLoss: "full", GaussianNLLLoss: "log_variance", NegativeBinomialNLLLoss: "log_mean",
                LaplaceNLLLoss: "log_scale", GammaNLLLoss: "log_mean"}
    if cls in booleans:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            cls(net, *ts, **{booleans[cls]: 1})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls(net, *ts[:-1], None)


def test_student_t_minimum_is_keyword_only(net):
    ts = tensors(net, StudentTNLLLoss)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        StudentTNLLLoss(net, *ts, None, None, LossShape.batch, 0.0)


def poisson_errors():
    p = "PoissonNLLLoss instance"
    return [
        (PoissonNLLLoss, [([3], "fp32"), ([4], "fp32")], {},
         p + ": labels dimensions " + describe([4]) + " must match predictions dimensions " + describe([3])),
        (PoissonNLLLoss, [([3], "bf16"), ([3], "fp32")], {}, p + ": predictions must use fp16 or fp32 dtype"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "uint64")], {}, p + ": labels must use boolean, unsigned integer, fp16, or fp32 dtype"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "int32")], {}, p + ": labels must use boolean, unsigned integer, fp16, or fp32 dtype"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"loss_data_type": DataType.fp64}, p + ": loss_data_type must be fp16 or fp32"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"eps": 0.0}, p + ": eps must be greater than zero"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"eps": -1.0}, p + ": eps must be greater than zero"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"eps": 1e-50}, p + ": eps must be greater than zero"),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"example_weights": 0},
         p + ": example_weights must be distinct from predictions and labels."),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"example_weights": ([1], "bf16")},
         p + ": example_weights must use fp16 or fp32 dtype."),
        (PoissonNLLLoss, [([3], "fp32"), ([3], "fp32")], {"example_weights": ([2], "fp32")},
         p + ": example_weights dimensions must be [1] for per-example weights or match predictions. example_weights tensor is "
         + describe([2]) + "; predictions tensor is " + describe([3]) + "."),
    ]


def gaussian_errors():
    g = "GaussianNLLLoss instance"
    ok = [([3], "fp32")] * 3
    return [
        (GaussianNLLLoss, [([3], "fp32"), ([2], "fp32"), ([5], "fp32")], {},
         g + ": labels dimensions " + describe([2]) + " must match predictions dimensions " + describe([3])),
        (GaussianNLLLoss, [([3], "fp32"), ([3], "fp32"), ([5], "int32")], {},
         g + ": variance dimensions " + describe([5], "int32") + " must match predictions dimensions " + describe([3])),
        (GaussianNLLLoss, [([3], "fp64"), ([3], "uint8"), ([3], "int32")], {}, g + ": predictions must use fp16 or fp32 dtype"),
        (GaussianNLLLoss, [([3], "fp32"), ([3], "uint8"), ([3], "int32")], {}, g + ": labels must use fp16 or fp32 dtype"),
        (GaussianNLLLoss, [([3], "fp32"), ([3], "fp16"), ([3], "bf16")], {}, g + ": variance must use fp16 or fp32 dtype"),
        (GaussianNLLLoss, ok, {"loss_data_type": DataType.bf16}, g + ": loss_data_type must be fp16 or fp32"),
        (GaussianNLLLoss, ok, {"eps": 0.0}, g + ": eps must be greater than zero"),
        (GaussianNLLLoss, ok, {"example_weights": 2}, g + ": example_weights must be distinct from predictions, labels, and variance."),
        (GaussianNLLLoss, ok, {"example_weights": ([1], "fp8_e4m3")}, g + ": example_weights must use fp16 or fp32 dtype."),
        (GaussianNLLLoss, ok, {"example_weights": ([3, 1], "fp32")},
         g + ": example_weights dimensions must be [1] for per-example weights or match predictions. example_weights tensor is "
         + describe([3, 1]) + "; predictions tensor is " + describe([3]) + "."),
    ]


def laplace_errors():
    lap = "LaplaceNLLLoss instance"
    ok = [([3], "fp32")] * 3
    return [
        (LaplaceNLLLoss, [([3], "fp32"), ([2], "fp32"), ([4], "fp32")], {},
         lap + ": scale dimensions " + describe([2]) + " must match location dimensions " + describe([3])),
        (LaplaceNLLLoss, [([3], "fp32"), ([3], "fp32"), ([4], "fp32")], {},
         lap + ": labels dimensions " + describe([4]) + " must match location dimensions " + describe([3])),
        (LaplaceNLLLoss, [([3], "bf16"), ([3], "int8"), ([3], "int8")], {}, lap + ": location must use fp16 or fp32 dtype."),
        (LaplaceNLLLoss, [([3], "fp16"), ([3], "int8"), ([3], "int8")], {}, lap + ": scale must use fp16 or fp32 dtype."),
        (LaplaceNLLLoss, [([3], "fp16"), ([3], "fp32"), ([3], "bool")], {}, lap + ": labels must use fp16 or fp32 dtype."),
        (LaplaceNLLLoss, ok, {"loss_data_type": DataType.int32}, lap + ": loss_data_type must be fp16 or fp32."),
        (LaplaceNLLLoss, ok, {"eps": -0.5}, lap + ": eps must be greater than zero."),
        (LaplaceNLLLoss, ok, {"example_weights": 1}, lap + ": example_weights must be distinct from location, scale, and labels."),
        (LaplaceNLLLoss, ok, {"example_weights": ([1], "fp64")}, lap + ": example_weights must use fp16 or fp32 dtype."),
        (LaplaceNLLLoss, ok, {"example_weights": ([2], "fp32")},
         lap + ": example_weights dimensions must be [1] for per-example weights or match location. example_weights tensor is "
         + describe([2]) + "; location tensor is " + describe([3]) + "."),
    ]


def student_t_errors():
    s = "StudentTNLLLoss instance"
    ok = [([3], "fp32")] * 3
    errors = [
        (StudentTNLLLoss, [([3], "fp32"), ([2], "fp32"), ([4], "fp32")], {},
         s + ": log_scale dimensions " + describe([2]) + " must match location dimensions " + describe([3])),
        (StudentTNLLLoss, [([3], "fp32"), ([3], "fp32"), ([4], "fp32")], {},
         s + ": labels dimensions " + describe([4]) + " must match location dimensions " + describe([3])),
        (StudentTNLLLoss, ok, {"learned_log_degrees_of_freedom": ([1], "fp32")},
         s + ": learned_log_degrees_of_freedom dimensions " + describe([1]) + " must match location dimensions " + describe([3])),
        (StudentTNLLLoss, [([3], "fp64"), ([3], "fp32"), ([3], "fp32")], {}, s + ": location must use fp16 or fp32 dtype."),
        (StudentTNLLLoss, [([3], "fp32"), ([3], "bf16"), ([3], "fp32")], {}, s + ": log_scale must use fp16 or fp32 dtype."),
        (StudentTNLLLoss, [([3], "fp32"), ([3], "fp16"), ([3], "uint8")], {}, s + ": labels must use fp16 or fp32 dtype."),
        (StudentTNLLLoss, ok, {"learned_log_degrees_of_freedom": ([3], "bf16")},
         s + ": learned_log_degrees_of_freedom must use fp16 or fp32 dtype."),
        (StudentTNLLLoss, ok, {"degrees_of_freedom": 4.0, "learned_log_degrees_of_freedom": ([3], "fp32")},
         s + ": specify either fixed degrees_of_freedom or learned_log_degrees_of_freedom, not both."),
        (StudentTNLLLoss, ok, {"minimum_degrees_of_freedom": 3.0},
         s + ": fixed degrees_of_freedom must be greater than minimum_degrees_of_freedom."),
        (StudentTNLLLoss, ok, {"degrees_of_freedom": 2.0, "minimum_degrees_of_freedom": 2.0},
         s + ": fixed degrees_of_freedom must be greater than minimum_degrees_of_freedom."),
        (StudentTNLLLoss, ok, {"loss_data_type": DataType.bf16}, s + ": loss_data_type must be fp16 or fp32."),
        (StudentTNLLLoss, ok, {"example_weights": 1},
         s + ": example_weights must be distinct from location, log_scale, labels, and learned degrees of freedom."),
        (StudentTNLLLoss, ok, {"learned_log_degrees_of_freedom": ([3], "fp32"), "example_weights": "learned"},
         s + ": example_weights must be distinct from location, log_scale, labels, and learned degrees of freedom."),
        (StudentTNLLLoss, ok, {"example_weights": ([1], "uint8")}, s + ": example_weights must use fp16 or fp32 dtype."),
        (StudentTNLLLoss, ok, {"example_weights": ([4], "fp32")},
         s + ": example_weights dimensions must be [1] for per-example weights or match location. example_weights tensor is "
         + describe([4]) + "; location tensor is " + describe([3]) + "."),
    ]
    for value in (0.0, -1.0, math.inf, math.nan):
        errors.append((StudentTNLLLoss, ok, {"degrees_of_freedom": value}, s + ": degrees_of_freedom must be greater than zero."))
    for value in (-1.0, math.inf, math.nan):
        errors.append((StudentTNLLLoss, ok, {"minimum_degrees_of_freedom": value},
                       s + ": minimum_degrees_of_freedom must be finite and non-negative."))
    return errors


def negative_binomial_errors():
    n = "NegativeBinomialNLLLoss instance"
    ok = [([3], "fp32")] * 3
    return [
        (NegativeBinomialNLLLoss, [([3], "fp32"), ([2], "fp32"), ([4], "fp32")], {},
         n + ": dispersion dimensions " + describe([2]) + " must match mean dimensions " + describe([3])),
        (NegativeBinomialNLLLoss, [([3], "fp32"), ([3], "fp32"), ([4], "fp32")], {},
         n + ": labels dimensions " + describe([4]) + " must match mean dimensions " + describe([3])),
        (NegativeBinomialNLLLoss, [([3], "bf16"), ([3], "fp32"), ([3], "fp32")], {}, n + ": mean must use fp16 or fp32 dtype."),
        (NegativeBinomialNLLLoss, [([3], "fp32"), ([3], "fp64"), ([3], "fp32")], {}, n + ": dispersion must use fp16 or fp32 dtype."),
        (NegativeBinomialNLLLoss, [([3], "fp32"), ([3], "fp32"), ([3], "uint64")], {},
         n + ": labels must use boolean, unsigned integer, fp16, or fp32 dtype."),
        (NegativeBinomialNLLLoss, ok, {"loss_data_type": DataType.fp64}, n + ": loss_data_type must be fp16 or fp32."),
        (NegativeBinomialNLLLoss, ok, {"eps": 1e-50}, n + ": eps must be greater than zero."),
        (NegativeBinomialNLLLoss, ok, {"example_weights": 2}, n + ": example_weights must be distinct from mean, dispersion, and labels."),
        (NegativeBinomialNLLLoss, ok, {"example_weights": ([1], "bool")}, n + ": example_weights must use fp16 or fp32 dtype."),
        (NegativeBinomialNLLLoss, ok, {"example_weights": ([2], "fp32")},
         n + ": example_weights dimensions must be [1] for per-example weights or match mean. example_weights tensor is "
         + describe([2]) + "; mean tensor is " + describe([3]) + "."),
    ]


def gamma_tweedie_errors():
    errors = []
    for cls in (GammaNLLLoss, TweedieLoss):
        c = cls.__name__ + " instance"
        ok = [([3], "fp32")] * 2
        errors += [
            (cls, [([3], "fp32"), ([2], "fp32")], {},
             c + ": labels dimensions " + describe([2]) + " must match predictions dimensions " + describe([3])),
            (cls, [([3], "bf16"), ([3], "fp32")], {}, c + ": predictions must use fp16 or fp32 dtype"),
            (cls, [([3], "fp32"), ([3], "uint8")], {}, c + ": labels must use fp16 or fp32 dtype"),
            (cls, [([3], "fp32"), ([3], "bool")], {}, c + ": labels must use fp16 or fp32 dtype"),
            (cls, [([3], "fp64"), ([3], "fp32")], {"loss_data_type": DataType.fp32}, c + ": predictions must use fp16 or fp32 dtype"),
            (cls, ok, {"loss_data_type": DataType.bf16}, c + ": loss_data_type must be fp16 or fp32"),
            (cls, ok, {"eps": 0.0}, c + ": eps must be greater than zero"),
            (cls, ok, {"eps": 1e-50}, c + ": eps must be greater than zero"),
            (cls, ok, {"example_weights": ([1], "bf16")}, c + ": example_weights must use fp16 or fp32 dtype."),
            (cls, ok, {"example_weights": ([2], "fp32")},
             c + ": example_weights dimensions must be [1] for per-example weights or match predictions. example_weights tensor is "
             + describe([2]) + "; predictions tensor is " + describe([3]) + "."),
        ]
    g = "GammaNLLLoss instance"
    errors += [
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"log_dispersion": True}, g + ": log_dispersion=True requires dispersion."),
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"dispersion": 0}, g + ": dispersion must be distinct from predictions and labels."),
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"dispersion": 1}, g + ": dispersion must be distinct from predictions and labels."),
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"dispersion": ([4], "bf16")},
         g + ": dispersion dimensions " + describe([4], "bf16") + " must match predictions dimensions " + describe([3])),
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"dispersion": ([3], "bf16")}, g + ": dispersion must use fp16 or fp32 dtype."),
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"example_weights": 1},
         g + ": example_weights must be distinct from predictions, labels, and dispersion."),
        (GammaNLLLoss, [([3], "fp32"), ([3], "fp32")], {"dispersion": ([3], "fp32"), "example_weights": "dispersion"},
         g + ": example_weights must be distinct from predictions, labels, and dispersion."),
        (TweedieLoss, [([3], "fp32"), ([3], "fp32")], {"example_weights": 0},
         "TweedieLoss instance: example_weights must be distinct from predictions and labels."),
    ]
    for value in (math.inf, -math.inf, math.nan, 1e39):
        errors.append((TweedieLoss, [([3], "fp32"), ([3], "fp32")], {"power": value}, "TweedieLoss instance: power must be finite"))
    return errors


ERRORS = poisson_errors() + gaussian_errors() + laplace_errors() + student_t_errors() + negative_binomial_errors() + gamma_tweedie_errors()


@pytest.mark.parametrize("cls, loss_inputs, kwargs, message", ERRORS)
def test_construction_errors(net, cls, loss_inputs, kwargs, message):
    made = [tensor(net, dims, getattr(DataType, data_type)) for dims, data_type in loss_inputs]
    named = {}
    for key, value in list(kwargs.items()):
        if isinstance(value, tuple):
            named[key] = kwargs[key] = tensor(net, value[0], getattr(DataType, value[1]))
    for key, value in list(kwargs.items()):
        if isinstance(value, int) and not isinstance(value, bool) and key in ("example_weights", "dispersion"):
            kwargs[key] = made[value]
        elif isinstance(value, str):
            kwargs[key] = named["learned_log_degrees_of_freedom" if value == "learned" else value]
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, *made, **kwargs)
    assert str(error.value) == message
    assert layer_count(net) == before


@pytest.mark.parametrize("cls", CLASSES)
def test_accepted_example_weights(net, cls):
    ts = tensors(net, cls, (2, 3), DataType.fp16)
    for dimensions in ([1], [2, 3]):
        weights = tensor(net, dimensions, DataType.fp16)
        assert cls(net, *ts, example_weights=weights).example_weights == weights


@pytest.mark.parametrize("cls, labels", [
    (PoissonNLLLoss, DataType.uint8), (PoissonNLLLoss, DataType.uint16), (PoissonNLLLoss, DataType.uint32),
    (PoissonNLLLoss, DataType.bool), (PoissonNLLLoss, DataType.fp16), (NegativeBinomialNLLLoss, DataType.uint8),
    (NegativeBinomialNLLLoss, DataType.uint32), (NegativeBinomialNLLLoss, DataType.bool), (GaussianNLLLoss, DataType.fp16),
])
def test_accepted_label_types(net, cls, labels):
    ts = tensors(net, cls)
    if cls is PoissonNLLLoss:
        ts[1] = tensor(net, [3], labels)
    elif cls is NegativeBinomialNLLLoss:
        ts[2] = tensor(net, [3], labels)
    else:
        ts[1] = tensor(net, [3], labels)
    assert cls(net, *ts).get_labels() == ts[2 if cls is NegativeBinomialNLLLoss else 1]


@pytest.mark.parametrize("cls, kwargs, expression, function", [
    (PoissonNLLLoss, {"eps": math.nan}, "_eps > 0.0f", "eps"),
    (GaussianNLLLoss, {"eps": math.nan}, "_eps > 0.0f", "eps"),
    (LaplaceNLLLoss, {"eps": math.nan}, "_eps > 0.0f", "eps"),
    (NegativeBinomialNLLLoss, {"eps": math.nan}, "_eps > 0.0f", "eps"),
    (GammaNLLLoss, {"eps": math.nan}, "_eps > 0.0f", "eps"),
    (TweedieLoss, {"eps": math.nan}, "_eps > 0.0f", "eps"),
])
def test_nan_eps_reaches_the_builder_check(net, raises_check, cls, kwargs, expression, function):
    ts = tensors(net, cls)
    before = layer_count(net)
    with raises_check(expression, function):
        cls(net, *ts, **kwargs)
    assert layer_count(net) == before


@pytest.mark.parametrize("cls, order, expression", [
    (PoissonNLLLoss, (0, 0), "_predictions.value() != _labels.value()"),
    (GaussianNLLLoss, (0, 0, 2), "_predictions.value() != _labels.value()"),
    (GaussianNLLLoss, (0, 1, 0), "_predictions.value() != _variance.value()"),
    (GaussianNLLLoss, (0, 1, 1), "_labels.value() != _variance.value()"),
    (LaplaceNLLLoss, (0, 0, 2), "_location.value() != _scale.value()"),
    (LaplaceNLLLoss, (0, 1, 0), "_location.value() != _labels.value()"),
    (LaplaceNLLLoss, (0, 1, 1), "_scale.value() != _labels.value()"),
    (StudentTNLLLoss, (0, 1, 0), "_location.value() != _labels.value()"),
    (StudentTNLLLoss, (0, 1, 1), "_logScale.value() != _labels.value()"),
    (NegativeBinomialNLLLoss, (0, 0, 2), "_mean.value() != _dispersion.value()"),
    (NegativeBinomialNLLLoss, (0, 1, 1), "_dispersion.value() != _labels.value()"),
    (GammaNLLLoss, (0, 0), "_predictions.value() != _labels.value()"),
    (TweedieLoss, (1, 1), "_predictions.value() != _labels.value()"),
])
def test_one_tensor_in_two_places(net, raises_check, cls, order, expression):
    pool = tensors(net, cls)
    before = layer_count(net)
    with raises_check(expression, "build"):
        cls(net, *[pool[i] for i in order])
    assert layer_count(net) == before


def test_learned_degrees_of_freedom_in_two_places(net, raises_check):
    location, log_scale, labels = tensors(net, StudentTNLLLoss)
    with raises_check("_logDegreesOfFreedom.value() != _logScale.value()", "build"):
        StudentTNLLLoss(net, location, log_scale, labels, learned_log_degrees_of_freedom=log_scale)


@pytest.mark.parametrize("weight", [math.inf, math.nan])
@pytest.mark.parametrize("cls", CLASSES)
def test_loss_weight_must_be_finite(net, cls, weight):
    ts = tensors(net, cls)
    before = layer_count(net)
    with pytest.raises(ValueError, match="^Loss weight must be finite.$"):
        cls(net, *ts, loss_weight=weight)
    assert layer_count(net) == before


@pytest.mark.parametrize("cls", CLASSES)
def test_every_reported_shape(net, cls):
    ts = tensors(net, cls, (4, 3))
    dimensions = {LossShape.batch: [1], LossShape.per_example: [1], LossShape.per_output: [4, 3], LossShape.raw: [4, 3]}
    for shape, expected in dimensions.items():
        assert cls(net, *ts, reported_loss_shape=shape).get_loss().get_dimensions() == expected
    with pytest.raises(RuntimeError, match=f"^{cls.__name__} was configured with LossShape::NONE"):
        cls(net, *ts, reported_loss_shape=LossShape.none).get_loss()
