"""fp32 matrix products at the shapes where a product changes route (one output row or column, narrow
and thin products, products too small to split, depths across the 1024-step blocks, every
transposition, alpha and beta, epilogues) against a float64 numpy reference, with NaN and Inf among
the inputs; the bits are the same at every thread count (each count in a process of its own) and
a row, a column or a few columns of a product come out the same computed alone. Products wider
than the packed B the engine holds at once run as one pass over chunks of columns on every split
thread count, and a product cut into column groups as one pass in which each group's tasks wait
for that group's packing alone."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from expression_helpers import evaluate

import kavo
from kavo.physical import Expression as E

X, W, B, C, R = E.input("x"), E.input("w"), E.input("b"), E.input("c"), E.input("r")
HELPERS = str(Path(__file__).resolve().parents[1])

# (m, n, k, transpose a, transpose b, form)
CHUNKED = [
    # Wider than the packed B a product holds at once (n x k past 2^21 floats), so done in chunks
    # of columns in one pass, each chunk's B packed while the chunk before runs: two chunks, the
    # last a single narrow panel, over three depth blocks; three chunks, so that a buffer is
    # packed again once the tasks that read it are done, the last short; chunks cut between
    # tasks that share a packed B and tasks that pack their own, depending on the thread count.
    (500, 1000, 2100, True, True, "gemm"),
    (300, 1100, 4096, False, False, "bias relu residual"),
    (301, 1100, 4096, False, True, "plain"),
    (1000, 600, 4000, True, False, "plain"),
    (700, 2100, 1100, False, False, "bias relu"),
]
# Cut into column groups of four panels at 7 threads and run as one pass, each group's tasks waiting
# for that group's packing alone: 11 groups, the packings of the last four among the tasks of the
# first and the last groups cut finer in rows, the last panel cut short; 4 groups, fewer than the
# threads, all packed first, the last panel narrow.
GROUPED = [(1500, 700, 1000, False, False, "bias relu residual"), (1500, 250, 1000, False, False, "plain")]
CASES = [
    (300, 400, 300, False, False, "plain"),
    (385, 257, 1100, False, False, "plain"),
    (769, 97, 2049, False, False, "plain"),
    (1, 1031, 1031, False, False, "plain"),
    (1, 1031, 1031, False, True, "plain"),
    (1031, 1, 1031, False, False, "plain"),
    (1031, 1, 1031, True, False, "plain"),
    (1031, 1031, 1, False, False, "plain"),
    (1, 1, 3000, True, True, "plain"),
    # One row read in panels of strips, a chunk of depth steps at a time: a layer at batch 1, a
    # short last strip, a panel and one output, depths off the chunk and across the 1024-step blocks.
    (1, 256, 784, False, False, "bias relu"),
    (1, 10, 256, False, False, "bias relu"),
    (1, 264, 9, False, False, "plain"),
    (1, 513, 2049, False, False, "bias relu residual"),
    *[(513, n, 300, False, False, "bias relu") for n in (1, 10, 17, 33, 65, 97)],
    *[(1024, n, 256, False, True, "plain") for n in (10, 17)],
    *[(97, 70, k, True, False, "plain") for k in (1023, 1024, 1025, 2048, 2049, 3073)],
    (150, 290, 230, True, True, "bias relu residual"),
    (257, 129, 300, True, False, "residual"),
    (7, 5, 3, False, False, "bias relu"),
    (5, 300, 200, False, True, "bias relu"),
    (263, 10, 1031, True, False, "gemm"),
    (1, 37, 300, False, False, "gemm"),
    (300, 200, 1100, False, True, "gemm"),
    # A 784-256-256-10 layer's products at a batch of 1024 and a little more (forward, input and weight
    # gradients) and a wide one across two depth blocks: split at 7 threads into more tasks than threads,
    # rows and column groups dealt out unevenly, the last panel narrow or cut short.
    (1027, 250, 790, False, False, "bias relu"),
    (1030, 256, 256, False, True, "plain"),
    (785, 256, 1024, True, False, "plain"),
    (1031, 515, 1030, False, False, "plain"),
    # Columns cut into groups of four panels at 3 threads (3 x 17 tasks), the last group short and its
    # last panel cut short, with every epilogue.
    (1030, 1030, 1000, False, False, "bias relu residual"),
    *GROUPED,
    *CHUNKED,
]
THREADS = [1, 2, 3, 7]


def case_inputs(index):
    m, n, k, ta, tb, form = CASES[index]
    rng = np.random.default_rng(1000 + index)
    x = rng.standard_normal((k, m) if ta else (m, k)).astype(np.float32)
    w = rng.standard_normal((n, k) if tb else (k, n)).astype(np.float32)
    # A NaN in one row of op(x) and an infinity in one column of op(w), where the shape has room
    # for both to leave other values finite.
    if m > 3 and k > 1:
        (x.T if ta else x)[3, k // 2] = np.nan
    if n > 5 and k > 1:
        (w.T if tb else w)[k // 3, 5] = np.inf
    return {"x": x, "w": w, "b": rng.standard_normal(n).astype(np.float32),
            "r": rng.standard_normal((m, n)).astype(np.float32), "c": rng.standard_normal((m, n)).astype(np.float32)}


def expression(index):
    _, _, _, ta, tb, form = CASES[index]
    product = E.matmul(X, W, ta, tb)
    return {"plain": product, "bias relu": E.relu(product + B), "residual": product + R,
            "bias relu residual": E.relu(product + B) + R,
            "gemm": E.gemm(X, W, C, 0.75, -0.5, ta, tb)}[form]


def reference(index, inputs):
    m, n, k, ta, tb, form = CASES[index]
    x, w = inputs["x"].astype(np.float64), inputs["w"].astype(np.float64)
    z = (x.T if ta else x) @ (w.T if tb else w)
    relu = lambda v: np.where(np.isnan(v), v, np.maximum(v, 0))
    return {"plain": lambda: z, "bias relu": lambda: relu(z + inputs["b"]), "residual": lambda: z + inputs["r"],
            "bias relu residual": lambda: relu(z + inputs["b"]) + inputs["r"],
            "gemm": lambda: 0.75 * z - 0.5 * inputs["c"]}[form]()


def run_cases():
    """Each case's result, and whether its product ran as one pass over chunks of B or over column
    groups of one chunk."""
    testing = kavo._kavo._testing
    results, chunked, grouped = [], [], []
    for i in range(len(CASES)):
        before, groups_before = testing.pipelined_products(), testing.grouped_products()
        results.append(evaluate({"y": expression(i)}, case_inputs(i))["y"])
        chunked.append(testing.pipelined_products() > before)
        grouped.append(testing.grouped_products() > groups_before)
    return results, chunked, grouped


WORKER = """
import sys
import numpy as np
sys.path.insert(0, {helpers!r})
sys.path.insert(0, {here!r})
import test_matmul_routes as t
results, chunked, grouped = t.run_cases()
np.savez({path!r}, *results, chunked=np.array(chunked), grouped=np.array(grouped))
"""


@pytest.fixture(scope="module")
def results_by_threads(tmp_path_factory):
    directory = tmp_path_factory.mktemp("routes")
    workers = {}
    for threads in THREADS:
        path = str(directory / f"threads{threads}.npz")
        script = WORKER.format(helpers=HELPERS, here=str(Path(__file__).parent), path=path)
        env = dict(os.environ, KAVO_NUM_THREADS=str(threads))
        workers[threads] = (path, subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE, text=True))
    results = {}
    for threads, (path, worker) in workers.items():
        _, stderr = worker.communicate(timeout=600)
        assert worker.returncode == 0, stderr[-3000:]
        with np.load(path) as saved:
            results[threads] = [saved[f"arr_{i}"] for i in range(len(CASES))], saved["chunked"], saved["grouped"]
    return results


def case_id(case):
    m, n, k, ta, tb, form = case
    return f"{m}x{n}x{k}-{'T' if ta else 'N'}{'T' if tb else 'N'}-{form.replace(' ', '_')}"


@pytest.mark.parametrize("index", range(len(CASES)), ids=[case_id(c) for c in CASES])
def test_products_match_float64_and_keep_nan_and_inf(results_by_threads, index):
    k = CASES[index][2]
    expected = reference(index, case_inputs(index))
    got = results_by_threads[1][0][index]
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_array_equal(np.isposinf(got), np.isposinf(expected))
    np.testing.assert_array_equal(np.isneginf(got), np.isneginf(expected))
    finite = np.isfinite(expected)
    assert finite.any()
    np.testing.assert_allclose(got[finite], expected[finite], rtol=1e-4, atol=2e-5 * np.sqrt(k) * 4)


@pytest.mark.parametrize("threads", THREADS[1:])
def test_every_thread_count_gives_the_same_bits(results_by_threads, threads):
    for index, (one, other) in enumerate(zip(results_by_threads[1][0], results_by_threads[threads][0])):
        assert one.view(np.uint32).tobytes() == other.view(np.uint32).tobytes(), case_id(CASES[index])


@pytest.mark.parametrize("threads", THREADS)
def test_wide_products_run_as_one_pass_over_chunks_when_split(results_by_threads, threads):
    chunked = results_by_threads[threads][1]
    expected = [threads > 1 and case in CHUNKED for case in CASES]
    assert [case_id(c) for c, run in zip(CASES, chunked) if run] == [case_id(c) for c, run in zip(CASES, expected) if run]


@pytest.mark.parametrize("threads", THREADS)
def test_products_cut_into_column_groups_run_as_one_pass_when_split(results_by_threads, threads):
    grouped = results_by_threads[threads][2]
    expected = [threads == 7 and case in GROUPED for case in CASES]
    assert [case_id(c) for c, run in zip(CASES, grouped) if run] == [case_id(c) for c, run in zip(CASES, expected) if run]


@pytest.mark.parametrize("m,n,k", [(300, 400, 300), (769, 97, 2049), (61, 1031, 1031), (20, 33, 1025)])
@pytest.mark.parametrize("ta,tb", [(False, False), (True, True)])
def test_a_row_or_columns_of_a_product_computed_alone_give_the_same_bits(m, n, k, ta, tb):
    rng = np.random.default_rng(m + n + k)
    x = rng.standard_normal((k, m) if ta else (m, k)).astype(np.float32)
    w = rng.standard_normal((n, k) if tb else (k, n)).astype(np.float32)
    product = lambda a, b: evaluate({"y": E.matmul(X, W, ta, tb)}, {"x": a, "w": b})["y"]
    full = product(x, w)
    rows = lambda first, last: np.ascontiguousarray(x[:, first:last] if ta else x[first:last])
    columns = lambda first, last: np.ascontiguousarray(w[first:last] if tb else w[:, first:last])
    parts = {
        "row 0": (product(rows(0, 1), w), full[0:1]),
        "last row": (product(rows(m - 1, m), w), full[m - 1:m]),
        "five rows": (product(rows(7, 12), w), full[7:12]),
        "column 0": (product(x, columns(0, 1)), full[:, 0:1]),
        "17 columns": (product(x, columns(3, 20)), full[:, 3:20]),
        "10 columns": (product(x, columns(n - 10, n)), full[:, n - 10:n]),
    }
    for name, (alone, within) in parts.items():
        assert alone.tobytes() == np.ascontiguousarray(within).tobytes(), name
