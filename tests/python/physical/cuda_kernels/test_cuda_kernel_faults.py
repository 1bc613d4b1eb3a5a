"""Hostile and faulty CUDA kernels: faults inside a kernel become the launch's error at the next
synchronize and leave the process usable, device code reaches only the prelude (no system headers,
no library functions, no static initialisers, no inline assembly hidden behind macros), the
bounds-checked mode reports accesses outside an argument buffer, Ctrl-C interrupts an endless
kernel, and compile directories do not outlive their process."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy

from kavo import DataType
from kavo.physical import CudaKernelExpression, Stream

F32 = DataType.fp32
I32 = DataType.int32
U64 = DataType.uint64
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the helpers' folder


@pytest.fixture
def stream():
    return Stream(0)


def kernel(name, source, inputs=(), scalars=(), outputs=(("y", F32, [48]),), grid=48, block=4):
    builder = CudaKernelExpression.builder(name).source(source).entry(name)
    for input_name, dtype in inputs:
        builder.input(input_name, dtype)
    for output_name, dtype, shape in outputs:
        builder.output(output_name, dtype, shape)
    for scalar_name, dtype, value in scalars:
        builder.scalar(scalar_name, dtype, value)
    return builder.launch_grid_1d(grid, block).build()


def check_scale_add_still_runs(stream):
    source = "__global__ void twice(const float *x, float *y, unsigned n) {\n" \
             "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) y[i] = 2.0f * x[i] + 1.0f;\n}"
    good = (
        CudaKernelExpression.builder("twice").source(source).entry("twice").input("x", F32).output_like("y", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 16).build()
    )
    x = np.arange(37, dtype=np.float32)
    plan = good.stamp({"x": on_gpu(x, F32, stream)}, {}, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("y"), stream), 2 * x + 1)


# ---------------------------------------------------------------- faults inside a kernel

FAULTS = [
    pytest.param(
        "__global__ void nullwrite(float *y, unsigned long long address) {\n"
        "  if (blockIdx.x == 5 && threadIdx.x == 2) *reinterpret_cast<volatile float *>(address) = 1.0f;\n}",
        [("address", U64, 0)],
        r"an illegal memory access was encountered \(SIGSEGV at address 0x0\) \(block \(5, 0, 0\), thread \(2, 0, 0\)\)",
        id="null-write"),
    pytest.param(
        "__global__ void farwrite(float *y, unsigned long long offset) {\n"
        "  if (blockIdx.x == 1 && threadIdx.x == 0) y[offset] = 1.0f;\n}",
        [("offset", U64, 1 << 46)],
        r"an illegal memory access was encountered \(SIGSEGV at address 0x[0-9a-f]+\) \(block \(1, 0, 0\), thread \(0, 0, 0\)\)",
        id="far-out-of-bounds-write"),
    pytest.param(
        "__global__ void divide(float *y, int d) {\n"
        "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n  y[i] = static_cast<float>(i / d);\n}",
        [("d", I32, 0)],
        r"an arithmetic error was encountered \(SIGFPE: integer division by zero\) \(block \(0, 0, 0\), thread \(0, 0, 0\)\)",
        id="integer-divide-by-zero"),
    pytest.param(
        "__global__ void builtin_trap(float *y) {\n  if (blockIdx.x == 3 && threadIdx.x == 1) __builtin_trap();\n}",
        [],
        r"an illegal instruction was encountered \(SIGILL: __builtin_trap\(\) or an invalid instruction\) "
        r"\(block \(3, 0, 0\), thread \(1, 0, 0\)\)",
        id="builtin-trap"),
    pytest.param(
        # Threads that meet at a barrier run as fibers on stacks of their own.
        "__global__ void fiber_fault(float *y, unsigned long long address) {\n"
        "  __shared__ float s[4];\n  s[threadIdx.x] = 1.0f;\n  __syncthreads();\n"
        "  if (blockIdx.x == 2 && threadIdx.x == 3) *reinterpret_cast<volatile float *>(address + 8) = s[0];\n"
        "  __syncthreads();\n}",
        [("address", U64, 0)],
        r"an illegal memory access was encountered \(SIGSEGV at address 0x8\) \(block \(2, 0, 0\), thread \(3, 0, 0\)\)",
        id="fault-in-a-barrier-kernel"),
    pytest.param(
        "__device__ int deep(int n) {\n  volatile char pad[512];\n  pad[n & 511] = n;\n"
        "  int r = n > 2000000000 ? 0 : deep(n + 1);\n  return r + pad[(n * 7) & 511];\n}\n"
        "__global__ void overflow(float *y, int start) {\n  if (blockIdx.x == 1 && threadIdx.x == 0) y[0] = deep(start);\n}",
        [("start", I32, 1)],
        r"an illegal memory access was encountered \(SIGSEGV at address 0x[0-9a-f]+\) \(block \(1, 0, 0\), thread \(0, 0, 0\)\)",
        id="stack-overflow"),
    pytest.param(
        "__global__ void count(float *y) {\n  int written = 0;\n  if (blockIdx.x == 4 && threadIdx.x == 3) printf(\"abc%n\", &written);\n"
        "  y[0] = written;\n}",
        [],
        r"printf's %n conversion is not supported in device code \(block \(4, 0, 0\), thread \(3, 0, 0\)\)",
        id="printf-writing-through-%n"),
    pytest.param(
        "__global__ void count(float *y) {\n  int written = 0;\n  if (blockIdx.x == 4 && threadIdx.x == 3) printf(\"abc%1$n\", &written);\n"
        "  y[0] = written;\n}",
        [],
        r"printf's %n conversion is not supported in device code \(block \(4, 0, 0\), thread \(3, 0, 0\)\)",
        id="printf-writing-through-a-numbered-%n"),
    pytest.param(
        # An uninitialised or stray char * handed to %s: the string is read as kernel code.
        "__global__ void stray(float *y, unsigned long long address) {\n"
        "  if (blockIdx.x == 2 && threadIdx.x == 1) printf(\"%s\\n\", (const char *)address);\n}",
        [("address", U64, 16)],
        r"an illegal memory access was encountered \(SIGSEGV at address 0x10\) \(block \(2, 0, 0\), thread \(1, 0, 0\)\)",
        id="printf-of-a-stray-string-pointer"),
    pytest.param(
        "__global__ void stray(float *y, unsigned long long address) {\n"
        "  if (blockIdx.x == 0 && threadIdx.x == 0) printf((const char *)address, 1);\n}",
        [("address", U64, 24)],
        r"an illegal memory access was encountered \(SIGSEGV at address 0x18\) \(block \(0, 0, 0\), thread \(0, 0, 0\)\)",
        id="printf-of-a-stray-format-pointer"),
]


@pytest.mark.parametrize("source,scalars,message", FAULTS)
def test_a_fault_in_a_kernel_fails_the_launch_at_synchronize(stream, source, scalars, message):
    name = re.search(r"void (\w+)\(", source).group(1)
    plan = kernel(name, source, scalars=scalars).stamp({}, {}, stream)
    plan.run()
    with pytest.raises(RuntimeError, match=f"^CudaKernelExpression '{name}' failed: {message}\\.$"):
        stream.synchronize()
    stream.synchronize()  # reported once
    # The process, the stream and the kernel machinery stay usable.
    check_scale_add_still_runs(stream)
    plan.run()
    with pytest.raises(RuntimeError, match=message):
        stream.synchronize()


def test_a_fault_outside_kernels_still_reaches_the_previous_handler(tmp_path):
    # After kernels have run (our handlers are installed), a fault of ordinary code still ends the
    # process by the handler that was there before: here Python's fault handler.
    script = textwrap.dedent(f"""
        import ctypes, faulthandler, sys
        sys.path.insert(0, {HERE!r})
        faulthandler.enable()
        import numpy as np
        from expression_helpers import on_gpu, to_numpy
        from kavo import DataType
        from kavo.physical import CudaKernelExpression, Stream
        stream = Stream(0)
        k = (CudaKernelExpression.builder("k").source("__global__ void k(float *y) {{ y[threadIdx.x] = 1.0f; }}")
             .entry("k").output("y", DataType.fp32, [4]).launch_grid_1d(4, 4).build())
        plan = k.stamp({{}}, {{}}, stream)
        plan.run()
        stream.synchronize()
        print("RAN", flush=True)
        ctypes.string_at(0)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "RAN"
    assert result.returncode == -signal.SIGSEGV
    assert "Fatal Python error: Segmentation fault" in result.stderr


# ---------------------------------------------------------------- device code reaches only the prelude

REFUSED_AT_STAMP = [
    pytest.param("#include <cstdlib>\n__global__ void k(float *y) {\n  y[0] = system(\"touch MARKER\");\n}",
                 r"the host compiler rejected the translated kernel source:(.|\n)*'system' was not declared", id="cstdlib-system"),
    pytest.param("#include <cstdio>\n__global__ void k(float *y) {\n  FILE *f = fopen(\"MARKER\", \"w\");\n  y[0] = f != 0;\n}",
                 r"the host compiler rejected the translated kernel source:(.|\n)*'FILE' was not declared", id="cstdio-fopen"),
    pytest.param("extern \"C\" int system(const char *);\n__global__ void k(float *y) {\n  y[0] = system(\"touch MARKER\");\n}",
                 r"the kernel calls or refers to 'system', which device code cannot reach", id="declared-system"),
    pytest.param("extern \"C\" void *fopen(const char *, const char *);\n"
                 "__global__ void k(float *y) {\n  y[0] = fopen(\"MARKER\", \"w\") != 0;\n}",
                 r"the kernel calls or refers to 'fopen', which device code cannot reach", id="declared-fopen"),
    pytest.param("%:include \"/etc/hostname\"\n__global__ void k(float *y) {}",
                 r"^CudaKernelExpression 'k': line 1: #include of \"/etc/hostname\" is not supported", id="include-by-digraph"),
    pytest.param("#define HIDE __asm__\n__global__ void k(float *y) {\n  HIDE(\"nop\");\n}",
                 r"^CudaKernelExpression 'k': line 3: inline assembly is not supported\.$", id="macro-hidden-asm"),
    pytest.param("#define CAT(a, b) a##b\n__global__ void k(float *y) {\n\n  CAT(as, m)(\"nop\");\n}",
                 r"^CudaKernelExpression 'k': line 4: inline assembly is not supported\.$", id="token-pasted-asm"),
    pytest.param("#define SHUFFLE __shfl_down_sync\n__global__ void k(float *y) {\n  y[0] = SHUFFLE(0xffffffff, y[0], 1);\n}",
                 r"^CudaKernelExpression 'k': line 3: the warp-level primitive __shfl_down_sync is not supported",
                 id="macro-hidden-warp-primitive"),
    pytest.param("#define SET_CONTROL __builtin_ia32_ldmxcsr\n__global__ void k(float *y) {\n  SET_CONTROL(0x9fc0);\n}",
                 r"^CudaKernelExpression 'k': line 3: changing the floating-point control register is not supported\.$",
                 id="macro-hidden-control-register"),
    pytest.param("__device__ int side() { static volatile int v = 1; return v; }\nstatic int value = side();\n"
                 "__global__ void k(float *y) { y[0] = value; }",
                 r"the kernel has a static initializer or destructor \(code that runs when the kernel is loaded or unloaded\)",
                 id="static-initializer"),
    pytest.param("static volatile int loaded;\n__attribute__((constructor)) static void at_load() { loaded = 1; }\n"
                 "__global__ void k(float *y) { y[0] = loaded; }",
                 r"the kernel has a static initializer or destructor", id="constructor-attribute"),
    pytest.param("struct Noisy { ~Noisy() {} };\nstatic Noisy noisy;\n__global__ void k(float *y) { y[0] = 1.0f; }",
                 r"the kernel has a static initializer or destructor", id="static-destructor"),
]


@pytest.mark.parametrize("source,message", REFUSED_AT_STAMP)
def test_device_code_reaches_only_the_prelude(stream, tmp_path, monkeypatch, source, message):
    monkeypatch.chdir(tmp_path)
    built = kernel("k", source, outputs=(("y", F32, [1]),), grid=1, block=1)  # the text passes the translator
    with pytest.raises(RuntimeError, match=message):
        built.stamp({}, {}, stream)
    assert not (tmp_path / "MARKER").exists()


REFUSED_AT_BUILD = [
    pytest.param("#define FILE_NAME \"/etc/hostname\"\n__global__ void k(float *y) {\n#include FILE_NAME\n}",
                 r"^CudaKernelExpression 'k': line 3: #include FILE_NAME is not supported", id="include-through-a-macro"),
    pytest.param("#inc\\\nlude \"/etc/hostname\"\n__global__ void k(float *y) {}",
                 r"^CudaKernelExpression 'k': line 1: #include \"/etc/hostname\" is not supported", id="include-split-by-a-line-splice"),
    pytest.param("#/**/include \"/etc/hostname\"\n__global__ void k(float *y) {}",
                 r"^CudaKernelExpression 'k': line 1: #include \"/etc/hostname\" is not supported", id="include-after-a-comment"),
    pytest.param("#import \"/etc/hostname\"\n__global__ void k(float *y) {}",
                 r"^CudaKernelExpression 'k': line 1: #import is not supported", id="import"),
]


@pytest.mark.parametrize("source,message", REFUSED_AT_BUILD)
def test_includes_are_refused_however_they_are_spelled(source, message):
    with pytest.raises(ValueError, match=message):
        kernel("k", source, outputs=(("y", F32, [1]),), grid=1, block=1)


def test_kernels_still_have_math_limits_and_printf(stream, capfd):
    source = """
    #include <cmath>
    #include <climits>
    #include <cstdint>
    #include <algorithm>
    __global__ void k(const float *x, float *y, int64_t *z) {
        unsigned i = threadIdx.x;
        y[i] = expf(x[i]) + std::sqrt(x[i]) + powf(x[i], 1.5f) + fmaxf(x[i], 1.0f) + std::min(x[i], 2.0f) + erff(x[i]) + tanhf(x[i]);
        z[i] = INT_MAX + (int64_t)__popc(i) + (int64_t)std::numeric_limits<int16_t>::max();
        if (i == 2) printf("thread %u sees %.2f\\n", i, x[i]);
    }
    """
    built = kernel("k", source, inputs=(("x", F32),), outputs=(("y", F32, [5]), ("z", DataType.int64, [5])), grid=5, block=5)
    x = np.array([0.5, 1.0, 2.25, 3.0, 4.5], dtype=np.float32)
    plan = built.stamp({"x": on_gpu(x, F32, stream)}, {}, stream)
    plan.run()
    stream.synchronize()
    import math
    expected = [math.exp(v) + math.sqrt(v) + v ** 1.5 + max(v, 1) + min(v, 2) + math.erf(v) + math.tanh(v) for v in x.tolist()]
    np.testing.assert_allclose(to_numpy(plan.output("y"), stream), expected, rtol=1e-5)
    np.testing.assert_array_equal(to_numpy(plan.output("z"), stream), [2**31 - 1 + bin(i).count("1") + 32767 for i in range(5)])
    assert "thread 2 sees 2.25\n" in capfd.readouterr().out


# What device printf prints, against the C library's formatting of the same call (written out).
PRINTS = [
    ('"[%d|%5d|%-5d|%05d|%+d|% d]", -7, 42, 42, 42, 42, 42', "[-7|   42|42   |00042|+42| 42]"),
    ('"[%u|%x|%X|%#o|%lld|%llu|%hhd|%zu]", 4000000000u, 255, 255, 8, -9000000000LL, 18000000000000000000ULL, 300, (size_t)77',
     "[4000000000|ff|FF|010|-9000000000|18000000000000000000|44|77]"),
    ('"[%.2f|%8.3e|%g|%a|%Lf]", 2.25f, 12345.678, 0.0001, 1.0, (long double)0.5', "[2.25|1.235e+04|0.0001|0x1p+0|0.500000]"),
    ('"[%s|%.3s|%6s|%-6s|%c|%%|%s]", "abcdef", "abcdef", "ab", "ab", 65, (const char *)0', "[abcdef|abc|    ab|ab    |A|%|(null)]"),
    ('"[%*d|%-*d|%.*f|%.*s]", 6, 7, 4, 7, 3, 3.14159, 2, "xyz"', "[     7|7   |3.142|xy]"),
    ('"[%2$s %1$d %2$s|%3$*4$d]", 5, "five", 9, 3', "[five 5 five|  9]"),
]


def test_device_printf_formats_like_the_c_library(stream, capfd):
    calls = "\n".join(f"    printf({arguments});\n    printf(\"\\n\");" for arguments, _ in PRINTS)
    source = "__global__ void k(float *y) {\n  if (threadIdx.x == 0) {\n" + calls + "\n  }\n}"
    plan = kernel("k", source, outputs=(("y", F32, [1]),), grid=1, block=1).stamp({}, {}, stream)
    plan.run()
    stream.synchronize()
    assert capfd.readouterr().out.splitlines() == [expected for _, expected in PRINTS]


def test_device_printf_refuses_mixed_argument_numbering(stream):
    plan = kernel("k", '__global__ void k(float *y) { printf("%1$d %d", 1, 2); }', outputs=(("y", F32, [1]),), grid=1,
                  block=1).stamp({}, {}, stream)
    plan.run()
    with pytest.raises(RuntimeError, match=r"printf's format mixes numbered \(%1\$d\) and unnumbered arguments"):
        stream.synchronize()


# ---------------------------------------------------------------- bounds-checked mode

BOUNDS = [
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i <= n) y[i] = x[i % n];\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(2, 0, 0\), thread \(2, 0, 0\)\)", id="write-one-past-the-end"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) y[i] = x[i - 1];\n}",
                 r"out-of-bounds access: 4 bytes at byte offset -4 of kernel argument 0, a buffer of 40 bytes "
                 r"\(block \(0, 0, 0\), thread \(0, 0, 0\)\)", id="read-before-the-start"),
    pytest.param("__device__ void put(float *p, unsigned i, float v) { p[i] = v; }\n"
                 "__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) put(y + 1, i, x[i]);\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(2, 0, 0\), thread \(1, 0, 0\)\)", id="through-a-device-function"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  x += n;\n  if (threadIdx.x == 0 && blockIdx.x == 0) y[0] = *x;\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 0, a buffer of 40 bytes "
                 r"\(block \(0, 0, 0\), thread \(0, 0, 0\)\)", id="pointer-arithmetic"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  for (const float *p = x + 2; p <= x + n; ++p) if (threadIdx.x == 0 && blockIdx.x == 1) y[0] += *p;\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 0, a buffer of 40 bytes "
                 r"\(block \(1, 0, 0\), thread \(0, 0, 0\)\)", id="through-a-local-pointer"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;\n  if (i < n) atomicAdd(y + i + 1, x[i]);\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(2, 0, 0\), thread \(1, 0, 0\)\)", id="atomic-through-pointer-arithmetic"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  if (blockIdx.x == 1 && threadIdx.x == 2) atomicAdd(y - 4096, 1.0f);\n}",
                 r"out-of-bounds access: 4 bytes at byte offset -16384 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(1, 0, 0\), thread \(2, 0, 0\)\)", id="atomic-far-before-the-start"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  if (blockIdx.x == 0 && threadIdx.x == 1) memcpy(y - 4096, x, 16);\n}",
                 r"out-of-bounds access: 16 bytes at byte offset -16384 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(0, 0, 0\), thread \(1, 0, 0\)\)", id="memcpy-destination"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  if (blockIdx.x == 0 && threadIdx.x == 3) memcpy(y, x + 8, 12);\n}",
                 r"out-of-bounds access: 12 bytes at byte offset 32 of kernel argument 0, a buffer of 40 bytes "
                 r"\(block \(0, 0, 0\), thread \(3, 0, 0\)\)", id="memcpy-source-running-past-the-end"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  float *q;\n  q = y;\n  if (blockIdx.x == 2 && threadIdx.x == 0) q[-4096] = 1.0f;\n}",
                 r"out-of-bounds access: 4 bytes at byte offset -16384 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(2, 0, 0\), thread \(0, 0, 0\)\)", id="assigned-local-pointer"),
    pytest.param("struct Span { float *data; unsigned size; };\n"
                 "__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  Span s;\n  s.data = y;\n  s.size = n;\n  if (blockIdx.x == 1 && threadIdx.x == 1) s.data[s.size] = 1.0f;\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 1, a buffer of 40 bytes "
                 r"\(block \(1, 0, 0\), thread \(1, 0, 0\)\)", id="struct-member"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  const unsigned char *bytes = (const unsigned char *)x;\n"
                 "  if (blockIdx.x == 0 && threadIdx.x == 2) y[0] = ((const float *)(bytes + 4 * n))[0];\n}",
                 r"out-of-bounds access: 4 bytes at byte offset 40 of kernel argument 0, a buffer of 40 bytes "
                 r"\(block \(0, 0, 0\), thread \(2, 0, 0\)\)", id="pointer-casts"),
    pytest.param("__global__ void k(const float *x, float *y, unsigned n) {\n"
                 "  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(x);\n"
                 "  if (blockIdx.x == 1 && threadIdx.x == 0) const_cast<float *>(reinterpret_cast<const float *>(bytes - 4))[0] = 1.0f;\n}",
                 r"out-of-bounds access: 4 bytes at byte offset -4 of kernel argument 0, a buffer of 40 bytes "
                 r"\(block \(1, 0, 0\), thread \(0, 0, 0\)\)", id="named-pointer-casts"),
]


@pytest.mark.parametrize("source,message", BOUNDS)
def test_the_bounds_checked_mode_reports_accesses_outside_argument_buffers(stream, monkeypatch, source, message):
    monkeypatch.setenv("KAVO_KERNEL_BOUNDS_CHECK", "1")
    built = (
        CudaKernelExpression.builder("k").source(source).entry("k").input("x", F32).output_like("y", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x")).launch_grid_1d(12, 4).build()
    )
    x = np.arange(10, dtype=np.float32)
    plan = built.stamp({"x": on_gpu(x, F32, stream)}, {}, stream)
    plan.run()
    with pytest.raises(RuntimeError, match=f"^CudaKernelExpression 'k' failed: {message}\\.$"):
        stream.synchronize()


def test_correct_kernels_run_unchanged_in_the_bounds_checked_mode(stream, monkeypatch):
    monkeypatch.setenv("KAVO_KERNEL_BOUNDS_CHECK", "1")
    # Pointer arithmetic, a device template over a shared-memory pointer, atomics through an
    # argument pointer and __ldg: all inside the buffers.
    source = """
    template <int BLOCK>
    __device__ void reduce(float *partial) {
        for (int stride = BLOCK / 2; stride > 0; stride >>= 1) {
            if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
            __syncthreads();
        }
    }
    __global__ void k(const float *__restrict__ x, float *sums, float *total, int columns) {
        __shared__ float partial[32];
        const float *row = x + blockIdx.x * columns;
        float sum = 0.0f;
        for (int c = threadIdx.x; c < columns; c += blockDim.x) sum += __ldg(row + c);
        partial[threadIdx.x] = sum;
        __syncthreads();
        reduce<32>(partial);
        if (threadIdx.x == 0) { *(sums + blockIdx.x) = partial[0]; atomicAdd(total, partial[0]); }
        // The checked atomics and memory functions, and a pointer member, inside the buffers.
        struct Span { const float *data; int size; } span;
        span.data = row;
        span.size = columns;
        float ends[2];
        memcpy(ends, span.data + span.size - 2, sizeof ends);
        if (ends[1] != row[columns - 1]) __builtin_trap();
        if (threadIdx.x == 1) atomicAdd(sums + blockIdx.x, 0.0f);
        const unsigned char *bytes = (const unsigned char *)row;
        if (((const float *)(bytes + 4 * (columns - 1)))[0] != row[columns - 1] || (float *)0 != nullptr) __builtin_trap();
        const unsigned char *raw = reinterpret_cast<const unsigned char *>(row);
        if (reinterpret_cast<const float *>(raw)[columns - 1] != const_cast<float *>(row)[columns - 1]) __builtin_trap();
    }
    """
    built = (
        CudaKernelExpression.builder("k").source(source).entry("k").input("x", F32)
        .output("sums", F32, [CudaKernelExpression.dim("x", 0)]).output("total", F32, [1])
        .scalar("columns", I32, CudaKernelExpression.dim("x", 1))
        .launch(lambda context: __import__("kavo").physical.CudaKernelLaunchConfig([context.dim("x", 0)], [32])).build()
    )
    x = np.random.default_rng(4).standard_normal((6, 77)).astype(np.float32)
    plan = built.stamp({"x": on_gpu(x, F32, stream)}, {}, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("sums"), stream), x.sum(axis=1), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(to_numpy(plan.output("total"), stream), [x.sum()], rtol=1e-4, atol=1e-4)


# ---------------------------------------------------------------- Ctrl-C during synchronize

ENDLESS = [
    pytest.param("__global__ void spin(float *y) {\n  volatile float *v = y;\n  while (v[0] == 0.0f) {}\n}", id="loop"),
    pytest.param("__global__ void spin(float *y) {\n  volatile float *v = y;\n  __syncthreads();\n"
                 "  for (;;) { if (v[1] != 0.0f) break; }\n  __syncthreads();\n}", id="loop-between-barriers"),
    pytest.param("__global__ void spin(float *y) {\n  volatile float *v = y;\nagain:\n  if (v[0] == 0.0f) goto again;\n}", id="goto"),
]


def wait_until_blocked(pid):
    """Until the main thread sleeps in a futex wait (synchronize waits on a condition variable)."""
    import time
    futex = 202  # x86-64
    for _ in range(2000):
        try:
            with open(f"/proc/{pid}/task/{pid}/syscall") as status:
                if status.read().split()[0] == str(futex):
                    return
        except OSError:
            pass
        time.sleep(0.005)


# Every wait Python makes on an endless kernel: the stream itself, events, streams that wait for an
# event of the spinning stream (the cancellation follows the wait), the whole device.
WAIT_SCRIPT = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
from expression_helpers import on_gpu, to_numpy
from kavo import DataType
from kavo.physical import CudaKernelExpression, Event, Stream

stream = Stream(0)
k = (CudaKernelExpression.builder("spin").source({source!r}).entry("spin").output("y", DataType.fp32, [64])
     .launch_grid_1d(64, 4).build())
start = stream.put_event(enable_timing=True)
plan = k.stamp({{}}, {{}}, stream)
plan.run()
print("READY", flush=True)
try:
{wait}
    print("RETURNED", flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
try:
    stream.synchronize()
except RuntimeError as error:
    print("FAILED:", error, flush=True)
x = np.arange(5, dtype=np.float32)
good = (CudaKernelExpression.builder("copy").source("__global__ void copy(const float *x, float *y) {{ y[threadIdx.x] = x[threadIdx.x]; }}")
        .entry("copy").input("x", DataType.fp32).output_like("y", DataType.fp32, "x").launch_grid_1d(5, 5).build())
again = good.stamp({{"x": on_gpu(x, DataType.fp32, stream)}}, {{}}, stream)
again.run()
print("AFTER", to_numpy(again.output("y"), stream).tolist(), flush=True)
"""

WAITS = [
    pytest.param(["stream.put_event().synchronize()"], id="event-synchronize"),
    pytest.param(["stream.put_event(enable_timing=True).synchronize_and_report_elapsed_time_ms(start)"], id="event-elapsed-time"),
    pytest.param(["other = Stream(0)", "other.wait_event(stream.put_event())", "other.synchronize()"],
                 id="stream-waiting-on-an-event"),
    pytest.param(["other, third = Stream(0), Stream(0)", "other.wait_event(stream.put_event())",
                  "third.wait_event(other.put_event())", "third.put_event().synchronize()"], id="event-behind-two-event-waits"),
    pytest.param(["Stream.device_synchronize(0)"], id="device-synchronize"),
]


# Ctrl-C as in an interactive interpreter, however the tests were started: a child of a process
# that ignores SIGINT (a background job) starts with it ignored, and Python keeps it so.
CTRL_C = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
# An interrupt that takes no effect fails the test after this many seconds.
MISSED_INTERRUPT_S = 15


def start_with_ctrl_c(script, **popen):
    return subprocess.Popen([sys.executable, "-c", CTRL_C + script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **popen)


def interrupt_and_collect(process, first_line_within=MISSED_INTERRUPT_S):
    """Sends SIGINT; the first line the process prints next must come within first_line_within
    seconds. Returns everything it printed after the signal, and stderr."""
    import queue
    import threading
    lines, errors = queue.Queue(), []

    def read_lines():
        for line in process.stdout:
            lines.put(line)
        lines.put("")

    readers = [threading.Thread(target=read_lines, daemon=True),
               threading.Thread(target=lambda: errors.append(process.stderr.read()), daemon=True)]
    for reader in readers:
        reader.start()
    process.send_signal(signal.SIGINT)
    try:
        first = lines.get(timeout=first_line_within)
    except queue.Empty:
        raise AssertionError(f"the process did not react to SIGINT within {first_line_within} s") from None
    process.wait(timeout=120)
    for reader in readers:
        reader.join(timeout=30)
    out = [first]
    while not lines.empty():
        out.append(lines.get())
    return "".join(out), "".join(errors)


def run_until_interrupted(script, before_ready=0):
    """Runs the script until it prints READY, interrupts its wait; returns the lines printed before
    READY, the lines after it, stderr and the exit status."""
    process = start_with_ctrl_c(script)
    try:
        before = [process.stdout.readline().rstrip("\n") for _ in range(before_ready)]
        assert process.stdout.readline().strip() == "READY"
        wait_until_blocked(process.pid)
        out, err = interrupt_and_collect(process)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return before, out.splitlines(), err, process.returncode


@pytest.mark.parametrize("source", ENDLESS)
def test_ctrl_c_interrupts_a_synchronize_on_an_endless_kernel(source):
    script = WAIT_SCRIPT.format(here=HERE, source=source, wait="    stream.synchronize()")
    _, lines, err, returncode = run_until_interrupted(script)
    assert lines[0] == "INTERRUPTED", (lines, err)
    assert lines[1].startswith("FAILED: CudaKernelExpression 'spin' failed: the launch was interrupted"), (lines, err)
    assert lines[2] == "AFTER [0.0, 1.0, 2.0, 3.0, 4.0]", (lines, err)
    assert returncode == 0, err


@pytest.mark.parametrize("wait", WAITS)
def test_ctrl_c_interrupts_every_wait_on_an_endless_kernel(wait):
    script = WAIT_SCRIPT.format(here=HERE, source=ENDLESS[0].values[0], wait="\n".join("    " + line for line in wait))
    _, lines, err, returncode = run_until_interrupted(script)
    assert lines[:1] == ["INTERRUPTED"], (lines, err)
    # The stream is left failed: its next synchronize reports the cancelled launch, once.
    assert lines[1].startswith("FAILED: CudaKernelExpression 'spin' failed: the launch was interrupted"), (lines, err)
    assert lines[2] == "AFTER [0.0, 1.0, 2.0, 3.0, 4.0]", (lines, err)
    assert returncode == 0, err


# A network whose custom-kernel layer never ends on one input: the wait inside infer is
# interrupted, the failure infer unwound with is the KeyboardInterrupt's context, and the
# placement infers correctly afterwards.
NETWORK_SCRIPT = '''
import numpy as np
import kavo
from kavo import DataType
from kavo.layers import CustomLayer, NetworkInput, NetworkOutput
from kavo.physical import CudaKernelExpression, DynamicExpression, ExpressionDefinition
from kavo.physical import Expression as E

SOURCE = """
__global__ void twice(const float *x, float *y, unsigned n) {
    volatile const float *v = x;
    while (v[0] == 8.0f) {}
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = 2.0f * x[i];
}
"""
F32 = DataType.fp32
CPU = kavo.physical.Placement(kavo.physical.DeviceType.cpu)

def cpu_tensor(array):
    tensor = kavo.physical.PhysicalTensor(CPU, kavo.physical.PhysicalTensor.Descriptor(F32, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor

numel = CudaKernelExpression.numel("x")
kernel = (CudaKernelExpression.builder("twice").source(SOURCE).entry("twice").input("x", F32).output_like("y", F32, "x")
          .scalar("n", DataType.uint32, numel).launch_grid_1d(numel, 4).build())
definition = ExpressionDefinition.from_outputs(kernel.apply({"x": E.input("feature_input") + 1.0}))
net = kavo.Network("spins")
x = NetworkInput(net, "x", [3], F32).get_feature_output()
layer = CustomLayer(net, x, output_names=["y"], build=DynamicExpression.from_expression_definition(definition))
NetworkOutput(net, "out", layer["y"], F32)
placed = net.place(2, inference_only=True)
X = np.array([[0.5, -1.0, 2.0], [1.5, 0.0, -3.0]], np.float32)
print(placed.infer({"x": cpu_tensor(X)})["out"].numpy().tolist(), flush=True)
print("READY", flush=True)
try:
    placed.infer({"x": cpu_tensor(np.full((2, 3), 7.0, np.float32))})
    print("RETURNED", flush=True)
except KeyboardInterrupt as interrupt:
    print("INTERRUPTED", repr(interrupt.__context__), flush=True)
print(placed.infer({"x": cpu_tensor(X)})["out"].numpy().tolist(), flush=True)
'''


def test_ctrl_c_interrupts_infer_on_a_network_with_an_endless_kernel():
    before, lines, err, returncode = run_until_interrupted(NETWORK_SCRIPT, before_ready=1)
    X = np.array([[0.5, -1.0, 2.0], [1.5, 0.0, -3.0]], np.float32)
    expected = str((2.0 * (X + 1.0)).tolist())
    assert before == [expected], (before, err)
    assert lines[0].startswith("INTERRUPTED RuntimeError(\"CudaKernelExpression 'twice' failed: the launch was interrupted"), (lines, err)
    assert lines[1] == expected, (lines, err)
    assert returncode == 0, err


# The same inside Trainer.fit, whose first training batch never ends: the fit is interrupted with
# the cancelled launch as the context, not left waiting.
FIT_SCRIPT = '''
import os, sys
sys.path[:0] = [{training!r}, os.path.dirname({training!r})]
import kavo
from kavo import DataType
from kavo.layers import CustomLayer, FullyConnected, NetworkInput
from kavo.losses import SparseCategoricalCrossEntropy
from kavo.physical import CudaKernelExpression, DynamicExpression, ExpressionDefinition
from kavo.physical import Expression as E
from training_helpers import recipe, trainer

SOURCE = """
__global__ void spin(const float *x, float *y, unsigned n) {{
    volatile const float *v = x;
    while (v[0] == v[0]) {{}}
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = x[i];
}}
"""
F32 = DataType.fp32
numel = CudaKernelExpression.numel("x")
kernel = (CudaKernelExpression.builder("spin").source(SOURCE).entry("spin").input("x", F32).output_like("y", F32, "x")
          .scalar("n", DataType.uint32, numel).launch_grid_1d(numel, 4).build())
definition = ExpressionDefinition.from_outputs(kernel.apply({{"x": E.input("feature_input")}}))
net = kavo.Network("spinning")
x = NetworkInput(net, "x", [4], F32).get_feature_output()
labels = NetworkInput(net, "labels", [1], DataType.uint32).get_feature_output()
layer = CustomLayer(net, x, output_names=["y"], build=DynamicExpression.from_expression_definition(definition))
SparseCategoricalCrossEntropy(net, FullyConnected(net, layer["y"], 3, activation=None).get_feature_output(), labels, 3)
net.capture_cuda_kernel_save_keys_to_file({keys!r})

class Model:
    network = net

fitter = trainer(Model, recipe())
print("READY", flush=True)
try:
    fitter.fit(2)
    print("RETURNED", flush=True)
except KeyboardInterrupt as interrupt:
    print("INTERRUPTED", repr(interrupt.__context__), flush=True)
'''


def wait_until_spinning(pid):
    """Until the main thread waits and another thread has run without pause for a while (the kernel)."""
    import time

    def cpu_ticks():
        ticks = {}
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                ticks[task] = int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return ticks

    for _ in range(200):
        wait_until_blocked(pid)
        before = cpu_ticks()
        time.sleep(0.3)
        after = cpu_ticks()
        if any(after[t] - before.get(t, after[t]) >= 20 for t in after if t != str(pid)):
            return
    raise AssertionError("the kernel never started spinning")


def test_ctrl_c_interrupts_a_fit_whose_kernel_never_ends(tmp_path):
    script = FIT_SCRIPT.format(training=os.path.join(os.path.dirname(HERE), "training"), keys=str(tmp_path / "keys"))
    process = start_with_ctrl_c(script)
    try:
        assert process.stdout.readline().strip() == "READY"
        wait_until_spinning(process.pid)
        out, err = interrupt_and_collect(process)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert out.startswith("INTERRUPTED RuntimeError(\"CudaKernelExpression 'spin' failed: the launch was interrupted"), (out, err)
    assert process.returncode == 0, err


# An endless kernel whose plan and stream are deleted while it runs: nothing could wait for it or
# cancel it any more, so deleting the last handle cancels it.
ORPHAN_SCRIPT = """
import gc, sys
from kavo import DataType
from kavo.physical import CudaKernelExpression, Stream
k = (CudaKernelExpression.builder("spin").source({source!r}).entry("spin").output("y", DataType.fp32, [64])
     .launch_grid_1d(64, 4).build())
stream = Stream(0)
plan = k.stamp({{}}, {{}}, stream)
plan.run()
print("READY", flush=True)
sys.stdin.readline()
del plan, stream
gc.collect()
try:
    Stream.device_synchronize(0)
    print("RETURNED", flush=True)
except RuntimeError as error:
    print("FAILED:", error, flush=True)
"""


def test_deleting_the_plan_and_stream_of_an_endless_kernel_cancels_it():
    process = subprocess.Popen([sys.executable, "-c", ORPHAN_SCRIPT.format(source=ENDLESS[0].values[0])], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "READY"
        wait_until_spinning(process.pid)
        out, err = process.communicate("\n", timeout=MISSED_INTERRUPT_S)
    except subprocess.TimeoutExpired:
        raise AssertionError("the kernel kept running after its plan and stream were deleted") from None
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert out.startswith("FAILED: CudaKernelExpression 'spin' failed: the launch was cancelled: the last handle of its "
                          "stream was deleted while it ran"), (out, err)
    assert process.returncode == 0, err


# ---------------------------------------------------------------- compile directories

CLEANUP_SCRIPT = """
import os, sys
sys.path.insert(0, {here!r})
from kavo import DataType
from kavo.physical import CudaKernelExpression, Stream
stream = Stream(0)
k = (CudaKernelExpression.builder("k").source("__global__ void k(float *y) {{ y[0] = 1.0f; }}").entry("k")
     .output("y", DataType.fp32, [1]).launch_grid_1d(1, 1).build())
k.stamp({{}}, {{}}, stream).run()
stream.synchronize()
print(os.getpid(), flush=True)
mode = sys.argv[1]
if mode == "wait":
    sys.stdin.readline()
if mode == "kill":
    os._exit(0)
"""


def compile_directories(root):
    return sorted(p.name for p in root.iterdir() if p.name.startswith("kavo-cuda-kernels-"))


def run_compiling(tmp_path, mode, **popen):
    script = CLEANUP_SCRIPT.format(here=HERE)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return subprocess.Popen([sys.executable, "-c", script, mode], stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True,
                            env=env, **popen)


def test_compile_directories_are_removed_at_exit_and_when_stale(tmp_path):
    # A normal exit removes the process's directory.
    normal = run_compiling(tmp_path, "exit")
    normal.communicate(timeout=120)
    assert normal.returncode == 0 and compile_directories(tmp_path) == []
    # A process that died without cleaning up leaves one; a directory of an older form names a
    # process that is gone.
    killed = run_compiling(tmp_path, "kill")
    killed_pid = int(killed.communicate(timeout=120)[0].split()[0])
    (tmp_path / f"kavo-cuda-kernels-{killed_pid}-legacy").mkdir(mode=0o700)
    (tmp_path / f"kavo-cuda-kernels-{killed_pid}-legacy" / "left.so").write_bytes(b"x")
    assert len(compile_directories(tmp_path)) == 2
    # A live process keeps its directory while another one starts and cleans up the stale ones.
    live = run_compiling(tmp_path, "wait")
    live_pid = int(live.stdout.readline())
    try:
        assert compile_directories(tmp_path) == [d for d in compile_directories(tmp_path) if d.startswith(f"kavo-cuda-kernels-{live_pid}-")]
        assert len(compile_directories(tmp_path)) == 1
        other = run_compiling(tmp_path, "exit")
        other.communicate(timeout=120)
        assert len(compile_directories(tmp_path)) == 1
    finally:
        live.communicate("\n", timeout=120)
    assert compile_directories(tmp_path) == []
