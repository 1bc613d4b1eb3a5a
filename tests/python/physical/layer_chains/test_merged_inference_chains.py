"""Inference-only placements run each chain of layers that hand their value to one reader (a
convolution, its batch normalisation, a ReLU, a residual add, a ReLU) as one merged expression,
the normalisation and what follows it the convolution's epilogue: the same bits as a training
placement's inference, which runs every layer on its own, and the float64 reference, with NaN and
Inf in the image, in the running statistics and in the weights, the residual also the result of an
earlier chain and the add's operands either way round; statistics set after placement and
parameters loaded from a saved network reach the merged stage; an output read inside a chain stays
whole."""

import numpy as np
import pytest
from physical_helpers import rerun_module_with_threads

import kavo
from kavo import DataType, activations, physical
from kavo.layers import Add, BatchNormalization, Convolution2d, NetworkInput, NetworkOutput

EPSILON = 1e-5
CPU = physical.Placement(physical.DeviceType.cpu)


class Block:
    """`blocks` residual blocks, each y -> conv 3x3 -> BN -> ReLU -> conv 3x3 -> BN -> + shortcut ->
    ReLU, the shortcut y itself or (downsample, the first block) conv 1x1 / 2 -> BN, added after the
    block's value or (`shortcut_first`) before it; optionally the first normalisation also a network
    output, and `extra_relus` more ReLUs at the end (the same values). A later block's shortcut is
    the previous block's ReLU, which its first convolution reads too: a residual computed outside
    the chain."""

    def __init__(self, channels, width, size, downsample, inner_output=False, extra_relus=0, blocks=1,
                 shortcut_first=False):
        self.net = kavo.Network("block")
        relu = activations.Relu()
        x = NetworkInput(self.net, "x", [channels, size, size], DataType.fp32).get_feature_output()
        self.convs, self.norms = [], []
        # Per block: the indices of its convolutions (first, second, shortcut or None).
        self.blocks = []

        def conv_bn(t, k, s, pad):
            conv = Convolution2d(self.net, t, width, k, k, s, s, padding=(pad,) * 4, has_bias=False,
                                 activation=None)
            norm = BatchNormalization(self.net, conv.get_feature_output(), epsilon=EPSILON)
            self.convs.append((conv, s, pad))
            self.norms.append(norm)
            return norm.get_feature_output()

        y = x
        for index in range(blocks):
            stride = 2 if downsample and index == 0 else 1
            first = conv_bn(y, 3, stride, 1)
            convs = [len(self.convs) - 1]
            if inner_output and index == 0:
                NetworkOutput(self.net, "inner", first, DataType.fp32)
            h = conv_bn(relu.add_to_network(self.net, first), 3, 1, 1)
            convs.append(len(self.convs) - 1)
            shortcut = conv_bn(y, 1, stride, 0) if stride != 1 else y
            convs.append(len(self.convs) - 1 if stride != 1 else None)
            self.blocks.append(tuple(convs))
            added = Add(self.net, shortcut, h) if shortcut_first else Add(self.net, h, shortcut)
            y = relu.add_to_network(self.net, added.get_feature_output())
        for _ in range(extra_relus):
            y = relu.add_to_network(self.net, y)
        NetworkOutput(self.net, "y", y, DataType.fp32)

    def statistics(self, rng, specials_before_convolutions=True):
        """Per normalisation: running mean, running variance (NaN, Inf, zero and negative among
        them), weights and biases, with an infinite mean, a zero, an infinite and a NaN weight and
        an infinite bias in the channels after those. A normalisation that a later convolution
        reads takes only a zero variance and a zero weight unless `specials_before_convolutions`:
        a NaN or infinite channel there makes every value the convolution writes NaN."""
        read_later = {first for first, _, _ in self.blocks}
        read_later |= {index for block in self.blocks[:-1] for index in block if index is not None}
        values = []
        for index, norm in enumerate(self.norms):
            k = norm.get_feature_output().get_dimensions()[0]
            variance = rng.uniform(0.5, 2.0, k)
            value = {"running_mean": rng.standard_normal(k), "running_variance": variance,
                     "weights": rng.standard_normal(k), "biases": rng.standard_normal(k)}
            if index in read_later and not specials_before_convolutions:
                variance[2], value["weights"][min(5, k - 1)] = 0.0, 0.0
                values.append(value)
                continue
            variance[:4] = [np.nan, np.inf, 0.0, -0.5]
            for name, channel, special in [("running_mean", 4, -np.inf), ("weights", 5, 0.0), ("weights", 6, np.inf),
                                           ("weights", 7, np.nan), ("biases", 3, np.inf)]:
                if channel < k:
                    value[name][channel] = special
            values.append(value)
        return values


def write(parameter, value):
    """Writes a parameter's storage where it lives (the placement's device)."""
    source = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(DataType.fp32, list(value.shape)))
    source.numpy()[...] = value
    stream = physical.Stream(CPU)
    parameter.get_tensor(0).copy_from_async(source, stream)
    stream.synchronize()


def filter_shape(conv, placed):
    return conv.get_bound_parameter(placed, "weights").get_tensor(0).get_descriptor().get_dimensions()


def write_parameters(block, placed, statistics, filters):
    for norm, values in zip(block.norms, statistics):
        for name, value in values.items():
            write(norm.get_bound_parameter(placed, name), value.astype(np.float32))
    for (conv, _, _), value in zip(block.convs, filters):
        write(conv.get_bound_parameter(placed, "weights"), value)


def infer(placed, image):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(DataType.fp32, list(image.shape)))
    tensor.numpy()[...] = image
    return {name: value.numpy().copy() for name, value in placed.infer({"x": tensor}).items()}


def conv2d(x, w, stride, pad):
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    k = w.shape[2]
    out = (x.shape[2] - k) // stride + 1
    y = np.zeros((x.shape[0], w.shape[0], out, out))
    for i in range(k):
        for j in range(k):
            window = x[:, :, i:i + (out - 1) * stride + 1:stride, j:j + (out - 1) * stride + 1:stride]
            y += np.einsum("nchw,kc->nkhw", window, w[:, :, i, j])
    return y


def reference(block, statistics, filters, image):
    """The block in float64 from the fp32 values."""
    def conv_bn(t, index):
        _, stride, pad = block.convs[index]
        s = {name: value.astype(np.float32).astype(np.float64).reshape(1, -1, 1, 1) for name, value in statistics[index].items()}
        z = conv2d(t, filters[index].astype(np.float64), stride, pad)
        with np.errstate(invalid="ignore", divide="ignore"):  # negative and infinite variances on purpose
            return (z - s["running_mean"]) / np.sqrt(s["running_variance"] + EPSILON) * s["weights"] + s["biases"]

    y, inner = image.astype(np.float64), None
    for first_index, second_index, shortcut_index in block.blocks:
        first = conv_bn(y, first_index)
        inner = first if inner is None else inner
        h = conv_bn(np.maximum(first, 0), second_index)
        shortcut = conv_bn(y, shortcut_index) if shortcut_index is not None else y
        with np.errstate(invalid="ignore"):  # opposite infinities on purpose
            y = np.maximum(h + shortcut, 0)
    return {"inner": inner, "y": y}


def assert_same_bits(actual, desired, err_msg=""):
    """Every value bit for bit, NaN where NaN (which NaN an operation on two of them returns is
    the compiler's choice of operand order, in either pass)."""
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(desired), err_msg=err_msg)
    kept = ~np.isnan(desired)
    lane = np.uint32 if actual.dtype == np.float32 else np.uint64
    np.testing.assert_array_equal(actual[kept].view(lane), desired[kept].view(lane), err_msg=err_msg)


CASES = {
    # Channels and positions that reach the direct kernel's tails; the identity shortcut.
    "identity": dict(channels=8, width=8, size=11, downsample=False),
    # Stride 2 and the 1x1 shortcut on the products: the add merges two chains.
    "downsample": dict(channels=6, width=12, size=14, downsample=True),
    # Two images, wider channels.
    "batch": dict(channels=16, width=16, size=9, downsample=False),
    # The second block's shortcut is the first block's result, stored by the first chain.
    "two_blocks": dict(channels=8, width=8, size=16, downsample=False, blocks=2),
    # The add's operands the other way round, each a convolution's chain, then an identity block.
    "shortcut_first": dict(channels=6, width=12, size=22, downsample=True, blocks=2, shortcut_first=True),
}


@pytest.mark.parametrize("inner_output", [False, True], ids=["", "inner_output"])
@pytest.mark.parametrize("case", CASES)
def test_merged_block_matches_unmerged_and_float64(case, inner_output):
    batch = 2 if case == "batch" else 1
    block = Block(**CASES[case], inner_output=inner_output)
    merged = block.net.place(batch, inference_only=True)
    unmerged = block.net.place(batch, inference_only=False)
    chains = kavo._kavo._testing.merged_layer_chains(merged)
    assert kavo._kavo._testing.merged_layer_chains(unmerged) == []
    norm = ["Convolution2d", "BatchNormalization"]
    expected = []
    for index in range(CASES[case].get("blocks", 1)):
        main = norm + ["Relu"] + norm
        if inner_output and index == 0:
            # The first normalisation's value is an output: its chain ends there, and the ReLU
            # reading it starts the next.
            expected.append(norm)
            main = main[2:]
        # A chain lists the layers computing the add's operands in the add's input order.
        shortcut = norm if CASES[case]["downsample"] and index == 0 else []
        expected.append((shortcut + main if CASES[case].get("shortcut_first") else main + shortcut) + ["Add", "Relu"])
    assert [types for types, _ in chains] == expected
    # Each chain: the variances' square roots (and the ReLU of the stored output), then its
    # convolutions, which write everything after them.
    for index, (types, kinds) in enumerate(chains):
        convolutions = types.count("Convolution2d")
        relu_of_stored = inner_output and index == 1
        assert kinds[-convolutions:] == ["Convolution"] * convolutions, (types, kinds)
        assert len(kinds) - convolutions <= 1 + relu_of_stored, (types, kinds)

    rng = np.random.default_rng(7)
    # NaN and Inf among the first normalisation's statistics when its value is an output;
    # otherwise only where they leave most of the block's result finite.
    statistics = block.statistics(rng, specials_before_convolutions=inner_output)
    filters = [rng.standard_normal(filter_shape(conv, merged)).astype(np.float32)
               for conv, _, _ in block.convs]
    image = rng.standard_normal((batch, CASES[case]["channels"], CASES[case]["size"], CASES[case]["size"])).astype(np.float32)
    image[0, 0, 2, 3], image[-1, 1, 5, 4] = np.nan, np.inf
    for placed in (merged, unmerged):
        write_parameters(block, placed, statistics, filters)
    got, expected = infer(merged, image), infer(unmerged, image)
    assert set(got) == set(expected) == ({"y", "inner"} if inner_output else {"y"})
    for name in got:
        assert_same_bits(got[name], expected[name], err_msg=name)

    wanted = reference(block, statistics, filters, image)
    if not inner_output:
        assert np.isfinite(wanted["y"]).mean() > 0.25, "a result mostly NaN would leave the epilogue's values unchecked"
    for name, value in got.items():
        np.testing.assert_array_equal(np.isnan(value), np.isnan(wanted[name]), err_msg=name)
        np.testing.assert_array_equal(np.isinf(value), np.isinf(wanted[name]), err_msg=name)
        finite = np.isfinite(wanted[name])
        np.testing.assert_allclose(value[finite], wanted[name][finite], rtol=1e-4, atol=2e-2, err_msg=name)

    # Statistics set after placement reach the merged stage: a running mean moved by 1 moves every
    # finite value of the first normalisation by -weight / deviation.
    if inner_output:
        statistics[0]["running_mean"] = statistics[0]["running_mean"] + 1.0
        for placed in (merged, unmerged):
            write_parameters(block, placed, statistics, filters)
        moved, moved_expected = infer(merged, image), infer(unmerged, image)
        assert_same_bits(moved["inner"], moved_expected["inner"])
        with np.errstate(invalid="ignore", divide="ignore"):
            shift = -statistics[0]["weights"] / np.sqrt(statistics[0]["running_variance"] + EPSILON)
            delta = (moved["inner"] - got["inner"]).astype(np.float64)
        finite = np.isfinite(got["inner"]) & np.isfinite(moved["inner"])
        np.testing.assert_allclose(delta[finite], np.broadcast_to(shift.reshape(1, -1, 1, 1), delta.shape)[finite], rtol=1e-5, atol=1e-4)


def test_saved_parameters_reach_the_merged_stage(tmp_path):
    block = Block(channels=4, width=4, size=8, downsample=False)
    trained = block.net.place(1, inference_only=False)
    rng = np.random.default_rng(11)
    statistics = block.statistics(rng, specials_before_convolutions=False)
    filters = [rng.standard_normal(filter_shape(conv, trained)).astype(np.float32)
               for conv, _, _ in block.convs]
    write_parameters(block, trained, statistics, filters)
    image = rng.standard_normal((1, 4, 8, 8)).astype(np.float32)
    expected = infer(trained, image)
    path = tmp_path / "block"
    trained.save(str(path))
    loaded = kavo.Network._load_from_path(str(path), "loaded")
    placed = loaded.place(1, inference_only=True)
    assert kavo._kavo._testing.merged_layer_chains(placed) != []
    assert_same_bits(infer(placed, image)["y"], expected["y"])


@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_merged_blocks_at_other_thread_counts(threads):
    """The cases above in a process with a pool of `threads` threads."""
    rerun_module_with_threads(__file__, threads)
