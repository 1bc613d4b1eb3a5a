"""Construction of the fourteen optimizers: arguments, checks and their messages, defaults, and
the network default-optimizer contract."""

import re

import numpy as np
import pytest

import kavo
from kavo import optimizers as opt

NAN = float("nan")

CLASS_ORDER = ["Optimizer", "Sgd", "ASGD", "Adam", "AdamW", "Adamax", "NAdam", "RAdam", "Adagrad", "Adadelta",
               "Adafactor", "RMSprop", "Lamb", "Lars", "Muon"]


def f32(value):
    return float(np.float32(value))


# Arguments in order with their defaults (float defaults are single-precision constants).
DEFAULTS = {
    "Sgd": [("initial_learning_rate", f32(0.01)), ("decay", 0.0), ("momentum", 0.0), ("nesterov_momentum", False)],
    "ASGD": [("alpha", f32(0.01)), ("lambd", f32(1e-4)), ("power", 0.75), ("t0", 1e6), ("weight_decay", 0.0)],
    "Adam": [("alpha", 0.0010000000474974513), ("beta1", 0.8999999761581421), ("beta2", 0.9990000128746033),
             ("epsilon", 1.0000000116860974e-07), ("amsgrad", False)],
    "AdamW": [("alpha", f32(0.001)), ("beta1", f32(0.9)), ("beta2", f32(0.999)), ("epsilon", f32(1e-7)),
              ("weight_decay", f32(0.01))],
    "Adamax": [("alpha", f32(0.002)), ("beta1", f32(0.9)), ("beta2", f32(0.999)), ("epsilon", f32(1e-7))],
    "NAdam": [("alpha", f32(0.002)), ("beta1", f32(0.9)), ("beta2", f32(0.999)), ("epsilon", f32(1e-7))],
    "RAdam": [("alpha", f32(0.001)), ("beta1", f32(0.9)), ("beta2", f32(0.999)), ("epsilon", f32(1e-7))],
    "Adagrad": [("alpha", f32(0.01)), ("epsilon", f32(1e-7))],
    "Adadelta": [("alpha", 1.0), ("rho", f32(0.95)), ("epsilon", f32(1e-7))],
    "Adafactor": [("alpha", f32(0.001)), ("beta2", f32(0.999)), ("epsilon", 1.0000000031710769e-30),
                  ("weight_decay", 0.0), ("factor_second_moment", True)],
    "RMSprop": [("alpha", f32(0.001)), ("rho", f32(0.9)), ("epsilon", f32(1e-7))],
    "Lamb": [("alpha", f32(0.001)), ("beta1", f32(0.9)), ("beta2", f32(0.999)), ("epsilon", f32(1e-6)),
             ("weight_decay", f32(0.01)), ("trust_ratio_epsilon", f32(1e-6))],
    "Lars": [("alpha", f32(0.01)), ("momentum", f32(0.9)), ("weight_decay", 0.0), ("trust_coefficient", f32(0.001)),
             ("epsilon", f32(1e-8)), ("nesterov_momentum", False)],
    "Muon": [("alpha", f32(0.02)), ("beta", f32(0.95)), ("epsilon", f32(1e-8)), ("weight_decay", 0.0),
             ("nesterov", True), ("num_iterations", 5), ("coefficient_a", 3.444499969482422),
             ("coefficient_b", -4.775000095367432), ("coefficient_c", 2.0315001010894775),
             ("transpose_tall_matrices", True), ("fallback_optimizer", None)],
}

SHORT_DOCS = {
    "Sgd": "Construct an SGD optimizer.", "ASGD": "Construct an ASGD optimizer.",
    "Adam": "Construct an ADAM optimizer.", "AdamW": "Construct an AdamW optimizer.",
    "Adamax": "Construct an Adamax optimizer.", "NAdam": "Construct a NAdam optimizer.",
    "RAdam": "Construct a RAdam optimizer.", "Adagrad": "Construct an Adagrad optimizer.",
    "Adadelta": "Construct an Adadelta optimizer.", "Adafactor": "Construct an Adafactor optimizer.",
    "RMSprop": "Construct an RMSprop optimizer.", "Lamb": "Construct a LAMB optimizer.",
    "Lars": "Construct a LARS optimizer.", "Muon": "Construct a Muon optimizer.",
}

OPTIMIZERS = CLASS_ORDER[1:]


def signature_of(function):
    ((text, doc, defaults),) = function.__nb_signature__
    names = re.findall(r"(\w+): [^,()]+(?: \| None)? = \\\d+", text)
    return names, defaults, doc


def test_module_registers_the_classes_in_order():
    assert opt.__doc__ == "Kavo optimizers"
    public = [name for name in vars(opt) if not name.startswith("_")]
    assert public == CLASS_ORDER
    for name in CLASS_ORDER:
        assert getattr(opt, name).__module__ == "kavo.optimizers"


def test_the_base_class_cannot_be_made_and_every_optimizer_is_one():
    with pytest.raises(TypeError):
        opt.Optimizer()
    for name in OPTIMIZERS:
        instance = getattr(opt, name)()
        assert isinstance(instance, opt.Optimizer) and type(instance) is getattr(opt, name)


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_signature_shows_single_precision_defaults_widened(name):
    cls = getattr(opt, name)
    for function in (cls.__new__, cls.__init__):
        names, defaults, doc = signature_of(function)
        assert names == [argument for argument, _ in DEFAULTS[name]] + ["network"]
        expected = tuple(value for _, value in DEFAULTS[name]) + (None,)
        assert len(defaults) == len(expected)
        for got, want in zip(defaults, expected):
            assert type(got) is type(want) and got == want
        assert doc == SHORT_DOCS[name]


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_class_docstring_describes_the_optimizer(name):
    doc = getattr(opt, name).__doc__
    assert "Parameters\n----------" in doc
    assert "network" in doc


VALUE_ERRORS = [
    ("Adam", {"alpha": 0.0}, "Adam builder: alpha must be > 0. alpha: 0.000000"),
    ("Adam", {"beta1": 1.0}, "Adam builder: assertion 0 <= beta1 < 1 failed. beta1: 1.000000"),
    ("Adam", {"beta2": -0.5}, "Adam builder: assertion 0 <= beta2 < 1 failed. beta2: -0.500000"),
    ("Adam", {"epsilon": 0.0}, "Adam builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Adam", {"beta1": 2.0, "alpha": -1.0}, "Adam builder: alpha must be > 0. alpha: -1.000000"),
    ("AdamW", {"alpha": -2.0}, "AdamW builder: alpha must be > 0. alpha: -2.000000"),
    ("AdamW", {"beta1": 1.5}, "AdamW builder: assertion 0 <= beta1 < 1 failed. beta1: 1.500000"),
    ("AdamW", {"beta2": 1.0}, "AdamW builder: assertion 0 <= beta2 < 1 failed. beta2: 1.000000"),
    ("AdamW", {"epsilon": -1e-3}, "AdamW builder: epsilon must be > 0. epsilon: -0.001000"),
    ("AdamW", {"weight_decay": -0.1}, "AdamW builder: weight_decay must be >= 0. weight_decay: -0.100000"),
    ("Adamax", {"alpha": 0.0}, "Adamax builder: alpha must be > 0. alpha: 0.000000"),
    ("Adamax", {"beta1": -0.1}, "Adamax builder: assertion 0 <= beta1 < 1 failed. beta1: -0.100000"),
    ("Adamax", {"beta2": 1.0}, "Adamax builder: assertion 0 <= beta2 < 1 failed. beta2: 1.000000"),
    ("Adamax", {"epsilon": 0.0}, "Adamax builder: epsilon must be > 0. epsilon: 0.000000"),
    ("NAdam", {"alpha": 0.0}, "NAdam builder: alpha must be > 0. alpha: 0.000000"),
    ("NAdam", {"beta1": 1.0}, "NAdam builder: assertion 0 <= beta1 < 1 failed. beta1: 1.000000"),
    ("NAdam", {"beta2": 3.0}, "NAdam builder: assertion 0 <= beta2 < 1 failed. beta2: 3.000000"),
    ("NAdam", {"epsilon": -1.0}, "NAdam builder: epsilon must be > 0. epsilon: -1.000000"),
    ("RAdam", {"alpha": -1}, "RAdam builder: alpha must be > 0. alpha: -1.000000"),
    ("RAdam", {"beta1": 1.0}, "RAdam builder: assertion 0 <= beta1 < 1 failed. beta1: 1.000000"),
    ("RAdam", {"beta2": 1.0}, "RAdam builder: assertion 0 <= beta2 < 1 failed. beta2: 1.000000"),
    ("RAdam", {"epsilon": 0.0}, "RAdam builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Lamb", {"alpha": 0.0}, "Lamb builder: alpha must be > 0. alpha: 0.000000"),
    ("Lamb", {"beta1": 1.0}, "Lamb builder: assertion 0 <= beta1 < 1 failed. beta1: 1.000000"),
    ("Lamb", {"beta2": 1.0}, "Lamb builder: assertion 0 <= beta2 < 1 failed. beta2: 1.000000"),
    ("Lamb", {"epsilon": 0.0}, "Lamb builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Lamb", {"weight_decay": -1.0}, "Lamb builder: weight_decay must be >= 0. weight_decay: -1.000000"),
    ("Lamb", {"trust_ratio_epsilon": 0.0},
     "Lamb builder: trust_ratio_epsilon must be > 0. trust_ratio_epsilon: 0.000000"),
    ("Lamb", {"alpha": 0.0, "trust_ratio_epsilon": 0.0}, "Lamb builder: alpha must be > 0. alpha: 0.000000"),
    ("Sgd", {"initial_learning_rate": 0.0},
     "Sgd builder: initial_learning_rate must be > 0. initial_learning_rate: 0.000000"),
    ("Sgd", {"decay": 1.0}, "Sgd builder: assertion 0 <= decay < 1 failed. decay: 1.000000"),
    ("Sgd", {"decay": -0.25}, "Sgd builder: assertion 0 <= decay < 1 failed. decay: -0.250000"),
    ("Sgd", {"momentum": -0.5}, "Sgd builder: momentum must be >= 0. momentum: -0.500000"),
    ("ASGD", {"alpha": 0.0}, "ASGD builder: alpha must be > 0. alpha: 0.000000"),
    ("ASGD", {"lambd": -1.0}, "ASGD builder: lambd must be >= 0. lambd: -1.000000"),
    ("ASGD", {"power": -0.5}, "ASGD builder: power must be >= 0. power: -0.500000"),
    ("ASGD", {"t0": 0.5}, "ASGD builder: t0 must be >= 1. t0: 0.500000"),
    ("ASGD", {"weight_decay": -0.01}, "ASGD builder: weight_decay must be >= 0. weight_decay: -0.010000"),
    ("Lars", {"alpha": 0.0}, "Lars builder: alpha must be > 0. alpha: 0.000000"),
    ("Lars", {"momentum": -1.0}, "Lars builder: momentum must be >= 0. momentum: -1.000000"),
    ("Lars", {"weight_decay": -1.0}, "Lars builder: weight_decay must be >= 0. weight_decay: -1.000000"),
    ("Lars", {"trust_coefficient": 0.0},
     "Lars builder: trust_coefficient must be > 0. trust_coefficient: 0.000000"),
    ("Lars", {"epsilon": 0.0}, "Lars builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Adagrad", {"alpha": 0.0}, "Adagrad builder: alpha must be > 0. alpha: 0.000000"),
    ("Adagrad", {"epsilon": -1.0}, "Adagrad builder: epsilon must be > 0. epsilon: -1.000000"),
    ("Adadelta", {"alpha": 0.0}, "Adadelta builder: alpha must be > 0. alpha: 0.000000"),
    ("Adadelta", {"rho": 1.0}, "Adadelta builder: assertion 0 <= rho < 1 failed. rho: 1.000000"),
    ("Adadelta", {"epsilon": 0.0}, "Adadelta builder: epsilon must be > 0. epsilon: 0.000000"),
    ("RMSprop", {"alpha": 0.0}, "RMSprop builder: alpha must be > 0. alpha: 0.000000"),
    ("RMSprop", {"rho": -0.1}, "RMSprop builder: assertion 0 <= rho < 1 failed. rho: -0.100000"),
    ("RMSprop", {"epsilon": 0.0}, "RMSprop builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Adafactor", {"alpha": 0.0}, "Adafactor builder: alpha must be > 0. alpha: 0.000000"),
    ("Adafactor", {"beta2": 1.0}, "Adafactor builder: assertion 0 <= beta2 < 1 failed. beta2: 1.000000"),
    ("Adafactor", {"epsilon": 0.0}, "Adafactor builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Adafactor", {"epsilon": 1e-46}, "Adafactor builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Adafactor", {"weight_decay": -1.0}, "Adafactor builder: weight_decay must be >= 0. weight_decay: -1.000000"),
    ("Muon", {"alpha": 0.0}, "Muon builder: alpha must be > 0. alpha: 0.000000"),
    ("Muon", {"beta": 1.0}, "Muon builder: assertion 0 <= beta < 1 failed. beta: 1.000000"),
    ("Muon", {"epsilon": 0.0}, "Muon builder: epsilon must be > 0. epsilon: 0.000000"),
    ("Muon", {"weight_decay": -1.0}, "Muon builder: weight_decay must be >= 0. weight_decay: -1.000000"),
    ("Muon", {"num_iterations": 0}, "Muon builder: num_iterations must be > 0."),
    ("Muon", {"beta": 1.5, "alpha": 0.0}, "Muon builder: alpha must be > 0. alpha: 0.000000"),
]


@pytest.mark.parametrize("name, arguments, message", VALUE_ERRORS)
def test_out_of_range_values_raise_the_builder_message(name, arguments, message):
    with pytest.raises(ValueError) as error:
        getattr(opt, name)(**arguments)
    assert str(error.value) == message


ACCEPTED = [
    ("Adam", {"alpha": 1e-9}), ("Adam", {"beta1": 0.0}), ("Adam", {"beta2": 0.0}), ("Adam", {"alpha": 1}),
    ("NAdam", {"beta1": -0.0}), ("AdamW", {"weight_decay": 0.0}), ("Sgd", {"decay": 0.999}),
    ("Sgd", {"momentum": 1.5}), ("Lars", {"momentum": 2.0}), ("ASGD", {"t0": 1.0}),
    ("ASGD", {"lambd": 0.0, "power": 0.0}), ("Adadelta", {"rho": 0.0}), ("Adafactor", {"epsilon": 1e-45}),
    ("Adafactor", {"factor_second_moment": False}), ("Muon", {"num_iterations": 1}),
    ("Muon", {"coefficient_c": -1e30}), ("Muon", {"num_iterations": 2**32 - 1}),
    ("Muon", {"nesterov": False, "transpose_tall_matrices": False}),
]


@pytest.mark.parametrize("name, arguments", ACCEPTED)
def test_edge_values_inside_the_ranges_are_accepted(name, arguments):
    assert isinstance(getattr(opt, name)(**arguments), getattr(opt, name))


# NaN passes the ordered comparisons of the Python-side checks and fails the builder's own.
NAN_CHECKS = [
    ("Adam", "alpha", "adam.alpha > 0.0f"), ("Adam", "beta1", "adam.beta1 >= 0.0f && adam.beta1 < 1.0f"),
    ("Adam", "beta2", "adam.beta2 >= 0.0f && adam.beta2 < 1.0f"), ("Adam", "epsilon", "adam.epsilon > 0"),
    ("AdamW", "alpha", "adamw.alpha > 0.0f"), ("AdamW", "beta1", "adamw.beta1 >= 0.0f && adamw.beta1 < 1.0f"),
    ("AdamW", "beta2", "adamw.beta2 >= 0.0f && adamw.beta2 < 1.0f"), ("AdamW", "epsilon", "adamw.epsilon > 0.0f"),
    ("AdamW", "weight_decay", "adamw.weightDecay >= 0.0f"),
    ("Adamax", "alpha", "adamax.alpha > 0.0f"), ("Adamax", "beta1", "adamax.beta1 >= 0.0f && adamax.beta1 < 1.0f"),
    ("Adamax", "beta2", "adamax.beta2 >= 0.0f && adamax.beta2 < 1.0f"), ("Adamax", "epsilon", "adamax.epsilon > 0.0f"),
    ("NAdam", "alpha", "nadam.alpha > 0.0f"), ("NAdam", "beta1", "nadam.beta1 >= 0.0f && nadam.beta1 < 1.0f"),
    ("NAdam", "beta2", "nadam.beta2 >= 0.0f && nadam.beta2 < 1.0f"), ("NAdam", "epsilon", "nadam.epsilon > 0.0f"),
    ("RAdam", "alpha", "radam.alpha > 0.0f"), ("RAdam", "beta1", "radam.beta1 >= 0.0f && radam.beta1 < 1.0f"),
    ("RAdam", "beta2", "radam.beta2 >= 0.0f && radam.beta2 < 1.0f"), ("RAdam", "epsilon", "radam.epsilon > 0.0f"),
    ("Lamb", "alpha", "lamb.alpha > 0.0f"), ("Lamb", "beta1", "lamb.beta1 >= 0.0f && lamb.beta1 < 1.0f"),
    ("Lamb", "beta2", "lamb.beta2 >= 0.0f && lamb.beta2 < 1.0f"), ("Lamb", "epsilon", "lamb.epsilon > 0.0f"),
    ("Lamb", "weight_decay", "lamb.weightDecay >= 0.0f"), ("Lamb", "trust_ratio_epsilon", "lamb.trustRatioEpsilon > 0.0f"),
    ("Sgd", "initial_learning_rate", "_initialLearningRate.value() > 0.0f"), ("Sgd", "decay", "_decay.value() < 1.0f"),
    ("Sgd", "momentum", "_momentum.value() >= 0.0f"),
    ("ASGD", "alpha", "asgd.alpha > 0.0f"), ("ASGD", "lambd", "asgd.lambd >= 0.0f"),
    ("ASGD", "power", "asgd.power >= 0.0f"), ("ASGD", "t0", "asgd.t0 >= 1.0f"),
    ("ASGD", "weight_decay", "asgd.weightDecay >= 0.0f"),
    ("Lars", "alpha", "lars.alpha > 0.0f"), ("Lars", "momentum", "lars.momentum >= 0.0f"),
    ("Lars", "weight_decay", "lars.weightDecay >= 0.0f"), ("Lars", "trust_coefficient", "lars.trustCoefficient > 0.0f"),
    ("Lars", "epsilon", "lars.epsilon > 0.0f"),
    ("Adagrad", "alpha", "adagrad.alpha > 0.0f"), ("Adagrad", "epsilon", "adagrad.epsilon > 0.0f"),
    ("Adadelta", "alpha", "adadelta.alpha > 0.0f"), ("Adadelta", "rho", "adadelta.rho >= 0.0f && adadelta.rho < 1.0f"),
    ("Adadelta", "epsilon", "adadelta.epsilon > 0.0f"),
    ("RMSprop", "alpha", "rmsprop.alpha > 0.0f"), ("RMSprop", "rho", "rmsprop.rho >= 0.0f && rmsprop.rho < 1.0f"),
    ("RMSprop", "epsilon", "rmsprop.epsilon > 0.0f"),
    ("Adafactor", "alpha", "adafactor.alpha > 0.0f"),
    ("Adafactor", "beta2", "adafactor.beta2 >= 0.0f && adafactor.beta2 < 1.0f"),
    ("Adafactor", "epsilon", "adafactor.epsilon > 0.0f"), ("Adafactor", "weight_decay", "adafactor.weightDecay >= 0.0f"),
    ("Muon", "alpha", "muon.alpha > 0.0f"), ("Muon", "beta", "muon.beta >= 0.0f && muon.beta < 1.0f"),
    ("Muon", "epsilon", "muon.epsilon > 0.0f"), ("Muon", "weight_decay", "muon.weightDecay >= 0.0f"),
    ("Muon", "coefficient_a", "std::isfinite(muon.orthogonalizationOptions.coefficientA)"),
    ("Muon", "coefficient_b", "std::isfinite(muon.orthogonalizationOptions.coefficientB)"),
    ("Muon", "coefficient_c", "std::isfinite(muon.orthogonalizationOptions.coefficientC)"),
]


@pytest.mark.parametrize("name, argument, check", NAN_CHECKS)
def test_nan_is_refused_by_the_builder_check(raises_check, name, argument, check):
    with raises_check(check, "build"):
        getattr(opt, name)(**{argument: NAN})


@pytest.mark.parametrize("arguments, check", [
    ({"coefficient_a": float("inf")}, "std::isfinite(muon.orthogonalizationOptions.coefficientA)"),
    ({"coefficient_b": 1e39}, "std::isfinite(muon.orthogonalizationOptions.coefficientB)"),
    ({"coefficient_c": -float("inf")}, "std::isfinite(muon.orthogonalizationOptions.coefficientC)"),
])
def test_muon_refuses_infinite_coefficients(raises_check, arguments, check):
    with raises_check(check, "build"):
        opt.Muon(**arguments)


WRONG_KINDS = [
    ("Adam", {"amsgrad": 1}), ("Adam", {"amsgrad": None}), ("Adam", {"alpha": "0.1"}), ("Adam", {"alpha": None}),
    ("Sgd", {"nesterov_momentum": 0}), ("Lars", {"nesterov_momentum": "yes"}),
    ("Adafactor", {"factor_second_moment": 1}), ("Adafactor", {"factor_second_moment": "true"}),
    ("Muon", {"num_iterations": -1}), ("Muon", {"num_iterations": 2**32}), ("Muon", {"num_iterations": 1.5}),
    ("Muon", {"fallback_optimizer": 3}), ("Muon", {"fallback_optimizer": "Adam"}), ("Muon", {"nesterov": 1}),
    ("Adam", {"network": "net"}), ("Sgd", {"network": 3}), ("Adam", {"learning_rate": 0.1}),
]


@pytest.mark.parametrize("name, arguments", WRONG_KINDS)
def test_wrong_argument_kinds_match_no_signature(name, arguments):
    cls = getattr(opt, name)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls(**arguments)
    instance = cls()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        instance.__init__(**arguments)


def test_init_only_reconverts_its_arguments():
    adam = opt.Adam()
    assert adam.__init__(alpha=0.5, amsgrad=True) is None
    # __init__ checks conversions, not values, and only accepts an instance of its own class.
    assert adam.__init__(alpha=-1.0) is None
    with pytest.raises(TypeError):
        opt.Adam.__init__(opt.Sgd())


@pytest.fixture
def network():
    return kavo.Network("optimizer_test_network")


def test_a_network_starts_without_a_default_optimizer(network):
    assert network.get_default_optimizer() is None
    opt.Adam()
    assert network.get_default_optimizer() is None


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_network_argument_makes_the_optimizer_the_network_default(network, name):
    cls = getattr(opt, name)
    created = cls(network=network)
    default = network.get_default_optimizer()
    assert type(default) is cls
    assert default is created


def test_a_later_optimizer_replaces_the_default_and_the_old_one_lives_on(network):
    first = opt.Adam(network=network)
    second = opt.Sgd(momentum=0.9, network=network)
    assert network.get_default_optimizer() is second
    assert isinstance(first, opt.Adam)
    del second
    assert type(network.get_default_optimizer()) is opt.Sgd


def test_the_network_keeps_its_default_after_the_python_object_goes(network):
    opt.RMSprop(network=network)
    assert type(network.get_default_optimizer()) is opt.RMSprop


def test_muon_keeps_its_own_copy_of_the_fallback(network):
    fallback = opt.Adam(network=network)
    muon = opt.Muon(fallback_optimizer=fallback)
    assert network.get_default_optimizer() is fallback
    assert isinstance(muon, opt.Muon)
    assert isinstance(opt.Muon(fallback_optimizer=opt.Muon()), opt.Muon)


@pytest.mark.parametrize("kind, make, expected", [
    ("network", lambda: None, "empty"),
    ("network", lambda: kavo.Network("converted"), "converted"),
    ("network", lambda: opt.Adam(), None),
    ("network", lambda: "converted", None),
    ("optimizer", lambda: None, "empty"),
    ("optimizer", lambda: opt.Lars(), "Lars"),
    ("optimizer", lambda: kavo.Network("n"), None),
    ("optimizer", lambda: 3, None),
])
def test_shared_argument_converters_accept_their_class_or_none(kind, make, expected):
    from kavo._kavo import _testing
    assert _testing.load_framework_argument(kind, make()) == expected
