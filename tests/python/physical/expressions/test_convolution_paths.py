"""Convolution stages over whole batches against numpy: the forward result and both gradients, at
shapes that reach each way the engine cuts the work (padding-only taps, strides longer than the
filter, 1x1 filters read in place, one group per channel, single images, position blocks that end
mid-row, single images cut into tiles of channels and positions for the threads), in fp32 and
fp64, with NaN and Inf among the inputs, and at several thread counts."""

import itertools
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from physical_helpers import rerun_module_with_threads
from expression_helpers import on_gpu, to_numpy

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import Stream

X, W = E.input("x"), E.input("w")


def reference(x, w, stride, dilation, before, after, groups):
    """y = conv(x, w) and the maps dy -> dx, dy -> dw, each written tap by tap in float64."""
    rank = x.ndim - 2
    padded = np.pad(x, [(0, 0), (0, 0)] + list(zip(before, after)))
    filters = w.shape[2:]
    out = [(padded.shape[2 + a] - dilation[a] * (filters[a] - 1) - 1) // stride[a] + 1 for a in range(rank)]
    n, c, k = x.shape[0], x.shape[1], w.shape[0]
    cg, kg = c // groups, k // groups

    def window(tap):
        return tuple(slice(tap[a] * dilation[a], tap[a] * dilation[a] + (out[a] - 1) * stride[a] + 1, stride[a]) for a in range(rank))

    taps = list(itertools.product(*[range(f) for f in filters]))
    y = np.zeros([n, k] + out)
    # NaN and Inf among the inputs are on purpose: Inf - Inf in a sum is the NaN the engine must give.
    with np.errstate(invalid="ignore", over="ignore"):
        for tap, g in itertools.product(taps, range(groups)):
            xs = padded[(slice(None), slice(g * cg, (g + 1) * cg)) + window(tap)]
            y[:, g * kg:(g + 1) * kg] += np.einsum("nc...,kc->nk...", xs, w[(slice(g * kg, (g + 1) * kg), slice(None)) + tap])

    def gradients(dy):
        dpadded, dw = np.zeros_like(padded), np.zeros_like(w)
        for tap, g in itertools.product(taps, range(groups)):
            ks, cs = slice(g * kg, (g + 1) * kg), slice(g * cg, (g + 1) * cg)
            dpadded[(slice(None), cs) + window(tap)] += np.einsum("nk...,kc->nc...", dy[:, ks], w[(ks, slice(None)) + tap])
            taken = padded[(slice(None), cs) + window(tap)]
            dw[(ks, slice(None)) + tap] = np.einsum("nkp,ncp->kc", dy[:, ks].reshape(n, kg, -1), taken.reshape(n, cg, -1))
        inner = tuple(slice(before[a], before[a] + x.shape[2 + a]) for a in range(rank))
        return dpadded[(slice(None), slice(None)) + inner], dw

    return y, gradients


def run(expression, x, w, dtype):
    """The forward result and the gradients of sum(dy * y) for a random dy, from the engine."""
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": expression}))
    tensors = {"x": on_gpu(x, dtype, stream), "w": on_gpu(w, dtype, stream)}
    plan = forward.stamp(tensors, stream)
    plan.run()
    y = to_numpy(plan.output("y"), stream)
    dy = np.random.default_rng(5).standard_normal(y.shape)
    backward = forward.compile_backward(["x", "w"], {"y": "dy"})
    plan = backward.stamp(dict(tensors, dy=on_gpu(dy, dtype, stream)), stream)
    plan.run()
    return y, dy, to_numpy(plan.output("x_grad"), stream), to_numpy(plan.output("w_grad"), stream)


# (x shape, w shape, stride, dilation, padding before, padding after, groups)
CASES = {
    "filter_larger_than_input_with_padding": ((2, 3, 2, 3, 2), (4, 3, 3, 4, 5), (1, 1, 1), (1, 1, 1), (1, 1, 2), (1, 2, 2), 1),
    "stride_longer_than_filter": ((2, 3, 1, 9, 11), (5, 3, 1, 2, 2), (1, 3, 4), (1, 1, 1), (0, 1, 0), (0, 1, 0), 1),
    "pointwise": ((3, 6, 1, 5, 7), (4, 6, 1, 1, 1), (1, 1, 1), (1, 1, 1), (0, 0, 0), (0, 0, 0), 1),
    "pointwise_grouped": ((2, 6, 1, 3, 5), (9, 2, 1, 1, 1), (1, 1, 1), (1, 1, 1), (0, 0, 0), (0, 0, 0), 3),
    "pointwise_strided": ((2, 4, 1, 6, 7), (3, 4, 1, 1, 1), (1, 2, 2), (1, 1, 1), (0, 0, 0), (0, 0, 0), 1),
    "one_group_per_channel": ((2, 32, 1, 7, 9), (32, 1, 1, 3, 3), (1, 1, 1), (1, 1, 1), (0, 1, 1), (0, 1, 1), 32),
    "one_group_per_channel_strided": ((2, 32, 1, 9, 8), (32, 1, 1, 3, 3), (1, 2, 2), (1, 1, 1), (0, 1, 1), (0, 1, 1), 32),
    "pointwise_padded": ((2, 3, 1, 4, 5), (2, 3, 1, 1, 1), (1, 1, 1), (1, 1, 1), (0, 1, 1), (0, 1, 1), 1),
    "padding_wider_than_filter": ((2, 2, 4, 5), (3, 2, 2, 2), (1, 1), (1, 1), (2, 3), (3, 2), 1),
    "one_image": ((1, 5, 3, 6, 5), (4, 5, 2, 3, 3), (1, 2, 1), (1, 1, 1), (1, 1, 1), (1, 1, 1), 1),
    # 16 channels x 3 x 3 taps: a column block of 672 positions ends inside an output row of 29.
    "position_blocks_end_mid_row": ((2, 16, 1, 30, 29), (8, 16, 1, 3, 3), (1, 1, 1), (1, 1, 1), (0, 1, 1), (0, 1, 1), 1),
    "position_blocks_one_image": ((1, 16, 1, 30, 29), (8, 16, 1, 3, 3), (1, 1, 1), (1, 1, 1), (0, 1, 1), (0, 1, 1), 1),
    "dilated_2d": ((2, 3, 8, 9), (4, 3, 3, 2), (1, 2), (2, 3), (2, 1), (1, 2), 1),
    "dilated_unit_stride_2d": ((2, 3, 8, 9), (4, 3, 3, 2), (1, 1), (2, 3), (2, 1), (1, 2), 1),
    "dilated_strided_2d_one_image": ((1, 2, 11, 10), (3, 2, 2, 3), (3, 2), (2, 2), (1, 0), (0, 1), 1),
    # Rows (height 1, unit stride): one product per tap over the shifted input row, no column copy.
    "row_causal": ((2, 5, 1, 37), (6, 5, 1, 3), (1, 1), (1, 1), (0, 2), (0, 0), 1),
    "row_filter_larger_than_input_with_padding": ((2, 3, 1, 2), (4, 3, 1, 5), (1, 1), (1, 1), (0, 3), (0, 2), 1),
    "row_padding_wider_than_filter": ((2, 3, 1, 6), (2, 3, 1, 2), (1, 1), (1, 1), (0, 3), (0, 1), 1),
    "row_dilated": ((2, 4, 1, 23), (3, 4, 1, 3), (1, 1), (1, 4), (0, 8), (0, 1), 1),
    "row_pointwise_padded": ((2, 3, 1, 5), (2, 3, 1, 1), (1, 1), (1, 1), (0, 1), (0, 2), 1),
    "row_one_group_per_channel": ((2, 8, 1, 1, 19), (8, 1, 1, 1, 3), (1, 1, 1), (1, 1, 1), (0, 0, 1), (0, 0, 1), 8),
    "row_groups": ((3, 6, 1, 1, 17), (9, 2, 1, 1, 3), (1, 1, 1), (1, 1, 1), (0, 0, 2), (0, 0, 2), 3),
    # One image of 1100 positions: cut into blocks whose last one is shorter, for the threads.
    "row_one_image_blocks": ((1, 4, 1, 1100), (3, 4, 1, 3), (1, 1), (1, 1), (0, 2), (0, 0), 1),
    "row_stride_longer_than_filter": ((2, 3, 1, 13), (4, 3, 1, 2), (1, 3), (1, 1), (0, 1), (0, 0), 1),
    # 64 channels or more per group, unit strides: each image copied once into padded rows, one
    # product per tap over them (the data gradient too where the filters have 64 outputs or more).
    "padded_rows_same": ((2, 64, 9, 8), (16, 64, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "padded_rows_both_gradients": ((3, 64, 9, 8), (64, 64, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "padded_rows_dilated_asymmetric": ((1, 64, 10, 9), (64, 64, 3, 2), (1, 1), (2, 3), (2, 1), (1, 2), 1),
    "padded_rows_filter_larger_than_input": ((2, 64, 8, 8), (64, 64, 9, 9), (1, 1), (1, 1), (4, 4), (4, 4), 1),
    "padded_rows_padding_wider_than_filter": ((2, 64, 7, 9), (64, 64, 2, 2), (1, 1), (1, 1), (3, 2), (2, 3), 1),
    "padded_rows_groups": ((2, 128, 1, 8, 9), (128, 64, 1, 3, 3), (1, 1, 1), (1, 1, 1), (0, 1, 1), (0, 1, 1), 2),
    "padded_rows_strided_general": ((2, 64, 9, 8), (64, 64, 3, 3), (2, 1), (1, 1), (1, 1), (1, 1), 1),
    # Fewer images than threads: each image's product cut into tiles of output channels and
    # positions (with several threads), tiles that end mid-row and short last tiles of both.
    "tiled_padded_rows_positions": ((1, 64, 23, 21), (48, 64, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "tiled_padded_rows_channels": ((1, 64, 5, 6), (72, 64, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "tiled_padded_rows_dilated": ((1, 64, 9, 11), (66, 64, 2, 3), (1, 1), (2, 1), (1, 0), (2, 1), 1),
    "tiled_padded_rows_groups": ((1, 130, 1, 9, 11), (66, 65, 1, 3, 3), (1, 1, 1), (1, 1, 1), (0, 1, 1), (0, 1, 1), 2),
    "tiled_columns_strided": ((1, 5, 37, 41), (70, 5, 3, 3), (2, 2), (1, 1), (1, 1), (1, 1), 1),
    "tiled_columns_3d": ((2, 3, 4, 9, 10), (41, 3, 3, 3, 3), (1, 2, 1), (1, 1, 1), (1, 1, 1), (1, 1, 1), 1),
    "tiled_pointwise": ((1, 40, 20, 17), (66, 40, 1, 1), (1, 1), (1, 1), (0, 0), (0, 0), 1),
    # The direct fp32 forward (one group, no dilation, one stride): register tiles of four output
    # channels by three vectors of "wide" positions over phase planes. Output channels not a
    # multiple of four, wide rows not a multiple of any target's tile (12, 24, 48 positions),
    # strides 2 and 3 (four and nine phase planes), a 7x7 stem, a 1x3 row filter, padding on one
    # side only, and single images cut into units of channels and positions for the threads.
    "direct_channel_and_position_tails": ((2, 5, 11, 13), (7, 5, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "direct_strided_padded": ((2, 4, 15, 17), (9, 4, 3, 3), (2, 2), (1, 1), (1, 1), (1, 1), 1),
    "direct_stride_three": ((1, 3, 31, 32), (6, 3, 3, 3), (3, 3), (1, 1), (1, 1), (1, 0), 1),
    "direct_stem": ((1, 3, 29, 27), (5, 3, 7, 7), (2, 2), (1, 1), (3, 3), (3, 3), 1),
    "direct_row_filter": ((2, 7, 20, 50), (6, 7, 1, 3), (1, 1), (1, 1), (0, 1), (0, 1), 1),
    "direct_one_sided_padding": ((2, 6, 10, 12), (5, 6, 3, 3), (1, 1), (1, 1), (2, 0), (1, 2), 1),
    "direct_one_image_units": ((1, 8, 30, 31), (42, 8, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "direct_one_image_many_channels": ((1, 96, 9, 10), (70, 96, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    # 7x7 outputs: a third of a tile's positions wasted; direct for a single image on several threads.
    "direct_one_image_short_rows": ((1, 16, 7, 7), (20, 16, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    # A single image shared out in runs of tiles and of channel quads: fewer tiles and quads than
    # units wanted, runs that differ by one tile or quad, channel runs on 7x7 outputs, stride 2
    # with bands of channels' planes, and strided 1x1 filters (direct on eight threads or more),
    # which write one phase of four, padded or not.
    "direct_one_image_tiny": ((1, 3, 5, 6), (2, 3, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "direct_one_image_uneven_runs": ((1, 16, 23, 41), (13, 16, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "direct_one_image_channel_runs": ((1, 32, 7, 7), (72, 32, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "direct_one_image_strided_bands": ((1, 40, 29, 30), (24, 40, 3, 3), (2, 2), (1, 1), (1, 1), (1, 1), 1),
    "direct_one_image_pointwise_strided": ((1, 24, 15, 17), (20, 24, 1, 1), (2, 2), (1, 1), (0, 0), (0, 0), 1),
    "direct_one_image_pointwise_strided_short_rows": ((1, 40, 14, 14), (36, 40, 1, 1), (2, 2), (1, 1), (0, 0), (0, 0), 1),
    "direct_one_image_pointwise_stride_three_padded": ((1, 5, 10, 11), (6, 5, 1, 1), (3, 3), (1, 1), (1, 2), (2, 1), 1),
    # Stride 2 writes both column phases of an input row in one pass, its pairs split in vectors:
    # left padding odd, even and none, odd and even input widths, pair runs shorter than one
    # vector of any target and longer than two (the rest copied one cell at a time), a 1x2 filter
    # (one row phase, both column phases), and a 3-channel 7x7/2 image whose few channels are
    # cut into bands of plane rows for the threads.
    "direct_pairs_odd_padding_wide": ((1, 4, 9, 75), (5, 4, 3, 3), (2, 2), (1, 1), (1, 1), (0, 1), 1),
    "direct_pairs_even_padding_odd_width": ((2, 3, 11, 41), (6, 3, 5, 5), (2, 2), (1, 1), (2, 2), (1, 2), 1),
    "direct_pairs_unpadded_short": ((2, 5, 8, 7), (4, 5, 2, 2), (2, 2), (1, 1), (0, 0), (0, 0), 1),
    "direct_pairs_row_filter": ((2, 3, 9, 40), (4, 3, 1, 2), (2, 2), (1, 1), (0, 1), (0, 0), 1),
    "direct_one_image_stem_row_bands": ((1, 3, 45, 38), (8, 3, 7, 7), (2, 2), (1, 1), (3, 3), (3, 2), 1),
}


def expression_of(stride, dilation, before, after, groups):
    if len(stride) == 3:
        assert before == after
        return E.conv3d(X, W, *stride, *before, groups=groups)
    return E.conv2d(X, W, *stride, [before[0], after[0], before[1], after[1]], dilation_h=dilation[0], dilation_w=dilation[1])


@pytest.mark.parametrize("dtype, tolerance", [(DataType.fp32, 2e-5), (DataType.fp64, 1e-12)])
@pytest.mark.parametrize("case", CASES)
def test_convolution_and_gradients_against_numpy(case, dtype, tolerance):
    x_shape, w_shape, stride, dilation, before, after, groups = CASES[case]
    if len(stride) == 3 and before != after:
        # conv3d pads symmetrically: the asymmetric cases run as 2-d ones of the inner axes.
        x_shape, w_shape = x_shape[:2] + x_shape[3:], w_shape[:2] + w_shape[3:]
        stride, dilation, before, after = stride[1:], dilation[1:], before[1:], after[1:]
        assert groups == 1
    rng = np.random.default_rng(len(case))
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    y, dy, dx, dw = run(expression_of(stride, dilation, before, after, groups), x, w, dtype)
    expected, gradients = reference(x, w, stride, dilation, before, after, groups)
    expected_dx, expected_dw = gradients(dy)
    scale = np.sqrt(np.prod(w_shape[1:]))
    np.testing.assert_allclose(y, expected, rtol=tolerance, atol=tolerance * scale)
    np.testing.assert_allclose(dx, expected_dx, rtol=tolerance, atol=tolerance * scale * np.sqrt(w_shape[0]))
    np.testing.assert_allclose(dw, expected_dw, rtol=tolerance, atol=tolerance * np.sqrt(dy.size / w_shape[0]) * 4)


@pytest.mark.parametrize("case", list(CASES))
def test_nan_and_inf_inputs_reach_the_outputs_that_read_them(case):
    """NaN and +-Inf in the input and the filters: every output cell reading one is NaN or the
    matching infinity, as in numpy, and the others stay finite and exact. An infinite filter tap
    over padding is the term Inf * 0 there: NaN, on the routes that skip padded taps too."""
    x_shape, w_shape, stride, dilation, before, after, groups = CASES[case]
    if len(stride) == 3 and before != after:
        x_shape, w_shape = x_shape[:2] + x_shape[3:], w_shape[:2] + w_shape[3:]
        stride, dilation, before, after = stride[1:], dilation[1:], before[1:], after[1:]
    rng = np.random.default_rng(len(case) + 7)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    # Among the cells some output reads (a strided 1x1 filter reads a quarter of them).
    zeros, read_counts = reference(np.zeros(x_shape), np.ones(w_shape), stride, dilation, before, after, groups)
    read = np.flatnonzero(read_counts(np.ones(zeros.shape))[0].reshape(-1) > 0)
    flat = x.reshape(-1)
    flat[rng.choice(read, 3, replace=False)] = [np.nan, np.inf, -np.inf]
    w.reshape(-1)[rng.integers(w.size)] = np.inf
    with np.errstate(invalid="ignore"):
        expected, _ = reference(x, w, stride, dilation, before, after, groups)
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": expression_of(stride, dilation, before, after, groups)}))
    plan = forward.stamp({"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}, stream)
    plan.run()
    y = to_numpy(plan.output("y"), stream)
    assert np.isnan(expected).any() and np.isinf(expected).any()
    np.testing.assert_array_equal(np.isnan(y), np.isnan(expected))
    np.testing.assert_array_equal(np.isposinf(y), np.isposinf(expected))
    np.testing.assert_array_equal(np.isneginf(y), np.isneginf(expected))
    finite = np.isfinite(expected)
    np.testing.assert_allclose(y[finite], expected[finite], rtol=2e-5, atol=2e-5 * np.sqrt(np.prod(w_shape[1:])))


@pytest.mark.parametrize("threads", ["1", "2", "3", "5", "8"])
def test_every_path_matches_numpy_at_other_thread_counts(threads):
    """The cases above in a process with a pool of `threads` threads: one thread takes no tiles,
    several cut single images into tiles of their own size."""
    rerun_module_with_threads(__file__, threads)


def direct_operands(case):
    """x and w of a case of CASES: standard normal values."""
    x_shape, w_shape = CASES[case][:2]
    rng = np.random.default_rng(len(case) + 13)
    return rng.standard_normal(x_shape), rng.standard_normal(w_shape)


# Runs the forward convolution of cases of a table of this module (its name in argv[3], the function
# giving their operands in argv[4]) and saves the results; prints the convolution's SIMD target and
# how many stages took the direct kernel.
FORWARD_IN_A_PROCESS = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import kavo
from kavo import DataType
from kavo.physical import Stream
from expression_helpers import on_gpu, to_numpy
import test_convolution_paths as t
table, operands = getattr(t, sys.argv[3]), getattr(t, sys.argv[4])
results = {}
before = kavo._kavo._testing.convolution_direct_stages()
for case in sys.argv[5:]:
    x_shape, w_shape, stride, dilation, pad_before, pad_after, groups = table[case]
    x, w = operands(case)
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": t.expression_of(stride, dilation, pad_before, pad_after, groups)}))
    plan = forward.stamp({"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}, stream)
    plan.run()
    results[case] = to_numpy(plan.output("y"), stream)
np.savez(sys.argv[2], **results)
print("TARGET " + kavo._kavo._testing.simd_kernel_targets()["convolution"])
print("DIRECT " + str(kavo._kavo._testing.convolution_direct_stages() - before))
"""


def forward_in_processes(tmp_path, table, operands, cases, threads, simd_path=None):
    """The forward results of `cases` of the table named `table` (operands from the function named
    `operands`), from one process per pool size in `threads`, on `simd_path` when given:
    {threads: results} and {threads: {"TARGET": the target that ran, "DIRECT": direct stages}}."""
    here = Path(__file__).resolve().parent
    results, lines = {}, {}
    for count in threads:
        out = tmp_path / f"{simd_path or 'default'}-{count}.npz"
        env = dict(os.environ, KAVO_NUM_THREADS=count)
        if simd_path:
            env["KAVO_SIMD"] = simd_path
        done = subprocess.run([sys.executable, "-c", FORWARD_IN_A_PROCESS, str(here.parent), str(out), table, operands, *cases],
                              env=env, cwd=here, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        lines[count] = dict(line.split(" ", 1) for line in done.stdout.splitlines() if line.startswith(("TARGET ", "DIRECT ")))
        results[count] = np.load(out)
    return results, lines


def assert_same_bits_matching_numpy(results, table, operands, cases, where=""):
    """Every pool size's results of each case bit for bit those of one thread, and those match
    numpy: NaN and infinities in exactly its places, the finite values within fp32's bound.
    Returns numpy's results."""
    expected_of = {}
    for case in cases:
        one = results["1"][case]
        for threads, result in results.items():
            assert result[case].tobytes() == one.tobytes(), f"{case}{where}: {threads} threads differ from one"
        x_shape, w_shape, stride, dilation, before, after, groups = table[case]
        x, w = operands(case)
        with np.errstate(invalid="ignore"):
            expected, _ = reference(x, w, stride, dilation, before, after, groups)
        message = f"{case}{where}"
        np.testing.assert_array_equal(np.isnan(one), np.isnan(expected), err_msg=message)
        np.testing.assert_array_equal(np.isposinf(one), np.isposinf(expected), err_msg=message)
        np.testing.assert_array_equal(np.isneginf(one), np.isneginf(expected), err_msg=message)
        finite = np.isfinite(expected)
        np.testing.assert_allclose(one[finite], expected[finite], rtol=2e-5, atol=2e-5 * np.sqrt(np.prod(w_shape[1:])),
                                   err_msg=message)
        expected_of[case] = expected
    return expected_of


def test_single_image_direct_results_are_the_same_bits_at_every_thread_count(tmp_path):
    """Each output of the direct kernel is one sum in one order however a single image is shared
    out: the same bits from pools of 1, 2, 3, 7 and 8 threads (each cut into different runs of
    tiles, quads and bands), and those bits match numpy."""
    if os.environ.get("KAVO_NUM_THREADS") or os.environ.get("KAVO_SIMD"):
        pytest.skip("already running at a chosen thread count or SIMD path")
    cases = [c for c in CASES if c.startswith("direct_one_image")]
    results, _ = forward_in_processes(tmp_path, "CASES", "direct_operands", cases, ["1", "2", "3", "7", "8"])
    assert_same_bits_matching_numpy(results, CASES, direct_operands, cases)


# A single image on two to four threads: each thread takes a band of the output rows, with planes
# of its own holding the input rows the band reads (the rows at a band's edges read by both
# bands). Rows that two, three and four bands cut unevenly; strides 1, 2 and 3 (one, four and
# nine phase planes); a 7x7/2 stem, whose bands share three plane rows; padding at the top or the
# bottom only (the top band's or the last band's rows), none on one side; wide rows of 31 cells,
# which tiles of 12, 24 and 48 positions cross.
BAND_CASES = {
    "bands_stride_one": ((1, 6, 31, 29), (10, 6, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "bands_stem": ((1, 3, 40, 37), (9, 3, 7, 7), (2, 2), (1, 1), (3, 2), (3, 3), 1),
    "bands_stride_three_top_padding_only": ((1, 4, 38, 33), (5, 4, 4, 3), (3, 3), (1, 1), (2, 1), (0, 1), 1),
    "bands_bottom_padding_only": ((1, 5, 26, 20), (7, 5, 3, 3), (1, 1), (1, 1), (0, 0), (2, 1), 1),
    "bands_wide_rows_many_channels": ((1, 70, 12, 60), (13, 70, 3, 3), (2, 2), (1, 1), (1, 1), (1, 1), 1),
}


def band_operands(case):
    """x and w of a band case, with NaN, +Inf and -Inf in the input rows at the edges of the bands
    of two, three and four threads (the rows both bands read), in the first and last columns."""
    x_shape, w_shape, stride, _, before, after, _ = BAND_CASES[case]
    rng = np.random.default_rng(len(case) + 17)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    out_rows = (x_shape[2] + before[0] + after[0] - w_shape[2]) // stride[0] + 1
    for bands, value in [(2, np.nan), (3, np.inf), (4, -np.inf)]:
        for band in range(1, bands):
            row = band * out_rows // bands * stride[0] - before[0]  # the first input row the band reads
            for offset, column in [(0, 0), (-1, x_shape[3] - 1)]:
                if 0 <= row + offset < x_shape[2]:
                    x[0, (band + offset) % x_shape[1], row + offset, column] = value
    return x, w


def simd_paths_of_this_cpu():
    """The SIMD paths this CPU can run and the Highway targets each compiles to, from its flags."""
    with open("/proc/cpuinfo") as info:
        flags = next((set(line.split(":", 1)[1].split()) for line in info if line.startswith("flags")), set())
    paths = {"baseline": {"SSE4"}}
    if {"avx2", "fma", "bmi2"} <= flags:
        paths["avx2"] = {"AVX2"}
        if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
            paths["avx512"] = {"AVX3", "AVX3_DL"}
    return paths


def test_single_image_bands_are_the_same_bits_at_every_thread_count_on_every_simd_path(tmp_path):
    """A single image's bands of output rows, each thread filling planes of its own: on every SIMD
    path this CPU has (each process naming the target the direct kernel ran), the same bits from
    pools of 1, 2, 3 and 4 threads, NaN and infinities at the bands' edges reaching exactly the
    outputs that read them, and those bits match numpy."""
    if os.environ.get("KAVO_NUM_THREADS") or os.environ.get("KAVO_SIMD"):
        pytest.skip("already running at a chosen thread count or SIMD path")
    for path, targets in simd_paths_of_this_cpu().items():
        results, lines = forward_in_processes(tmp_path, "BAND_CASES", "band_operands", BAND_CASES, ["1", "2", "3", "4"], path)
        assert all(line.get("TARGET") in targets for line in lines.values()), (path, lines)
        expected = assert_same_bits_matching_numpy(results, BAND_CASES, band_operands, BAND_CASES, f" on {path}")
        for case, values in expected.items():
            assert np.isnan(values).any() and np.isinf(values).any(), case


# Rows of the direct kernel's planes at unit stride share their pad columns: the right pad of one
# row is the left pad of the next, so a tap reading past a row's last cell reads the next row's
# left pad (the next channel's, after a plane's last row; the slack, after the last plane). Pads
# of 1, 2 and 3 a side, one side narrower than the other, a pad of 9 (more shared columns than
# the kernel shares, which the slack past the last plane bounds), and two images (one task each).
PAD_COLUMN_CASES = {
    "pad_columns_3x3": ((1, 5, 13, 29), (6, 5, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
    "pad_columns_5x5": ((1, 4, 11, 26), (5, 4, 5, 5), (1, 1), (1, 1), (2, 2), (2, 2), 1),
    "pad_columns_7x7": ((1, 3, 16, 30), (4, 3, 7, 7), (1, 1), (1, 1), (3, 3), (3, 3), 1),
    "pad_columns_right_narrower": ((1, 3, 12, 27), (5, 3, 3, 3), (1, 1), (1, 1), (1, 2), (1, 1), 1),
    "pad_columns_left_narrower": ((1, 3, 12, 27), (5, 3, 3, 3), (1, 1), (1, 1), (1, 1), (1, 2), 1),
    "pad_columns_more_than_shared": ((1, 2, 4, 120), (3, 2, 1, 19), (1, 1), (1, 1), (0, 9), (0, 9), 1),
    "pad_columns_two_images": ((2, 6, 9, 31), (7, 6, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1),
}


def pad_column_operands(case):
    """x and w of a pad-column case, NaN, +Inf and -Inf in the first and last columns of rows of
    every channel (what a tap reading the wrong cell past a row's end would pick up), the first
    row's first cell and the last row's last cell among them."""
    x_shape, w_shape = PAD_COLUMN_CASES[case][:2]
    rng = np.random.default_rng(len(case) + 19)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    rows, columns = x_shape[2], x_shape[3]
    values = [np.nan, np.inf, -np.inf]
    for image, channel in itertools.product(range(x_shape[0]), range(x_shape[1])):
        for i, row in enumerate(range(channel % 3, rows, 4)):
            x[image, channel, row, 0 if (i + channel) % 2 == 0 else columns - 1] = values[(i + channel) % 3]
        x[image, channel, 0, 0] = np.inf if channel % 2 else np.nan
        x[image, channel, rows - 1, columns - 1] = -np.inf if channel % 2 else np.nan
    return x, w


def test_rows_sharing_pad_columns_read_every_tap_right_on_every_simd_path(tmp_path):
    """The direct kernel over planes whose rows share their pad columns, on every SIMD path this CPU
    has (each process naming the target that ran and counting a direct stage per case): NaN and
    infinities at rows' ends reach exactly the outputs that read them, as in numpy, the other
    outputs match it, and pools of 1, 2 (bands of rows) and 8 threads (shared planes) give the
    same bits."""
    if os.environ.get("KAVO_NUM_THREADS") or os.environ.get("KAVO_SIMD"):
        pytest.skip("already running at a chosen thread count or SIMD path")
    for path, targets in simd_paths_of_this_cpu().items():
        results, lines = forward_in_processes(tmp_path, "PAD_COLUMN_CASES", "pad_column_operands", PAD_COLUMN_CASES,
                                              ["1", "2", "8"], path)
        for threads, line in lines.items():
            assert line.get("TARGET") in targets, (path, threads, line)
            assert line.get("DIRECT") == str(len(PAD_COLUMN_CASES)), (path, threads, line)
        expected = assert_same_bits_matching_numpy(results, PAD_COLUMN_CASES, pad_column_operands, PAD_COLUMN_CASES,
                                                   f" on {path}")
        for case, values in expected.items():
            assert np.isfinite(values).mean() > 0.2, case


B = E.input("b")
EPILOGUE_CASES = ["position_blocks_end_mid_row", "position_blocks_one_image", "one_group_per_channel_strided", "pointwise_grouped",
                  "filter_larger_than_input_with_padding", "one_image", "row_causal", "row_filter_larger_than_input_with_padding",
                  "row_one_image_blocks", "row_one_group_per_channel", "padded_rows_both_gradients",
                  "padded_rows_dilated_asymmetric", "padded_rows_groups", "tiled_padded_rows_positions",
                  "tiled_padded_rows_channels", "tiled_padded_rows_dilated", "tiled_padded_rows_groups", "tiled_columns_strided", "tiled_columns_3d",
                  "tiled_pointwise", "direct_channel_and_position_tails", "direct_strided_padded", "direct_stem",
                  "direct_one_image_units", "direct_one_image_many_channels", "direct_one_image_short_rows",
                  "direct_one_image_uneven_runs", "direct_one_image_channel_runs", "direct_one_image_pointwise_strided"]


@pytest.mark.parametrize("activation", [E.relu, lambda z: E.max(z, 0.0)], ids=["relu", "max_with_zero"])
@pytest.mark.parametrize("flattened", [False, True], ids=["", "spatial_axes_flattened"])
@pytest.mark.parametrize("keep_pre_activation", [False, True])
@pytest.mark.parametrize("dtype, tolerance", [(DataType.fp32, 2e-5), (DataType.fp64, 1e-12)])
@pytest.mark.parametrize("case", EPILOGUE_CASES)
def test_per_channel_bias_and_relu_after_a_convolution(case, dtype, tolerance, keep_pre_activation, flattened, activation):
    """relu(conv(x, w) + b), taken into the convolution stage, and its gradients against numpy (the
    relu written either way: as relu, or as max with zero like a layer's activation);
    `flattened`, the convolution's spatial axes reshaped into one before the bias (as a 1-d layer
    running as a 2-d convolution of height 1 does)."""
    x_shape, w_shape, stride, dilation, before, after, groups = CASES[case]
    if len(stride) == 3 and before != after:
        x_shape, w_shape = x_shape[:2] + x_shape[3:], w_shape[:2] + w_shape[3:]
        stride, dilation, before, after = stride[1:], dilation[1:], before[1:], after[1:]
    rng = np.random.default_rng(len(case) + 11)
    x, w, b = rng.standard_normal(x_shape), rng.standard_normal(w_shape), rng.standard_normal(w_shape[0])
    conv, gradients = reference(x, w, stride, dilation, before, after, groups)
    conv_shape = conv.shape
    if flattened:
        conv = conv.reshape(conv_shape[0], conv_shape[1], -1)
    channel = [1, w_shape[0]] + [1] * (conv.ndim - 2)
    conv_expression = expression_of(stride, dilation, before, after, groups)
    if flattened:
        conv_expression = conv_expression.reshape(list(conv.shape))
    z_expression = conv_expression + B.reshape(channel)
    outputs = {"y": activation(z_expression)}
    if keep_pre_activation:
        outputs["z"] = z_expression
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs(outputs))
    tensors = {"x": on_gpu(x, dtype, stream), "w": on_gpu(w, dtype, stream), "b": on_gpu(b, dtype, stream)}
    kinds = forward._debug_stage_kinds(tensors)
    assert len(kinds) == 1 and kinds[0].startswith("Convolution"), kinds
    plan = forward.stamp(tensors, stream)
    plan.run()
    z = conv + b.reshape(channel)
    scale = np.sqrt(np.prod(w_shape[1:]))
    np.testing.assert_allclose(to_numpy(plan.output("y"), stream), np.maximum(z, 0), rtol=tolerance, atol=tolerance * scale)
    if keep_pre_activation:
        np.testing.assert_allclose(to_numpy(plan.output("z"), stream), z, rtol=tolerance, atol=tolerance * scale)
    dy = np.random.default_rng(5).standard_normal(z.shape)
    backward = forward.compile_backward(["x", "w", "b"], {"y": "dy"} | ({"z": "dz"} if keep_pre_activation else {}))
    dz_extra = np.random.default_rng(6).standard_normal(z.shape) if keep_pre_activation else np.zeros(z.shape)
    extra = {"dz": on_gpu(dz_extra, dtype, stream)} if keep_pre_activation else {}
    plan = backward.stamp(dict(tensors, dy=on_gpu(dy, dtype, stream), **extra), stream)
    plan.run()
    dconv = dy * (z > 0) + dz_extra
    expected_dx, expected_dw = gradients(dconv.reshape(conv_shape))
    np.testing.assert_allclose(to_numpy(plan.output("x_grad"), stream), expected_dx, rtol=tolerance,
                               atol=tolerance * scale * np.sqrt(w_shape[0]))
    np.testing.assert_allclose(to_numpy(plan.output("w_grad"), stream), expected_dw, rtol=tolerance,
                               atol=tolerance * np.sqrt(dy.size / w_shape[0]) * 4)
    np.testing.assert_allclose(to_numpy(plan.output("b_grad"), stream), dconv.sum(axis=tuple(i for i in range(z.ndim) if i != 1)),
                               rtol=tolerance, atol=tolerance * np.sqrt(dy.size / w_shape[0]) * 4)


@pytest.mark.parametrize("case", ["row_causal", "row_filter_larger_than_input_with_padding", "row_one_image_blocks"])
def test_row_convolution_written_over_reshaped_operands(case):
    """A 1-d convolution as a layer writes it, [N, C, W] operands reshaped to height 1 and the result
    reshaped back: the gradients of x and w land in their outputs from the convolution stages
    themselves, and match numpy."""
    x_shape, w_shape, stride, dilation, before, after, groups = CASES[case]
    rng = np.random.default_rng(len(case) + 3)
    x, w = rng.standard_normal(x_shape), rng.standard_normal(w_shape)
    expected, gradients = reference(x, w, stride, dilation, before, after, groups)
    n, c, _, width = x_shape
    flat_x, flat_w = x.reshape(n, c, width), w.reshape(w_shape[0], w_shape[1], w_shape[3])
    y = E.conv2d(X.reshape(list(x_shape)), W.reshape(list(w_shape)), *stride, [0, 0, before[1], after[1]],
                 dilation_w=dilation[1]).reshape([n, w_shape[0], expected.shape[-1]])
    stream = Stream(0)
    forward = kavo.physical.compile(kavo.physical.outputs({"y": y}))
    dy = np.random.default_rng(5).standard_normal((n, w_shape[0], expected.shape[-1]))
    tensors = {"x": on_gpu(flat_x, DataType.fp32, stream), "w": on_gpu(flat_w, DataType.fp32, stream),
               "dy": on_gpu(dy, DataType.fp32, stream)}
    expected_dx, expected_dw = gradients(dy.reshape(expected.shape))
    scale = np.sqrt(np.prod(w_shape[1:]))
    for name, want in (("x", expected_dx.reshape(flat_x.shape)), ("w", expected_dw.reshape(flat_w.shape))):
        backward = forward.compile_backward([name], {"y": "dy"})
        assert backward._debug_stage_kinds(tensors)[-1:] == ["ConvolutionBackward"], backward._debug_stage_kinds(tensors)
        plan = backward.stamp(tensors, stream)
        plan.run()
        np.testing.assert_allclose(to_numpy(plan.output(name + "_grad"), stream), want, rtol=2e-5,
                                   atol=2e-5 * scale * np.sqrt(dy.size / w_shape[0]) * 4)
