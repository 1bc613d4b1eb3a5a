"""Fused equations on virtual GPUs: products, convolutions, embeddings, stamping and running,
stamped plans, FLOP counts and debug views."""

import numpy as np
import pytest
from expression_helpers import GPU0, evaluate, on_gpu, rounded, to_numpy
from physical_helpers import CPU, cpu_tensor, empty, gpu

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import Stream, TensorScalarBinding

X, W, B, C = E.input("x"), E.input("w"), E.input("b"), E.input("c")


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.fixture
def stream():
    return Stream(0)


def test_relu_of_a_matmul_on_gpu_tensors_matches_numpy(rng, stream):
    x, w = rng.standard_normal((8, 16)).astype(np.float32), rng.standard_normal((16, 4)).astype(np.float32)
    equation = kavo.physical.compile(kavo.physical.outputs({"y": E.relu(X @ W)}))
    inputs = {"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}
    assert equation._debug_stage_kinds(inputs) == ["Matmul(op=matmul,lhsT=0,rhsT=0,auxT=0,epilogue=relu)"]
    plan = equation.stamp(inputs, stream)
    plan.run()
    output = plan.output()
    assert output.get_placement() == GPU0 and output.get_dimensions() == [8, 4]
    np.testing.assert_allclose(to_numpy(output, stream), np.maximum(x @ w, 0), rtol=1e-5, atol=1e-5)
    assert plan.flop_count() == 2 * 8 * 4 * 16 + 8 * 4


@pytest.mark.parametrize(
    "build,reference",
    [
        (lambda: X @ W, lambda x, w, b, c: x @ w),
        (lambda: E.matmul(X.T, W, True), lambda x, w, b, c: x @ w),
        (lambda: E.matmul(X, W.T, transpose_b=True), lambda x, w, b, c: x @ w),
        (lambda: E.matmul(X.T, W.T, True, True), lambda x, w, b, c: x @ w),
        (lambda: E.relu(X @ W + B), lambda x, w, b, c: np.maximum(x @ w + b, 0)),
        (lambda: E.gelu(X @ W), lambda x, w, b, c: (lambda z: z * 0.5 * (1 + np.vectorize(__import__("math").erf)(z / np.sqrt(2))))(x @ w)),
        (lambda: E.gemm(X, W, C), lambda x, w, b, c: x @ w + c),
        (lambda: E.gemm(X, W, C, 2.0, 0.5), lambda x, w, b, c: 2 * (x @ w) + 0.5 * c),
        (lambda: E.gemm(X, W, B, 1.0, -1.0), lambda x, w, b, c: x @ w - b),
        (lambda: E.gemm(X, W, C.T, transpose_c=True), lambda x, w, b, c: x @ w + c),
        (lambda: E.tanh(E.gemm(X, W, C, E.reduce_sum(B), 1.0)), lambda x, w, b, c: np.tanh(b.sum() * (x @ w) + c)),
        (lambda: E.outer_product(E.reduce_sum(X, 0, True), B), lambda x, w, b, c: np.outer(x.sum(0), b)),
    ],
)
def test_matmul_and_gemm_with_epilogues(rng, build, reference):
    x, w = rng.standard_normal((6, 5)), rng.standard_normal((5, 3))
    b, c = rng.standard_normal(3), rng.standard_normal((6, 3))
    inputs = {"x": x, "w": w, "b": b, "c": c}
    y = evaluate({"y": build()}, inputs)["y"]
    r = reference(*(v.astype(np.float32).astype(np.float64) for v in (x, w, b, c)))
    np.testing.assert_allclose(y, r, rtol=2e-5, atol=2e-5)


@pytest.mark.parametrize("m,n,k", [(150, 290, 230), (290, 150, 230), (3, 700, 1600)])
@pytest.mark.parametrize("transpose_a,transpose_b", [(False, False), (True, False), (False, True), (True, True)])
def test_products_large_enough_to_be_split_over_threads(rng, m, n, k, transpose_a, transpose_b):
    """Sizes that are no multiple of the blocks; fp64, so that a misplaced block cannot hide in the tolerance."""
    a = rng.standard_normal((k, m) if transpose_a else (m, k))
    b = rng.standard_normal((n, k) if transpose_b else (k, n))
    c = rng.standard_normal((m, n))
    types = {"x": DataType.fp64, "w": DataType.fp64, "c": DataType.fp64}
    product = E.matmul(X, W, transpose_a, transpose_b)
    y = evaluate({"y": product, "z": E.gemm(X, W, C, 0.5, -2.0, transpose_a, transpose_b)}, {"x": a, "w": b, "c": c}, types)
    expected = (a.T if transpose_a else a) @ (b.T if transpose_b else b)
    np.testing.assert_allclose(y["y"], expected, rtol=1e-12, atol=1e-11)
    np.testing.assert_allclose(y["z"], 0.5 * expected - 2.0 * c, rtol=1e-12, atol=1e-11)


def test_batched_matmul_broadcasts_leading_axes(rng):
    a, b = rng.standard_normal((2, 1, 4, 3)), rng.standard_normal((5, 3, 2))
    np.testing.assert_allclose(evaluate({"y": X @ W}, {"x": a, "w": b})["y"], np.matmul(a, b), rtol=2e-5, atol=1e-5)


@pytest.mark.parametrize("data_type,tolerance", [(DataType.fp16, 2e-3), (DataType.bf16, 1e-2), (DataType.fp64, 1e-12)])
def test_matmul_in_other_storage_types(rng, data_type, tolerance):
    a, b = rng.standard_normal((7, 9)), rng.standard_normal((9, 5))
    y = evaluate({"y": X @ W}, {"x": a, "w": b}, {"x": data_type, "w": data_type})["y"]
    expected = rounded(rounded(a, data_type) @ rounded(b, data_type), data_type)
    np.testing.assert_allclose(y.astype(np.float64), expected, rtol=tolerance, atol=tolerance)


def test_tf32_compute_rounds_the_operands(rng):
    a, b = np.array([[1 + 2**-12]], np.float32), np.array([[1.0]], np.float32)
    exact = evaluate({"y": X @ W}, {"x": a, "w": b})["y"]
    tf32 = evaluate({"y": E.matmul(X, W, compute_dtype=DataType.tf32)}, {"x": a, "w": b})["y"]
    assert exact[0, 0] == np.float32(1 + 2**-12) and tf32[0, 0] == 1.0


def conv_reference(x, w, stride, padding, dilation, groups):
    """Direct convolution in float64: x [N, C, *S], w [K, C/g, *R]; padding per axis (before, after)."""
    spatial = x.ndim - 2
    x = np.pad(x, [(0, 0), (0, 0)] + list(padding))
    n, c = x.shape[:2]
    k = w.shape[0]
    out_size = [(x.shape[2 + d] - dilation[d] * (w.shape[2 + d] - 1) - 1) // stride[d] + 1 for d in range(spatial)]
    out = np.zeros((n, k, *out_size))
    cg, kg = c // groups, k // groups
    for index in np.ndindex(*out_size):
        window = tuple(slice(index[d] * stride[d], index[d] * stride[d] + dilation[d] * (w.shape[2 + d] - 1) + 1, dilation[d]) for d in range(spatial))
        for g in range(groups):
            patch = x[(slice(None), slice(g * cg, (g + 1) * cg)) + window]
            axes = list(range(1, spatial + 2))
            out[(slice(None), slice(g * kg, (g + 1) * kg)) + index] = np.tensordot(patch, w[g * kg:(g + 1) * kg], axes=(axes, axes))
    return out


@pytest.mark.parametrize(
    "stride,padding,dilation",
    [((1, 1), (0, 0, 0, 0), (1, 1)), ((2, 1), (1, 1, 2, 0), (1, 1)), ((1, 2), (0, 1, 1, 1), (2, 1)), ((3, 3), (2, 2, 2, 2), (2, 3))],
)
def test_conv2d_matches_a_direct_convolution(rng, stride, padding, dilation):
    x, w = rng.standard_normal((2, 3, 9, 10)), rng.standard_normal((4, 3, 3, 2))
    expr = E.conv2d(X, W, stride[0], stride[1], list(padding), dilation_h=dilation[0], dilation_w=dilation[1])
    y = evaluate({"y": expr}, {"x": x, "w": w})["y"]
    pads = [(padding[0], padding[1]), (padding[2], padding[3])]
    np.testing.assert_allclose(y, conv_reference(x, w, stride, pads, dilation, 1), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize(
    "stride,pad,groups", [((1, 1, 1), (0, 0, 0), 1), ((2, 1, 2), (1, 0, 1), 1), ((1, 2, 1), (1, 1, 0), 2), ((1, 1, 1), (0, 1, 1), 4)]
)
def test_conv3d_with_strides_paddings_and_groups(rng, stride, pad, groups):
    x, w = rng.standard_normal((2, 4, 5, 6, 5)), rng.standard_normal((4, 4 // groups, 2, 3, 2))
    expr = E.conv3d(X, W, *stride, *pad, groups=groups)
    y = evaluate({"y": expr}, {"x": x, "w": w})["y"]
    np.testing.assert_allclose(y, conv_reference(x, w, stride, [(p, p) for p in pad], (1, 1, 1), groups), rtol=1e-4, atol=1e-4)


def test_convolution_shape_checks():
    x, w = np.zeros((1, 3, 5, 5)), np.zeros((2, 4, 3, 3))
    with pytest.raises(RuntimeError, match=r"^conv2d: the filter \[2, 4, 3, 3\] expects 4 input channels, the input \[1, 3, 5, 5\] has 3\.$"):
        evaluate({"y": E.conv2d(X, W)}, {"x": x, "w": w})
    with pytest.raises(RuntimeError, match=r"^conv3d: 2 groups do not divide 3 input channels and 4 output channels\.$"):
        evaluate({"y": E.conv3d(X, W, groups=2)}, {"x": np.zeros((1, 3, 4, 4, 4)), "w": np.zeros((4, 1, 1, 1, 1))})


@pytest.mark.parametrize("index_type", [DataType.uint8, DataType.uint16, DataType.uint32, DataType.uint64])
def test_embedding_lookup(rng, index_type):
    table = rng.standard_normal((10, 4))
    indices = np.array([[1, 0, 9], [3, 3, 2]])
    out = evaluate(
        {"y": E.embedding_lookup(X, W), "p": E.embedding_lookup(X, W, padding_index=3, output_dtype=DataType.fp16)},
        {"x": indices, "w": table}, {"x": index_type},
    )
    assert out["y"].shape == (2, 3, 4)
    np.testing.assert_allclose(out["y"], table.astype(np.float32)[indices], rtol=1e-6)
    padded = table[indices] * (indices != 3)[..., None]
    np.testing.assert_allclose(out["p"].astype(np.float64), rounded(padded, DataType.fp16), rtol=1e-3)


def test_embedding_lookup_refuses_out_of_range_indices_before_reading(rng, stream):
    equation = kavo.physical.compile(kavo.physical.outputs({"y": E.embedding_lookup(X, W, padding_index=50)}))
    table = on_gpu(rng.standard_normal((10, 4)), DataType.fp32, stream)
    ok = equation.stamp({"x": on_gpu(np.array([50, 9]), DataType.uint32, stream), "w": table}, stream)
    ok.run()
    np.testing.assert_array_equal(to_numpy(ok.output(), stream)[0], np.zeros(4))
    bad = equation.stamp({"x": on_gpu(np.array([2, 10, 1]), DataType.uint32, stream), "w": table}, stream)
    bad.run()
    with pytest.raises(RuntimeError, match=r"^embedding_lookup: index 10 at position 1 is out of range for a table of 10 rows\.$"):
        stream.synchronize()
    with pytest.raises(RuntimeError, match=r"^embedding_lookup: indices must be uint8, uint16, uint32 or uint64, got int32\.$"):
        equation.stamp({"x": on_gpu(np.array([1]), DataType.int32, stream), "w": table}, stream)


# ------------------------------------------------------------------ stamping, running, errors


def test_stamp_forms_and_preallocated_outputs(rng, stream):
    equation = kavo.physical.compile(X * 2.0 + 1.0)
    x = rng.standard_normal((4, 8))
    tensor = on_gpu(x, DataType.fp32, stream)
    target = empty(DataType.fp32, [4, 8], GPU0)
    plan = equation.stamp({"x": tensor}, stream, preallocated_output=target)
    plan.run()
    np.testing.assert_allclose(to_numpy(target, stream), x.astype(np.float32) * 2 + 1, rtol=1e-6)
    reshaped = equation.stamp({"x": tensor}, stream, requested_output_shape=[2, 16])
    reshaped.run()
    assert reshaped.output().get_dimensions() == [2, 16]
    multi = equation.stamp({"x": tensor}, stream, requested_output_shapes={"output": [32]})
    assert multi.output_names() == ["output"] and multi.output().get_dimensions() == [32]
    with pytest.raises(TypeError):
        equation.stamp({"x": tensor}, stream, {})
    assert equation.output_names() == ["output"]
    assert equation.output_shape(tensor) == [4, 8]
    assert equation.output_shapes({"x": tensor}) == {"output": [4, 8]}


def test_runs_in_place_on_an_input_safely(rng, stream):
    # w - 0.1 * mean(w) written into w: the output shares memory with an input.
    w = rng.standard_normal((3, 5))
    tensor = on_gpu(w, DataType.fp32, stream)
    equation = kavo.physical.compile(kavo.physical.outputs({"w_new": X - 0.1 * E.reduce_mean(X)}))
    equation.run({"x": tensor}, {"w_new": tensor}, stream)
    ws = w.astype(np.float32).astype(np.float64)
    np.testing.assert_allclose(to_numpy(tensor, stream), ws - 0.1 * ws.mean(), rtol=1e-6)


def test_run_overloads(rng, stream):
    x = on_gpu(rng.standard_normal(6), DataType.fp32, stream)
    out = empty(DataType.fp32, [6], GPU0)
    single = kavo.physical.compile(E.exp(X))
    single.run(x, out, stream)
    np.testing.assert_allclose(to_numpy(out, stream), np.exp(to_numpy(x, stream)), rtol=1e-6)
    scaled = kavo.physical.compile(kavo.physical.outputs({"y": X * E.runtime_scalar("s"), "z": X + 1}))
    y, z = empty(DataType.fp32, [6], GPU0), empty(DataType.fp32, [6], GPU0)
    scaled.run({"x": x}, {"s": 3.0}, {"y": y, "z": z}, stream)
    np.testing.assert_allclose(to_numpy(y, stream), 3 * to_numpy(x, stream), rtol=1e-6)
    single.run(x, {"output": out}, stream)


def test_runtime_and_tensor_backed_scalars(rng, stream):
    x = rng.standard_normal(5)
    s, t = E.runtime_scalar("s"), E.tensor_runtime_scalar("t")
    equation = kavo.physical.compile(kavo.physical.outputs({"y": X * s + t}))
    holder = on_gpu(np.array([0.0, 0.0, 10.0, 0.0]), DataType.fp16, stream)
    binding = TensorScalarBinding(holder, 4, DataType.fp16)
    plan = equation.stamp({"x": on_gpu(x, DataType.fp32, stream)}, stream, tensor_scalar_inputs={"t": binding})
    plan.run({"s": 2.0})
    np.testing.assert_allclose(to_numpy(plan.output(), stream), 2 * x.astype(np.float32) + 10, rtol=1e-6)
    # The tensor-backed value is read each time the plan runs.
    holder.copy_from_async(on_gpu(np.array([0.0, 0.0, -1.0, 0.0]), DataType.fp16, stream), stream)
    plan.run({"s": 0.0})
    np.testing.assert_allclose(to_numpy(plan.output(), stream), -np.ones(5), rtol=1e-6)
    with pytest.raises(RuntimeError, match=r"^Equation\.run: no value was given for the runtime scalar 's'\.$"):
        plan.run()
    with pytest.raises(RuntimeError, match=r"^Equation\.run: 'q' is not a runtime scalar of the equation\. Runtime scalars: \{s\}\.$"):
        plan.run({"s": 1.0, "q": 2.0})
    with pytest.raises(TypeError):
        plan.run({"s": "one"})
    with pytest.raises(RuntimeError, match=r"reads 2 bytes at byte offset 8 of a buffer of 8 bytes\.$"):
        equation.stamp({"x": on_gpu(x, DataType.fp32, stream)}, stream, tensor_scalar_inputs={"t": TensorScalarBinding(holder, 8, DataType.fp16)})
    with pytest.raises(RuntimeError, match=r"^FusedEquation: no TensorScalarBinding was given for the tensor runtime scalar 't'\.$"):
        equation.stamp({"x": on_gpu(x, DataType.fp32, stream)}, stream)


@pytest.mark.parametrize(
    "inputs,kwargs,message",
    [
        ({"x": ("fp32", [2, 3])}, {}, r"^FusedEquation: missing input tensor 'w'\. The equation's inputs are \{w, x\}; given \{x\}\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [3, 2]), "q": ("fp32", [1])}, {}, r"^FusedEquation: unexpected input tensor 'q'\. The equation's inputs are \{w, x\}\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [4, 2])}, {}, r"^matmul: inner dimensions differ: \[2, 3\] @ \[4, 2\]\.$"),
        ({"x": ("int32", [2, 3]), "w": ("fp32", [3, 2])}, {}, r"^matmul requires floating-point operands, got int32\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [3, 2])}, {"preallocated_outputs": {"z": ("fp32", [2, 2])}}, r"^FusedEquation::stamp: 'z' is not an output of the equation\. Outputs: \{y\}\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [3, 2])}, {"preallocated_outputs": {"y": ("fp32", [2, 3])}}, r"^FusedEquation::stamp: the preallocated output 'y' is fp32 \[2, 3\]; the output is fp32 \[2, 2\]\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [3, 2])}, {"preallocated_outputs": {"y": ("fp16", [2, 2])}}, r"the preallocated output 'y' is fp16 \[2, 2\]; the output is fp32 \[2, 2\]\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [3, 2])}, {"requested_output_shapes": {"y": [5]}}, r"^FusedEquation: the requested shape \[5\] for output 'y' has 5 elements; the output \[2, 2\] has 4\.$"),
        ({"x": ("fp32", [2, 3]), "w": ("fp32", [3, 2])}, {"requested_output_shapes": {"q": [4]}}, r"'q', which is not an output of the equation\.$"),
    ],
)
def test_stamp_refusals(stream, inputs, kwargs, message):
    equation = kavo.physical.compile(kavo.physical.outputs({"y": X @ W}))
    tensors = {name: empty(getattr(DataType, t), shape, GPU0) for name, (t, shape) in inputs.items()}
    options = {}
    for key, value in kwargs.items():
        options[key] = {n: empty(getattr(DataType, v[0]), v[1], GPU0) for n, v in value.items()} if key == "preallocated_outputs" else value
    with pytest.raises(RuntimeError, match=message):
        equation.stamp(tensors, stream, **options)


def test_device_mismatches_are_refused(stream):
    equation = kavo.physical.compile(E.exp(X))
    with pytest.raises(RuntimeError, match=r"^FusedEquation::stamp: input tensor 'x' is on GPU:1 but the stream runs on GPU:0\.$"):
        equation.stamp({"x": empty(DataType.fp32, [3], gpu(1))}, stream)
    with pytest.raises(RuntimeError, match=r"^FusedEquation::stamp: the equation was compiled for GPU 0 but the stream runs on GPU 2\.$"):
        equation.stamp({"x": empty(DataType.fp32, [3], gpu(2))}, Stream(2))
    # Host streams run host tensors.
    host = Stream(CPU)
    plan = equation.stamp({"x": cpu_tensor(DataType.fp32, [0.0, 1.0])}, host)
    plan.run()
    host.synchronize()
    np.testing.assert_allclose(plan.output().numpy(), [1.0, np.e], rtol=1e-6)


# ------------------------------------------------------------------ stamped plans


def test_equation_outputs_and_their_errors(stream):
    x = on_gpu(np.ones(3), DataType.fp32, stream)
    one = kavo.physical.compile(E.exp(X)).stamp({"x": x}, stream)
    assert one.output_names() == ["output"] and one.output().get_dimensions() == [3]
    three = kavo.physical.compile(kavo.physical.outputs({"c": X + 3, "a": X + 1, "b": X + 2})).stamp({"x": x}, stream)
    assert three.output_names() == ["a", "b", "c"]
    assert sorted(three.outputs()) == ["a", "b", "c"]
    with pytest.raises(RuntimeError) as raised:
        three.output()
    assert str(raised.value) == "StampedEquation.output() called to return the single output tensor, but there are 3output tensors."
    with pytest.raises(RuntimeError) as raised:
        three.output("missing")
    assert str(raised.value) == "No such output in stamped execution plan: missing"
    three.run()
    assert to_numpy(three.output("b"), stream).tolist() == [3.0, 3.0, 3.0]


def test_flop_counts_follow_the_conventions(stream):
    x = on_gpu(np.ones((4, 6)), DataType.fp32, stream)
    w = on_gpu(np.ones((6, 5)), DataType.fp32, stream)
    b = on_gpu(np.ones(5), DataType.fp32, stream)
    outputs = kavo.physical.outputs({"y": E.tanh(X @ W + B) * 2.0, "s": E.reduce_sum(X, 1), "t": X.T})
    plan = kavo.physical.compile(outputs).stamp({"x": x, "w": w, "b": b}, stream)
    kinds = plan._debug_stage_kinds()
    counts = dict(zip(kinds, plan.stage_flop_counts()))
    # The bias is added by the product's stage; tanh and multiply over 20 elements remain, and the
    # transpose copy counts nothing.
    assert counts["Matmul"] == 2 * 4 * 5 * 6 + 20
    assert counts["Reduction"] == 24
    assert sorted(c for k, c in zip(kinds, plan.stage_flop_counts()) if k == "FusedKernel") == [0, 40]
    assert plan.flop_count() == 240 + 24 + 60


def test_debug_views_list_the_real_stages(stream):
    x = on_gpu(np.ones((4, 6)), DataType.fp32, stream)
    b = on_gpu(np.ones(6), DataType.fp32, stream)
    equation = kavo.physical.compile(kavo.physical.outputs({"y": E.exp(X) + B, "m": E.reduce_max(E.exp(X) * 2.0, 1), "t": (X + 1).T}))
    inputs = {"x": x, "b": b}
    assert equation._debug_stage_kinds(inputs) == ["FusedKernel", "Reduction", "FusedKernel"]
    assert equation._debug_fused_kernel_launches(inputs) == [
        "FusedKernel(stage=0,launch=BroadcastSingle,outputs=3,elements_per_thread=1024,tiled_pack=0,logical_transpose=0,"
        "logical_slot_bytes=4,logical_dense_packed_loads=1,logical_vectorized_outputs=3)",
        "FusedKernel(stage=2,launch=BroadcastSingle,outputs=1,elements_per_thread=1024,tiled_pack=0,logical_transpose=1,"
        "logical_slot_bytes=4,logical_dense_packed_loads=0,logical_vectorized_outputs=1)",
    ]
    plan = equation.stamp(inputs, stream)
    assert plan._debug_stage_kinds() == ["FusedKernel", "Reduction", "FusedKernel"]
    transposed = kavo.physical.compile(E.matmul(X, W, transpose_b=True))
    assert transposed._debug_stage_kinds({"x": x, "w": on_gpu(np.ones((3, 6)), DataType.fp32, stream)}) == [
        "Matmul(op=matmul,lhsT=0,rhsT=1,auxT=0)"
    ]


def test_a_chain_of_elementwise_ops_is_one_stage(rng, stream):
    x = rng.standard_normal(5000)
    expr = E.tanh(E.exp(X * 0.5 + 0.1) - 1.0) * 3.0 + E.sigmoid(X)
    equation = kavo.physical.compile(expr)
    tensor = on_gpu(x, DataType.fp32, stream)
    assert equation._debug_stage_kinds({"x": tensor}) == ["FusedKernel"]
    plan = equation.stamp({"x": tensor}, stream)
    plan.run()
    xs = x.astype(np.float32).astype(np.float64)
    np.testing.assert_allclose(to_numpy(plan.output(), stream), np.tanh(np.exp(xs * 0.5 + 0.1) - 1) * 3 + 1 / (1 + np.exp(-xs)), rtol=2e-6, atol=1e-6)


def test_parameter_fan_overrides(stream):
    x = on_gpu(np.ones((2, 64)), DataType.fp32, stream)
    w = on_gpu(np.ones((64, 128)), DataType.fp32, stream)
    k = on_gpu(np.ones((8, 3, 3, 3)), DataType.fp32, stream)
    image = on_gpu(np.ones((2, 3, 5, 5)), DataType.fp32, stream)
    equation = kavo.physical.compile(kavo.physical.outputs({"y": X @ W, "z": E.conv2d(E.input("i"), E.input("k"))}))
    fans = equation.get_parameter_fan_overrides({"x": x, "w": w, "k": k, "i": image}, ["w", "w", "k"])
    assert fans == {"w": {"fan_in": 64, "fan_out": 128}, "k": {"fan_in": 27, "fan_out": 72}}
