import copy
import json
import math

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.constraints import MaxParameterConstraint, MinParameterConstraint
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy
from network_helpers import cpu_tensor, finite_difference, infer, parameter_gradient, parameter_value, train_step

erf = np.vectorize(math.erf)


def gelu(z):
    return z * 0.5 * (1 + erf(z / math.sqrt(2)))


def gelu_derivative(z):
    return 0.5 * (1 + erf(z / math.sqrt(2))) + z * np.exp(-z * z / 2) / math.sqrt(2 * math.pi)


@pytest.fixture
def net():
    return kavo.Network("fc")


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


# ---------------------------------------------------------------- construction


def test_defaults(net):
    x = NetworkInput(net, "x", [6], DataType.fp32).get_feature_output()
    layer = FullyConnected(net, x, 8)
    output = layer.get_feature_output()
    assert isinstance(output, kavo.Tensor) and output.get_dimensions() == [8]
    assert FullyConnected.__module__ == "kavo.layers" and issubclass(FullyConnected, kavo.layers.TrainableLayer)
    assert FullyConnected.__doc__.startswith("\nFully connected layer.")
    assert layer.get_weights_data_type() is layer.get_compute_data_type() is layer.get_output_data_type() is DataType.fp32
    assert not layer.get_use_ragged() and not layer.get_use_residual() and layer.get_residual_input() is None
    assert layer.get_output_dropout_probability() == 0.0
    assert [p.name for p in layer.get_parameters()] == ["weights", "biases"]
    assert json.loads(net.get_architecture_json())["layers"][1]["activation"]["layer_type"] == "gelu"
    assert net.get_num_trainable_layers() == 1
    assert [r.parameter_name for r in net.get_trainable_parameter_references()] == ["weights", "biases"]


def test_options_are_kept(net):
    x = NetworkInput(net, "x", [2, 3, 5], DataType.fp16).get_feature_output()
    residual = NetworkInput(net, "r", [2, 3, 4], DataType.fp32).get_feature_output()
    layer = FullyConnected(net, x, 4, has_bias=False, activation=None, preserve_prefix_dimensions=True,
                           weights_data_type=DataType.fp32, output_data_type=DataType.fp32, output_dropout_probability=0,
                           output_dropout_seed=11, residual_input=residual)
    assert layer.get_feature_output().get_dimensions() == [2, 3, 4]
    assert layer.get_weights_data_type() is DataType.fp32 and layer.get_compute_data_type() is DataType.fp16
    assert layer.get_output_dropout_seed() == 11 and layer.get_use_residual() and layer.get_residual_input() == residual
    assert [p.name for p in layer.get_parameters()] == ["weights"]
    assert json.loads(layer.get_parameters()[0].get_architecture_json())["shape"] == [5, 4]
    flattened = FullyConnected(net, x, 4, activation="__kavo_default_activation__")
    assert flattened.get_feature_output().get_dimensions() == [4]
    assert json.loads(flattened.get_parameters()[0].get_architecture_json())["shape"] == [30, 4]


def test_ragged_input(net):
    ragged = kavo.layers.RaggedNetworkInput(net, "tokens", DataType.fp32, [6], max_total_values=10, batch_size=2)
    layer = FullyConnected(net, ragged, 3, activation=None)
    assert layer.get_use_ragged()
    output = layer.get_feature_output()
    assert isinstance(output, kavo.RaggedTensor) and output.trailing_dimensions == [3]
    assert output.offsets == ragged.offsets


def test_constraints_and_initializers_are_copied(net):
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    given = MaxParameterConstraint(0.5)
    layer = FullyConnected(net, x, 2, weights_constraints=given, biases_constraints=[MinParameterConstraint(-1), given])
    weights, biases = layer.get_parameters()
    assert [type(c) for c in weights.get_constraints()] == [MaxParameterConstraint]
    assert weights.get_constraints()[0] is not given
    assert [c.constraint_type for c in biases.get_constraints()] == ["min", "max"]
    assert not FullyConnected(net, x, 2, weights_constraints=()).get_parameters()[0].has_constraints()


CONSTRUCTION_ERRORS = [
    ({"num_output_features": 0}, ValueError, "FullyConnected instance: num_output_features must be > 0."),
    ({"feature_input": 3}, TypeError, "FullyConnected feature_input must be kavo.Tensor or kavo.RaggedTensor."),
    ({"activation": "relu"}, TypeError, "FullyConnected() argument 'activation': expected kavo.activations.Activation or None, got str"),
    ({"activation": 3}, TypeError, "FullyConnected() argument 'activation': expected kavo.activations.Activation or None, got int"),
    ({"epilogue_inputs": [1]}, TypeError,
     "FullyConnected() argument 'epilogue_inputs': expected dict[str, kavo.Tensor | kavo.RaggedTensor] or None, got list"),
    ({"epilogue_inputs": {1: None}}, TypeError, "FullyConnected() argument 'epilogue_inputs' key[0]: expected str, got int"),
    ({"epilogue_inputs": {"bias": 3}}, TypeError,
     "FullyConnected() argument 'epilogue_inputs'[bias]: expected kavo.Tensor or kavo.RaggedTensor, got int"),
    ({"epilogue": 3}, TypeError, "FullyConnected() argument 'epilogue': expected kavo.physical.Expression or None, got int"),
    ({"weights_data_type": "fp16"}, TypeError,
     "FullyConnected() argument 'weights_data_type': expected kavo.DataType or None, got str"),
    ({"output_data_type": 11}, TypeError, "FullyConnected() argument 'output_data_type': expected kavo.DataType or None, got int"),
    ({"residual_input": 3}, TypeError, "FullyConnected residual_input must be kavo.Tensor, kavo.RaggedTensor, or None."),
    ({"weights_constraints": "abc"}, TypeError,
     "FullyConnected() argument 'weights_constraints': expected kavo.constraints.ParameterConstraint, sequence of "
     "constraints, or None, got str"),
    ({"weights_constraints": 3}, TypeError,
     "FullyConnected() argument 'weights_constraints': expected kavo.constraints.ParameterConstraint, sequence of "
     "constraints, or None, got int"),
    ({"weights_constraints": [MaxParameterConstraint(1), None]}, ValueError,
     "FullyConnected() argument 'weights_constraints' may not contain None"),
    ({"biases_constraints": [MaxParameterConstraint(1), 3]}, TypeError,
     "FullyConnected() argument 'biases_constraints'[1]: expected kavo.constraints.ParameterConstraint, got int"),
    ({"output_dropout_probability": 1.0}, ValueError,
     "FullyConnected instance: output_dropout_probability must be in [0, 1), but it is 1.000000."),
    ({"output_dropout_probability": -0.5}, ValueError,
     "FullyConnected instance: output_dropout_probability must be in [0, 1), but it is -0.500000."),
    ({"weights_data_type": DataType.int32}, ValueError,
     "FullyConnected instance: weights_data_type must be fp32, fp16 or bf16, but it is int32."),
    ({"compute_data_type": DataType.fp64}, ValueError,
     "FullyConnected instance: compute_data_type must be fp32, tf32, fp16 or bf16, but it is fp64."),
    ({"weights_data_type": DataType.fp16, "compute_data_type": DataType.tf32}, ValueError,
     "FullyConnected instance: tf32 compute requires fp32 feature_input and weights."),
    ({"epilogue_inputs": {"bias": "x"}}, ValueError, "FullyConnected instance: epilogue_inputs were given without an epilogue expression."),
    ({"epilogue_inputs": {"__bias": "x"}}, ValueError,
     'FullyConnected epilogue auxiliary input name __bias is reserved: names starting with "__" belong to the framework.'),
]


@pytest.mark.parametrize("overrides, kind, message", CONSTRUCTION_ERRORS)
def test_construction_errors_leave_the_network_untouched(net, overrides, kind, message):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    arguments = {"network": net, "feature_input": x, "num_output_features": 4}
    for name, value in overrides.items():
        if value == "x":
            value = x
        elif isinstance(value, dict):
            value = {key: x if item == "x" else item for key, item in value.items()}
        arguments[name] = value
    before = layer_count(net)
    with pytest.raises(kind) as error:
        FullyConnected(**arguments)
    assert str(error.value) == message
    assert layer_count(net) == before and net.get_num_trainable_layers() == 0


def test_more_construction_errors(net, raises_check):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    wrong = NetworkInput(net, "r", [5], DataType.fp32).get_feature_output()
    with pytest.raises(ValueError, match="^FullyConnected instance: residual_input must have the layer's output data type"):
        FullyConnected(net, x, 4, residual_input=wrong)
    values = NetworkInput(net, "v", [10, 2, 3], DataType.fp32).get_feature_output()
    offsets = NetworkInput(net, "o", [3], DataType.uint32).get_feature_output()
    with raises_check("values.getDimensions().size() == 2", "featureInput"):
        FullyConnected(net, kavo.RaggedTensor(values, offsets), 4)
    ragged = kavo.layers.RaggedNetworkInput(net, "tokens", DataType.fp32, [6], max_total_values=10, batch_size=2)
    with pytest.raises(ValueError, match="^FullyConnected instance: ragged feature inputs require preserve_prefix_dimensions.$"):
        FullyConnected(net, ragged, 4, preserve_prefix_dimensions=False)
    assert net.get_num_trainable_layers() == 0


@pytest.mark.parametrize("overrides", [{"num_output_features": -1}, {"num_output_features": 2**32}, {"has_bias": 1},
                                       {"preserve_prefix_dimensions": 1}, {"output_dropout_probability": None},
                                       {"weights_initializer": 3}, {"biases_optimizer": 3}, {"output_dropout_seed": 1.5}])
def test_arguments_of_the_wrong_kind(net, overrides):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    arguments = {"network": net, "feature_input": x, "num_output_features": 4, **overrides}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        FullyConnected(**arguments)


def test_copies_share_switches(net):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    layer = FullyConnected(net, x, 4, output_dropout_probability=0.25)
    other = copy.copy(layer)
    assert other.get_id() == layer.get_id() and other.get_output_dropout_seed() == layer.get_output_dropout_seed()
    layer.set_training_dropout_enabled(False)
    assert not other.is_training_dropout_enabled()
    net.set_training_dropout_enabled(True)
    assert layer.is_training_dropout_enabled() and net.get_num_training_dropout_controllable_layers() == 1
    other.freeze_training()
    assert layer.is_training_frozen()
    assert net.get_trainable_parameter_references() == [] and len(net.get_trainable_parameter_references(False)) == 2
    net.unfreeze_training()
    assert not other.is_training_frozen()


# ---------------------------------------------------------------- inference


def place_one_layer(input_shape, input_type=DataType.fp32, batch=3, **options):
    network = kavo.Network("infer")
    x = NetworkInput(network, "x", input_shape, input_type).get_feature_output()
    residual = None
    if options.pop("residual", False):
        residual = NetworkInput(network, "r", options.pop("residual_shape"), options.get("output_data_type", input_type))
        options["residual_input"] = residual.get_feature_output()
    layer = FullyConnected(network, x, options.pop("outputs", 5), weights_initializer=UniformRandom(-0.5, 0.5),
                           biases_initializer=UniformRandom(-0.5, 0.5), **options)
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    return layer, network.place(batch)


@pytest.mark.parametrize("input_shape, options", [
    ([7], {"activation": None}),
    ([7], {}),
    ([7], {"activation": None, "has_bias": False}),
    ([2, 3, 4], {"activation": None}),
    ([2, 3, 4], {"activation": None, "preserve_prefix_dimensions": True}),
    ([4], {"activation": None, "residual": True, "residual_shape": [5]}),
])
def test_inference_matches_numpy(input_shape, options):
    preserve = options.get("preserve_prefix_dimensions", False)
    gelu_on = "activation" not in options
    has_bias = options.get("has_bias", True)
    layer, placed = place_one_layer(input_shape, **dict(options))
    rng = np.random.default_rng(0)
    x = rng.standard_normal([3] + input_shape).astype(np.float32)
    inputs = {"x": x}
    w = parameter_value(layer, placed, "weights")
    z = (x.reshape(-1, input_shape[-1]) if preserve else x.reshape(3, -1)) @ w
    if has_bias:
        z = z + parameter_value(layer, placed, "biases")
    if gelu_on:
        z = gelu(z)
    if options.get("residual"):
        r = rng.standard_normal((3, 5)).astype(np.float32)
        inputs["r"] = r
        z = z + r
    expected = z.reshape([3] + input_shape[:-1] + [5]) if preserve else z
    np.testing.assert_allclose(infer(placed, inputs)["y"], expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("input_type, options, tolerance", [
    (DataType.fp16, {}, 2e-3),
    (DataType.bf16, {}, 2e-2),
    (DataType.fp16, {"weights_data_type": DataType.fp32, "output_data_type": DataType.fp32}, 1e-5),
    (DataType.fp32, {"compute_data_type": DataType.tf32}, 3e-3),
    (DataType.fp32, {"output_data_type": DataType.fp16}, 2e-3),
])
def test_inference_in_other_data_types(input_type, options, tolerance):
    layer, placed = place_one_layer([16], input_type, activation=None, **options)
    from network_helpers import NUMPY_TYPES
    rng = np.random.default_rng(1)
    x = rng.standard_normal((3, 16)).astype(NUMPY_TYPES[input_type]).astype(np.float64)
    expected = x @ parameter_value(layer, placed, "weights") + parameter_value(layer, placed, "biases")
    np.testing.assert_allclose(infer(placed, {"x": (x, input_type)})["y"], expected, rtol=tolerance, atol=tolerance)


def ragged_batch(values, offsets):
    return kavo.physical.PhysicalRaggedTensor(cpu_tensor(values), cpu_tensor(np.asarray(offsets, np.uint32), DataType.uint32))


def test_ragged_inference_covers_the_active_prefix(net):
    ragged = kavo.layers.RaggedNetworkInput(net, "tokens", DataType.fp32, [6], max_total_values=10, batch_size=2)
    layer = FullyConnected(net, ragged, 3, activation=kavo.activations.Relu(), biases_initializer=UniformRandom(0.5, 0.5))
    kavo.layers.RaggedNetworkOutput(net, "y", layer.get_feature_output())
    placed = net.place(2)
    values = np.random.default_rng(5).standard_normal((10, 6))
    out = placed.infer({"tokens": ragged_batch(values, [0, 3, 7])})["y"]
    assert isinstance(out, kavo.physical.PhysicalRaggedTensor)
    np.testing.assert_array_equal(out.offsets.numpy(), [0, 3, 7])
    expected = np.maximum(values @ parameter_value(layer, placed, "weights") + 0.5, 0)
    expected[7:] = 0
    np.testing.assert_allclose(out.values.numpy(), expected, rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------------- activations and epilogues


def test_epilogue_input_expressions():
    primary = FullyConnected.epilogue_input()
    assert isinstance(primary, kavo.physical.Expression)
    auxiliary = FullyConnected.epilogue_aux_input("scale", output_dtype=DataType.fp16)
    assert isinstance(auxiliary, kavo.physical.Expression)
    with pytest.raises(TypeError) as error:
        FullyConnected.epilogue_input(output_dtype="fp16")
    assert str(error.value) == "FullyConnected.epilogue_input() argument 'output_dtype': expected kavo.DataType or None, got str"
    with pytest.raises(TypeError) as error:
        FullyConnected.epilogue_aux_input("scale", compute_dtype=3)
    assert str(error.value) == "FullyConnected.epilogue_aux_input() argument 'compute_dtype': expected kavo.DataType or None, got int"
    for name in ("", "__reserved", "2x", "a-b"):
        with pytest.raises(ValueError, match="^FullyConnected epilogue auxiliary input name"):
            FullyConnected.epilogue_aux_input(name)


def test_epilogue_checks(net):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    scale = NetworkInput(net, "scale", [4], DataType.fp32).get_feature_output()
    wrong = NetworkInput(net, "wrong", [3], DataType.fp32).get_feature_output()
    primary, aux = FullyConnected.epilogue_input(), FullyConnected.epilogue_aux_input("scale")
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        FullyConnected(net, x, 4, epilogue=primary * aux)
    assert str(error.value) == ("FullyConnected epilogue expression input mismatch. Expected tensor inputs "
                                "{__fully_connected_epilogue_input}; got {__fully_connected_epilogue_input, scale}.")
    with pytest.raises(ValueError, match="^FullyConnected epilogue expression must include tensor input named __fully_connected_epilogue_input"):
        FullyConnected(net, x, 4, epilogue=aux * 2.0, epilogue_inputs={"scale": scale})
    with pytest.raises(ValueError, match="^FullyConnected instance: epilogue input scale must have as many dimensions as the output"):
        FullyConnected(net, x, 4, epilogue=primary * aux, epilogue_inputs={"scale": wrong})
    assert layer_count(net) == before
    FullyConnected(net, x, 4, epilogue=primary * aux, epilogue_inputs={"scale": scale})
    assert "epilogue" in json.loads(net.get_architecture_json())["layers"][-1]


def test_activation_objects(net):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    relu = kavo.activations.Relu()
    layer = FullyConnected(net, x, 6, activation=relu)
    assert layer.get_feature_output().get_dimensions() == [6]
    assert json.loads(net.get_architecture_json())["layers"][-1]["activation"]["layer_type"] == "relu"
    # Gated units halve the features.
    assert FullyConnected(net, x, 6, activation=kavo.activations.Glu()).get_feature_output().get_dimensions() == [3]


@pytest.mark.parametrize("activation, reference", [
    (kavo.activations.Relu(), lambda z: np.maximum(z, 0)),
    (kavo.activations.Tanh(), np.tanh),
    (kavo.activations.Glu(), lambda z: z[:, :3] / (1 + np.exp(-z[:, 3:]))),
])
def test_inference_with_activation_objects(activation, reference):
    layer, placed = place_one_layer([7], activation=activation, outputs=6)
    x = np.random.default_rng(3).standard_normal((3, 7))
    z = x @ parameter_value(layer, placed, "weights") + parameter_value(layer, placed, "biases")
    np.testing.assert_allclose(infer(placed, {"x": x})["y"], reference(z), rtol=1e-5, atol=1e-5)


def test_inference_with_an_epilogue():
    network = kavo.Network("epilogue")
    x = NetworkInput(network, "x", [2, 4], DataType.fp32).get_feature_output()
    scale = NetworkInput(network, "scale", [2, 1], DataType.fp32).get_feature_output()
    primary, aux = FullyConnected.epilogue_input(), FullyConnected.epilogue_aux_input("scale")
    layer = FullyConnected(network, x, 5, activation=kavo.activations.Relu(), preserve_prefix_dimensions=True,
                           epilogue=primary * aux + 1.0, epilogue_inputs={"scale": scale})
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    placed = network.place(3)
    rng = np.random.default_rng(4)
    xv, sv = rng.standard_normal((3, 2, 4)), rng.standard_normal((3, 2, 1))
    z = xv @ parameter_value(layer, placed, "weights") + parameter_value(layer, placed, "biases")
    np.testing.assert_allclose(infer(placed, {"x": xv, "scale": sv})["y"], np.maximum(z, 0) * sv + 1, rtol=1e-5, atol=1e-5)


def test_relu_layer_with_glorot_weights_matches_numpy():
    network = kavo.Network("relu")
    x = NetworkInput(network, "x", [12], DataType.fp32).get_feature_output()
    layer = FullyConnected(network=network, feature_input=x, num_output_features=16, activation=kavo.activations.Relu(),
                           weights_initializer=kavo.initializers.Glorot())
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    placed = network.place(4)
    xv = np.random.default_rng(13).standard_normal((4, 12))
    w, b = parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases")
    assert np.abs(w).max() <= math.sqrt(6 / (12 + 16))
    np.testing.assert_allclose(infer(placed, {"x": xv})["y"], np.maximum(xv @ w + b, 0), rtol=1e-5, atol=1e-6)
