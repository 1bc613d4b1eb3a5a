"""Speed of the expression engine against numpy, measured in the same run (ratios > 1: faster).

- a chain of eight elementwise ops on 16M fp32 values: one fused stage against eight numpy passes;
- a 1024 x 1024 x 1024 fp32 matmul against numpy.matmul.

Run: .venv/bin/python bench/bench_expressions.py
"""

import time

import numpy as np

import kavo
from kavo import DataType
from kavo.physical import DeviceType, PhysicalTensor, Placement, Stream
from kavo.physical import Expression as E

GPU0 = Placement(DeviceType.gpu, 0)
CPU = Placement(DeviceType.cpu, 0)


def best_of(runs, body):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        body()
        times.append(time.perf_counter() - start)
    return min(times)


def on_gpu(array, stream):
    host = PhysicalTensor(CPU, PhysicalTensor.Descriptor(DataType.fp32, list(array.shape)))
    host.numpy()[...] = array
    return host.clone_copy_async(GPU0, stream)


def chain_numpy(x):
    y = x * 1.5
    y = y + 0.25
    y = np.maximum(y, 0.0)
    y = y - 0.5
    y = np.tanh(y)
    y = y * y
    y = np.exp(y)
    return y + x


def bench_elementwise_chain(stream):
    x = np.random.default_rng(0).standard_normal(16 * 1024 * 1024).astype(np.float32)
    X = E.input("x")
    y = X * 1.5
    y = y + 0.25
    y = E.relu(y)
    y = y - 0.5
    y = E.tanh(y)
    y = y * y
    y = E.exp(y)
    equation = kavo.physical.compile(y + X)
    plan = equation.stamp({"x": on_gpu(x, stream)}, stream)
    assert plan._debug_stage_kinds() == ["FusedKernel"]

    def run_kavo():
        plan.run()
        stream.synchronize()

    run_kavo()
    kavo_time = best_of(5, run_kavo)
    numpy_time = best_of(5, lambda: chain_numpy(x))
    print(f"8-op elementwise chain, 16M fp32: kavo {kavo_time * 1e3:.1f} ms, numpy {numpy_time * 1e3:.1f} ms, "
          f"ratio {numpy_time / kavo_time:.2f}x")


def bench_matmul(stream):
    rng = np.random.default_rng(1)
    a = rng.standard_normal((1024, 1024)).astype(np.float32)
    b = rng.standard_normal((1024, 1024)).astype(np.float32)
    A, B = E.input("a"), E.input("b")
    plan = kavo.physical.compile(A @ B).stamp({"a": on_gpu(a, stream), "b": on_gpu(b, stream)}, stream)

    def run_kavo():
        plan.run()
        stream.synchronize()

    run_kavo()
    kavo_time = best_of(7, run_kavo)
    numpy_time = best_of(7, lambda: np.matmul(a, b))
    flops = 2 * 1024**3
    print(f"1024^3 fp32 matmul: kavo {flops / kavo_time / 1e9:.1f} GFLOP/s, numpy {flops / numpy_time / 1e9:.1f} GFLOP/s, "
          f"ratio {numpy_time / kavo_time:.2f}x")


if __name__ == "__main__":
    stream = Stream(0)
    bench_elementwise_chain(stream)
    bench_matmul(stream)
