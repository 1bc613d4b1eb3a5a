"""Speed of custom CUDA-kernel expressions run on the CPU (best of several runs, in milliseconds).

- an elementwise kernel over 4M fp32 values (blocks of plain threads);
- a row sum by a shared-memory tree reduction over 4096 x 512 values (threads meet at barriers, so
  they run as fibers);
- launch overhead: a one-thread kernel, run and synchronized.

Compare two builds by running this file with each one's interpreter, interleaved.
Run: .venv/bin/python bench/bench_cuda_kernels.py
"""

import time

import numpy as np

from kavo import DataType
from kavo.physical import CudaKernelExpression, CudaKernelLaunchConfig, DeviceType, PhysicalTensor, Placement, Stream

F32 = DataType.fp32
GPU0 = Placement(DeviceType.gpu, 0)
CPU = Placement(DeviceType.cpu, 0)

SCALE_ADD = """
__global__ void scale_add(const float *x, const float *y, float *out, float alpha, unsigned int n) {
    unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = alpha * x[i] + y[i];
}
"""

ROW_SUM = """
__global__ void row_sum(const float *x, float *sums, int columns) {
    __shared__ float partial[128];
    float sum = 0.0f;
    for (int c = threadIdx.x; c < columns; c += blockDim.x) sum += x[blockIdx.x * columns + c];
    partial[threadIdx.x] = sum;
    __syncthreads();
    for (int stride = 64; stride > 0; stride >>= 1) {
        if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
        __syncthreads();
    }
    if (threadIdx.x == 0) sums[blockIdx.x] = partial[0];
}
"""

TINY = "__global__ void tiny(float *y) { y[0] = 1.0f; }"


def on_gpu(array, stream):
    host = PhysicalTensor(CPU, PhysicalTensor.Descriptor(F32, list(array.shape)))
    host.numpy()[...] = array
    return host.clone_copy_async(GPU0, stream)


def best_of(runs, body):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return min(times) * 1e3


def main():
    stream = Stream(0)
    rng = np.random.default_rng(0)
    x = rng.standard_normal(4 * 1024 * 1024).astype(np.float32)
    scale_add = (
        CudaKernelExpression.builder("scale_add").source(SCALE_ADD).entry("scale_add").input("x", F32).input("y", F32)
        .output_like("out", F32, "x").scalar("alpha", F32, 2.5).scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 256).build()
    )
    plan = scale_add.stamp({"x": on_gpu(x, stream), "y": on_gpu(x, stream)}, {}, stream)

    def elementwise():
        plan.run()
        stream.synchronize()

    rows = rng.standard_normal((4096, 512)).astype(np.float32)
    row_sum = (
        CudaKernelExpression.builder("row_sum").source(ROW_SUM).entry("row_sum").input("x", F32)
        .output("sums", F32, [CudaKernelExpression.dim("x", 0)]).scalar("columns", DataType.int32, CudaKernelExpression.dim("x", 1))
        .launch(lambda context: CudaKernelLaunchConfig([context.dim("x", 0)], [128])).build()
    )
    reduction_plan = row_sum.stamp({"x": on_gpu(rows, stream)}, {}, stream)

    def reduction():
        reduction_plan.run()
        stream.synchronize()

    tiny = CudaKernelExpression.builder("tiny").source(TINY).entry("tiny").output("y", F32, [1]).launch_grid_1d(1, 1).build()
    tiny_plan = tiny.stamp({}, {}, stream)

    def launches():
        for _ in range(200):
            tiny_plan.run()
            stream.synchronize()

    elementwise(), reduction(), launches()  # compiled and warm
    print(f"elementwise 4M fp32:        {best_of(20, elementwise):8.3f} ms")
    print(f"row sum 4096 x 512 barriers: {best_of(10, reduction):8.3f} ms")
    print(f"launch + synchronize:        {best_of(5, launches) / 200 * 1e3:8.1f} us")


if __name__ == "__main__":
    main()
