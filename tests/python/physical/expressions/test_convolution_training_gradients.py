"""The fp32 gradients of 2-d unit-stride convolutions against a float64 numpy reference: the
filter gradient (the direct kernel over tap rows) with tiles cut short in output channels (by
three) and in (channel, tap) rows (by four), output positions that end inside a vector of every
target (and fewer positions than one vector), batches cut into image blocks of one to three
images with odd pairs at their ends, padding wider than the filter and on one side only; NaN and
Inf among the inputs of both gradients (the data gradient a convolution with flipped filters on
the direct forward kernel); the same bits at 1, 2, 3 and 8 threads."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy
from test_convolution_paths import expression_of, reference

import kavo
from kavo import DataType
from kavo.physical import Stream

# (x shape, w shape, padding before, padding after): unit strides, no dilation, one group.
CASES = {
    # The conv net step's second layer, five images: one image per block, 64 channels (a short last tile).
    "conv_step_second_layer": ((5, 32, 14, 14), (64, 32, 3, 3), (1, 1), (1, 1)),
    # Its first layer: one input channel, nine rows (a tile of one row at the end), 784 positions.
    "conv_step_first_layer": ((3, 1, 28, 28), (32, 1, 3, 3), (1, 1), (1, 1)),
    # 37 images: blocks of three, the last of one; pairs cut by the blocks' ends.
    "odd_blocks": ((37, 2, 5, 6), (5, 2, 3, 2), (1, 0), (1, 1)),
    # Two output positions, fewer than a vector of any target.
    "positions_below_one_vector": ((2, 3, 2, 3), (4, 3, 2, 2), (0, 0), (0, 0)),
    "padding_wider_than_filter": ((2, 2, 4, 5), (8, 2, 2, 2), (2, 3), (3, 2)),
    "one_sided_padding": ((3, 6, 10, 12), (7, 6, 3, 3), (2, 0), (1, 2)),
    "filter_larger_than_input": ((2, 3, 5, 4), (6, 3, 7, 7), (3, 3), (3, 3)),
    "one_image_wide_rows": ((1, 4, 9, 37), (10, 4, 3, 5), (1, 2), (1, 2)),
    "row_filter": ((4, 5, 6, 33), (3, 5, 1, 3), (0, 1), (0, 1)),
    # 128 x 576 filter cells: 14 blocks keep the partials within their bound (of two images each).
    "large_filter_fewer_blocks": ((20, 64, 6, 5), (128, 64, 3, 3), (1, 1), (1, 1)),
}


def filter_gradient(x, w, before, after, dy=None, dtype=DataType.fp32, of="w"):
    """dw (or, of "x", dx) of sum(dy * conv(x, w)) from the engine, and the dy it used."""
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": expression_of((1, 1), (1, 1), before, after, 1)}))
    tensors = {"x": on_gpu(x, dtype, stream), "w": on_gpu(w, dtype, stream)}
    plan = forward.stamp(tensors, stream)
    plan.run()
    if dy is None:
        dy = np.random.default_rng(5).standard_normal(to_numpy(plan.output("y"), stream).shape)
    backward = forward.compile_backward([of], {"y": "dy"})
    tensors["dy"] = on_gpu(dy, dtype, stream)
    assert backward._debug_stage_kinds(tensors)[-1:] == ["ConvolutionBackward"]
    plan = backward.stamp(tensors, stream)
    plan.run()
    return to_numpy(plan.output(of + "_grad"), stream), dy


@pytest.mark.parametrize("case", CASES)
def test_filter_gradient_against_numpy(case):
    x_shape, w_shape, before, after = CASES[case]
    rng = np.random.default_rng(len(case))
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    dw, dy = filter_gradient(x, w, before, after)
    _, gradients = reference(x, w, (1, 1), (1, 1), before, after, 1)
    _, expected = gradients(dy)
    np.testing.assert_allclose(dw, expected, rtol=2e-5, atol=2e-5 * np.sqrt(dy.size / w_shape[0]) * 4)


@pytest.mark.parametrize("case", ["conv_step_second_layer", "odd_blocks", "positions_below_one_vector", "one_sided_padding",
                                  "one_image_wide_rows"])
def test_nan_and_inf_reach_the_filter_cells_that_read_them(case):
    """NaN and +-Inf in the input and in the upstream gradient: each filter cell whose sum takes
    one is NaN or the matching infinity, as in numpy (padding cells count as zeros there too),
    and the others stay finite and close; positions past the last vector add nothing."""
    x_shape, w_shape, before, after = CASES[case]
    rng = np.random.default_rng(len(case) + 7)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    flat = x.reshape(-1)
    flat[rng.choice(flat.size, 3, replace=False)] = [np.nan, np.inf, -np.inf]
    _, gradients = reference(x, w, (1, 1), (1, 1), before, after, 1)
    y_shape = (x_shape[0], w_shape[0], x_shape[2] + before[0] + after[0] - w_shape[2] + 1,
               x_shape[3] + before[1] + after[1] - w_shape[3] + 1)
    dy = rng.standard_normal(y_shape)
    dy.reshape(-1)[-1] = np.inf  # the last position: inside the kernel's tail
    with np.errstate(invalid="ignore"):
        _, expected = gradients(dy)
    dw, _ = filter_gradient(x, w, before, after, dy)
    assert np.isnan(expected).any() and np.isinf(expected).any() and np.isfinite(expected).any()
    np.testing.assert_array_equal(np.isnan(dw), np.isnan(expected))
    np.testing.assert_array_equal(np.isposinf(dw), np.isposinf(expected))
    np.testing.assert_array_equal(np.isneginf(dw), np.isneginf(expected))
    finite = np.isfinite(expected)
    np.testing.assert_allclose(dw[finite], expected[finite], rtol=2e-5, atol=2e-5 * np.sqrt(dy.size / w_shape[0]) * 4)


@pytest.mark.parametrize("case", ["conv_step_second_layer", "one_sided_padding", "one_image_wide_rows", "row_filter"])
def test_nan_and_inf_in_the_data_gradient(case):
    """The data gradient with NaN and +-Inf in the upstream gradient: each input cell whose sum
    takes one is NaN or the matching infinity, as in numpy."""
    x_shape, w_shape, before, after = CASES[case]
    rng = np.random.default_rng(len(case) + 9)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    _, gradients = reference(x, w, (1, 1), (1, 1), before, after, 1)
    y_shape = (x_shape[0], w_shape[0], x_shape[2] + before[0] + after[0] - w_shape[2] + 1,
               x_shape[3] + before[1] + after[1] - w_shape[3] + 1)
    dy = rng.standard_normal(y_shape)
    flat = dy.reshape(-1)
    flat[rng.choice(flat.size, 4, replace=False)] = [np.nan, np.inf, -np.inf, np.inf]
    flat[-1] = -np.inf  # the last position: the end of the last wide row
    with np.errstate(invalid="ignore"):
        expected, _ = gradients(dy)
    dx, _ = filter_gradient(x, w, before, after, dy, of="x")
    assert np.isnan(expected).any() and np.isinf(expected).any() and np.isfinite(expected).any()
    np.testing.assert_array_equal(np.isnan(dx), np.isnan(expected))
    np.testing.assert_array_equal(np.isposinf(dx), np.isposinf(expected))
    np.testing.assert_array_equal(np.isneginf(dx), np.isneginf(expected))
    finite = np.isfinite(expected)
    np.testing.assert_allclose(dx[finite], expected[finite], rtol=2e-5, atol=2e-5 * np.sqrt(np.prod(w_shape)))


@pytest.mark.parametrize("dtype", [DataType.fp64, DataType.fp32])
@pytest.mark.parametrize("x_shape, w_shape, dilation", [
    ((2, 64, 9, 8), (16, 64, 3, 3), (1, 1)),  # fp64: 64 channels, unit strides
    ((2, 64, 10, 9), (8, 64, 3, 2), (2, 3)),  # dilated: not the direct kernel in fp32 either
])
def test_infinite_cells_at_a_row_start_reach_only_the_taps_that_read_them(x_shape, w_shape, dilation, dtype):
    """An Inf in an input row's first cell: the filter cells of taps that never read it for any
    output position stay finite (a route reading past each row's end into the next row, with
    zeros in dy's padding columns, made them NaN)."""
    rng = np.random.default_rng(1)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    x[0, 3, 4, 0] = np.inf
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": expression_of((1, 1), dilation, (1, 1), (1, 1), 1)}))
    tensors = {"x": on_gpu(x, dtype, stream), "w": on_gpu(w, dtype, stream)}
    plan = forward.stamp(tensors, stream)
    plan.run()
    dy = np.random.default_rng(5).standard_normal(to_numpy(plan.output("y"), stream).shape)
    backward = forward.compile_backward(["w"], {"y": "dy"})
    plan = backward.stamp(dict(tensors, dy=on_gpu(dy, dtype, stream)), stream)
    plan.run()
    dw = to_numpy(plan.output("w_grad"), stream)
    _, gradients = reference(x, w, (1, 1), dilation, (1, 1), (1, 1), 1)
    with np.errstate(invalid="ignore"):
        _, expected = gradients(dy)
    assert np.isinf(expected).any() and np.isfinite(expected).any()
    np.testing.assert_array_equal(np.isnan(dw), np.isnan(expected))
    np.testing.assert_array_equal(np.isposinf(dw), np.isposinf(expected))
    np.testing.assert_array_equal(np.isneginf(dw), np.isneginf(expected))
    finite = np.isfinite(expected)
    tolerance = 1e-12 if dtype == DataType.fp64 else 2e-5
    np.testing.assert_allclose(dw[finite], expected[finite], rtol=tolerance, atol=tolerance * np.sqrt(dy.size / w_shape[0]) * 4)


# Prints the hash of the filter gradient's bits for a batch of 40 images (14 blocks of three).
BITS = """
import hashlib, sys, numpy as np
sys.path[:0] = sys.argv[1:]
from test_convolution_training_gradients import filter_gradient
rng = np.random.default_rng(3)
x, w = rng.standard_normal((40, 16, 12, 11)), rng.standard_normal((20, 16, 3, 3))
dw, _ = filter_gradient(x, w, (1, 1), (1, 1))
print(hashlib.sha256(dw.astype(np.float32).tobytes()).hexdigest())
"""


def test_the_same_bits_at_every_thread_count():
    """Each image block's sum and the blocks' order are fixed by the batch: 1, 2, 3 and 8 threads
    (image blocks and runs of channels shared out differently) give the same bits."""
    if os.environ.get("KAVO_NUM_THREADS"):
        pytest.skip("already running at a chosen thread count")
    here, physical = Path(__file__).resolve().parent, Path(__file__).resolve().parents[1]
    hashes = set()
    for threads in ["1", "2", "3", "8"]:
        result = subprocess.run([sys.executable, "-c", BITS, str(here), str(physical)], env=dict(os.environ, KAVO_NUM_THREADS=threads),
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr[-2000:]
        hashes.add(result.stdout.strip())
    assert len(hashes) == 1, hashes


@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_against_numpy_at_other_thread_counts(threads):
    """The cases above in a process with a pool of `threads` threads (one unit per thread or
    several, blocks cut into runs of channels)."""
    if os.environ.get("KAVO_NUM_THREADS") or os.environ.get("KAVO_SIMD"):
        pytest.skip("already running at a chosen thread count or SIMD path")
    tests = Path(__file__).resolve().parents[2]
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "not thread",
                             str(Path(__file__).relative_to(tests))], env=dict(os.environ, KAVO_NUM_THREADS=threads), cwd=tests,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
