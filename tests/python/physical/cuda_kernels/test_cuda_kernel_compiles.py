"""Compiling a custom kernel is bounded and ends with its caller: a compile that takes too much
memory, time or output fails with an error naming the limit, Ctrl-C stops the compiler and raises
KeyboardInterrupt, and no compiler process outlives the process that started it."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from kavo import DataType
from kavo.physical import CudaKernelExpression, Stream

# Constant evaluations that keep the compiler busy for minutes in little memory (each one stays
# under the compiler's limit of operations per evaluation).
SLOW = """
template <int K> constexpr unsigned long long spin() {
    unsigned long long x = K;
    for (unsigned long long i = 0; i < 2000; ++i)
        for (unsigned long long j = 0; j < 2000; ++j) x += i ^ j;
    return x;
}
""" + "".join(f"constexpr unsigned long long v{k} = spin<{k}>();\n" for k in range(100)) + \
    "__global__ void k(float *y) { y[0] = (float)(v0 + v99); }\n"
# A macro doubled 26 times: 2^26 copies of "1+" once expanded.
DOUBLING = "\n".join(["#define X0 1+"] + [f"#define X{i} X{i - 1} X{i - 1}" for i in range(1, 27)]) + \
    "\n__global__ void k(float *y) { y[0] = X26 0; }\n"

SCRIPT = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from kavo import DataType
from kavo.physical import CudaKernelExpression, Stream
k = (CudaKernelExpression.builder("k").source({source!r}).entry("k").output("y", DataType.fp32, [1])
     .launch_grid_1d(1, 1).build())
print("READY", flush=True)
try:
    k.stamp({{}}, {{}}, Stream(0))
    print("COMPILED", flush=True)
except KeyboardInterrupt as interrupt:
    print("INTERRUPTED", repr(interrupt.__context__), flush=True)
"""


def build(source):
    return CudaKernelExpression.builder("k").source(source).entry("k").output("y", DataType.fp32, [1]).launch_grid_1d(1, 1).build()


def descendants(pid):
    """Processes whose parent chain reaches pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier and child not in found}
        found |= frontier
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def start_slow_compile():
    """A child process compiling SLOW; returns it and the compiler proper (cc1plus) it runs."""
    process = subprocess.Popen([sys.executable, "-c", SCRIPT.format(source=SLOW)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "READY"
    for _ in range(1200):
        compilers = [pid for pid in descendants(process.pid) if command_name(pid) == "cc1plus"]
        if compilers and process.poll() is None:
            time.sleep(0.2)  # well inside the constant evaluation
            return process, compilers[0]
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    process.kill()
    raise AssertionError("the compiler never started")


def wait_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


def test_ctrl_c_stops_the_compiler_and_raises_keyboard_interrupt():
    process, compiler = start_slow_compile()
    try:
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(process.stdout.readline()), daemon=True).start()
        process.send_signal(signal.SIGINT)
        try:
            line = lines.get(timeout=15)
        except queue.Empty:
            raise AssertionError("the compile was not interrupted within 15 s") from None
        assert line.startswith("INTERRUPTED RuntimeError(\"CudaKernelExpression 'k': compiling the kernel was interrupted."), line
        assert wait_gone(compiler, 5)
        process.wait(timeout=60)
        assert process.returncode == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_the_compiler_ends_with_the_process_that_started_it():
    process, compiler = start_slow_compile()
    helpers = descendants(process.pid)
    process.kill()
    process.wait()
    assert wait_gone(compiler, 10), "the compiler outlived the killed process"
    assert not [pid for pid in helpers if alive(pid)]


@pytest.mark.parametrize("source,environment,message", [
    pytest.param(SLOW, {"KAVO_KERNEL_COMPILE_TIMEOUT_S": "2"},
                 r"the host compiler did not finish within 2 seconds \(KAVO_KERNEL_COMPILE_TIMEOUT_S sets the limit\)\.",
                 id="time"),
    pytest.param(DOUBLING, {"KAVO_KERNEL_COMPILE_OUTPUT_MB": "1"},
                 r"the host compiler was stopped by a limit: 1 MiB for each file it writes \(KAVO_KERNEL_COMPILE_OUTPUT_MB\)",
                 id="output"),
    pytest.param(DOUBLING, {"KAVO_KERNEL_COMPILE_MEMORY_MB": "256", "KAVO_KERNEL_COMPILE_OUTPUT_MB": "100000"},
                 r"the host compiler ran out of the 256 MiB of memory a compile may use "
                 r"\(KAVO_KERNEL_COMPILE_MEMORY_MB sets the limit\)\.", id="memory"),
    pytest.param(SLOW, {"KAVO_KERNEL_COMPILE_TIMEOUT_S": "soon"},
                 r"KAVO_KERNEL_COMPILE_TIMEOUT_S must be a whole number from 1 to 1073741824, not 'soon'\.", id="bad-setting"),
])
def test_a_compile_beyond_its_limits_fails_naming_the_limit(monkeypatch, source, environment, message):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^CudaKernelExpression 'k': " + message):
        build(source).stamp({}, {}, Stream(0))
    assert time.monotonic() - started < 60


def test_the_default_limits_stop_a_compile_that_explodes():
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^CudaKernelExpression 'k': the host compiler (ran out of|was stopped by a limit)"):
        build(DOUBLING).stamp({}, {}, Stream(0))
    assert time.monotonic() - started < 100
