"""Elementwise expressions that hold fp32 values beside fp64 (or int32) ones, at 2 and 8 threads:
what it costs that fp32 nodes compute in fp32 lanes, in stages of their own, rather than in the
double lanes of a stage they would share with the wide values.

Cases (N values each): `independent` (an fp32 normalisation beside an unrelated fp64 output),
`feeding` (an fp32 value also widened into an fp64 product), `from_fp64` (fp32 arithmetic on an
fp64 input cast to fp32), `transcendental` (exp and tanh beside an fp64 output), `select` (an fp32
select on an int32 comparison). Each also as `rounded`: every fp32 node given the output type fp32,
which on a build that shares stages rounds each fp32 result in the double lanes (what sharing a
stage and rounding each fp32 node costs; on a build that splits stages it changes nothing).

One long-lived worker per (build, thread count), pinned (2 threads on CPUs 0-1, 8 on CPUs 0-7),
taking turns round by round; prints every worker's median milliseconds per call. Builds: `after`
is this checkout's .venv; `before`, when BEFORE_PYTHONPATH names a directory holding another
build's installed `kavo` package, is that build, run by the same interpreter.

Run (under the benchmark lock): flock /tmp/kavo-bench.lock .venv/bin/python bench/bench_mixed_lane_stages.py
(ONLY=select runs the cases whose names hold that text; ROUNDS sets the rounds, 5 by default).
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_workers import build_workers, interleaved_times, serve  # noqa: E402

THREADS = {"2": "0-1", "8": "0-7"}
CASES = ["independent", "feeding", "from_fp64", "transcendental", "select"]
SIZES = [1 << 20, 1 << 23]


def cases():
    only = os.environ.get("ONLY", "")
    named = {f"{case}{' rounded' if rounded else ''} n={n}": (case, rounded, n)
             for n in SIZES for case in CASES for rounded in (False, True)}
    return {name: value for name, value in named.items() if only in name}


# ---------------------------------------------------------------- worker side

def setup_case(case, rounded, n):
    import kavo
    from kavo import DataType
    from kavo.physical import DeviceType, PhysicalTensor, Placement, Stream
    from kavo.physical import Expression as E

    cpu, gpu = Placement(DeviceType.cpu), Placement(DeviceType.gpu, 0)
    stream = Stream(0)
    rng = np.random.default_rng(0)

    def r(expression):
        return expression.with_output_dtype(DataType.fp32) if rounded else expression

    a, b, c, v = (E.input(name) for name in "abcv")
    d, a64, i = E.input("d"), E.input("a64"), E.input("i")
    if case == "independent":
        outputs = {"y": r(r(r(r(a - c) / r(E.sqrt(r(v + 1e-5)))) * b) + 0.1), "z": d * 2.0 + 1.0}
    elif case == "feeding":
        y = r(r(a * b) + c)
        outputs = {"y": y, "z": E.cast(y, DataType.fp64) * d}
    elif case == "from_fp64":
        outputs = {"y": r(r(E.cast(a64, DataType.fp32) * b) + c), "z": a64 * d}
    elif case == "transcendental":
        outputs = {"y": r(r(r(E.exp(a)) * b) + r(E.tanh(c))), "z": d * 2.0 + 1.0}
    else:
        outputs = {"y": E.where(i.equal(3), a, r(b * c))}
    arrays = {name: (rng.standard_normal(n).astype(np.float32), DataType.fp32) for name in "abc"}
    arrays["v"] = (rng.uniform(0, 2, n).astype(np.float32), DataType.fp32)
    arrays["d"] = (rng.standard_normal(n), DataType.fp64)
    arrays["a64"] = (arrays["a"][0].astype(np.float64), DataType.fp64)
    arrays["i"] = (rng.integers(0, 8, n).astype(np.int32), DataType.int32)
    equation = kavo.physical.compile(kavo.physical.outputs(outputs))
    read = set(kavo.physical.ExpressionDefinition.from_outputs(kavo.physical.outputs(outputs)).expected_input_names)
    tensors = {}
    for name in read:
        array, dtype = arrays[name]
        host = PhysicalTensor(cpu, PhysicalTensor.Descriptor(dtype, [n]))
        host.numpy()[...] = array
        tensors[name] = host.clone_copy_async(gpu, stream)
    plan = equation.stamp(tensors, stream)
    stream.synchronize()

    def run():
        plan.run()
        stream.synchronize()
    return run


def worker_setup(command):
    return setup_case(*cases()[command["name"]])


# ---------------------------------------------------------------- driver side

def main():
    _, workers = build_workers(__file__, THREADS)
    rounds = int(os.environ.get("ROUNDS", "5"))
    names = list(workers)
    print(f"{'case':34s}" + "".join(f"{name:>12s}" for name in names) + "   (median ms per call)")
    for name, (_, _, n) in cases().items():
        times = interleaved_times(workers, name, rounds, 20 if n < (1 << 22) else 5)
        medians = {side: sorted(t)[len(t) // 2] * 1e3 for side, t in times.items()}
        print(f"{name:34s}" + "".join(f"{medians[side]:12.3f}" for side in names), flush=True)
    for worker in workers.values():
        worker.close()


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve(worker_setup)
    else:
        main()
