"""Every operation the engine declares is exercised by a numeric test: it appears in the graphs of
the operation case tables, or it is named below with the test file that checks it against a
reference (the ops made only by differentiation, with the forward op whose gradient makes them)."""

import json
import re
from pathlib import Path

import test_expression_backward as backward
import test_expression_elementwise as elementwise
import test_expression_reductions_scans_shapes as reductions

import kavo
from kavo.physical import Expression as E

ROOT = Path(__file__).resolve().parents[4]
OPERATIONS = ROOT / "DeepLearning" / "Implementation" / "Expression" / "Operations"
TESTS = ROOT / "tests" / "python"
X, Y = E.input("x"), E.input("y")

# op -> (the test file that checks it, a text of that file that builds it)
COVERED_ELSEWHERE = {
    "runtime_scalar": ("physical/simd/test_simd_edges.py", "E.runtime_scalar("),
    "tensor_runtime_scalar": ("physical/expressions/test_fused_equation.py", "tensor_runtime_scalar("),
    "output_accumulator": ("physical/expressions/test_expression_backward.py", "accumulate"),
    "cast": ("physical/expressions/test_expression_elementwise.py", ".cast(DataType.int8)"),
    "reshape": ("physical/expressions/test_expression_reductions_scans_shapes.py", ".reshape("),
    "broadcast_to": ("physical/expressions/test_expression_reductions_scans_shapes.py", "broadcast_to("),
    "strided_view": ("physical/expressions/test_expression_reductions_scans_shapes.py", "strided_view("),
    "squeeze": ("physical/expressions/test_expression_reductions_scans_shapes.py", "squeeze"),
    "unsqueeze": ("physical/expressions/test_expression_reductions_scans_shapes.py", "unsqueeze"),
    "transpose": ("physical/expressions/test_expression_reductions_scans_shapes.py", ".T"),
    "take_along_axis": ("physical/expressions/test_expression_reductions_scans_shapes.py", "take_along_axis("),
    "matmul": ("physical/expressions/test_matmul_epilogues.py", "matmul("),
    "gemm": ("physical/expressions/test_fused_equation.py", "gemm("),
    "scan": ("physical/expressions/test_expression_reductions_scans_shapes.py", ".scan("),
    "scan_with_indices": ("physical/expressions/test_expression_reductions_scans_shapes.py", "scan_with_indices("),
    "segmented_scan": ("physical/expressions/test_expression_reductions_scans_shapes.py", "segmented_scan("),
    "segmented_scan_with_indices": ("physical/expressions/test_expression_reductions_scans_shapes.py", "segmented_scan_with_indices("),
    "argmin": ("physical/expressions/test_expression_reductions_scans_shapes.py", "E.argmin"),
    "argmax": ("physical/expressions/test_expression_reductions_scans_shapes.py", "E.argmax"),
    "softmax": ("physical/expressions/test_expression_reductions_scans_shapes.py", "E.softmax("),
    "log_softmax": ("physical/expressions/test_expression_reductions_scans_shapes.py", "log_softmax("),
    "conv2d": ("physical/expressions/test_convolution_paths.py", "conv2d("),
    "conv3d": ("physical/expressions/test_convolution_paths.py", "conv3d("),
    "embedding_lookup": ("physical/expressions/test_expression_backward.py", "embedding_lookup("),
    "layer_norm": ("layers/test_normalization_layers.py", "LayerNorm"),
    "rms_norm": ("layers/test_normalization_layers.py", "RMSNorm"),
    "batch_norm": ("layers/test_normalization_layers.py", "BatchNormalization"),
    "rotary_embedding": ("physical/attention/test_rope_and_attention.py", "rotary"),
    "attention": ("physical/attention/test_attention_tiles.py", "attention("),
    "cuda_kernel": ("physical/cuda_kernels/test_cuda_kernel_expression.py", "CudaKernelExpression"),
}

# Engine-internal ops, made only by differentiating the forward op named here: a gradient test of
# that op runs them.
MADE_BY_DIFFERENTIATING = {
    "sign": "abs",
    "trigamma": "digamma",
    "element_count_ratio": "reduce_mean",
    "sum_to_like": "add",
    "broadcast_like": "reduce_sum",
    "reshape_like": "reshape",
    "expand_reduced_like": "reduce_sum",
    "softmax_backward": "softmax",
    "log_softmax_backward": "log_softmax",
    "scatter_along_axis": "take_along_axis",
    "scan_minmax_backward": "scan",
    "scan_product_backward": "scan",
    "strided_view_backward": "strided_view",
    "conv_backward_data": "conv2d",
    "conv_backward_filter": "conv2d",
    "embedding_backward": "embedding_lookup",
    "rms_norm_backward": "rms_norm",
    "batch_norm_backward": "batch_norm",
    "attention_backward": "attention",
}


def declared_operations():
    sources = "\n".join(path.read_text() for path in sorted(OPERATIONS.glob("*.cpp")))
    names = re.findall(r'(?:\{ExprOp::\w+|UNARY\(\w+), "(\w+)"', sources)
    header = (ROOT / "DeepLearning" / "Implementation" / "Expression" / "ExprOp.h").read_text()
    enumeration = header[header.index("enum class ExprOp ") : header.index("NUM_OPS")]
    count = len(re.findall(r"^\s+[A-Z0-9_]+,", enumeration, re.MULTILINE))
    assert len(names) == len(set(names)) == count, "every ExprOp is declared once, by a name this test can read"
    return set(names)


def operations_of(expressions):
    outputs = kavo.physical.outputs({f"y{i}": expression for i, expression in enumerate(expressions)})
    return {node["op"] for node in json.loads(outputs.to_json())["expression"]["nodes"]}


def operations_in_case_tables():
    return operations_of(
        [case[1](X) for case in elementwise.UNARY]
        + [case[1](X, Y) for case in elementwise.BINARY]
        + [case[1](X) for case in reductions.REDUCTIONS]
        + [case[1](X) for case in backward.UNARY_CASES]
        + [case[1](X, Y) for case in backward.BINARY_CASES]
    )


def test_every_declared_operation_is_covered_by_a_numeric_test():
    declared = declared_operations()
    covered = operations_in_case_tables() | {"input", "constant"}
    for name, (path, text) in COVERED_ELSEWHERE.items():
        assert text in (TESTS / path).read_text(), f"{path} no longer builds {name} ({text!r})"
        covered.add(name)
    for name, forward in MADE_BY_DIFFERENTIATING.items():
        assert forward in covered, f"{name} is made by differentiating {forward}, which no test covers"
        covered.add(name)
    assert declared - covered == set(), "operations no numeric test covers"
    assert covered - declared == set(), "names here that the engine no longer declares"


def test_the_unary_gradient_table_differentiates_every_elementwise_function_of_the_forward_table():
    # Ops whose derivative is zero almost everywhere, or that Python reaches only through others.
    no_gradient = {"ceil", "floor", "round", "trunc", "logical_not", "less_than", "greater_than"}
    forward = operations_of([case[1](X) for case in elementwise.UNARY]) - {"input", "constant"}
    differentiated = operations_of([case[1](X) for case in backward.UNARY_CASES])
    assert forward - differentiated - no_gradient == set()
