"""Bias, activation and residual applied by the matrix product's stage, checked against numpy at
sizes below and above the size at which a product is split into blocks over the compute pool
(extents of 1, odd extents, extents that are not multiples of the blocks, transposed operands)."""

import os
import subprocess
import sys

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import Stream

X, W, B, R = E.input("x"), E.input("w"), E.input("b"), E.input("r")

# (m, n, k): one-element and thin products run as one BLAS call; the rest are split into blocks
# whose edges fall inside the matrices, those thin in n or k (a classifier layer and its gradients,
# prime extents) into many row blocks.
SHAPES = [(1, 1, 1), (1, 37, 300), (7, 5, 3), (33, 17, 65), (150, 290, 230), (257, 129, 300), (1024, 10, 256),
          (1031, 263, 11), (263, 10, 1031), (1031, 7, 263)]


def relu(z):
    return np.maximum(z, 0)


# name: (outputs, numpy reference of every output, the stage the product should run as)
FORMS = {
    "bias": (lambda p: {"y": p + B}, lambda z, b, r: {"y": z + b}, "bias=1)"),
    "bias relu": (lambda p: {"y": E.relu(p + B)}, lambda z, b, r: {"y": relu(z + b)}, "bias=1,epilogue=relu)"),
    "bias relu, pre-activation kept": (lambda p: {"y": E.relu(p + B).cast(DataType.fp32), "z": p + B},
                                       lambda z, b, r: {"y": relu(z + b), "z": z + b}, "bias=1,epilogue=relu)"),
    "bias relu residual": (lambda p: {"y": E.relu(p + B) + R}, lambda z, b, r: {"y": relu(z + b) + r},
                           "bias=1,epilogue=relu,residual=1)"),
    "residual": (lambda p: {"y": p + R}, lambda z, b, r: {"y": z + r}, "residual=1)"),
    # A layer's relu activation is written max(z, 0).
    "bias max0": (lambda p: {"y": E.max(p + B, 0.0)}, lambda z, b, r: {"y": relu(z + b)}, "bias=1,epilogue=relu)"),
    "bias max0, pre-activation kept": (lambda p: {"y": E.max(p + B, 0.0), "z": p + B},
                                       lambda z, b, r: {"y": relu(z + b), "z": z + b}, "bias=1,epilogue=relu)"),
    "max0": (lambda p: {"y": E.max(p, 0.0)}, lambda z, b, r: {"y": relu(z)}, "epilogue=relu)"),
}


@pytest.fixture
def stream():
    return Stream(0)


def operands(rng, m, n, k, transpose_a, transpose_b):
    a = rng.standard_normal((k, m) if transpose_a else (m, k)).astype(np.float32)
    w = rng.standard_normal((n, k) if transpose_b else (k, n)).astype(np.float32)
    product = (a.T if transpose_a else a).astype(np.float64) @ (w.T if transpose_b else w).astype(np.float64)
    return a, w, product


def expected_inputs(equation_outputs):
    return set(kavo.physical.ExpressionDefinition.from_outputs(kavo.physical.outputs(equation_outputs)).expected_input_names)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("m,n,k", SHAPES)
@pytest.mark.parametrize("transpose_a,transpose_b", [(False, False), (True, False), (False, True), (True, True)])
def test_epilogues_match_numpy(stream, form, m, n, k, transpose_a, transpose_b):
    rng = np.random.default_rng(m * 7919 + n * 31 + k)
    a, w, product = operands(rng, m, n, k, transpose_a, transpose_b)
    b = rng.standard_normal(n).astype(np.float32)
    r = rng.standard_normal((m, n)).astype(np.float32)
    make, reference, stage = FORMS[form]
    outputs = make(E.matmul(X, W, transpose_a, transpose_b))
    tensors = {name: on_gpu(value, DataType.fp32, stream) for name, value in {"x": a, "w": w, "b": b, "r": r}.items()
               if name in expected_inputs(outputs)}
    equation = kavo.physical.compile(kavo.physical.outputs(outputs))
    kinds = equation._debug_stage_kinds(tensors)
    if form == "residual" and m == 1:
        stage = "bias=1)"  # a one-row residual is a per-column bias
    assert len(kinds) == 1 and kinds[0].startswith("Matmul(") and kinds[0].endswith(stage)
    plan = equation.stamp(tensors, stream)
    plan.run()
    for name, value in reference(product, b, r).items():
        np.testing.assert_allclose(to_numpy(plan.output(name), stream), value, rtol=1e-4, atol=1e-4 * np.sqrt(k))


@pytest.mark.parametrize("m,n,k", [(7, 5, 3), (150, 290, 230)])
def test_residual_bound_to_the_output_reads_its_values_before_the_product(stream, m, n, k):
    # y = x @ w + y: the residual and the output are one tensor (an accumulated gradient).
    rng = np.random.default_rng(3)
    a, w, product = operands(rng, m, n, k, False, False)
    start = rng.standard_normal((m, n)).astype(np.float32)
    accumulated = on_gpu(start, DataType.fp32, stream)
    equation = kavo.physical.compile(kavo.physical.outputs({"y": X @ W + R}))
    plan = equation.stamp({"x": on_gpu(a, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream), "r": accumulated},
                          stream, preallocated_outputs={"y": accumulated})
    plan.run()
    np.testing.assert_allclose(to_numpy(accumulated, stream), product + start, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("m,n,k", [(33, 17, 65), (150, 290, 230)])
def test_fp64_product_with_bias_and_relu(stream, m, n, k):
    rng = np.random.default_rng(11)
    a, w, b = rng.standard_normal((m, k)), rng.standard_normal((k, n)), rng.standard_normal(n)
    tensors = {"x": on_gpu(a, DataType.fp64, stream), "w": on_gpu(w, DataType.fp64, stream), "b": on_gpu(b, DataType.fp64, stream)}
    equation = kavo.physical.compile(kavo.physical.outputs({"y": E.relu(X @ W + B)}))
    plan = equation.stamp(tensors, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output(), stream), relu(a @ w + b), rtol=1e-12, atol=1e-12)


def test_a_bias_of_another_type_or_shape_stays_a_separate_step(stream):
    rng = np.random.default_rng(5)
    a, w = rng.standard_normal((9, 4)).astype(np.float32), rng.standard_normal((4, 6)).astype(np.float32)
    column = rng.standard_normal((9, 1)).astype(np.float32)  # broadcast along rows, not a per-column bias
    tensors = {"x": on_gpu(a, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream), "b": on_gpu(column, DataType.fp32, stream)}
    equation = kavo.physical.compile(kavo.physical.outputs({"y": E.relu(X @ W + B)}))
    assert equation._debug_stage_kinds(tensors) == ["Matmul(op=matmul,lhsT=0,rhsT=0,auxT=0)", "FusedKernel"]
    plan = equation.stamp(tensors, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output(), stream), relu(a @ w + column), rtol=1e-5, atol=1e-5)


THREAD_COUNT = """
import os, sys
import numpy as np
before = len(os.listdir("/proc/self/task"))
import kavo
from kavo import DataType
from kavo.physical import Expression as E, Stream
sys.path.insert(0, {helpers!r})
from expression_helpers import on_gpu, to_numpy
after_import = len(os.listdir("/proc/self/task"))
stream = Stream(0)
a = np.ones((300, 400), np.float32)
plan = kavo.physical.compile(E.input("a") @ E.input("b")).stamp(
    {{"a": on_gpu(a, DataType.fp32, stream), "b": on_gpu(a.T.copy(), DataType.fp32, stream)}}, stream)
plan.run()
assert to_numpy(plan.output(), stream)[0, 0] == 400
print(before, after_import, len(os.listdir("/proc/self/task")))
"""


def test_import_starts_no_thread_and_products_start_no_blas_threads():
    # The BLAS settings of the environment ask for many threads; the engine's pool (two threads,
    # the caller included) is the only one that may run products.
    env = dict(os.environ, KAVO_NUM_THREADS="2", OPENBLAS_NUM_THREADS="12", OMP_NUM_THREADS="12")
    script = THREAD_COUNT.format(helpers=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    before, after_import, after_product = map(int, result.stdout.split())
    assert after_import == before
    # The pool's one worker and the stream's worker (a BLAS pool would add eleven).
    assert after_product - before <= 3


@pytest.mark.parametrize("activation", [pytest.param(lambda z: E.relu(z), id="relu"), pytest.param(lambda z: E.max(z, 0.0), id="max0")])
def test_relu_epilogue_passes_nan_on(stream, activation):
    # A NaN in the product stays NaN through the folded activation, as numpy's maximum keeps it.
    a = np.array([[np.nan], [-1.5], [2.0], [0.25]], np.float32)
    w = np.array([[1.0, -2.0, 3.0]], np.float32)
    equation = kavo.physical.compile(kavo.physical.outputs({"y": activation(E.matmul(X, W))}))
    tensors = {"x": on_gpu(a, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}
    assert equation._debug_stage_kinds(tensors)[0].endswith("epilogue=relu)")
    plan = equation.stamp(tensors, stream)
    plan.run()
    np.testing.assert_array_equal(to_numpy(plan.output("y"), stream), np.maximum(a.astype(np.float64) @ w, 0))


@pytest.mark.parametrize("m,n,k", [(1024, 10, 256), (150, 290, 230), (13, 47, 2100), (6, 16, 5)])
def test_folded_bias_and_relu_round_as_the_separate_steps_would(stream, m, n, k):
    # Whole tiles and tiles cut by the edge of C, one depth block and several: the folded bias is
    # one float32 addition to the product and the relu keeps NaN, bit for bit numpy's float32 steps
    # on the product computed alone, with NaN and infinities among the operands.
    rng = np.random.default_rng(m + n + k)
    a = rng.standard_normal((m, k)).astype(np.float32)
    w = rng.standard_normal((k, n)).astype(np.float32)
    a[0, 0], a[min(7, m - 1), 1], w[2, min(3, n - 1)] = np.nan, np.inf, -np.inf
    b = rng.standard_normal(n).astype(np.float32)
    tensors = {"x": on_gpu(a, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream), "b": on_gpu(b, DataType.fp32, stream)}
    results = {}
    for name, make in {"product": lambda: X @ W, "bias": lambda: X @ W + B, "bias relu": lambda: E.relu(X @ W + B)}.items():
        equation = kavo.physical.compile(kavo.physical.outputs({"y": make()}))
        used = {key: value for key, value in tensors.items() if key in expected_inputs({"y": make()})}
        assert len(equation._debug_stage_kinds(used)) == 1
        plan = equation.stamp(used, stream)
        plan.run()
        results[name] = to_numpy(plan.output("y"), stream)
    product = results["product"]
    assert np.isnan(product).any() and np.isinf(product).any()
    with np.errstate(invalid="ignore"):
        reference = a.astype(np.float64) @ w.astype(np.float64)
    finite = np.isfinite(reference)
    np.testing.assert_array_equal(product[~finite], reference[~finite].astype(np.float32))
    np.testing.assert_allclose(product[finite], reference[finite], rtol=1e-4, atol=1e-4 * np.sqrt(k))
    with np.errstate(invalid="ignore"):
        biased = product + b
        np.testing.assert_array_equal(results["bias"].view(np.uint32), biased.view(np.uint32))
        np.testing.assert_array_equal(results["bias relu"], np.where((biased > 0) | np.isnan(biased), biased, np.float32(0)))
