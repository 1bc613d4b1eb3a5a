"""fp64 products run on the linked BLAS, one single-threaded call per block of the engine's pool:
whatever thread counts the environment gives the BLAS and OpenMP, a product split over the pool, a
one-row and a one-column product (the BLAS's matrix-vector product) start no thread beyond the
pool's workers and the stream's, and give numpy's float64 result, NaN and Inf included. Each
thread count runs in a process of its own."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

HELPERS = str(Path(__file__).resolve().parents[1])

# (m, n, k): split into blocks over the pool at every count above one; one output row; one column.
# Each is large enough that the BLAS would use all the threads it is allowed if it were let.
SHAPES = [(517, 389, 301), (1, 1031, 1031), (1031, 1, 1031)]

SCRIPT = """
import os, sys
import numpy as np
folder = sys.argv[1]
before = len(os.listdir("/proc/self/task"))
import kavo
from kavo import DataType
from kavo.physical import Expression as E, Stream
sys.path.insert(0, {helpers!r})
from expression_helpers import on_gpu, to_numpy
stream = Stream(0)
equation = kavo.physical.compile(E.input("a") @ E.input("b"))
for index in range({count}):
    a, b = np.load(f"{{folder}}/a{{index}}.npy"), np.load(f"{{folder}}/b{{index}}.npy")
    plan = equation.stamp({{"a": on_gpu(a, DataType.fp64, stream), "b": on_gpu(b, DataType.fp64, stream)}}, stream)
    plan.run()
    np.save(f"{{folder}}/c{{index}}.npy", to_numpy(plan.output(), stream))
print(len(os.listdir("/proc/self/task")) - before)
"""


def operands(m, n, k, rng):
    # Small integers: every sum is exact in float64, so any order of summation gives numpy's bits.
    a = rng.integers(-4, 5, (m, k)).astype(np.float64)
    b = rng.integers(-4, 5, (k, n)).astype(np.float64)
    # An infinity in the last row of A; a NaN in a row of A, or in a column of B where A is one row.
    a[m - 1, k - 1] = np.inf
    if m > 1:
        a[m // 2, k // 3] = np.nan
    else:
        b[k // 3, n // 2] = np.nan
    return a, b


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_fp64_products_start_no_blas_threads_and_match_numpy(tmp_path, threads):
    rng = np.random.default_rng(7)
    cases = [operands(m, n, k, rng) for m, n, k in SHAPES]
    for index, (a, b) in enumerate(cases):
        np.save(tmp_path / f"a{index}.npy", a)
        np.save(tmp_path / f"b{index}.npy", b)
    env = dict(os.environ, KAVO_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="12", OMP_NUM_THREADS="12")
    script = SCRIPT.format(helpers=HELPERS, count=len(cases))
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    # The pool's workers (threads - 1) and the stream's worker; a BLAS team would add eleven per call site.
    assert int(result.stdout.split()[-1]) <= threads
    for index, (a, b) in enumerate(cases):
        with np.errstate(invalid="ignore"):
            expected = a @ b
        assert np.isnan(expected).any() and np.isinf(expected).any()
        np.testing.assert_array_equal(np.load(tmp_path / f"c{index}.npy"), expected, err_msg=f"shape {SHAPES[index]}")
