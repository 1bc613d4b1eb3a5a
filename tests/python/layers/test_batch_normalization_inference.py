"""BatchNormalization in inference: (x - mean) / sqrt(variance + epsilon) * weight + bias, from the
parameters' current values on each call. Against float64 numpy: large and tiny variances, epsilon
dominating, means far from the data's spread, tiny weights, on the elementwise route (the layer alone)
and as a convolution's epilogue; fp16, bf16 and fp64 data; NaN and Inf in the input, in the statistics
and in the weights; values written after a first call; an example's bits alone, in a batch, merged
or not."""

import numpy as np
import pytest
from network_helpers import CPU, NUMPY_TYPES, infer

import kavo
from kavo import DataType, physical
from kavo.layers import BatchNormalization, Convolution2d, NetworkInput, NetworkOutput

C, H, W = 16, 5, 7  # rows of 35 values: vectors and a tail on every SIMD width
BATCH = 2
UNIT = {DataType.fp16: 2.0**-11, DataType.bf16: 2.0**-8, DataType.fp32: 2.0**-24, DataType.fp64: 2.0**-53}


def signs(rng):
    return rng.choice([-1.0, 1.0], C)


# Per channel: mean, variance, weight, bias (float64, rounded to fp32 when written), and epsilon.
STATISTICS = {
    "unit": lambda r: (r.standard_normal(C), r.uniform(0.5, 2, C), signs(r) * r.uniform(0.5, 2, C), r.standard_normal(C), 1e-5),
    "large_variance": lambda r: (r.standard_normal(C) * 100, 10.0 ** r.uniform(4, 9, C), signs(r) * r.uniform(0.5, 2, C),
                                 r.standard_normal(C), 1e-5),
    # The variance far below epsilon, or zero: epsilon alone sets the deviation.
    "tiny_variance": lambda r: (r.standard_normal(C), 10.0 ** r.uniform(-12, -7, C), signs(r) * r.uniform(0.5, 2, C),
                                r.standard_normal(C), 1e-5),
    "zero_variance": lambda r: (r.standard_normal(C), np.zeros(C), signs(r) * r.uniform(0.5, 2, C), r.standard_normal(C), 1e-3),
    "epsilon_dominating": lambda r: (r.standard_normal(C) * 0.1, r.uniform(0, 1e-4, C), signs(r) * r.uniform(0.5, 2, C),
                                     r.standard_normal(C), 1e-2),
    # The data a few deviations around a mean hundreds of deviations from zero.
    "far_mean": lambda r: (signs(r) * r.uniform(10, 1000, C), r.uniform(0.5, 2, C), signs(r) * r.uniform(0.5, 2, C),
                           r.standard_normal(C), 1e-5),
    "tiny_weights": lambda r: (r.standard_normal(C), r.uniform(0.5, 2, C), signs(r) * 10.0 ** r.uniform(-7, -3, C),
                               r.standard_normal(C) * 1e-4, 1e-5),
}


def statistics(case, seed):
    mean, variance, weight, bias, epsilon = STATISTICS[case](np.random.default_rng(seed))
    values = {"running_mean": mean, "running_variance": variance, "weights": weight, "biases": bias}
    return {name: value.astype(np.float32).astype(np.float64) for name, value in values.items()}, float(np.float32(epsilon))


def around_mean(p, epsilon, rng):
    """Inputs a few deviations either side of each channel's mean, and some at zero."""
    deviation = np.sqrt(p["running_variance"] + epsilon).reshape(1, C, 1, 1)
    x = p["running_mean"].reshape(1, C, 1, 1) + deviation * rng.standard_normal((BATCH, C, H, W)) * 2
    x[:, :, 0, 0] = 0.0
    return x


def per_channel(value):
    return value.reshape(1, C, 1, 1)


def written(x, p, epsilon):
    """(x - mean) / sqrt(variance + epsilon) * weight + bias in float64."""
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        return ((x - per_channel(p["running_mean"])) / np.sqrt(per_channel(p["running_variance"]) + epsilon)
                * per_channel(p["weights"]) + per_channel(p["biases"]))


def terms(x, p, epsilon):
    """The size of what the layer sums: |(x - mean) / sqrt(variance + epsilon) * weight| + |bias|."""
    with np.errstate(invalid="ignore", divide="ignore"):
        scale = np.abs(per_channel(p["weights"] / np.sqrt(p["running_variance"] + epsilon)))
        return np.abs(x - per_channel(p["running_mean"])) * scale + np.abs(per_channel(p["biases"]))


class Normalization:
    """x -> [a 1x1 convolution with identity filters, which copies x exactly] -> BatchNormalization."""

    def __init__(self, epsilon, dtype=DataType.fp32, route="elementwise", spatial=(H, W), batch=BATCH, inference_only=True):
        self.net = kavo.Network("batch_normalization")
        x = NetworkInput(self.net, "x", [C, *spatial], dtype).get_feature_output()
        self.conv = None
        if route == "epilogue":
            self.conv = Convolution2d(self.net, x, C, 1, 1, has_bias=False, activation=None)
            x = self.conv.get_feature_output()
        self.layer = BatchNormalization(self.net, x, epsilon=epsilon)
        NetworkOutput(self.net, "y", self.layer.get_feature_output(), dtype)
        self.dtype = dtype
        self.placed = self.net.place(batch, inference_only=inference_only)
        if self.conv is not None:
            self.write(self.conv, "weights", np.eye(C).reshape(C, C, 1, 1))
            if inference_only:
                # The channels' square roots, then the convolution normalising as it stores.
                chains = kavo._kavo._testing.merged_layer_chains(self.placed)
                assert [(list(types), list(kinds)) for types, kinds in chains] == [
                    (["Convolution2d", "BatchNormalization"], ["FusedKernel", "Convolution"])]

    def write(self, layer, name, value):
        target = layer.get_bound_parameter(self.placed, name).get_tensor(0)
        source = physical.PhysicalTensor(CPU, target.get_descriptor())
        source.numpy()[...] = np.asarray(value).reshape(source.numpy().shape)
        stream = physical.Stream(CPU)
        target.copy_from_async(source, stream)
        stream.synchronize()

    def __call__(self, x, p):
        for name, value in p.items():
            self.write(self.layer, name, value)
        return infer(self.placed, {"x": (x, self.dtype)})["y"].astype(np.float64)


def assert_within(y, reference, bound, what):
    error = np.abs(y - reference)
    worst = np.unravel_index(np.argmax(error - bound), y.shape)
    assert (error <= bound).all(), (what, worst, y[worst], reference[worst], bound[worst])


@pytest.mark.parametrize("route", ["elementwise", "epilogue"])
@pytest.mark.parametrize("case", STATISTICS)
def test_statistics_match_float64(case, route):
    """Within a few fp32 roundings of the terms summed, the mean's size aside: x - mean is exact
    or rounded once, never cancelled after rounding."""
    p, epsilon = statistics(case, seed=len(case))
    norm = Normalization(epsilon, route=route)
    rng = np.random.default_rng(3)
    for again in range(2):  # new statistics written after a first call reach the second
        x = around_mean(p, epsilon, rng).astype(np.float32).astype(np.float64)
        reference = written(x, p, epsilon)
        bound = 6 * UNIT[DataType.fp32] * (terms(x, p, epsilon) + np.abs(reference))
        assert_within(norm(x, p), reference, bound, (case, again))
        p, _ = statistics(case, seed=len(case) + 100)


@pytest.mark.parametrize("dtype", [DataType.fp16, DataType.bf16, DataType.fp64])
@pytest.mark.parametrize("case", ["unit", "tiny_variance", "far_mean"])
def test_each_data_type_computes_in_its_own_precision(case, dtype):
    """fp16 and bf16 data are normalised in fp32 and rounded once; fp64 data in fp64 throughout,
    with the fp32 statistics widened exactly."""
    p, epsilon = statistics(case, seed=len(case))
    x = around_mean(p, epsilon, np.random.default_rng(4)).astype(NUMPY_TYPES[dtype]).astype(np.float64)
    y = Normalization(epsilon, dtype)(x, p)
    reference = written(x, p, epsilon)
    compute = DataType.fp64 if dtype == DataType.fp64 else DataType.fp32
    bound = 6 * UNIT[compute] * (terms(x, p, epsilon) + np.abs(reference))
    if dtype != DataType.fp64:
        # One rounding to the storage type, down to its smallest subnormal step.
        bound = bound + 1.01 * UNIT[dtype] * np.abs(reference) + np.finfo(NUMPY_TYPES[dtype]).smallest_subnormal
    assert_within(y, reference, bound, (case, dtype))


def special_statistics():
    """Channel by channel: ordinary values, then one special value each."""
    p, epsilon = statistics("unit", seed=9)
    specials = [("running_variance", np.nan), ("running_variance", np.inf), ("running_variance", -1.0),
                ("running_mean", np.inf), ("running_mean", -np.inf), ("running_mean", np.nan), ("weights", 0.0),
                ("weights", np.nan), ("biases", np.inf), ("biases", -np.inf), ("biases", np.nan),
                # An infinite weight; a variance of exactly -epsilon (a zero deviation).
                ("weights", np.inf), ("running_variance", -epsilon)]
    for channel, (name, value) in enumerate(specials, start=1):
        p[name][channel] = value
    return p, epsilon


def test_nan_and_inf_in_the_input_statistics_and_weights():
    p, epsilon = special_statistics()
    rng = np.random.default_rng(5)
    x = around_mean({**p, "running_mean": np.zeros(C), "running_variance": np.ones(C)}, 0.0, rng).astype(np.float32)
    # NaN, +Inf and -Inf in every channel, in the first image.
    x[0, :, 1, 1], x[0, :, 2, 3], x[0, :, 4, 6] = np.nan, np.inf, -np.inf
    x = x.astype(np.float64)
    y = Normalization(epsilon)(x, p)
    reference = written(x, p, epsilon)
    np.testing.assert_array_equal(np.isnan(y), np.isnan(reference))
    infinite = np.isinf(reference)
    np.testing.assert_array_equal(y[infinite], reference[infinite])  # signs included
    finite = np.isfinite(reference)
    bound = 6 * UNIT[DataType.fp32] * (terms(x, p, epsilon) + np.abs(reference))
    assert_within(y[finite], reference[finite], bound[finite], "finite values")
    # By hand: a NaN variance gives NaN throughout; an infinite variance, and a zero weight, leave
    # the bias for every finite x (and NaN for infinite x: Inf / Inf, Inf * 0); an infinite bias
    # gives that infinity for every finite x; a zero deviation gives +-Inf for every finite x but
    # the mean.
    finite_x = np.isfinite(x[:, 0])
    assert np.isnan(y[:, 1]).all()
    for channel in (2, 7):
        assert (y[:, channel][finite_x] == p["biases"][channel]).all() and np.isnan(y[:, channel][~finite_x]).all()
    assert (y[:, 9][finite_x] == np.inf).all() and (y[:, 10][finite_x] == -np.inf).all()
    off_mean = finite_x & (x[:, 13] != p["running_mean"][13])
    assert np.isinf(y[:, 13][off_mean]).all() and off_mean.sum() > 60


def assert_same_bits(actual, desired, what):
    np.testing.assert_array_equal(actual.view(np.uint64), desired.view(np.uint64), err_msg=str(what))


@pytest.mark.parametrize("spatial", [(1, 1), (H, W)], ids=["one_position", "positions"])
@pytest.mark.parametrize("route", ["elementwise", "epilogue"])
def test_an_example_has_the_same_bits_alone_in_a_batch_merged_or_not(route, spatial):
    """An example of one position per channel is as many values as the channels' statistics: it
    must still round as it does in a batch, and as a convolution's epilogue rounds it."""
    p, epsilon = statistics("far_mean", seed=11)
    x = around_mean(p, epsilon, np.random.default_rng(6))[:, :, -spatial[0]:, -spatial[1]:].astype(np.float32)  # no zeros
    first = None
    for batch in (1, BATCH):
        for inference_only in (True, False):
            norm = Normalization(epsilon, route=route, spatial=spatial, batch=batch, inference_only=inference_only)
            y = norm(x[:batch].astype(np.float64), p)[0]
            if first is None:
                first = y
                bound = 6 * UNIT[DataType.fp32] * (terms(x[:1], p, epsilon) + np.abs(written(x[:1], p, epsilon)))[0]
                assert_within(y, written(x[:1].astype(np.float64), p, epsilon)[0], bound, "float64")
            assert_same_bits(y, first, (batch, inference_only))
