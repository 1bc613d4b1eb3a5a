"""Convolutions placed in networks: inference against numpy from the bound parameters read back,
gradients against finite differences, ragged causal convolution, saving and loading."""

import numpy as np
import pytest
from learning_references import convolution, gelu, objective, ragged_causal_convolution, same_padding
from network_helpers import cpu_tensor, finite_difference, infer, parameter_gradient, parameter_value, train_step

import kavo
from kavo import DataType, physical
from kavo.activations import Relu
from kavo.initializers import UniformRandom
from kavo.layers import (Convolution1d, Convolution2d, Convolution3d, FullyConnected, NetworkInput, NetworkOutput,
                         RaggedNetworkInput, RaggedNetworkOutput, RaggedToPaddedDense)
from kavo.losses import BinaryCrossEntropy

BATCH = 2
INIT = UniformRandom(-0.5, 0.5)


def place_and_infer(net, inputs, batch=BATCH):
    placed = net.place(batch)
    return placed, infer(placed, inputs)


def weights_and_biases(layer, placed, has_bias=True):
    return parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases") if has_bias else None


@pytest.mark.parametrize("shape, options, geometry", [
    # geometry: strides, dilations, padding before, padding after
    ((2, 6, 5), {}, ([1, 1], [1, 1], [0, 0], [0, 0])),
    ((2, 6, 5), {"padding": "same"}, None),
    ((2, 7, 6), {"padding": "SAME", "vertical_stride": 2, "horizontal_stride": 3}, None),
    ((2, 6, 5), {"padding": (1, 0, 2, 1)}, ([1, 1], [1, 1], [1, 2], [0, 1])),
    ((2, 7, 7), {"dilation": (2, 1)}, ([1, 1], [2, 1], [0, 0], [0, 0])),
    ((4, 5, 5), {"groups": 2, "dilation": 2, "padding": "same"}, None),
    ((2, 7, 2), {"vertical_stride": 3, "padding": (0, 0, 1, 1)}, ([3, 1], [1, 1], [0, 1], [0, 1])),
])
@pytest.mark.parametrize("activation", ["default", None, "relu"])
def test_convolution2d_inference(shape, options, geometry, activation):
    net = kavo.Network("conv2d")
    x = NetworkInput(net, "x", list(shape), DataType.fp32).get_feature_output()
    kwargs = dict(options)
    if activation != "default":
        kwargs["activation"] = None if activation is None else Relu()
    layer = Convolution2d(net, x, 4, 3, 2, weights_initializer=INIT, biases_initializer=INIT, **kwargs)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    xv = np.random.default_rng(1).standard_normal((BATCH,) + shape)
    placed, outputs = place_and_infer(net, {"x": xv})
    w, b = weights_and_biases(layer, placed)
    assert w.shape == (4, shape[0] // options.get("groups", 1), 3, 2)
    if geometry is None:
        dilation = options.get("dilation", 1)
        dilations = list(dilation) if isinstance(dilation, tuple) else [dilation] * 2
        strides = [options.get("vertical_stride", 1), options.get("horizontal_stride", 1)]
        pads = [same_padding(shape[1 + a], strides[a], (3, 2)[a], dilations[a]) for a in range(2)]
        geometry = (strides, dilations, [p[0] for p in pads], [p[1] for p in pads])
    expected = convolution(xv, w, b, *geometry, groups=options.get("groups", 1))
    if activation == "default":
        expected = gelu(expected)
    elif activation == "relu":
        expected = np.maximum(expected, 0)
    assert list(outputs["y"].shape[1:]) == layer.get_feature_output().get_dimensions()
    np.testing.assert_allclose(outputs["y"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("padding, stride, dilation, groups, before, after", [
    ("valid", 1, 1, 1, 0, 0),
    ("same", 2, 1, 1, None, None),
    ("causal", 1, 2, 1, 4, 0),
    ((2, 1), 1, 1, 2, 2, 1),
    ("Causal", 2, 1, 2, 2, 0),
])
def test_convolution1d_dense_inference(padding, stride, dilation, groups, before, after):
    net = kavo.Network("conv1d")
    x = NetworkInput(net, "x", [4, 9], DataType.fp32).get_feature_output()
    layer = Convolution1d(net, x, 6, 3, stride=stride, padding=padding, dilation=dilation, groups=groups, activation=None,
                          weights_initializer=INIT, biases_initializer=INIT)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    xv = np.random.default_rng(2).standard_normal((BATCH, 4, 9))
    placed, outputs = place_and_infer(net, {"x": xv})
    w, b = weights_and_biases(layer, placed)
    if before is None:
        before, after = same_padding(9, stride, 3, dilation)
    expected = convolution(xv, w, b, [stride], [dilation], [before], [after], groups)
    assert not layer.get_use_ragged()
    np.testing.assert_allclose(outputs["y"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("options, strides, padding", [
    ({}, [1, 1, 1], [0, 0, 0]),
    ({"depth_stride": 2, "vertical_padding": 1, "horizontal_padding": 1}, [2, 1, 1], [1, 1, 1]),
    ({"groups": 2, "depth_padding": 1, "horizontal_stride": 2}, [1, 1, 2], [1, 0, 0]),
])
def test_convolution3d_inference(options, strides, padding):
    net = kavo.Network("conv3d")
    x = NetworkInput(net, "x", [2, 4, 5, 5], DataType.fp32).get_feature_output()
    layer = Convolution3d(net, x, 4, 2, 3, 2, activation=None, weights_initializer=INIT, biases_initializer=INIT, **options)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    xv = np.random.default_rng(3).standard_normal((BATCH, 2, 4, 5, 5))
    placed, outputs = place_and_infer(net, {"x": xv})
    w, b = weights_and_biases(layer, placed)
    for axis in range(3):
        padding[axis] = options.get(("depth_padding", "vertical_padding", "horizontal_padding")[axis], 0)
    expected = convolution(xv, w, b, strides, None, padding, padding, options.get("groups", 1))
    np.testing.assert_allclose(outputs["y"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("dtype, compute, tolerance", [
    (DataType.fp16, DataType.fp32, 3e-3),
    (DataType.bf16, DataType.fp32, 3e-2),
    (DataType.fp32, DataType.tf32, 1e-2),
])
def test_narrow_storage_and_tf32_compute(dtype, compute, tolerance):
    net = kavo.Network("narrow")
    x = NetworkInput(net, "x", [3, 5, 5], dtype).get_feature_output()
    layer = Convolution2d(net, x, 2, 3, 3, activation=None, weights_initializer=INIT, biases_initializer=INIT,
                          compute_data_type=compute)
    assert layer.get_feature_output().get_data_type() == dtype
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    xv = np.random.default_rng(4).standard_normal((BATCH, 3, 5, 5))
    placed = net.place(BATCH)
    y = infer(placed, {"x": (xv, dtype)})["y"]
    w, b = weights_and_biases(layer, placed)
    narrow = xv.astype(np.float16).astype(np.float64) if dtype == DataType.fp16 else xv
    np.testing.assert_allclose(y, convolution(narrow, w, b), rtol=tolerance, atol=tolerance)


def test_epilogue_with_an_auxiliary_input():
    net = kavo.Network("epilogue")
    x = NetworkInput(net, "x", [2, 4, 4], DataType.fp32).get_feature_output()
    residual = NetworkInput(net, "residual", [3, 4, 4], DataType.fp32).get_feature_output()
    epilogue = Convolution2d.epilogue_input() * 2.0 + Convolution2d.epilogue_aux_input("residual")
    layer = Convolution2d(net, x, 3, 3, 3, padding="same", activation=Relu(), epilogue=epilogue,
                          epilogue_inputs={"residual": residual}, weights_initializer=INIT, biases_initializer=INIT)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    rng = np.random.default_rng(5)
    xv, rv = rng.standard_normal((BATCH, 2, 4, 4)), rng.standard_normal((BATCH, 3, 4, 4))
    placed, outputs = place_and_infer(net, {"x": xv, "residual": rv})
    w, b = weights_and_biases(layer, placed)
    expected = np.maximum(convolution(xv, w, b, None, None, [1, 1], [1, 1]), 0) * 2 + rv
    np.testing.assert_allclose(outputs["y"], expected, rtol=1e-5, atol=1e-5)


class UpstreamModel:
    """x -> FullyConnected (last axis) -> convolution -> BinaryCrossEntropy: the FullyConnected's weight
    gradient checks the error the convolution sends to its input."""

    def __init__(self, cls, input_shape, layer_args, layer_kwargs, reference):
        self.net = net = kavo.Network("gradients")
        self.input_shape = list(input_shape)
        x = NetworkInput(net, "x", self.input_shape[:-1] + [3], DataType.fp32).get_feature_output()
        self.first = FullyConnected(net, x, self.input_shape[-1], activation=None, preserve_prefix_dimensions=True,
                                    weights_initializer=INIT, biases_initializer=INIT)
        self.layer = cls(net, self.first.get_feature_output(), *layer_args, weights_initializer=INIT,
                         biases_initializer=INIT, **layer_kwargs)
        self.output_shape = self.layer.get_feature_output().get_dimensions()
        labels = NetworkInput(net, "labels", self.output_shape, DataType.fp32).get_feature_output()
        BinaryCrossEntropy(net, self.layer.get_feature_output(), labels)
        NetworkOutput(net, "y", self.layer.get_feature_output(), DataType.fp32)
        self.reference = reference
        self.placed = net.place(BATCH)
        self.values = {(owner, name): parameter_value(getattr(self, owner), self.placed, name)
                       for owner in ("first", "layer") for name in ("weights", "biases")}

    def forward(self, x, values):
        hidden = x @ values["first", "weights"] + values["first", "biases"]
        return self.reference(hidden, values["layer", "weights"], values["layer", "biases"])

    def check(self, seed):
        rng = np.random.default_rng(seed)
        x = rng.standard_normal([BATCH] + self.input_shape[:-1] + [3])
        labels = (rng.random([BATCH] + self.output_shape) > 0.5).astype(np.float64)
        outputs = train_step(self.placed, {"x": x, "labels": labels})
        np.testing.assert_allclose(outputs["y"], self.forward(x, self.values), rtol=1e-5, atol=1e-5)
        for (owner, name), value in self.values.items():
            expected = finite_difference(
                lambda candidate: objective(self.forward(x, {**self.values, (owner, name): candidate}), labels), value)
            np.testing.assert_allclose(parameter_gradient(getattr(self, owner), self.placed, name), expected, rtol=2e-3,
                                       atol=2e-5, err_msg=f"{owner} {name}")


@pytest.mark.parametrize("cls, input_shape, args, kwargs, reference", [
    (Convolution2d, (2, 5, 4), (3, 3, 2), {"padding": (1, 0, 0, 1), "vertical_stride": 2},
     lambda x, w, b: gelu(convolution(x, w, b, [2, 1], None, [1, 0], [0, 1]))),
    (Convolution2d, (4, 4, 4), (2, 2, 2), {"groups": 2, "dilation": (1, 2), "activation": None},
     lambda x, w, b: convolution(x, w, b, None, [1, 2], None, None, 2)),
    (Convolution1d, (2, 6), (3, 3), {"padding": "causal", "dilation": 2, "activation": None},
     lambda x, w, b: convolution(x, w, b, None, [2], [4], [0])),
    (Convolution1d, (4, 5), (2, 2), {"stride": 2, "groups": 2, "padding": "same"},
     lambda x, w, b: gelu(convolution(x, w, b, [2], None, [0], [1], 2))),
    (Convolution3d, (2, 3, 3, 4), (2, 2, 2, 3), {"horizontal_padding": 1, "activation": None},
     lambda x, w, b: convolution(x, w, b, None, None, [0, 0, 1], [0, 0, 1])),
    # A relu activation: the training pass keeps its operand for the backward pass to read.
    (Convolution1d, (4, 7), (4, 3), {"padding": "causal", "activation": Relu()},
     lambda x, w, b: np.maximum(convolution(x, w, b, None, None, [2], [0]), 0)),
    (Convolution1d, (4, 9), (4, 3), {"padding": "same", "groups": 4, "dilation": 2, "activation": Relu()},
     lambda x, w, b: np.maximum(convolution(x, w, b, None, [2], [2], [2], 4), 0)),
    (Convolution2d, (2, 5, 4), (3, 3, 2), {"padding": "same", "activation": Relu()},
     lambda x, w, b: np.maximum(convolution(x, w, b, None, None, [1, 0], [1, 1]), 0)),
    (Convolution3d, (2, 3, 3, 4), (2, 2, 2, 3), {"horizontal_padding": 1, "activation": Relu()},
     lambda x, w, b: np.maximum(convolution(x, w, b, None, None, [0, 0, 1], [0, 0, 1]), 0)),
])
def test_gradients_match_finite_differences(cls, input_shape, args, kwargs, reference):
    UpstreamModel(cls, input_shape, args, kwargs, reference).check(seed=6)


# Rows of 3, 0, 5 and 1 tokens in a capacity of 12: the last three tokens are inactive.
LENGTHS = [3, 0, 5, 1]
CAPACITY = 12
OFFSETS = np.concatenate([[0], np.cumsum(LENGTHS)]).astype(np.uint32)


def ragged_value(values):
    return physical.PhysicalRaggedTensor(cpu_tensor(values), cpu_tensor(OFFSETS, DataType.uint32))


def packed(channels, seed):
    values = np.full((CAPACITY, channels), np.nan)
    values[:sum(LENGTHS)] = np.random.default_rng(seed).standard_normal((sum(LENGTHS), channels))
    return values


@pytest.mark.parametrize("filter_width, dilation, groups, activation", [
    (1, 1, 1, None), (3, 1, 1, None), (3, 2, 2, "default"), (2, 3, 1, "relu"),
])
def test_ragged_causal_convolution_inference(filter_width, dilation, groups, activation):
    net = kavo.Network("ragged")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [4], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=6)
    kwargs = {} if activation == "default" else {"activation": None if activation is None else Relu()}
    layer = Convolution1d(net, x, 6, filter_width, padding="causal", dilation=dilation, groups=groups,
                          weights_initializer=INIT, biases_initializer=INIT, **kwargs)
    assert layer.get_use_ragged()
    out = layer.get_feature_output()
    assert isinstance(out, kavo.RaggedTensor) and out.get_offsets() == x.get_offsets()
    RaggedNetworkOutput(net, "y", out)
    values = packed(4, seed=7)
    placed = net.place(len(LENGTHS))
    result = placed.infer({"x": ragged_value(values)})["y"]
    w, b = weights_and_biases(layer, placed)
    expected = ragged_causal_convolution(values, OFFSETS, w, b, dilation, groups)
    expected[:sum(LENGTHS)] = {"default": gelu, None: lambda z: z, "relu": lambda z: np.maximum(z, 0)}[activation](
        expected[:sum(LENGTHS)])
    np.testing.assert_array_equal(result.offsets.numpy(), OFFSETS)
    np.testing.assert_allclose(result.values.numpy(), expected, rtol=1e-5, atol=1e-5)


def test_ragged_causal_convolution_gradients():
    # x -> A -> B -> padded dense -> BinaryCrossEntropy: A's gradients check the error B sends back.
    net = kavo.Network("ragged_gradients")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [2], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=5)
    first = Convolution1d(net, x, 4, 2, padding="causal", activation=None, weights_initializer=INIT, biases_initializer=INIT)
    second = Convolution1d(net, first.get_feature_output(), 2, 3, padding="causal", dilation=2, groups=2,
                           weights_initializer=INIT, biases_initializer=INIT)
    dense = RaggedToPaddedDense(net, second.get_feature_output()).get_feature_output()
    labels = NetworkInput(net, "labels", dense.get_dimensions(), DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, dense, labels)
    placed = net.place(len(LENGTHS))
    layers = {"first": first, "second": second}
    values = {(owner, name): parameter_value(layers[owner], placed, name) for owner in layers for name in ("weights", "biases")}
    inputs = packed(2, seed=8)
    rng = np.random.default_rng(9)
    label_values = (rng.random([len(LENGTHS)] + dense.get_dimensions()) > 0.5).astype(np.float64)

    def forward(v):
        hidden = ragged_causal_convolution(inputs, OFFSETS, v["first", "weights"], v["first", "biases"])
        out = gelu(ragged_causal_convolution(hidden, OFFSETS, v["second", "weights"], v["second", "biases"], 2, 2))
        padded = np.zeros([len(LENGTHS)] + dense.get_dimensions())
        for row, (start, end) in enumerate(zip(OFFSETS[:-1], OFFSETS[1:])):
            padded[row, :end - start] = out[start:end]
        return padded

    batch = {"x": ragged_value(inputs), "labels": cpu_tensor(label_values)}
    kavo._kavo._testing.train_step(placed, batch)
    for (owner, name), value in values.items():
        expected = finite_difference(lambda candidate: objective(forward({**values, (owner, name): candidate}), label_values), value)
        np.testing.assert_allclose(parameter_gradient(layers[owner], placed, name), expected, rtol=2e-3, atol=2e-5,
                                   err_msg=f"{owner} {name}")


def test_ragged_offsets_are_checked_before_use():
    net = kavo.Network("checked")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [2], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=6)
    RaggedNetworkOutput(net, "y", Convolution1d(net, x, 2, 2, padding="causal").get_feature_output())
    placed = net.place(len(LENGTHS))
    # A row of 8 tokens where the partition declares at most 6.
    bad = physical.PhysicalRaggedTensor(cpu_tensor(packed(2, 1)), cpu_tensor(np.array([0, 3, 3, 11, 12], np.uint32), DataType.uint32))
    with pytest.raises(ValueError, match=r"^Convolution1d: RaggedTensor: row 2 has 8 values, more than max_values_per_row \(6\)\.$"):
        placed.infer({"x": bad})


def build_every_convolution(net):
    x2 = NetworkInput(net, "x2", [2, 5, 5], DataType.fp32).get_feature_output()
    aux = NetworkInput(net, "aux", [3, 5, 5], DataType.fp32).get_feature_output()
    epilogue = Convolution2d.epilogue_input() - Convolution2d.epilogue_aux_input("aux")
    c2 = Convolution2d(net, x2, 3, 3, 3, padding="same", dilation=(1, 2), activation=Relu(), epilogue=epilogue,
                       epilogue_inputs={"aux": aux}, biases_initializer=UniformRandom(-0.2, 0.2))
    x1 = NetworkInput(net, "x1", [4, 7], DataType.fp32).get_feature_output()
    c1 = Convolution1d(net, x1, 2, 3, padding=(2, 0), groups=2, has_bias=False)
    x3 = NetworkInput(net, "x3", [2, 3, 4, 4], DataType.fp32).get_feature_output()
    c3 = Convolution3d(net, x3, 2, 2, 2, 2, vertical_padding=1, activation=None)
    r = RaggedNetworkInput(net, "r", DataType.fp32, [3], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=6)
    cr = Convolution1d(net, r, 2, 2, padding="causal", dilation=2)
    for name, layer in (("y2", c2), ("y1", c1), ("y3", c3)):
        NetworkOutput(net, name, layer.get_feature_output(), DataType.fp32)
    RaggedNetworkOutput(net, "yr", cr.get_feature_output())


def test_every_convolution_survives_saving_and_loading(tmp_path):
    net = kavo.Network("saved")
    build_every_convolution(net)
    kavo._kavo._testing.set_parameter_initialization_seed(net, 11)
    rng = np.random.default_rng(12)
    inputs = {"x2": rng.standard_normal((len(LENGTHS), 2, 5, 5)), "aux": rng.standard_normal((len(LENGTHS), 3, 5, 5)),
              "x1": rng.standard_normal((len(LENGTHS), 4, 7)), "x3": rng.standard_normal((len(LENGTHS), 2, 3, 4, 4))}

    def run(network):
        placed = network.place(len(LENGTHS))
        batch = {name: cpu_tensor(value) for name, value in inputs.items()}
        batch["r"] = ragged_value(packed(3, 13))
        results = placed.infer(batch)
        return {name: (value.values.numpy().copy() if name == "yr" else value.numpy().copy()) for name, value in results.items()}

    before = run(net)
    net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    kavo._kavo._testing.set_parameter_initialization_seed(loaded, 11)
    after = run(loaded)
    assert sorted(before) == ["y1", "y2", "y3", "yr"]
    for name in before:
        np.testing.assert_array_equal(after[name], before[name], err_msg=name)


def test_the_seed_decides_the_weights():
    def weights(seed):
        net = kavo.Network("seeded")
        x = NetworkInput(net, "x", [2, 4, 4], DataType.fp32).get_feature_output()
        layer = Convolution2d(net, x, 3, 2, 2)
        NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
        kavo._kavo._testing.set_parameter_initialization_seed(net, seed)
        return parameter_value(layer, net.place(1), "weights")

    np.testing.assert_array_equal(weights(3), weights(3))
    assert not np.array_equal(weights(3), weights(4))
    # Glorot uniform: fan in 2 * 2 * 2, fan out 3 * 2 * 2.
    assert np.abs(weights(3)).max() <= np.sqrt(6 / (8 + 12))
