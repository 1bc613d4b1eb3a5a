"""Backward equations against central finite differences of the forward equation, in float64."""

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy
from operation_cases import GRADIENT_CASES

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import ScanOp, Stream

X, Y, W = E.input("x"), E.input("y"), E.input("w")
F64 = DataType.fp64


def forward_values(equation, inputs, stream, dtypes):
    tensors = {name: on_gpu(value, dtypes.get(name, F64), stream) for name, value in inputs.items()}
    plan = equation.stamp(tensors, stream)
    plan.run()
    return {name: to_numpy(t, stream) for name, t in plan.outputs().items()}


def check_gradients(outputs, inputs, wrt, dtypes=None, step=1e-6, rtol=1e-6, atol=1e-8, seed=0):
    """Compares the backward equation of `outputs` with central differences of sum(upstream * output)."""
    dtypes = dtypes or {}
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs(outputs))
    base = forward_values(forward, inputs, stream, dtypes)
    rng = np.random.default_rng(seed)
    upstream = {name: rng.standard_normal(value.shape) for name, value in base.items()}
    mapping = {name: name + "_upstream" for name in outputs}
    backward = forward.compile_backward(list(wrt), mapping)
    tensors = {name: on_gpu(value, dtypes.get(name, F64), stream) for name, value in inputs.items()}
    for name, value in upstream.items():
        tensors[name + "_upstream"] = on_gpu(value, F64, stream)
    plan = backward.stamp(tensors, stream)
    plan.run()
    grads = {name: to_numpy(plan.output(name + "_grad"), stream) for name in wrt}

    def loss(values):
        out = forward_values(forward, values, stream, dtypes)
        return sum(float((upstream[n] * out[n].astype(np.float64)).sum()) for n in out)

    for name in wrt:
        value = inputs[name]
        numeric = np.zeros(value.shape)
        for index in np.ndindex(*value.shape):
            plus, minus = dict(inputs), dict(inputs)
            plus[name] = value.copy()
            minus[name] = value.copy()
            plus[name][index] += step
            minus[name][index] -= step
            numeric[index] = (loss(plus) - loss(minus)) / (2 * step)
        assert grads[name].shape == value.shape
        np.testing.assert_allclose(grads[name], numeric, rtol=rtol, atol=atol, err_msg=f"gradient of {name}")


rng = np.random.default_rng(42)
A34 = rng.uniform(0.3, 1.5, (3, 4))
B34 = rng.uniform(0.3, 1.5, (3, 4))
B4 = rng.uniform(0.5, 1.5, 4)
S = rng.standard_normal((3, 4))

UNARY_CASES = GRADIENT_CASES


@pytest.mark.parametrize("name,build", UNARY_CASES, ids=[c[0] for c in UNARY_CASES])
def test_unary_gradients(name, build):
    check_gradients({"y": build(X)}, {"x": A34}, ["x"])


BINARY_CASES = [
    ("add_broadcast", lambda x, y: x + y, B4),
    ("sub", lambda x, y: x - y, B34),
    ("mul_broadcast", lambda x, y: x * y, B4),
    ("div", lambda x, y: x / y, B34),
    ("pow", lambda x, y: x ** y, B34),
    ("min", lambda x, y: E.min(x, y), B34),
    ("max_broadcast", lambda x, y: E.max(x, y), B4),
    ("where", lambda x, y: E.where(x > 0.9, x * y, y - x), B34),
    ("composition", lambda x, y: E.sigmoid(x * y - 1) * E.tanh(y) + E.exp(-x) / (1 + y), B4.reshape(1, 4)),
]


@pytest.mark.parametrize("name,build,y", BINARY_CASES, ids=[c[0] for c in BINARY_CASES])
def test_binary_gradients_undo_broadcasting(name, build, y):
    check_gradients({"z": build(X, Y)}, {"x": A34, "y": y}, ["x", "y"])


@pytest.mark.parametrize(
    "name,build",
    [
        ("sum_all", lambda x: E.reduce_sum(x, output_dtype=F64)),
        ("sum_axis", lambda x: E.reduce_sum(x, 1, True, output_dtype=F64)),
        ("mean", lambda x: E.reduce_mean(x, 0, output_dtype=F64)),
        ("prod", lambda x: E.reduce_prod(x, 1, output_dtype=F64)),
        ("max", lambda x: E.reduce_max(x, 1, output_dtype=F64)),
        ("min", lambda x: E.reduce_min(x, [0, 1], output_dtype=F64)),
        ("norm1", lambda x: E.reduce_norm1(x - 0.9, 1, output_dtype=F64)),
        ("norm2", lambda x: E.reduce_norm2(x, 0, True, output_dtype=F64)),
        ("softmax", lambda x: E.softmax(x)),
        ("softmax_instance", lambda x: E.softmax(x, mode="instance")),
        ("log_softmax", lambda x: E.log_softmax(x)),
        ("scan_sum", lambda x: x.scan()),
        ("scan_sum_exclusive", lambda x: x.exclusive_scan_sum()),
        ("scan_max", lambda x: x.scan(ScanOp.max)),
        ("scan_min", lambda x: x.scan(ScanOp.min)),
        ("scan_max_exclusive", lambda x: E.max(x.scan(ScanOp.max, -1, False), -10.0)),
        ("scan_with_indices", lambda x: x.scan_with_indices(ScanOp.max)[0] * 2),
        ("reshape", lambda x: E.exp(x.reshape([2, 6])) * x.reshape([12, 1]).reshape([2, 6])),
        ("transpose", lambda x: x.T @ x),
        ("broadcast_to", lambda x: E.reduce_sum(x, 0, output_dtype=F64).broadcast_to([2, 3, 4]) * 1.5),
        ("squeeze_unsqueeze", lambda x: E.unsqueeze(E.squeeze(E.reduce_sum(x, 1, output_dtype=F64)), [0]) * 2),
        ("take_along_axis", lambda x: x.take_along_axis(E.input("i")) * 3),
        ("dot_product", lambda x: E.dot_product(x, E.sin(x))),
        ("scan_product", lambda x: x.scan(ScanOp.product)),
        ("scan_product_exclusive", lambda x: x.scan(ScanOp.product, -1, False) * x),
        ("scan_product_through_zero", lambda x: (x - E.input("z")).scan(ScanOp.product)),
        ("strided_view_overlapping", lambda x: E.sin(x.strided_view([3, 3], [4, 1], 1)) * 2),
        ("strided_view_transposed", lambda x: x.strided_view([4, 2], [1, 8], 0) * x.strided_view([4, 2], [1, 4], 2)),
        # The upstream gradient of the outer sum is a broadcast that both the inner sum's gradient
        # (a reduction) and the direct path (elementwise) read.
        ("sum_of_sum_minus_x", lambda x: E.reduce_sum(E.reduce_sum(x, 1, output_dtype=F64) - x, 1, output_dtype=F64)),
        ("mean_of_mean_times_x", lambda x: E.reduce_mean(E.reduce_mean(x, 0, output_dtype=F64) * x, [0, 1], output_dtype=F64)),
    ],
)
def test_reduction_softmax_scan_and_shape_gradients(name, build):
    indices = np.array([[0, 0, 3, 1], [2, 2, 2, 2], [1, 3, 0, 0]])
    inputs = {"x": A34 + np.arange(12).reshape(3, 4) * 0.01}
    dtypes = {}
    if name == "take_along_axis":
        inputs["i"] = indices
        dtypes["i"] = DataType.uint32
    if name == "scan_product_through_zero":
        # Exact zeros in the scanned values: the gradient must not divide by them.
        inputs["z"] = np.where(np.arange(12).reshape(3, 4) % 3 == 1, inputs["x"], 0.0)
    check_gradients({"y": build(X)}, inputs, ["x"], dtypes)


@pytest.mark.parametrize("op", [ScanOp.sum, ScanOp.product])
def test_segmented_scan_gradient(op):
    offsets = np.array([0, 5, 5, 12], dtype=np.uint32)
    values = A34.ravel() * np.where(np.arange(12) == 7, 0.0, 1.0)  # a zero inside the last segment
    check_gradients({"y": X.segmented_scan(E.input("o"), op) * X}, {"x": values, "o": offsets}, ["x"], {"o": DataType.uint32})


def test_product_scan_gradient_against_the_closed_form():
    # d/dx_j of sum_i prod_{k<=i} x_k is the sum of the prefixes holding x_j, with x_j left out.
    x = np.array([2.0, 0.0, 3.0, 0.5])
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": X.scan(ScanOp.product)}))
    plan = forward.compile_backward(["x"], "g").stamp({"x": on_gpu(x, F64, stream), "g": on_gpu(np.ones(4), F64, stream)}, stream)
    plan.run()
    expected = [1 + 0 + 0 + 0, 2 + 2 * 3 + 2 * 3 * 0.5, 0.0, 0.0]
    np.testing.assert_allclose(to_numpy(plan.output("x_grad"), stream), expected)


@pytest.mark.parametrize(
    "build,shapes",
    [
        (lambda x, w: x @ w, ((3, 4), (4, 2))),
        (lambda x, w: E.matmul(x, w, True, False), ((4, 3), (4, 2))),
        (lambda x, w: E.matmul(x, w, False, True), ((3, 4), (2, 4))),
        (lambda x, w: E.matmul(x, w, True, True), ((4, 3), (2, 4))),
        (lambda x, w: E.relu(x @ w), ((3, 4), (4, 2))),
        (lambda x, w: x @ w, ((2, 3, 4), (4, 2))),
        (lambda x, w: E.gemm(x, w, E.input("c"), 1.5, -0.5), ((3, 4), (4, 2))),
        (lambda x, w: E.gemm(x, w, E.input("c"), E.input("alpha"), E.input("beta"), transpose_c=True), ((3, 4), (4, 2))),
    ],
)
def test_matmul_gradients(build, shapes):
    r = np.random.default_rng(3)
    inputs = {"x": r.standard_normal(shapes[0]), "w": r.standard_normal(shapes[1])}
    wrt = ["x", "w"]
    expr = build(X, W)
    read = kavo.physical.ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": expr})).expected_input_names
    if "c" in read:
        inputs["c"] = r.standard_normal((2, 3) if "alpha" in read else (3, 2))
        wrt.append("c")
    if "alpha" in read:
        inputs["alpha"], inputs["beta"] = np.array([0.7]), np.array([1.3])
        wrt += ["alpha", "beta"]
    check_gradients({"y": expr}, inputs, wrt)


@pytest.mark.parametrize(
    "build,x_shape,w_shape",
    [
        (lambda x, w: E.conv2d(x, w, 2, 1, [1, 0, 1, 1], dilation_h=1, dilation_w=2), (2, 2, 5, 5), (3, 2, 2, 2)),
        (lambda x, w: E.conv3d(x, w, 1, 2, 1, 1, 0, 1, groups=2), (1, 4, 3, 4, 3), (2, 2, 2, 2, 2)),
    ],
)
def test_convolution_gradients(build, x_shape, w_shape):
    r = np.random.default_rng(8)
    check_gradients({"y": build(X, W)}, {"x": r.standard_normal(x_shape), "w": r.standard_normal(w_shape)}, ["x", "w"], rtol=1e-5)


def test_embedding_gradient_skips_the_padding_row():
    table = np.random.default_rng(4).standard_normal((5, 3))
    indices = np.array([[1, 4, 1], [0, 2, 4]])
    check_gradients({"y": E.embedding_lookup(E.input("i"), W, padding_index=4) * 2}, {"w": table, "i": indices}, ["w"], {"i": DataType.uint32})


def test_several_outputs_and_unused_inputs():
    check_gradients({"a": E.exp(X) * Y, "b": E.reduce_sum(X * X, output_dtype=F64)}, {"x": A34, "y": B34}, ["x", "y"])


def test_single_output_form_defaults_and_accumulation():
    stream = Stream(0)
    forward = kavo.physical.compile(X * W + E.sin(X))
    backward = forward.compile_backward()
    x, w, g = A34, B34, S
    tensors = {"x": on_gpu(x, F64, stream), "w": on_gpu(w, F64, stream), "output_grad": on_gpu(g, F64, stream)}
    plan = backward.stamp(tensors, stream)
    plan.run()
    assert sorted(plan.output_names()) == ["w_grad", "x_grad"]
    np.testing.assert_allclose(to_numpy(plan.output("x_grad"), stream), g * (w + np.cos(x)), rtol=1e-12)
    # Accumulating adds into the given gradient tensors.
    accumulate = forward.compile_backward(["w"], "upstream", True)
    existing = on_gpu(np.ones((3, 4)), F64, stream)
    run = accumulate.stamp({"x": tensors["x"], "w": tensors["w"], "upstream": tensors["output_grad"]}, stream,
                           preallocated_outputs={"w_grad": existing})
    run.run()
    run.run()
    np.testing.assert_allclose(to_numpy(existing, stream), 1 + 2 * g * x, rtol=1e-12)


def test_backward_refusals():
    forward = kavo.physical.compile(kavo.physical.outputs({"a": X * 2, "b": X + W}))
    with pytest.raises(RuntimeError, match=r"^Cannot compute backward expression with no error inputs\.$"):
        forward.compile_backward(["x"], {})
    with pytest.raises(RuntimeError, match=r"'q' is not a tensor input of the forward equation\. Inputs: \{w, x\}\.$"):
        forward.compile_backward(["q"], {"a": "ga"})
    with pytest.raises(RuntimeError, match=r"'c' is not an output of the forward equation\. Outputs: \{a, b\}\.$"):
        forward.compile_backward(["x"], {"c": "gc"})
    with pytest.raises(RuntimeError, match=r"an error input name alone needs a single-output equation"):
        forward.compile_backward(["x"], "g")
    with pytest.raises(TypeError):
        forward.compile_backward(["x"], {"a": "ga"}, 1)
    # An upstream gradient that takes no part is not needed.
    stream = Stream(0)
    backward = forward.compile_backward(["w"], {"a": "ga", "b": "gb"})
    plan = backward.stamp({"x": on_gpu(A34, F64, stream), "w": on_gpu(B34, F64, stream), "gb": on_gpu(S, F64, stream)}, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output(), stream), S, rtol=1e-12)


def test_fp32_backward_of_a_layer():
    # relu(x @ w + b) as a layer would compile it; gradients in fp32 against float64 numpy.
    r = np.random.default_rng(9)
    x, w, b, g = r.standard_normal((8, 5)), r.standard_normal((5, 3)), r.standard_normal(3), r.standard_normal((8, 3))
    x, w, b, g = (v.astype(np.float32) for v in (x, w, b, g))
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": E.relu(X @ W + E.input("b"))}))
    backward = forward.compile_backward(["x", "w", "b"], "y_grad")
    tensors = {n: on_gpu(v, DataType.fp32, stream) for n, v in {"x": x, "w": w, "b": b, "y_grad": g}.items()}
    plan = backward.stamp(tensors, stream)
    plan.run()
    x64, w64, b64, g64 = (v.astype(np.float64) for v in (x, w, b, g))
    dz = g64 * ((x64 @ w64 + b64) > 0)
    np.testing.assert_allclose(to_numpy(plan.output("x_grad"), stream), dz @ w64.T, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(to_numpy(plan.output("w_grad"), stream), x64.T @ dz, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(to_numpy(plan.output("b_grad"), stream), dz.sum(0), rtol=1e-5, atol=1e-5)
    assert to_numpy(plan.output("b_grad"), stream).dtype == np.float32
