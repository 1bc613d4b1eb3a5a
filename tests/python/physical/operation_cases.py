"""One table of the expression language's functions of one operand, read by three tests: the
forward values against numpy over a range (expressions/test_expression_elementwise.py), the
gradient against finite differences (expressions/test_expression_backward.py) and the fp32 error
in ulps over the whole float range (simd/test_vector_math.py)."""

import math
from dataclasses import dataclass
from typing import Callable, Optional, Union

import numpy as np

from kavo import DataType
from kavo.physical import Expression as E

F32 = np.finfo(np.float32)

erf = np.vectorize(math.erf)
erfc = np.vectorize(math.erfc)
lgamma = np.vectorize(math.lgamma)
tgamma = np.vectorize(math.gamma)


def erfinv(y):
    # Newton on erf from a good start, in float64: independent of the engine's method.
    x = np.sqrt(-np.log((1 - y) * (1 + y))) * np.sign(y) * 0.8
    for _ in range(60):
        x = x - (erf(x) - y) / (2 / np.sqrt(np.pi) * np.exp(-x * x))
    return x


def digamma(x):
    # psi(x) = d/dx lgamma(x), by a central difference of math.lgamma in float64 on a fine step.
    h = 1e-5
    return (lgamma(x + h) - lgamma(x - h)) / (2 * h)


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(-np.abs(x))) + np.maximum(x, 0)


# References over the whole float range, NaN and infinities included.
def _erf(x):
    return np.vectorize(math.erf, otypes=[float])(x)


def _erfc(x):
    return np.vectorize(math.erfc, otypes=[float])(x)


def _normcdf(x):
    return 0.5 * _erfc(-x / math.sqrt(2.0))


def _sigmoid(x):
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


@dataclass(frozen=True)
class Unary:
    name: str
    build: Callable
    # The forward check: `reference` in float64 over inputs drawn from `bounds`.
    reference: Optional[Callable] = None
    bounds: Optional[tuple] = None
    # The gradient check: True differentiates `build`; a builder first moves the inputs of the
    # check (0.3 to 1.5) into the function's domain or past a kink.
    gradient: Union[bool, Callable] = False
    # The fp32 bound in ulps over the whole float range, against `ulp_reference` (or `reference`).
    ulp_reference: Optional[Callable] = None
    ulps: Optional[float] = None

    @property
    def gradient_build(self):
        return self.build if self.gradient is True else self.gradient


UNARY_OPERATIONS = [
    Unary("neg", lambda x: -x, lambda x: -x, bounds=(-3, 3), gradient=True),
    Unary("abs", E.abs, np.abs, bounds=(-3, 3), gradient=lambda x: E.abs(x - 0.9)),
    Unary("ceil", E.ceil, np.ceil, bounds=(-3, 3)),
    Unary("floor", E.floor, np.floor, bounds=(-3, 3)),
    Unary("round", E.round, lambda x: np.sign(x) * np.floor(np.abs(x) + 0.5), bounds=(-3, 3)),
    Unary("trunc", E.trunc, np.trunc, bounds=(-3, 3)),
    Unary("sin", E.sin, np.sin, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("cos", E.cos, np.cos, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("tan", E.tan, np.tan, bounds=(-1.2, 1.2), gradient=True, ulps=1),
    Unary("csc", E.csc, lambda x: 1 / np.sin(x), bounds=(0.3, 2.8), gradient=True),
    Unary("sec", E.sec, lambda x: 1 / np.cos(x), bounds=(-1.2, 1.2), gradient=True),
    Unary("cot", E.cot, lambda x: 1 / np.tan(x), bounds=(0.3, 2.8), gradient=True),
    Unary("asin", E.asin, np.arcsin, bounds=(-0.95, 0.95), gradient=lambda x: E.asin(x * 0.5), ulps=3),
    Unary("acos", E.acos, np.arccos, bounds=(-0.95, 0.95), gradient=lambda x: E.acos(x * 0.5), ulps=3),
    Unary("atan", E.atan, np.arctan, bounds=(-3, 3), gradient=True, ulps=3),
    Unary("acsc", E.acsc, lambda x: np.arcsin(1 / x), bounds=(1.1, 4), gradient=lambda x: E.acsc(x + 1.1)),
    Unary("asec", E.asec, lambda x: np.arccos(1 / x), bounds=(1.1, 4), gradient=lambda x: E.asec(x + 1.1)),
    Unary("acot", E.acot, lambda x: np.arctan(1 / x), bounds=(0.2, 4), gradient=True),
    Unary("sinh", E.sinh, np.sinh, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("cosh", E.cosh, np.cosh, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("csch", E.csch, lambda x: 1 / np.sinh(x), bounds=(0.2, 3), gradient=True),
    Unary("sech", E.sech, lambda x: 1 / np.cosh(x), bounds=(-3, 3), gradient=True),
    Unary("coth", E.coth, lambda x: 1 / np.tanh(x), bounds=(0.2, 3), gradient=True),
    Unary("asinh", E.asinh, np.arcsinh, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("acosh", E.acosh, np.arccosh, bounds=(1.1, 4), gradient=lambda x: E.acosh(x + 1.2), ulps=4),
    Unary("atanh", E.atanh, np.arctanh, bounds=(-0.9, 0.9), gradient=lambda x: E.atanh(x * 0.5), ulps=4),
    Unary("acsch", E.acsch, lambda x: np.arcsinh(1 / x), bounds=(0.2, 3), gradient=True),
    Unary("asech", E.asech, lambda x: np.arccosh(1 / x), bounds=(0.1, 0.95), gradient=lambda x: E.asech(x * 0.6)),
    Unary("acoth", E.acoth, lambda x: np.arctanh(1 / x), bounds=(1.2, 4), gradient=lambda x: E.acoth(x + 1.1)),
    Unary("erf", E.erf, erf, bounds=(-3, 3), gradient=True, ulp_reference=_erf, ulps=1),
    Unary("erfc", E.erfc, erfc, bounds=(-3, 3), gradient=True, ulp_reference=_erfc, ulps=1),
    Unary("erfcx", E.erfcx, lambda x: np.exp(x * x) * erfc(x), bounds=(-2, 5), gradient=True),
    Unary("erfinv", E.erfinv, erfinv, bounds=(-0.99, 0.99), gradient=lambda x: E.erfinv(x * 0.6)),
    Unary("erfcinv", E.erfcinv, lambda y: erfinv(1 - y), bounds=(0.01, 1.99), gradient=lambda x: E.erfcinv(x * 0.6)),
    Unary("tgamma", E.tgamma, tgamma, bounds=(0.2, 5), gradient=True),
    Unary("lgamma", E.lgamma, lgamma, bounds=(0.2, 8), gradient=True),
    Unary("digamma", E.digamma, digamma, bounds=(0.5, 8), gradient=True),
    Unary("exp", E.exp, np.exp, bounds=(-3, 3), gradient=True, ulps=2),
    Unary("expm1", E.expm1, np.expm1, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("exp2", E.exp2, np.exp2, bounds=(-3, 3), gradient=True, ulps=1),
    Unary("exp10", E.exp10, lambda x: 10.0**x, bounds=(-2, 2), gradient=True, ulp_reference=lambda x: np.power(10.0, x), ulps=1),
    Unary("ln", E.ln, np.log, bounds=(0.1, 5), gradient=True, ulps=4),
    Unary("log_base_3", lambda x: E.log(x, 3.0), lambda x: np.log(x) / np.log(3.0), bounds=(0.1, 5), ulps=1),
    Unary("log_default_base", E.log, np.log, bounds=(0.1, 5)),
    Unary("log1p", E.log1p, np.log1p, bounds=(-0.5, 3), gradient=True, ulps=3),
    Unary("log2", E.log2, np.log2, bounds=(0.1, 5), gradient=True, ulps=4),
    Unary("log10", E.log10, np.log10, bounds=(0.1, 5), gradient=True, ulps=4),
    Unary("sqrt", E.sqrt, np.sqrt, bounds=(0.0, 5), gradient=True, ulps=0.5),
    Unary("tanh", E.tanh, np.tanh, bounds=(-3, 3), gradient=True, ulps=4),
    Unary("normcdf", E.normcdf, lambda x: 0.5 * erfc(-x / np.sqrt(2)), bounds=(-3, 3), gradient=True, ulp_reference=_normcdf, ulps=1),
    Unary("relu", E.relu, lambda x: np.maximum(x, 0), bounds=(-3, 3), gradient=lambda x: E.relu(x - 0.9)),
    Unary("sigmoid", E.sigmoid, sigmoid, bounds=(-6, 6), gradient=True, ulp_reference=_sigmoid, ulps=4),
    Unary("softplus", E.softplus, softplus, bounds=(-6, 6), gradient=True),
    Unary("elu", E.elu, lambda x: np.where(x > 0, x, np.expm1(x)), bounds=(-3, 3), gradient=lambda x: E.elu(x - 0.9)),
    Unary("elu_alpha", lambda x: E.elu(x, 0.5), lambda x: np.where(x > 0, x, 0.5 * np.expm1(x)), bounds=(-3, 3)),
    Unary("selu", E.selu, lambda x: np.where(x > 0, 1.05070098 * x, 1.758099326 * np.expm1(x)), bounds=(-3, 3), gradient=lambda x: E.selu(x - 0.9)),
    # Around x = -13.1 normcdf(x) is below the smallest normal float while x normcdf(x) is not: the
    # product is held to the exact result, not to one of a flushed intermediate.
    Unary("gelu", E.gelu, lambda x: x * 0.5 * erfc(-x / np.sqrt(2)), bounds=(-3, 3), gradient=True, ulp_reference=lambda x: x * _normcdf(x), ulps=1.5),
    Unary("mish", E.mish, lambda x: x * np.tanh(softplus(x)), bounds=(-4, 4), gradient=True),
    Unary("relu6", E.relu6, lambda x: np.clip(x, 0, 6), bounds=(-3, 9), gradient=lambda x: E.relu6(x * 8 - 2)),
    Unary("hard_tanh", E.hard_tanh, lambda x: np.clip(x, -1, 1), bounds=(-3, 3), gradient=lambda x: E.hard_tanh(x * 2 - 2)),
    Unary("hard_tanh_range", lambda x: E.hard_tanh(x, -0.5, 2.0), lambda x: np.clip(x, -0.5, 2), bounds=(-3, 3)),
    Unary("hard_swish", E.hard_swish, lambda x: x * np.clip(x + 3, 0, 6) / 6, bounds=(-5, 5), gradient=lambda x: E.hard_swish(x * 6 - 4.5)),
    Unary("threshold", lambda x: E.threshold(x, 0.5, -2.0), lambda x: np.where(x > 0.5, x, -2.0), bounds=(-3, 3), gradient=lambda x: E.threshold(x, 0.9, 2.0)),
    Unary("threshold_defaults", E.threshold, lambda x: np.where(x > 0, x, 0.0), bounds=(-3, 3)),
    Unary("swish", E.swish, lambda x: x * sigmoid(x), bounds=(-5, 5), gradient=True),
    Unary("clamp_floats", lambda x: E.clamp(x, -0.5, 1), lambda x: np.clip(x, -0.5, 1), bounds=(-3, 3)),
    Unary("logical_not", lambda x: ~(x > 0.0), lambda x: ~(x > 0), bounds=(-3, 3)),
    Unary("digamma_negative", lambda x: E.digamma(x - 2.5), gradient=True),
    Unary("log", lambda x: E.log(x, 5.0), gradient=True),
    Unary("cast", lambda x: (x * 2).cast(DataType.fp64) * E.exp(x), gradient=True),
    Unary("pow", lambda x: x ** 2.5, gradient=True),
    Unary("rpow", lambda x: 1.7 ** x, gradient=True),
    Unary("clamp", lambda x: E.clamp(x, 0.6, 1.2), gradient=True),
]

FORWARD_CASES = [(case.name, case.build, case.reference, case.bounds) for case in UNARY_OPERATIONS if case.bounds is not None]
GRADIENT_CASES = [(case.name, case.gradient_build) for case in UNARY_OPERATIONS if case.gradient]
ULP_CASES = [(case.name, case.build, case.ulp_reference or case.reference, case.ulps)
             for case in UNARY_OPERATIONS if case.ulps is not None]
