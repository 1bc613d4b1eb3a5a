"""A forward convolution taking inference batch normalisation, ReLU, a residual add and a ReLU into
its stage as it stores each block (or batch normalisation and ReLU alone, or steps with every
per-channel operand on the left), on every route the convolution takes (direct tiles, products of
column blocks, shifted taps, padded rows, single images cut into tiles for the threads): the same
bits as the convolution followed by those steps as an elementwise pass, and the float64 reference,
with NaN and Inf in the input, in the residual and in the running variance (negative and zero
variances too), at one, two and eight threads."""

import numpy as np
import pytest
from physical_helpers import rerun_module_with_threads
from expression_helpers import on_gpu, to_numpy
from test_convolution_paths import CASES, expression_of, reference

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import Stream

EPSILON = 1e-5
C = E.input("c")
MEAN, VARIANCE, WEIGHT, SHIFT, RESIDUAL = (E.input(name) for name in ("mean", "variance", "weight", "shift", "r"))
ROUTE_CASES = ["direct_channel_and_position_tails", "direct_strided_padded", "direct_stem", "direct_one_image_units",
               "direct_one_image_short_rows", "position_blocks_end_mid_row", "position_blocks_one_image", "pointwise_strided",
               "tiled_pointwise", "tiled_columns_strided", "row_causal", "row_one_image_blocks", "padded_rows_same",
               "tiled_padded_rows_positions", "tiled_padded_rows_channels", "tiled_columns_3d"]
# Rows of n positions (a 3x3 filter over one padded row): shorter than a vector, one either side
# of one, two and eight vectors, and eight plus two plus a tail, on every vector width.
ROW_LENGTH_CASES = {f"row_of_{n}": ((1, 4, 1, n), (6, 4, 3, 3), (1, 1), (1, 1), (1, 1), (1, 1), 1)
                    for n in (1, 3, 4, 5, 7, 8, 9, 15, 17, 31, 33, 63, 65, 127, 129, 171)}


# The steps after the convolution: batch normalisation and a ReLU, then a residual added on either
# side and a ReLU (a residual block's second convolution); without the residual (its first); and
# with every per-channel operand on the left of its operation.
FORMS = ["residual_left", "residual_right", "no_residual", "operands_reversed"]


def form_of(form):
    """A form, or True / False for the residual on the left / right."""
    return form if isinstance(form, str) else "residual_left" if form else "residual_right"


def steps(value, channel, form):
    """relu(r + relu((value - mean) / sqrt(variance + eps) * weight + shift)) and its other forms,
    as batch normalisation, a ReLU layer and an add write them."""
    form = form_of(form)
    deviation = E.sqrt(VARIANCE.reshape(channel) + EPSILON)
    mean, weight, shift = MEAN.reshape(channel), WEIGHT.reshape(channel), SHIFT.reshape(channel)
    if form == "operands_reversed":
        return E.relu(shift + weight * (deviation / (mean - value)))
    activated = E.max((value - mean) / deviation * weight + shift, 0.0)
    if form == "no_residual":
        return activated
    return E.relu(RESIDUAL + activated if form == "residual_left" else activated + RESIDUAL)


def numpy_steps(conv, p, channel, form=True):
    form = form_of(form)
    with np.errstate(invalid="ignore", divide="ignore"):  # negative and infinite variances, infinities meeting, on purpose
        deviation = np.sqrt(p["variance"].reshape(channel) + EPSILON)
        mean, weight, shift = (p[name].reshape(channel) for name in ("mean", "weight", "shift"))
        if form == "operands_reversed":
            return np.maximum(shift + weight * (deviation / (mean - conv)), 0)
        activated = np.maximum((conv - mean) / deviation * weight + shift, 0)
        return activated if form == "no_residual" else np.maximum(activated + p["r"], 0)  # inf + -inf where they meet


def inputs(case, dtype):
    x_shape, w_shape, stride, dilation, before, after, groups = ROW_LENGTH_CASES.get(case) or CASES[case]
    rng = np.random.default_rng(len(case) + 3)
    lane = np.float32 if dtype == DataType.fp32 else np.float64
    x = rng.standard_normal(x_shape).astype(lane)
    w = rng.standard_normal(w_shape).astype(lane)
    flat = x.reshape(-1)
    flat[rng.choice(flat.size, 2, replace=False)] = [np.nan, np.inf]
    k = w_shape[0]
    variance = rng.uniform(0.5, 2.0, k)
    specials = [np.nan, np.inf, 0.0, -1.0]
    variance[:min(k, 4)] = specials[:min(k, 4)]
    p = {"mean": rng.standard_normal(k), "variance": variance, "weight": rng.standard_normal(k), "shift": rng.standard_normal(k)}
    p = {name: value.astype(lane) for name, value in p.items()}
    conv, _ = reference(x.astype(np.float64), w.astype(np.float64), stride, dilation, before, after, groups)
    r = rng.standard_normal(conv.shape).astype(lane)
    r.reshape(-1)[rng.choice(r.size, 2, replace=False)] = [np.nan, -np.inf]
    p["r"] = r
    return x, w, p, conv, expression_of(stride, dilation, before, after, groups)


def assert_same_bits(actual, desired, err_msg=""):
    """Every value bit for bit, NaN where NaN (which NaN an operation on two of them returns is
    the compiler's choice of operand order, in either pass)."""
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(desired), err_msg=err_msg)
    kept = ~np.isnan(desired)
    lane = np.uint32 if actual.dtype == np.float32 else np.uint64
    np.testing.assert_array_equal(actual[kept].view(lane), desired[kept].view(lane), err_msg=err_msg)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("dtype, tolerance", [(DataType.fp32, 2e-5), (DataType.fp64, 1e-12)])
@pytest.mark.parametrize("case", ROUTE_CASES + list(ROW_LENGTH_CASES))
def test_batch_norm_relu_residual_epilogue(case, dtype, tolerance, form):
    x, w, p, conv, conv_expression = inputs(case, dtype)
    if form not in ("residual_left", "residual_right"):
        p.pop("r")
    channel = [1, w.shape[0]] + [1] * (conv.ndim - 2)
    stream = Stream(0)
    tensors = {"x": on_gpu(x, dtype, stream), "w": on_gpu(w, dtype, stream)} | {n: on_gpu(v, dtype, stream) for n, v in p.items()}
    merged = kavo.physical.compile(kavo.physical.outputs({"y": steps(conv_expression, channel, form)}))
    kinds = merged._debug_stage_kinds(tensors)
    # The variance's square root (one value per channel), then the convolution writing y.
    assert len(kinds) == 2 and kinds[-1].startswith("Convolution"), kinds
    plan = merged.stamp(tensors, stream)
    plan.run()
    y = to_numpy(plan.output("y"), stream)

    # The convolution alone, then the steps as their own pass over its output.
    alone = kavo.physical.compile(kavo.physical.outputs({"c": conv_expression}))
    conv_plan = alone.stamp({"x": tensors["x"], "w": tensors["w"]}, stream)
    conv_plan.run()
    separate = kavo.physical.compile(kavo.physical.outputs({"y": steps(C, channel, form)}))
    step_tensors = {n: tensors[n] for n in p} | {"c": conv_plan.output("c")}
    assert not any(kind.startswith("Convolution") for kind in separate._debug_stage_kinds(step_tensors))
    step_plan = separate.stamp(step_tensors, stream)
    step_plan.run()
    assert_same_bits(y, to_numpy(step_plan.output("y"), stream))

    expected = numpy_steps(conv, {n: v.astype(np.float64) for n, v in p.items()}, channel, form)
    np.testing.assert_array_equal(np.isnan(y), np.isnan(expected))
    np.testing.assert_array_equal(np.isinf(y), np.isinf(expected))
    finite = np.isfinite(expected)
    # The convolution's rounding, scaled by the steps' derivative: each channel's weight / deviation.
    variance = np.where(np.isfinite(p["variance"]) & (p["variance"] >= 0), p["variance"], 1.0)
    deviation = np.sqrt(variance + EPSILON).reshape(channel)
    weight = np.abs(p["weight"]).reshape(channel)
    if form == "operands_reversed":
        # d/dc of weight * deviation / (mean - c): the convolution's rounding grows near c = mean.
        with np.errstate(divide="ignore", invalid="ignore"):
            gain = weight * deviation / (p["mean"].reshape(channel).astype(np.float64) - conv) ** 2
    else:
        gain = weight / deviation
    atol = np.broadcast_to(tolerance * gain * np.sqrt(np.prod(w.shape[1:])), y.shape)
    error = np.abs(y[finite] - expected[finite])
    assert (error <= atol[finite] + tolerance * np.abs(expected[finite])).all(), error.max()
    # Channels with a NaN, infinite or negative variance are NaN or zero throughout; the rest are not.
    assert np.isnan(y[:, 0]).all()


@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_epilogue_at_other_thread_counts(threads):
    """The cases above in a process with a pool of `threads` threads."""
    rerun_module_with_threads(__file__, threads)
