"""LayerNorm, RMSNorm, InstanceNorm and BatchNormalization: construction and its refusals, inference
against numpy from the bound parameters, gradients against finite differences, running statistics."""

import json
import re

import numpy as np
import pytest
from learning_references import (batch_norm, batch_statistics, instance_norm, layer_norm, objective, ragged_causal_convolution,
                                 rms_norm)
from network_helpers import cpu_tensor, finite_difference, infer, parameter_gradient, parameter_value, train_step

import kavo
from kavo import DataType, physical
from kavo.physical import Stream
from kavo.initializers import UniformRandom
from kavo.layers import (BatchNormalization, Convolution1d, FullyConnected, InstanceNorm, LayerNorm, NetworkInput, NetworkOutput,
                         RaggedNetworkInput, RaggedNetworkOutput, RaggedToPaddedDense, RMSNorm, TrainableLayer)
from kavo.losses import BinaryCrossEntropy

BATCH = 3
INIT = UniformRandom(-0.5, 0.5)


@pytest.fixture
def net():
    return kavo.Network("norms")


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def tensor(net, dimensions, dtype=DataType.fp32, name="x"):
    return NetworkInput(net, name, dimensions, dtype).get_feature_output()


def ragged(net, trailing=(4,), name="tokens"):
    return RaggedNetworkInput(net, name, DataType.fp32, list(trailing), max_total_values=12, batch_size=4, max_values_per_row=6)


# ---------------------------------------------------------------- construction


def signature(function):
    ((text, _doc, defaults),) = function.__nb_signature__
    return re.findall(r"(\w+):", text.split("(self, ")[1]), defaults


@pytest.mark.parametrize("cls, names, defaults", [
    (LayerNorm, ["network", "feature_input", "normalized_shape", "epsilon", "parameter_data_type", "weights_initializer",
                 "biases_initializer", "weights_optimizer", "biases_optimizer"], (None, 1e-5, DataType.fp32, None, None, None, None)),
    (RMSNorm, ["network", "feature_input", "normalized_shape", "epsilon", "parameter_data_type", "weights_initializer",
               "weights_optimizer", "epilogue", "epilogue_inputs"], (None, 1e-5, None, None, None, None, None)),
    (InstanceNorm, ["network", "feature_input", "epsilon", "parameter_data_type", "weights_initializer", "biases_initializer",
                    "weights_optimizer", "biases_optimizer"], (1e-5, DataType.fp32, None, None, None, None)),
    (BatchNormalization, ["network", "feature_input", "exponential_running_average_factor", "epsilon"],
     (0.05000000074505806, 9.999999747378752e-05)),
])
def test_signatures(cls, names, defaults):
    assert signature(cls.__init__) == (names, defaults)
    assert cls.__module__ == "kavo.layers" and issubclass(cls, TrainableLayer)


@pytest.mark.parametrize("cls, summary", [
    (LayerNorm, "Layer normalization over a contiguous trailing normalized shape."),
    (RMSNorm, "Root Mean Square Layer Normalization over a contiguous trailing normalized shape."),
    (InstanceNorm, "Instance normalization over each sample/channel's contiguous spatial region."),
    (BatchNormalization, "Create and attach a BatchNormalization layer to a Network."),
])
def test_docstrings(cls, summary):
    assert cls.__doc__.startswith("\n" + summary + "\n")


def test_defaults_and_getters(net):
    x = tensor(net, [4, 8])
    layer_norm_layer = LayerNorm(net, x)
    assert layer_norm_layer.get_normalized_shape() == [8] and layer_norm_layer.get_epsilon() == 1e-5
    assert layer_norm_layer.get_parameter_data_type() is DataType.fp32 and not layer_norm_layer.get_use_ragged()
    assert LayerNorm(net, x, [4, 8]).get_normalized_shape() == [4, 8]
    rms = RMSNorm(net, x, epsilon=1e-12)
    assert rms.get_normalized_shape() == [8] and rms.get_epsilon() == 1e-12 and rms.get_parameter_data_type() is DataType.fp32
    assert [p.name for p in rms.get_parameters()] == ["weights"]
    assert RMSNorm(net, x, parameter_data_type=DataType.bf16).get_parameter_data_type() is DataType.bf16
    image = tensor(net, [16, 5, 5], name="image")
    instance = InstanceNorm(net, image)
    assert instance.get_channel_count() == 16 and instance.get_feature_output().get_dimensions() == [16, 5, 5]
    batch = BatchNormalization(net, tensor(net, [16, 32, 32], name="big"))
    assert batch.get_exponential_running_average_factor() == 0.05000000074505806
    assert batch.get_epsilon() == 9.999999747378752e-05
    assert batch.get_feature_output().get_dimensions() == [16, 32, 32]
    parameters = [json.loads(p.get_architecture_json()) for p in batch.get_parameters()]
    assert [(p["name"], p["shape"], p["trainable"]) for p in parameters] == [
        ("weights", [16], True), ("biases", [16], True), ("running_mean", [16], False), ("running_variance", [16], False)]
    assert [p["initializer"]["min_value"] for p in parameters] == [1.0, 0.0, 0.0, 1.0]
    assert BatchNormalization(net, x, 1.0).get_exponential_running_average_factor() == 1.0


def test_ragged_inputs_keep_their_partition(net):
    tokens = ragged(net, (2, 4))
    for layer in (LayerNorm(net, tokens), RMSNorm(net, tokens, [2, 4])):
        out = layer.get_feature_output()
        assert layer.get_use_ragged() and isinstance(out, kavo.RaggedTensor) and out.offsets == tokens.offsets
    assert LayerNorm(net, tokens).get_normalized_shape() == [4]


@pytest.mark.parametrize("build, error, message", [
    (lambda net, x: LayerNorm(net, "x", epsilon=0.0), ValueError, "LayerNorm instance: epsilon must be > 0."),
    (lambda net, x: LayerNorm(net, x, epsilon=float("nan")), ValueError, "LayerNorm instance: epsilon must be > 0."),
    (lambda net, x: LayerNorm(net, 3), TypeError, "LayerNorm feature_input must be kavo.Tensor or kavo.RaggedTensor."),
    (lambda net, x: LayerNorm(net, x, normalized_shape=[-1]), TypeError,
     "LayerNorm() argument 'normalized_shape': expected Sequence[int] or None"),
    (lambda net, x: LayerNorm(net, x, normalized_shape=[3]), ValueError,
     "LayerNorm instance: normalized_shape [3] must equal the trailing dimensions of feature_input"),
    (lambda net, x: LayerNorm(net, x, normalized_shape=[]), ValueError, "LayerNorm normalizedShape must be non-empty."),
    (lambda net, x: LayerNorm(net, x, normalized_shape=[0]), ValueError, "LayerNorm normalizedShape dimensions must all be > 0"),
    (lambda net, x: LayerNorm(net, x, parameter_data_type=DataType.fp16), ValueError,
     "LayerNorm instance: parameter_data_type must be fp32, but it is fp16."),
    (lambda net, x: RMSNorm(net, "x", epsilon=0.0), ValueError, "RMSNorm instance: epsilon must be > 0."),
    (lambda net, x: RMSNorm(net, 3), TypeError, "RMSNorm feature_input must be kavo.Tensor or kavo.RaggedTensor."),
    (lambda net, x: RMSNorm(net, x, parameter_data_type="fp32"), TypeError,
     "RMSNorm() argument 'parameter_data_type': expected kavo.DataType or None, got str"),
    (lambda net, x: RMSNorm(net, x, parameter_data_type=DataType.fp64), ValueError,
     "RMSNorm instance: parameter_data_type must be fp32, fp16 or bf16, but it is fp64."),
    (lambda net, x: RMSNorm(net, x, epilogue_inputs=[]), TypeError,
     "RMSNorm() argument 'epilogue_inputs': expected dict[str, kavo.Tensor | kavo.RaggedTensor] or None, got list"),
    (lambda net, x: RMSNorm(net, x, epilogue_inputs={1: x}), TypeError,
     "RMSNorm() argument 'epilogue_inputs' key[0]: expected str, got int"),
    (lambda net, x: RMSNorm(net, x, epilogue_inputs={"bias": 3}), TypeError,
     "RMSNorm() argument 'epilogue_inputs'[bias]: expected kavo.Tensor or kavo.RaggedTensor, got int"),
    (lambda net, x: RMSNorm(net, x, epilogue_inputs={"bias": x}), ValueError,
     "RMSNorm epilogue_inputs were provided without an epilogue expression."),
    (lambda net, x: RMSNorm(net, x, epilogue=3), TypeError,
     "RMSNorm() argument 'epilogue': expected kavo.physical.Expression or None, got int"),
    (lambda net, x: InstanceNorm(net, x, epsilon=-1e-9), ValueError, "InstanceNorm instance: epsilon must be > 0."),
    (lambda net, x: InstanceNorm(net, tensor(net, [4], name="flat")), ValueError,
     "InstanceNorm instance: feature_input must have dimensions [C, spatial...] with at least one spatial dimension"),
    (lambda net, x: BatchNormalization(net, x, 0.0), ValueError,
     "BatchNormalization instance: exponential_running_average_factor must satisfy 0 < factor <= 1. factor: 0.000000"),
    (lambda net, x: BatchNormalization(net, x, 1.5, 0.0), ValueError,
     "BatchNormalization instance: exponential_running_average_factor must satisfy 0 < factor <= 1. factor: 1.500000"),
    (lambda net, x: BatchNormalization(net, x, epsilon=-1), ValueError,
     "BatchNormalization instance: epsilon must be > 0. epsilon: -1.000000"),
])
def test_refusals(net, build, error, message):
    x = tensor(net, [4, 8])
    before = layer_count(net)
    with pytest.raises(error) as failure:
        build(net, x)
    assert str(failure.value).startswith(message), str(failure.value)
    # Only network inputs: the refused layer was not added (a build may declare one more input).
    assert layer_count(net) - before <= 1
    assert {layer["layer_type"] for layer in json.loads(net.get_architecture_json())["layers"]} == {"network_input"}


@pytest.mark.parametrize("build", [
    lambda net, x: LayerNorm(net, x, parameter_data_type=None),
    lambda net, x: InstanceNorm(net, kavo.RaggedTensor(DataType.fp32, [2], 2, 4)),
    lambda net, x: BatchNormalization(net, x, None),
    lambda net, x: LayerNorm(net, x, weights_optimizer=3),
])
def test_typed_arguments_are_refused_by_the_dispatcher(net, build):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        build(net, tensor(net, [4, 8]))


def test_rms_norm_epilogue_inputs(net):
    x = tensor(net, [4, 8])
    bias = tensor(net, [4, 8], name="bias")
    epilogue = RMSNorm.epilogue_input() + RMSNorm.epilogue_aux_input("bias")
    layer = RMSNorm(net, x, epilogue=epilogue, epilogue_inputs={"bias": bias})
    assert layer.get_feature_output().get_dimensions() == [4, 8]
    tokens = ragged(net, (4,))
    other = ragged(net, (4,), name="other")
    with pytest.raises(ValueError, match="^RMSNorm instance: epilogue input bias must share the exact row partition"):
        RMSNorm(net, tokens, epilogue=epilogue, epilogue_inputs={"bias": other})
    with pytest.raises(ValueError, match="^RMSNorm instance: with a ragged feature_input every epilogue input must be a kavo.RaggedTensor"):
        RMSNorm(net, tokens, epilogue=epilogue, epilogue_inputs={"bias": bias})
    node = json.loads(physical.outputs({"y": RMSNorm.epilogue_input()}).to_json())["expression"]["nodes"][0]
    assert node == {"attributes": {"name": "__rms_norm_epilogue_input"}, "op": "input"}
    with pytest.raises(TypeError, match=r"^RMSNorm\.epilogue_input\(\) argument 'output_dtype': expected kavo.DataType or None, got str$"):
        RMSNorm.epilogue_input("bf16")


# ---------------------------------------------------------------- computation


def run_dense(build, shape, dtype=DataType.fp32, seed=0):
    net = kavo.Network("dense")
    x = tensor(net, list(shape), dtype)
    layer = build(net, x)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    values = np.random.default_rng(seed).standard_normal((BATCH,) + tuple(shape)) * 2 + 0.5
    placed = net.place(BATCH)
    return layer, placed, values, infer(placed, {"x": (values, dtype)})["y"]


@pytest.mark.parametrize("shape, normalized, dtype, tolerance", [
    ((4, 8), None, DataType.fp32, 1e-5),
    ((4, 8), [4, 8], DataType.fp32, 1e-5),
    ((2, 3, 5), [3, 5], DataType.fp16, 5e-3),
])
def test_layer_norm_inference(shape, normalized, dtype, tolerance):
    layer, placed, x, y = run_dense(lambda net, x: LayerNorm(net, x, normalized, epsilon=1e-3, weights_initializer=INIT,
                                                             biases_initializer=INIT), shape, dtype)
    rank = len(normalized) if normalized else 1
    if dtype == DataType.fp16:
        x = x.astype(np.float16).astype(np.float64)
    expected = layer_norm(x, parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases"), rank, 1e-3)
    np.testing.assert_allclose(y, expected, rtol=tolerance, atol=tolerance)


def test_rms_norm_inference_with_an_epilogue():
    net = kavo.Network("rms")
    x = tensor(net, [3, 6])
    bias = tensor(net, [3, 6], name="bias")
    epilogue = physical.Expression.swish(RMSNorm.epilogue_input() + RMSNorm.epilogue_aux_input("bias"))
    layer = RMSNorm(net, x, epsilon=1e-4, weights_initializer=INIT, epilogue=epilogue, epilogue_inputs={"bias": bias})
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    rng = np.random.default_rng(1)
    xv, bv = rng.standard_normal((BATCH, 3, 6)), rng.standard_normal((BATCH, 3, 6))
    placed = net.place(BATCH)
    y = infer(placed, {"x": xv, "bias": bv})["y"]
    z = rms_norm(xv, parameter_value(layer, placed, "weights"), 1, 1e-4) + bv
    expected = z / (1 + np.exp(-z))
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)


def test_instance_norm_inference():
    layer, placed, x, y = run_dense(lambda net, x: InstanceNorm(net, x, 1e-4, weights_initializer=INIT, biases_initializer=INIT),
                                    (3, 4, 5))
    expected = instance_norm(x, parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases"), 1e-4)
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)


LENGTHS = [3, 0, 5, 1]
CAPACITY = 12
OFFSETS = np.concatenate([[0], np.cumsum(LENGTHS)]).astype(np.uint32)


def packed(trailing, seed):
    values = np.full((CAPACITY,) + tuple(trailing), np.nan)
    values[:sum(LENGTHS)] = np.random.default_rng(seed).standard_normal((sum(LENGTHS),) + tuple(trailing)) * 3
    return values


@pytest.mark.parametrize("cls", [LayerNorm, RMSNorm])
def test_ragged_normalization_reads_only_active_tokens(cls):
    net = kavo.Network("ragged")
    tokens = RaggedNetworkInput(net, "x", DataType.fp32, [2, 4], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    layer = cls(net, tokens, [2, 4], epsilon=1e-3, weights_initializer=INIT)
    RaggedNetworkOutput(net, "y", layer.get_feature_output())
    values = packed((2, 4), 2)
    placed = net.place(len(LENGTHS))
    result = placed.infer({"x": physical.PhysicalRaggedTensor(cpu_tensor(values), cpu_tensor(OFFSETS, DataType.uint32))})["y"]
    weights = parameter_value(layer, placed, "weights")
    active = values[:sum(LENGTHS)]
    expected = np.zeros((CAPACITY, 2, 4))
    expected[:sum(LENGTHS)] = (layer_norm(active, weights, parameter_value(layer, placed, "biases"), 2, 1e-3) if cls is LayerNorm
                               else rms_norm(active, weights, 2, 1e-3))
    np.testing.assert_array_equal(result.offsets.numpy(), OFFSETS)
    np.testing.assert_allclose(result.values.numpy(), expected, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------- gradients


class UpstreamModel:
    """x -> FullyConnected (last axis) -> layer -> BinaryCrossEntropy; the FullyConnected's gradients check
    the error the layer sends to its input."""

    def __init__(self, shape, build, parameter_names, batch=BATCH):
        self.batch = batch
        self.net = net = kavo.Network("gradients")
        self.shape = list(shape)
        x = tensor(net, self.shape[:-1] + [3])
        self.first = FullyConnected(net, x, self.shape[-1], activation=None, preserve_prefix_dimensions=True,
                                    weights_initializer=INIT, biases_initializer=INIT)
        self.layer = build(net, self.first.get_feature_output())
        labels = tensor(net, self.shape, name="labels")
        BinaryCrossEntropy(net, self.layer.get_feature_output(), labels)
        NetworkOutput(net, "y", self.layer.get_feature_output(), DataType.fp32)
        self.placed = net.place(batch)
        self.names = [("first", "weights"), ("first", "biases")] + [("layer", name) for name in parameter_names]
        self.values = {key: parameter_value(getattr(self, key[0]), self.placed, key[1]) for key in self.names}

    def set_value(self, name, values):
        """Writes one of the layer's parameters."""
        target = self.layer.get_bound_parameter(self.placed, name).get_tensor(0)
        stream = Stream(target.get_placement())
        target.copy_from_async(cpu_tensor(values), stream)
        stream.synchronize()
        self.values["layer", name] = parameter_value(self.layer, self.placed, name)

    def check(self, forward, seed, valid=None):
        valid = self.batch if valid is None else valid
        rng = np.random.default_rng(seed)
        x = rng.standard_normal([self.batch] + self.shape[:-1] + [3])
        labels = (rng.random([self.batch] + self.shape) > 0.5).astype(np.float64)
        fed = x.copy()
        fed[valid:] = 1e30  # padding of a partial batch may hold anything
        outputs = train_step(self.placed, {"x": fed, "labels": labels}, num_valid_examples=valid)

        def full(values):
            hidden = x[:valid] @ values["first", "weights"] + values["first", "biases"]
            return forward(hidden, values)

        np.testing.assert_allclose(outputs["y"][:valid], full(self.values), rtol=1e-5, atol=1e-5)
        for key in self.names:
            expected = finite_difference(lambda candidate: objective(full({**self.values, key: candidate}), labels[:valid]),
                                         self.values[key])
            np.testing.assert_allclose(parameter_gradient(getattr(self, key[0]), self.placed, key[1]), expected, rtol=2e-3,
                                       atol=2e-5, err_msg=str(key))


@pytest.mark.parametrize("shape, build, names, forward", [
    ((2, 5), lambda net, x: LayerNorm(net, x, epsilon=1e-3, weights_initializer=INIT, biases_initializer=INIT),
     ["weights", "biases"], lambda h, v: layer_norm(h, v["layer", "weights"], v["layer", "biases"], 1, 1e-3)),
    ((2, 5), lambda net, x: LayerNorm(net, x, [2, 5], epsilon=1e-3, weights_initializer=INIT, biases_initializer=INIT),
     ["weights", "biases"], lambda h, v: layer_norm(h, v["layer", "weights"], v["layer", "biases"], 2, 1e-3)),
    ((2, 5), lambda net, x: RMSNorm(net, x, epsilon=1e-3, weights_initializer=INIT), ["weights"],
     lambda h, v: rms_norm(h, v["layer", "weights"], 1, 1e-3)),
    # Widths around the vector lengths, where the fused gradient kernels change from lanes to tails.
    ((9,), lambda net, x: LayerNorm(net, x, epsilon=1e-3, weights_initializer=INIT, biases_initializer=INIT),
     ["weights", "biases"], lambda h, v: layer_norm(h, v["layer", "weights"], v["layer", "biases"], 1, 1e-3)),
    ((17,), lambda net, x: LayerNorm(net, x, epsilon=1e-3, weights_initializer=INIT, biases_initializer=INIT),
     ["weights", "biases"], lambda h, v: layer_norm(h, v["layer", "weights"], v["layer", "biases"], 1, 1e-3)),
    ((3, 17), lambda net, x: RMSNorm(net, x, epsilon=1e-3, weights_initializer=INIT), ["weights"],
     lambda h, v: rms_norm(h, v["layer", "weights"], 1, 1e-3)),
    ((2, 3, 4), lambda net, x: InstanceNorm(net, x, 1e-3, weights_initializer=INIT, biases_initializer=INIT),
     ["weights", "biases"], lambda h, v: instance_norm(h, v["layer", "weights"], v["layer", "biases"], 1e-3)),
])
def test_gradients_match_finite_differences(shape, build, names, forward):
    UpstreamModel(shape, build, names).check(forward, seed=3)


@pytest.mark.parametrize("shape, valid", [((2, 3, 4), BATCH), ((5,), BATCH), ((2, 3, 4), 2), ((3, 5, 7), BATCH), ((3, 5, 7), 1)])
def test_batch_normalization_trains_on_batch_statistics(shape, valid):
    factor, epsilon = 0.25, 1e-3

    model = UpstreamModel(shape, lambda net, x: BatchNormalization(net, x, factor, epsilon), ["weights", "biases"])

    def forward(hidden, values):
        mean, variance, _ = batch_statistics(hidden)
        return batch_norm(hidden, values["layer", "weights"], values["layer", "biases"], mean, variance, epsilon)

    model.check(forward, seed=4, valid=valid)
    # One training pass moved the running statistics by the factor from (0, 1) towards the batch's.
    rng = np.random.default_rng(4)
    x = rng.standard_normal([BATCH] + list(shape[:-1]) + [3])[:valid]
    hidden = x @ model.values["first", "weights"] + model.values["first", "biases"]
    mean, _, unbiased = batch_statistics(hidden)
    np.testing.assert_allclose(parameter_value(model.layer, model.placed, "running_mean"), factor * mean, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(parameter_value(model.layer, model.placed, "running_variance"), (1 - factor) + factor * unbiased,
                               rtol=1e-5, atol=1e-6)


# The scale and shift in the batch statistics' pass and their gradients in the gradient's pass, at
# odd channel counts, one channel, cells per channel around the vector widths (1, 9, 17, 23, 71),
# batch 1, padded examples, and with the layer frozen (the scale folded, no parameter gradients).
@pytest.mark.parametrize("shape, batch, valid, frozen", [
    ((5, 3, 7), 3, 3, False),
    ((1, 17), 3, 3, False),
    ((7, 9), 1, 1, False),
    ((3, 2, 8), 4, 2, False),
    ((3, 71), 2, 2, False),
    ((6,), 4, 3, False),
    ((3, 23), 2, 2, True),
    ((5, 3, 7), 3, 1, True),
])
def test_batch_normalization_with_a_learned_scale_and_shift(shape, batch, valid, frozen):
    epsilon = 1e-3
    model = UpstreamModel(shape, lambda net, x: BatchNormalization(net, x, 0.5, epsilon), [] if frozen else ["weights", "biases"],
                          batch)
    if frozen:
        model.layer.freeze_training()
    rng = np.random.default_rng(11)
    model.set_value("weights", rng.uniform(0.5, 2.0, shape[0]) * rng.choice([-1, 1], shape[0]))
    model.set_value("biases", rng.uniform(-1, 1, shape[0]))

    def forward(hidden, values):
        mean, variance, _ = batch_statistics(hidden)
        return batch_norm(hidden, values["layer", "weights"], values["layer", "biases"], mean, variance, epsilon)

    model.check(forward, seed=12, valid=valid)


# Runs of 5 cells (a vector's tail alone) and of 2100 (past a block of the blocked sums).
@pytest.mark.parametrize("dtype, cells", [(DataType.fp64, 5), (DataType.fp32, 5), (DataType.fp32, 2100)])
def test_batch_normalization_parameter_gradients_in_each_lane_type(dtype, cells):
    # x [4, 3, cells] straight into the layer: its output and the scale's and shift's gradients
    # (the stages fold the fp32 path; fp64 data with the fp32 parameters takes the general one).
    net = kavo.Network("lanes")
    x = tensor(net, [3, cells], dtype)
    labels = tensor(net, [3, cells], name="labels")
    layer = BatchNormalization(net, x, 0.5, 1e-3)
    BinaryCrossEntropy(net, layer.get_feature_output(), labels)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp64)
    placed = net.place(4)
    rng = np.random.default_rng(15)
    # The parameters are fp32 whatever the data.
    weights, biases = (rng.uniform(0.5, 2.0, 3).astype(np.float32).astype(np.float64),
                       rng.uniform(-1, 1, 3).astype(np.float32).astype(np.float64))
    for name, values in (("weights", weights), ("biases", biases)):
        target = layer.get_bound_parameter(placed, name).get_tensor(0)
        stream = Stream(target.get_placement())
        target.copy_from_async(cpu_tensor(values), stream)
        stream.synchronize()
    xv, lv = rng.standard_normal((4, 3, cells)) * 2 + 1, (rng.random((4, 3, cells)) > 0.5).astype(np.float64)
    y = train_step(placed, {"x": (xv, dtype), "labels": lv})["y"]
    fed = xv.astype(np.float64 if dtype == DataType.fp64 else np.float32).astype(np.float64)
    mean, variance, _ = batch_statistics(fed)
    tolerance = 1e-10 if dtype == DataType.fp64 else 1e-5
    np.testing.assert_allclose(y, batch_norm(fed, weights, biases, mean, variance, 1e-3), rtol=tolerance, atol=tolerance)
    for name, values in (("weights", weights), ("biases", biases)):
        def loss(candidate):
            w, b = (candidate, biases) if name == "weights" else (weights, candidate)
            return objective(batch_norm(fed, w, b, mean, variance, 1e-3), lv)
        np.testing.assert_allclose(parameter_gradient(layer, placed, name), finite_difference(loss, values), rtol=1e-4,
                                   atol=1e-6, err_msg=name)


# The per-channel scale and shift applied by the row kernels (forward) and the scale taken into
# the gradient's rows, at odd and single channel counts, rows around the vector widths, batch 1,
# one and two spatial axes, and with the layer frozen.
@pytest.mark.parametrize("shape, batch, frozen", [
    ((5, 1, 17), 3, False),
    ((1, 9), 3, False),
    ((3, 2, 9), 1, False),
    ((7, 23), 2, False),
    ((4, 3, 5), 2, True),
])
def test_instance_norm_with_a_learned_scale_and_shift(shape, batch, frozen):
    epsilon = 1e-3
    model = UpstreamModel(shape, lambda net, x: InstanceNorm(net, x, epsilon, weights_initializer=INIT, biases_initializer=INIT),
                          [] if frozen else ["weights", "biases"], batch)
    if frozen:
        model.layer.freeze_training()
    rng = np.random.default_rng(13)
    model.set_value("weights", rng.uniform(0.5, 2.0, shape[0]) * rng.choice([-1, 1], shape[0]))
    model.set_value("biases", rng.uniform(-1, 1, shape[0]))
    model.check(lambda h, v: instance_norm(h, v["layer", "weights"], v["layer", "biases"], epsilon), seed=14)


def test_batch_normalization_inference_uses_the_running_statistics():
    net = kavo.Network("batchnorm")
    x = tensor(net, [2, 3])
    labels = tensor(net, [2, 3], name="labels")
    layer = BatchNormalization(net, x, 0.5, 1e-3)
    BinaryCrossEntropy(net, layer.get_feature_output(), labels)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    layer.freeze_training()  # no learning: only the running statistics move
    placed = net.place(4)
    rng = np.random.default_rng(5)
    batches = [rng.standard_normal((4, 2, 3)) * 3 + 1 for _ in range(3)]
    running_mean, running_variance = np.zeros(2), np.ones(2)
    for batch in batches:
        train_step(placed, {"x": batch, "labels": np.ones((4, 2, 3))})
        mean, _, unbiased = batch_statistics(batch)
        running_mean = 0.5 * running_mean + 0.5 * mean
        running_variance = 0.5 * running_variance + 0.5 * unbiased
    np.testing.assert_allclose(parameter_value(layer, placed, "running_mean"), running_mean, rtol=1e-5)
    np.testing.assert_allclose(parameter_value(layer, placed, "running_variance"), running_variance, rtol=1e-5)
    probe = rng.standard_normal((4, 2, 3))
    y = infer(placed, {"x": probe, "labels": np.ones((4, 2, 3))})["y"]
    np.testing.assert_allclose(y, batch_norm(probe, np.ones(2), np.zeros(2), running_mean, running_variance, 1e-3), rtol=1e-5,
                               atol=1e-5)
    # Inference leaves the running statistics alone.
    np.testing.assert_allclose(parameter_value(layer, placed, "running_mean"), running_mean, rtol=1e-5)


# ---------------------------------------------------------------- saving and loading


def test_every_normalization_survives_saving_and_loading(tmp_path):
    def build(net):
        x = tensor(net, [3, 4, 5])
        bias = tensor(net, [3, 4, 5], name="bias")
        rms = RMSNorm(net, x, [4, 5], weights_initializer=INIT, epilogue=RMSNorm.epilogue_input() * RMSNorm.epilogue_aux_input("bias"),
                      epilogue_inputs={"bias": bias})
        norm = LayerNorm(net, rms.get_feature_output(), biases_initializer=INIT)
        instance = InstanceNorm(net, norm.get_feature_output(), weights_initializer=INIT)
        batch = BatchNormalization(net, instance.get_feature_output(), 0.3, 1e-2)
        NetworkOutput(net, "y", batch.get_feature_output(), DataType.fp32)
        tokens = RaggedNetworkInput(net, "r", DataType.fp32, [4], max_total_values=CAPACITY, batch_size=len(LENGTHS))
        RaggedNetworkOutput(net, "yr", RMSNorm(net, LayerNorm(net, tokens).get_feature_output()).get_feature_output())

    rng = np.random.default_rng(6)
    inputs = {"x": rng.standard_normal((4, 3, 4, 5)), "bias": rng.standard_normal((4, 3, 4, 5))}

    def run(net):
        kavo._kavo._testing.set_parameter_initialization_seed(net, 21)
        placed = net.place(4)
        batch = {name: cpu_tensor(value) for name, value in inputs.items()}
        batch["r"] = physical.PhysicalRaggedTensor(cpu_tensor(packed((4,), 7)), cpu_tensor(OFFSETS, DataType.uint32))
        results = placed.infer(batch)
        return results["y"].numpy().copy(), results["yr"].values.numpy().copy()

    net = kavo.Network("saved")
    build(net)
    before = run(net)
    net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    after = run(loaded)
    assert [layer["layer_type"] for layer in json.loads(loaded.get_architecture_json())["layers"]] == [
        layer["layer_type"] for layer in json.loads(net.get_architecture_json())["layers"]]
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("cls", [LayerNorm, RMSNorm])
def test_ragged_normalization_gradients(cls):
    # x -> per-token projection (a causal Convolution1d of width 1) -> norm -> padded dense -> loss:
    # the projection's gradients check the error the norm sends back over the active tokens.
    net = kavo.Network("ragged gradients")
    tokens = RaggedNetworkInput(net, "x", DataType.fp32, [3], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                                max_values_per_row=5)
    projection = Convolution1d(net, tokens, 4, 1, padding="causal", activation=None, weights_initializer=INIT,
                               biases_initializer=INIT)
    kwargs = {"biases_initializer": INIT} if cls is LayerNorm else {}
    norm = cls(net, projection.get_feature_output(), epsilon=1e-3, weights_initializer=INIT, **kwargs)
    dense = RaggedToPaddedDense(net, norm.get_feature_output()).get_feature_output()
    labels = tensor(net, dense.get_dimensions(), name="labels")
    BinaryCrossEntropy(net, dense, labels)
    placed = net.place(len(LENGTHS))
    owners = {"projection": projection, "norm": norm}
    names = [("projection", "weights"), ("projection", "biases"), ("norm", "weights")] + (
        [("norm", "biases")] if cls is LayerNorm else [])
    values = {key: parameter_value(owners[key[0]], placed, key[1]) for key in names}
    inputs = packed((3,), 8)
    label_values = (np.random.default_rng(9).random([len(LENGTHS)] + dense.get_dimensions()) > 0.5).astype(np.float64)

    def forward(v):
        hidden = ragged_causal_convolution(inputs, OFFSETS, v["projection", "weights"], v["projection", "biases"])
        active = hidden[:sum(LENGTHS)]
        normalized = (layer_norm(active, v["norm", "weights"], v["norm", "biases"], 1, 1e-3) if cls is LayerNorm
                      else rms_norm(active, v["norm", "weights"], 1, 1e-3))
        padded = np.zeros([len(LENGTHS)] + dense.get_dimensions())
        for row, (start, end) in enumerate(zip(OFFSETS[:-1], OFFSETS[1:])):
            padded[row, :end - start] = normalized[start:end]
        return padded

    batch = {"x": physical.PhysicalRaggedTensor(cpu_tensor(inputs), cpu_tensor(OFFSETS, DataType.uint32)),
             "labels": cpu_tensor(label_values)}
    kavo._kavo._testing.train_step(placed, batch)
    for key in names:
        expected = finite_difference(lambda candidate: objective(forward({**values, key: candidate}), label_values), values[key])
        np.testing.assert_allclose(parameter_gradient(owners[key[0]], placed, key[1]), expected, rtol=2e-3, atol=2e-5,
                                   err_msg=str(key))


def test_ragged_rms_norm_with_a_ragged_epilogue_input():
    net = kavo.Network("ragged epilogue")
    tokens = RaggedNetworkInput(net, "x", DataType.fp32, [4], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    shift = RaggedNetworkInput(net, "shift", DataType.fp32, [4], partition=tokens)
    layer = RMSNorm(net, tokens, weights_initializer=INIT, epilogue=RMSNorm.epilogue_input() - RMSNorm.epilogue_aux_input("shift"),
                    epilogue_inputs={"shift": shift})
    RaggedNetworkOutput(net, "y", layer.get_feature_output())
    placed = net.place(len(LENGTHS))
    values, shifts = packed((4,), 10), packed((4,), 11)
    offsets = cpu_tensor(OFFSETS, DataType.uint32)
    result = placed.infer({"x": physical.PhysicalRaggedTensor(cpu_tensor(values), offsets),
                           "shift": physical.PhysicalRaggedTensor(cpu_tensor(shifts), offsets)})["y"]
    total = sum(LENGTHS)
    expected = np.zeros((CAPACITY, 4))
    expected[:total] = rms_norm(values[:total], parameter_value(layer, placed, "weights"), 1, 1e-5) - shifts[:total]
    np.testing.assert_allclose(result.values.numpy(), expected, rtol=1e-5, atol=1e-5)
