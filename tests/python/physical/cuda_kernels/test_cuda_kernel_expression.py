"""CUDA kernel expressions: launch configurations, builder argument rules, kernels run on the CPU
(elementwise, shared memory with barriers, atomics, runtime scalars, half precision) directly, in
fused equations and as dynamic expressions, explicit backward kernels, and source inspection."""

import json
import re

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy
from physical_helpers import cpu_tensor, gpu

import kavo
from kavo import DataType
from kavo.physical import (
    CudaKernelDimExpr,
    CudaKernelExpression,
    CudaKernelExpressionBuilder,
    CudaKernelLaunchConfig,
    CudaKernelLaunchContext,
    DynamicExpression,
    Outputs,
    Stream,
    TensorScalarBinding,
)
from kavo.physical import Expression as E

F32 = DataType.fp32

SCALE_ADD = """
extern "C" __global__ void scale_add(const float *x, const float *y, float *out, float alpha, unsigned int n) {
    unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n)
        out[i] = alpha * x[i] + y[i];
}
"""

# Row sums by a tree reduction in shared memory: every step meets at __syncthreads.
ROW_SUM = """
#include <cuda_runtime.h>
template <int BLOCK>
__device__ void reduce(float *partial) {
    #pragma unroll
    for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
        if (threadIdx.x < stride)
            partial[threadIdx.x] += partial[threadIdx.x + stride];
        __syncthreads();
    }
}

__global__ void row_sum(const float *x, float *sums, float *maxima, int columns) {
    __shared__ float partial[64];
    float sum = 0.0f;
    for (int c = threadIdx.x; c < columns; c += blockDim.x) {
        float v = x[blockIdx.x * columns + c];
        sum += v;
        atomicMax(&maxima[0], v);
    }
    partial[threadIdx.x] = sum;
    __syncthreads();
    reduce<64>(partial);
    if (threadIdx.x == 0)
        sums[blockIdx.x] = partial[0];
}
"""


@pytest.fixture
def stream():
    return Stream(0)


def scale_add_builder(launch=None):
    builder = (
        CudaKernelExpression.builder("scale_add")
        .source(SCALE_ADD)
        .entry("scale_add")
        .input("x", F32)
        .input("y", F32)
        .output_like("out", F32, "x")
        .scalar("alpha", F32, 2.5)
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
    )
    if launch is None:
        return builder.launch_grid_1d(CudaKernelExpression.numel("x"), 64)
    return builder.launch(launch)


def row_sum_kernel():
    return (
        CudaKernelExpression.builder("row_sum")
        .source(ROW_SUM)
        .entry("row_sum")
        .input("x", F32)
        .output("sums", F32, [CudaKernelExpression.dim("x", 0)])
        .output("maxima", F32, [1])
        .scalar("columns", DataType.int32, CudaKernelDimExpr.dim("x", 1))
        .launch(lambda context: CudaKernelLaunchConfig([context.dim("x", 0)], [64]))
        .build()
    )


# ---------------------------------------------------------------- launch configurations


def test_launch_config_extents_default_to_one():
    config = CudaKernelLaunchConfig([64], [128])
    assert config.grid == [64, 1, 1] and config.block == [128, 1, 1] and config.dynamic_shared_bytes == 0
    config = CudaKernelLaunchConfig((2, 3, 4), [8, 8], 1024)
    assert config.grid == [2, 3, 4] and config.block == [8, 8, 1] and config.dynamic_shared_bytes == 1024
    config.dynamic_shared_bytes = 16
    assert config.dynamic_shared_bytes == 16
    assert CudaKernelLaunchConfig([0], [1]).grid == [0, 1, 1]  # refused only when launched


@pytest.mark.parametrize(
    "grid,block,error,message",
    [
        ([], [1], ValueError, "grid must contain 1, 2, or 3 unsigned integer dimensions."),
        ([1], [1, 2, 3, 4], ValueError, "block must contain 1, 2, or 3 unsigned integer dimensions."),
        (64, [1], TypeError, "CudaKernelLaunchConfig grid: expected sequence of 1 to 3 unsigned integer dimensions, got int"),
        ([1], [-1], TypeError, "CudaKernelLaunchConfig block: expected sequence of 1 to 3 unsigned integer dimensions, got list"),
        ([1.5], [1], TypeError, "CudaKernelLaunchConfig grid: expected sequence of 1 to 3 unsigned integer dimensions, got list"),
    ],
)
def test_launch_config_extent_errors(grid, block, error, message):
    with pytest.raises(error) as raised:
        CudaKernelLaunchConfig(grid, block)
    assert str(raised.value) == message


@pytest.mark.parametrize("elements,block_size,grid_x", [(0, 256, 1), (1000, 256, 4), (1024, 256, 4), (7, 3, 3)])
def test_grid_1d(elements, block_size, grid_x):
    config = CudaKernelLaunchConfig.grid_1d(elements, block_size, 48)
    assert config.grid == [grid_x, 1, 1] and config.block == [block_size, 1, 1] and config.dynamic_shared_bytes == 48


@pytest.mark.parametrize("elements,block_size,message", [(10, 0, "block_size must be nonzero."), (2**40, 1, "grid_x does not fit in uint32_t.")])
def test_grid_1d_errors(elements, block_size, message):
    with pytest.raises(ValueError) as raised:
        CudaKernelLaunchConfig.grid_1d(elements, block_size)
    assert str(raised.value) == message


def test_dimension_expressions_describe_themselves():
    assert repr(CudaKernelDimExpr.constant(4)) == "CudaKernelDimExpr(" + CudaKernelDimExpr.constant(4).describe() + ")"
    assert repr(CudaKernelExpression.constant_dim(4)) == "CudaKernelDimExpr(4)"
    assert repr(CudaKernelExpression.dim("x", 1)) == "CudaKernelDimExpr(dim(x, 1))"
    assert repr(CudaKernelExpression.numel("x")) == "CudaKernelDimExpr(numel(x))"
    with pytest.raises(TypeError):
        CudaKernelDimExpr.constant(-1)
    with pytest.raises(TypeError):
        CudaKernelDimExpr()
    with pytest.raises(TypeError):
        CudaKernelLaunchContext()


# ---------------------------------------------------------------- builder argument rules


def test_builder_methods_return_the_builder_and_build_independent_kernels():
    builder = CudaKernelExpressionBuilder("k")
    assert builder.source(SCALE_ADD) is builder
    assert builder.entry("scale_add").input("x", F32).input("y", F32) is builder
    builder.output_like("out", F32, "x").scalar("alpha", F32, 1.0).scalar("n", DataType.uint32, 0)
    builder.launch_grid_1d(CudaKernelExpression.numel("x"))
    first, second = builder.build(), builder.build()
    assert first is not second and first.name() == second.name() == "k"
    assert first.input_names() == ["x", "y"] and first.output_names() == ["out"]


def test_runtime_scalar_inputs_are_inputs_but_not_tensor_inputs():
    kernel = (
        CudaKernelExpression.builder("k")
        .source("__global__ void k(const float *x, float s, double t, float *y) { y[0] = x[0] * s * t; }")
        .entry("k")
        .input("x", F32)
        .tensor_runtime_scalar_input("s", F32)
        .host_runtime_scalar_input("t", DataType.fp64)
        .output("y", F32, [1])
        .launch_grid_1d(1, 1)
        .build()
    )
    assert kernel.input_names() == ["x", "s", "t"]
    assert kernel.tensor_input_names() == ["x"]


@pytest.mark.parametrize(
    "shape,error,message",
    [
        ([-1], ValueError, "CudaKernelExpression dimension must be non-negative."),
        ([1.5], TypeError, "CudaKernelExpression shape entries must be integers or CudaKernelDimExpr objects."),
        ([2**64], TypeError, "CudaKernelExpression dimension: expected int, got int"),
        (4, TypeError, "CudaKernelExpression output shape: expected sequence of integers or CudaKernelDimExpr objects, got int"),
    ],
)
def test_output_shape_rule(shape, error, message):
    builder = CudaKernelExpression.builder("k")
    with pytest.raises(error) as raised:
        builder.output("y", F32, shape)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "dtype,value,error,message",
    [
        (DataType.int32, 2**31, ValueError, "CudaKernelExpression scalar value must fit in int32."),
        (DataType.uint32, 2**32, ValueError, "CudaKernelExpression scalar value must fit in uint32."),
        (DataType.uint32, -1, TypeError, "CudaKernelExpression scalar value: expected non-negative int, got int"),
        (DataType.int64, 1.5, TypeError, "CudaKernelExpression scalar value: expected int, got float"),
        (DataType.fp32, "1", TypeError, "CudaKernelExpression scalar value: expected float, got str"),
        (DataType.fp16, 1.0, ValueError,
         "CudaKernelExpression scalar dtype is not supported for by-value kernel scalar arguments. Supported scalar dtypes are "
         "int32, uint32, int64, uint64, fp32, and fp64."),
    ],
)
def test_scalar_value_rule(dtype, value, error, message):
    with pytest.raises(error) as raised:
        CudaKernelExpression.builder("k").scalar("s", dtype, value)
    assert str(raised.value) == message


def test_shapes_and_scalars_reach_the_kernel(stream):
    # True as a shape entry is the constant 1; the int 1 given for an fp32 scalar is 1.0; a size
    # expression as a scalar is resolved against the bound tensors.
    source = """
    __global__ void k(const float *x, float *y, float a, double b, long long c, unsigned long long d, unsigned n) {
        for (unsigned i = threadIdx.x; i < n; i += blockDim.x)
            y[i] = a * 1000.0f + (float)b * 100.0f + (float)c * 10.0f + (float)d;
    }
    """
    kernel = (
        CudaKernelExpression.builder("k").source(source).entry("k").input("x", F32)
        .output("y", F32, [True, CudaKernelExpression.dim("x", 0), 2])
        .scalar("a", F32, 1).scalar("b", DataType.fp64, 0.5).scalar("c", DataType.int64, -4)
        .scalar("d", DataType.uint64, CudaKernelExpression.numel("x"))
        .scalar("n", DataType.uint32, CudaKernelDimExpr.dim("x", 0))
        .launch_grid_1d(1, 8)
        .build()
    )
    plan = kernel.stamp({"x": on_gpu(np.zeros((3, 2)), F32, stream)}, {}, stream)
    plan.run()
    y = to_numpy(plan.output("y"), stream)
    assert y.shape == (1, 3, 2)
    np.testing.assert_allclose(y.ravel()[:3], [1000 + 50 - 40 + 6] * 3)
    np.testing.assert_allclose(y.ravel()[3:], 0)  # only n = 3 elements were written; outputs start zeroed


@pytest.mark.parametrize("method,arguments", [
    ("input", ("z",)), ("tensor_runtime_scalar_input", ("s",)), ("host_runtime_scalar_input", ("s",)),
    ("output_like", ("y", "x")), ("output", ("y", [3])), ("scalar", ("n", 3)),
])
def test_data_type_arguments_take_members_and_their_values(method, arguments):
    """A DataType argument is a member or an int equal to a member's value; any other int is refused."""
    def call(dtype):
        builder = CudaKernelExpression.builder("k").input("x", F32)
        name, *rest = arguments
        return getattr(builder, method)(name, dtype, *rest)

    call(int(DataType.uint32.value))
    for refused in (0, 9, 999, "uint32", None):
        with pytest.raises(TypeError):
            call(refused)


@pytest.mark.parametrize(
    "build,message",
    [
        (lambda b: b.source("__global__ void k(float *y) { asm(\"nop\"); }").entry("k").output("y", F32, [1]).launch_grid_1d(1, 1),
         "CudaKernelExpression 'k': line 1: inline assembly is not supported."),
        (lambda b: b.source(SCALE_ADD).entry("scale_add").output("y", F32, [CudaKernelExpression.dim("x", 0)]).launch_grid_1d(1, 1),
         "CudaKernelExpression 'k': the shape of output 'y' refers to 'x', which is not a tensor input of the kernel."),
        (lambda b: b.source(SCALE_ADD).entry("scale_add").output("y", F32, [1]),
         "CudaKernelExpression 'k': build() needs a launch rule (launch(...) or launch_grid_1d(...))."),
        (lambda b: b.entry("k").output("y", F32, [1]).launch_grid_1d(1, 1),
         "CudaKernelExpression 'k': build() needs the CUDA source (source(...))."),
    ],
)
def test_build_refusals(build, message):
    with pytest.raises(ValueError) as raised:
        build(CudaKernelExpression.builder("k")).build()
    assert str(raised.value) == message


def test_builder_setter_refusals():
    builder = CudaKernelExpression.builder("k").input("x", F32)
    with pytest.raises(ValueError, match=r"^CudaKernelExpression 'k': the name 'x' is already declared as an input\.$"):
        builder.output_like("x", F32, "x")
    builder.launch_grid_1d(1, 0)  # a zero block size is passed on, and refused when computed
    with pytest.raises(ValueError, match=r"^CudaKernelExpression 'k': the launch rule may only be set once\.$"):
        builder.launch(lambda context: CudaKernelLaunchConfig([1], [1]))
    with pytest.raises(TypeError):
        builder.launch(42)
    with pytest.raises(TypeError):
        builder.backward("y", None, "dy", {})


# ---------------------------------------------------------------- running kernels


def test_a_kernel_stamped_directly_matches_numpy(stream):
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal((5, 70)).astype(np.float32), rng.standard_normal((5, 70)).astype(np.float32)
    kernel = scale_add_builder().build()
    plan = kernel.stamp({"x": on_gpu(x, F32, stream), "y": on_gpu(y, F32, stream)}, {}, stream)
    assert isinstance(plan, kavo.physical.Equation)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("out"), stream), 2.5 * x + y, rtol=1e-6)
    assert plan._debug_stage_kinds() == ["CudaKernel"] and plan.flop_count() == 0


def test_shared_memory_barriers_and_atomics_match_numpy(stream):
    rng = np.random.default_rng(2)
    x = rng.standard_normal((9, 333)).astype(np.float32)
    plan = row_sum_kernel().stamp({"x": on_gpu(x, F32, stream)}, {}, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("sums"), stream), x.sum(axis=1), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(to_numpy(plan.output("maxima"), stream), [max(x.max(), 0.0)])  # outputs start zeroed


def test_a_kernel_inside_a_fused_equation(stream):
    rng = np.random.default_rng(3)
    a, b = rng.standard_normal((4, 50)), rng.standard_normal((4, 50))
    kernel = scale_add_builder().build()
    applied = kernel({"x": E.input("a") * 2.0, "y": E.exp(E.input("b"))})
    assert isinstance(applied, Outputs) and applied.output_names() == ["out"]
    # Outputs of apply() compile on their own; downstream math uses them as expressions.
    outputs = kernel.apply({"x": E.input("a") * 2.0, "y": E.exp(E.input("b"))})
    equation = outputs.compile()
    tensors = {"a": on_gpu(a, F32, stream), "b": on_gpu(b, DataType.fp64, stream)}  # b is converted to the declared fp32
    plan = equation.stamp(tensors, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("out"), stream), 2.5 * (2 * a) + np.exp(b), rtol=1e-5)
    assert "CudaKernel" in plan._debug_stage_kinds() and "FusedKernel" in plan._debug_stage_kinds()


def test_runtime_scalar_inputs(stream):
    kernel = (
        CudaKernelExpression.builder("affine")
        .source("__global__ void affine(const float *x, float scale, int shift, float *y, unsigned n) {\n"
                "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) y[i] = x[i] * scale + shift;\n}")
        .entry("affine")
        .input("x", F32)
        .tensor_runtime_scalar_input("scale", F32)
        .host_runtime_scalar_input("shift", DataType.int32)
        .output_like("y", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 32)
        .build()
    )
    x = np.arange(40, dtype=np.float32)
    scale = on_gpu(np.array([0.0, 3.0]), DataType.fp64, stream)
    plan = kernel.stamp({"x": on_gpu(x, F32, stream)}, {}, stream, {"scale": TensorScalarBinding(scale, 8, DataType.fp64)})
    plan.run({"shift": 7.0})
    np.testing.assert_allclose(to_numpy(plan.output("y"), stream), x * 3 + 7)


def test_half_precision_tensors(stream):
    kernel = (
        CudaKernelExpression.builder("halve")
        .source("#include <cuda_fp16.h>\n__global__ void halve(const __half *x, __half *y, unsigned n) {\n"
                "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
                "  if (i < n) y[i] = __float2half(__half2float(x[i]) * 0.5f + 1.0f);\n}")
        .entry("halve")
        .input("x", DataType.fp16)
        .output_like("y", DataType.fp16, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 16)
        .build()
    )
    x = np.linspace(-3, 3, 37).astype(np.float16)
    plan = kernel.stamp({"x": on_gpu(x, DataType.fp16, stream)}, {}, stream)
    plan.run()
    np.testing.assert_array_equal(to_numpy(plan.output("y"), stream), (x.astype(np.float32) * 0.5 + 1).astype(np.float16))


def test_launch_callbacks_see_the_kernels_tensors(stream):
    seen = []

    def launch(context):
        seen.append((context.dim("x", 1), context.numel("out"), context.dtype("y"), context.device_num))
        return CudaKernelLaunchConfig.grid_1d(context.numel("x"), 32)

    kernel = scale_add_builder(launch).build()
    x = np.ones((2, 3), dtype=np.float32)
    gpu1 = Stream(1)
    tensor = cpu_tensor(F32, x).clone_copy_async(gpu(1), gpu1)
    plan = kernel.stamp({"x": tensor, "y": tensor}, {}, gpu1)
    plan.run()
    assert seen == [(3, 6, F32, 1)]
    np.testing.assert_allclose(to_numpy(plan.output("out"), gpu1), 3.5 * x)


@pytest.mark.parametrize(
    "launch,error,message",
    [
        (lambda context: None, TypeError,
         "CudaKernelExpression launch callback return value: expected kavo.physical.CudaKernelLaunchConfig, got NoneType"),
        (lambda context: context.dim("x", 5), ValueError, "CudaKernelExpression 'scale_add': axis 5 is out of range for tensor 'x'"),
        (lambda context: CudaKernelLaunchConfig([1], [32, 32, 2]), RuntimeError, "a block holds at most 1024 threads."),
        (lambda context: CudaKernelLaunchConfig([1], [2048]), RuntimeError, "block extents are limited to (1024, 1024, 64)."),
        (lambda context: CudaKernelLaunchConfig([0], [32]), RuntimeError, "every extent must be at least 1."),
        (lambda context: CudaKernelLaunchConfig([1], [32], 1 << 30), RuntimeError, "bytes of dynamic shared memory requested"),
    ],
)
def test_launch_callback_failures_reach_the_stamping_call(stream, launch, error, message):
    kernel = scale_add_builder(launch).build()
    x = on_gpu(np.ones(4), F32, stream)
    with pytest.raises(error, match=re.escape(message)):
        kernel.stamp({"x": x, "y": x}, {}, stream)


def test_a_launch_callback_exception_propagates(stream):
    class Refused(Exception):
        pass

    def launch(context):
        raise Refused("no launch")

    x = on_gpu(np.ones(4), F32, stream)
    with pytest.raises(Refused, match="^no launch$"):
        scale_add_builder(launch).build().stamp({"x": x, "y": x}, {}, stream)


def test_compile_errors_carry_the_compilers_diagnostics(stream):
    kernel = (
        CudaKernelExpression.builder("broken")
        .source("__global__ void broken(float *y) {\n    y[0] = undeclared_name;\n}")
        .entry("broken")
        .output("y", F32, [1])
        .launch_grid_1d(1, 1)
        .build()
    )
    with pytest.raises(RuntimeError) as raised:
        kernel.stamp({}, {}, stream)
    text = str(raised.value)
    assert text.startswith("CudaKernelExpression 'broken': the host compiler rejected the translated kernel source:")
    assert "broken.cu:2" in text and "undeclared_name" in text and "kavo-cuda-kernels" not in text


def test_a_failing_thread_fails_at_synchronize(stream):
    kernel = (
        CudaKernelExpression.builder("trap")
        .source("__global__ void trap(float *y) { if (blockIdx.x == 2 && threadIdx.x == 1) __trap(); }")
        .entry("trap")
        .output("y", F32, [1])
        .launch_grid_1d(12, 4)
        .build()
    )
    plan = kernel.stamp({}, {}, stream)
    plan.run()
    with pytest.raises(RuntimeError, match=r"CudaKernelExpression 'trap' failed: __trap\(\) was called \(block \(2, 0, 0\), thread \(1, 0, 0\)\)"):
        stream.synchronize()


# ---------------------------------------------------------------- dynamic expressions and backward


def test_as_dynamic_expression(stream):
    kernel = scale_add_builder().build()
    dynamic = kernel.as_dynamic_expression()
    assert isinstance(dynamic, DynamicExpression) and dynamic.serialized_definition is not None
    x, y = np.arange(6, dtype=np.float32), np.ones(6, dtype=np.float32)
    out = on_gpu(np.zeros(6), F32, stream)
    plan = dynamic.stamp({"x": on_gpu(x, F32, stream), "y": on_gpu(y, F32, stream)}, {"out": out}, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(out, stream), 2.5 * x + 1)
    with pytest.raises(ValueError, match=r"^DynamicExpression input name mismatch\. Expected \{x, y\}, got \{x\}\.$"):
        dynamic.prepare({"x": on_gpu(x, F32, stream)}, {}, stream)


def softsign_kernels():
    """y = x / (1 + |x|) with the backward kernel dx = dy / (1 + |x|)^2."""
    backward = (
        CudaKernelExpression.builder("softsign_backward")
        .source("__global__ void softsign_grad(const float *x, const float *dy, float *dx, unsigned n) {\n"
                "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
                "  if (i < n) { float d = 1.0f + fabsf(x[i]); dx[i] = dy[i] / (d * d); }\n}")
        .entry("softsign_grad")
        .input("x", F32)
        .input("dy", F32)
        .output_like("dx", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 32)
        .build()
    )
    return (
        CudaKernelExpression.builder("softsign")
        .source("__global__ void softsign(const float *x, float *y, unsigned n) {\n"
                "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) y[i] = x[i] / (1.0f + fabsf(x[i]));\n}")
        .entry("softsign")
        .input("x", F32)
        .output_like("y", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 32)
        .backward("y", backward, "dy", {"dx": "x"})
        .build()
    )


def test_backward_kernels_drive_compile_backward(stream):
    kernel = softsign_kernels()
    x = np.linspace(-2, 2, 21)
    w = np.random.default_rng(5).standard_normal(21)
    # z = softsign(w * x) * x: the kernel's gradient composes with the surrounding expressions.
    y = kernel.apply({"x": E.input("w") * E.input("x")})
    equation = kavo.physical.compile(y)
    backward = equation.compile_backward(["w"], "y_grad")
    upstream = np.random.default_rng(6).standard_normal(21)
    tensors = {"x": on_gpu(x, F32, stream), "w": on_gpu(w, F32, stream), "y_grad": on_gpu(upstream, F32, stream)}
    plan = backward.stamp(tensors, stream)
    plan.run()
    u = w * x
    np.testing.assert_allclose(to_numpy(plan.output("w_grad"), stream), upstream * x / (1 + np.abs(u)) ** 2, rtol=1e-5, atol=1e-6)
    # Against central differences of the forward kernel itself.
    def loss(values):
        forward = equation.stamp({"x": on_gpu(x, F32, stream), "w": on_gpu(values, F32, stream)}, stream)
        forward.run()
        return float((to_numpy(forward.output("y"), stream).astype(np.float64) * upstream).sum())

    step = 1e-2
    numeric = np.array([(loss(w + step * e) - loss(w - step * e)) / (2 * step) for e in np.eye(21)])
    np.testing.assert_allclose(to_numpy(plan.output("w_grad"), stream), numeric, rtol=2e-3, atol=2e-3)


def test_a_later_output_alone_carries_its_gradient(stream):
    # Only the second output is differentiated: its backward kernel runs, though the first output
    # has no upstream gradient.
    numel = CudaKernelExpression.numel("x")
    backward = (
        CudaKernelExpression.builder("double_backward")
        .source("__global__ void double_grad(const float *x, const float *dy, float *dx, unsigned n) {\n"
                "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) dx[i] = 2.0f * dy[i];\n}")
        .entry("double_grad")
        .input("x", F32)
        .input("dy", F32)
        .output_like("dx", F32, "x")
        .scalar("n", DataType.uint32, numel)
        .launch_grid_1d(numel, 32)
        .build()
    )
    kernel = (
        CudaKernelExpression.builder("copy_and_double")
        .source("__global__ void copy_and_double(const float *x, float *copy, float *twice, unsigned n) {\n"
                "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n"
                "  if (i < n) { copy[i] = x[i]; twice[i] = 2.0f * x[i]; }\n}")
        .entry("copy_and_double")
        .input("x", F32)
        .output_like("copy", F32, "x")
        .output_like("twice", F32, "x")
        .scalar("n", DataType.uint32, numel)
        .launch_grid_1d(numel, 32)
        .backward("twice", backward, "dy", {"dx": "x"})
        .build()
    )
    equation = kavo.physical.compile(kernel.apply({"x": E.input("x")}))
    gradients = equation.compile_backward(["x"], {"twice": "twice_grad"})
    upstream = np.arange(37.0)
    plan = gradients.stamp({"x": on_gpu(np.linspace(-1, 1, 37), F32, stream), "twice_grad": on_gpu(upstream, F32, stream)},
                           stream)
    plan.run()
    np.testing.assert_array_equal(to_numpy(plan.output("x_grad"), stream), 2 * upstream)


def test_an_output_without_a_backward_kernel_is_not_differentiable():
    kernel = scale_add_builder().build()
    equation = kavo.physical.compile(kernel.apply({"x": E.input("a"), "y": E.input("b")}))
    with pytest.raises(RuntimeError, match=r"CudaKernelExpression 'scale_add' has no backward kernel for its output 'out'\.$"):
        equation.compile_backward(["a"], "g")


def test_backward_kernel_inputs_must_match_the_forward_kernel():
    backward = (
        CudaKernelExpression.builder("grad")
        .source("__global__ void g(const double *x, const float *dy, float *dx) {}")
        .entry("g")
        .input("x", DataType.fp64)
        .input("dy", F32)
        .output("dx", F32, [1])
        .launch_grid_1d(1, 1)
        .build()
    )
    builder = scale_add_builder().backward("out", backward, "dy", {"dx": "x"})
    with pytest.raises(ValueError, match=r"declares input 'x' as fp64 tensor, the forward kernel as fp32 tensor\.$"):
        builder.build()


# ---------------------------------------------------------------- source inspection


def test_source_info_of_a_built_kernel():
    kernel = scale_add_builder().build()
    info = kernel.source_info()
    assert list(info) == ["name", "entrypoint", "source", "compiled_source", "compiled_source_hash",
                          "loaded_source_compilation_allowed", "source_encrypted"]
    assert info["source"] == kernel.source == SCALE_ADD and info["compiled_source"] == kernel.compiled_source
    assert info["source_encrypted"] is False and info["loaded_source_compilation_allowed"] is True
    assert len(info["compiled_source_hash"]) == 64
    text = kernel.source_info_json()
    assert text.startswith('{\n  "') and json.loads(text)["entrypoint"] == "scale_add"
    assert kernel.loaded_source_compilation_allowed is True


def test_a_launch_callable_is_collected_with_its_kernel():
    import gc
    import weakref

    class Marker:
        pass

    marker = Marker()

    def launch(context, marker=marker):
        return CudaKernelLaunchConfig([1], [1])

    kernel = scale_add_builder(launch).build()
    launch.cycle = kernel  # the callable refers back to the kernel that holds it
    reference = weakref.ref(marker)
    del kernel, launch, marker
    gc.collect()
    assert reference() is None
