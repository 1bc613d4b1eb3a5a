"""The fp32 forward convolution with output channels in vector lanes (small outputs of deep layers:
128 channels or more, outputs of 14x14 or less) against float64 numpy: output channels not a
multiple of the 16-channel block, input channels split into several passes whose sums carry over,
a single output row, odd position counts with padding on one side, stride 2, a 5x5 filter,
batches; NaN and Inf in inputs and filters; a batch-norm, ReLU and residual epilogue giving the
bits of the separate elementwise pass; the data gradient run as a convolution; the same bits at
1, 2, 3 and 8 threads whichever kernel each thread count routes to, each process reporting
whether the lanes kernel ran."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy
from test_convolution_epilogue_steps import assert_same_bits, numpy_steps, steps
from test_convolution_paths import reference

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import Stream

X, W = E.input("x"), E.input("w")
C = E.input("c")

# (x shape, w shape, stride, padding before, padding after). An output's positions are dealt out
# to tiles of nearly equal lengths: 13 positions in tiles of four and five on AVX2 (one and two on
# SSE4), 35, 49 and 81 in tiles of five and six, 30 in tiles of six, 196 in tiles of five and six.
CASES = {
    # 130 output channels: a last block of two; 129 input channels: passes of 56, 56 and 17.
    "channel_tails_three_passes": ((1, 129, 7, 7), (130, 129, 3, 3), 1, (1, 1), (1, 1)),
    "one_row_of_thirteen": ((1, 128, 3, 15), (144, 128, 3, 3), 1, (0, 0), (0, 0)),
    # 5 x 7 = 35 positions (a short last tile), a 3x2 filter padded on one side of each axis.
    "odd_positions_one_sided_padding": ((1, 130, 5, 7), (136, 130, 3, 2), 1, (1, 0), (1, 1)),
    "five_by_five_seven_passes": ((1, 128, 9, 9), (128, 128, 5, 5), 1, (2, 2), (2, 2)),
    "stride_two_two_images": ((2, 128, 14, 13), (131, 128, 3, 3), 2, (1, 1), (1, 1)),
    "eight_images": ((8, 128, 6, 5), (140, 128, 3, 3), 1, (1, 1), (1, 1)),
    "stride_two_eight_images_14x14": ((8, 144, 27, 28), (128, 144, 3, 3), 2, (1, 1), (1, 1)),
}


def expression(case):
    _, _, stride, before, after = CASES[case]
    return E.conv2d(X, W, stride, stride, [before[0], after[0], before[1], after[1]])


def lanes_route(case, threads):
    """Whether the route takes the lanes kernel: batches of at least max(threads, 2) images, or a
    single image on one or two threads (more threads take the direct kernel)."""
    images = CASES[case][0][0]
    return images >= max(threads, 2) or (images == 1 and threads <= 2)


def pool_threads():
    return int(os.environ.get("KAVO_NUM_THREADS") or len(os.sched_getaffinity(0)))


def operands(case, seed):
    x_shape, w_shape, _, _, _ = CASES[case]
    rng = np.random.default_rng(seed)
    return rng.standard_normal(x_shape), rng.standard_normal(w_shape), rng


def expected_of(case, x, w):
    _, _, stride, before, after = CASES[case]
    with np.errstate(invalid="ignore"):
        y, _ = reference(x, w, (stride, stride), (1, 1), before, after, 1)
    return y


def forward(case, x, w):
    """y from the engine, and whether the lanes kernel ran for it."""
    stream = Stream(0)
    plan = kavo.physical.compile(kavo.physical.outputs({"y": expression(case)})).stamp(
        {"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}, stream)
    before = kavo._kavo._testing.convolution_lanes_stages()
    plan.run()
    y = to_numpy(plan.output("y"), stream)
    return y, kavo._kavo._testing.convolution_lanes_stages() > before


def tolerance(w):
    return 2e-5 * np.sqrt(np.prod(w.shape[1:]))


@pytest.mark.parametrize("case", CASES)
def test_lanes_convolution_against_numpy(case):
    x, w, _ = operands(case, len(case))
    y, ran = forward(case, x, w)
    assert ran == lanes_route(case, pool_threads())
    np.testing.assert_allclose(y, expected_of(case, x, w), rtol=2e-5, atol=tolerance(w))


@pytest.mark.parametrize("case", CASES)
def test_nan_and_inf_reach_exactly_the_outputs_that_read_them(case):
    x, w, rng = operands(case, len(case) + 1)
    flat = x.reshape(-1)
    flat[rng.choice(flat.size, 3, replace=False)] = [np.nan, np.inf, -np.inf]
    # An infinite filter value in the first and in the last output channel.
    w[0].reshape(-1)[rng.integers(w[0].size)] = np.inf
    w[-1].reshape(-1)[rng.integers(w[-1].size)] = -np.inf
    expected = expected_of(case, x, w)
    y, ran = forward(case, x, w)
    assert ran == lanes_route(case, pool_threads())
    assert np.isinf(expected).any() and np.isnan(expected).any()
    for test in (np.isnan, np.isposinf, np.isneginf):
        np.testing.assert_array_equal(test(y), test(expected))
    finite = np.isfinite(expected)
    np.testing.assert_allclose(y[finite], expected[finite], rtol=2e-5, atol=tolerance(w))


EPSILON_CASES = ["channel_tails_three_passes", "odd_positions_one_sided_padding", "stride_two_two_images", "eight_images"]


@pytest.mark.parametrize("residual_first", [True, False], ids=["residual_left", "residual_right"])
@pytest.mark.parametrize("case", EPSILON_CASES)
def test_batch_norm_relu_residual_epilogue_gives_the_separate_pass_bits(case, residual_first):
    """relu(r + relu(batch_norm(conv))) folded into the lanes kernel's stores: the bits of the
    convolution followed by the steps as their own pass, and the float64 reference."""
    x, w, rng = operands(case, len(case) + 2)
    x.reshape(-1)[rng.choice(x.size, 2, replace=False)] = [np.nan, np.inf]
    k = w.shape[0]
    variance = rng.uniform(0.5, 2.0, k)
    variance[:4] = [np.nan, np.inf, 0.0, -1.0]
    p = {"mean": rng.standard_normal(k), "variance": variance, "weight": rng.standard_normal(k), "shift": rng.standard_normal(k)}
    conv = expected_of(case, x, w)
    p["r"] = rng.standard_normal(conv.shape)
    p["r"].reshape(-1)[rng.choice(conv.size, 2, replace=False)] = [np.nan, -np.inf]
    p = {name: value.astype(np.float32).astype(np.float64) for name, value in p.items()}
    channel = [1, k, 1, 1]
    stream = Stream(0)
    tensors = {"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}
    tensors |= {name: on_gpu(value, DataType.fp32, stream) for name, value in p.items()}
    merged = kavo.physical.compile(kavo.physical.outputs({"y": steps(expression(case), channel, residual_first)}))
    kinds = merged._debug_stage_kinds(tensors)
    assert len(kinds) == 2 and kinds[-1].startswith("Convolution"), kinds
    plan = merged.stamp(tensors, stream)
    before = kavo._kavo._testing.convolution_lanes_stages()
    plan.run()
    y = to_numpy(plan.output("y"), stream)
    assert (kavo._kavo._testing.convolution_lanes_stages() > before) == lanes_route(case, pool_threads())

    alone = kavo.physical.compile(kavo.physical.outputs({"c": expression(case)})).stamp({"x": tensors["x"], "w": tensors["w"]}, stream)
    alone.run()
    separate = kavo.physical.compile(kavo.physical.outputs({"y": steps(C, channel, residual_first)}))
    step_plan = separate.stamp({n: tensors[n] for n in p} | {"c": alone.output("c")}, stream)
    step_plan.run()
    assert_same_bits(y, to_numpy(step_plan.output("y"), stream))

    want = numpy_steps(conv, p, channel)
    np.testing.assert_array_equal(np.isnan(y), np.isnan(want))
    finite = np.isfinite(want)
    safe = np.where(np.isfinite(p["variance"]) & (p["variance"] >= 0), p["variance"], 1.0)
    gain = (np.abs(p["weight"]) / np.sqrt(safe + 1e-5)).reshape(channel) * tolerance(w)
    error = np.abs(y - np.where(finite, want, 0))[finite]
    assert (error <= np.broadcast_to(gain, y.shape)[finite] + 2e-5 * np.abs(want[finite])).all(), error.max()


@pytest.mark.parametrize("case", ["channel_tails_three_passes", "odd_positions_one_sided_padding", "eight_images"])
def test_data_gradient_as_a_lanes_convolution(case):
    """The data gradient of a unit-stride convolution runs as a convolution of dy with the flipped
    filters, which takes the lanes kernel where a forward one of its geometry would."""
    x, w, rng = operands(case, len(case) + 4)
    _, _, stride, before, after = CASES[case]
    _, gradients = reference(x, w, (stride, stride), (1, 1), before, after, 1)
    stream = Stream(0)
    forward_plan = kavo.physical.compile(kavo.physical.outputs({"y": expression(case)}))
    y_shape = forward_plan.stamp({"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream)}, stream)
    y_shape.run()
    dy = rng.standard_normal(to_numpy(y_shape.output("y"), stream).shape)
    backward = forward_plan.compile_backward(["x"], {"y": "dy"})
    plan = backward.stamp({"x": on_gpu(x, DataType.fp32, stream), "w": on_gpu(w, DataType.fp32, stream),
                           "dy": on_gpu(dy, DataType.fp32, stream)}, stream)
    before_count = kavo._kavo._testing.convolution_lanes_stages()
    plan.run()
    dx = to_numpy(plan.output("x_grad"), stream)
    assert (kavo._kavo._testing.convolution_lanes_stages() > before_count) == lanes_route(case, pool_threads())
    expected_dx, _ = gradients(dy)
    np.testing.assert_allclose(dx, expected_dx, rtol=2e-5, atol=tolerance(w) * np.sqrt(w.shape[0]))


FORWARD = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import kavo
import test_convolution_lanes as t
results, ran = {}, {}
for case in sys.argv[3:]:
    x, w, _ = t.operands(case, len(case) + 3)
    results[case], ran[case] = t.forward(case, x, w)
np.savez(sys.argv[2], **results)
print("RAN " + json.dumps(ran))
"""


def test_same_bits_at_every_thread_count(tmp_path):
    """Each output is one sum in one order, whichever kernel a thread count routes to (the lanes
    kernel, split into units of channel and position tiles or whole images per thread; the
    direct kernel over the same planes): the same bits from pools of 1, 2, 3 and 8 threads, each
    process reporting whether the lanes kernel ran, and those bits match numpy."""
    if os.environ.get("KAVO_NUM_THREADS") or os.environ.get("KAVO_SIMD"):
        pytest.skip("already running at a chosen thread count or SIMD path")
    here = Path(__file__).resolve().parent
    results = {}
    for threads in [1, 2, 3, 8]:
        out = tmp_path / f"{threads}.npz"
        done = subprocess.run([sys.executable, "-c", FORWARD, str(here.parent), str(out), *CASES],
                              env=dict(os.environ, KAVO_NUM_THREADS=str(threads)), cwd=here, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        ran = json.loads([line for line in done.stdout.splitlines() if line.startswith("RAN ")][0][4:])
        assert ran == {case: lanes_route(case, threads) for case in CASES}, (threads, ran)
        results[threads] = np.load(out)
    for case in CASES:
        one = results[1][case]
        for threads, result in results.items():
            assert result[case].tobytes() == one.tobytes(), f"{case}: {threads} threads differ from one"
        x, w, _ = operands(case, len(case) + 3)
        np.testing.assert_allclose(one, expected_of(case, x, w), rtol=2e-5, atol=tolerance(w))
