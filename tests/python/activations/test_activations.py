import json
import math

import numpy as np
import pytest

import kavo
from kavo import DataType, activations, physical
from kavo.layers import NetworkInput, NetworkOutput

CPU = physical.Placement(physical.DeviceType.cpu)
ERF = np.vectorize(math.erf)


def normcdf(x):
    return 0.5 * (1.0 + ERF(x / math.sqrt(2.0)))


def softplus(x):
    return np.maximum(x, 0) + np.log1p(np.exp(-np.abs(x)))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


PLAIN = [
    (activations.Elu(), lambda x: np.where(x > 0, x, np.expm1(np.minimum(x, 0)))),
    (activations.Elu(alpha=0.5), lambda x: np.where(x > 0, x, 0.5 * np.expm1(np.minimum(x, 0)))),
    (activations.Exponential(), np.exp),
    (activations.Gelu(), lambda x: x * normcdf(x)),
    (activations.HardSigmoid(), lambda x: np.clip(0.2 * x + 0.5, 0, 1)),
    (activations.HardSwish(), lambda x: x * np.clip(x + 3, 0, 6) / 6),
    (activations.HardTanh(-0.5, 2.0), lambda x: np.clip(x, -0.5, 2.0)),
    (activations.Mish(), lambda x: x * np.tanh(softplus(x))),
    (activations.Relu(), lambda x: np.maximum(x, 0)),
    (activations.Relu6(), lambda x: np.clip(x, 0, 6)),
    (activations.Selu(), lambda x: np.where(x > 0, 1.05070098 * x, 1.758099326 * np.expm1(np.minimum(x, 0)))),
    (activations.Sigmoid(), sigmoid),
    (activations.SoftPlus(), softplus),
    (activations.SoftSign(), lambda x: x / (np.abs(x) + 1)),
    (activations.Softmax(), softmax),
    (activations.Swish(), lambda x: x * sigmoid(x)),
    (activations.Tanh(), np.tanh),
    (activations.Threshold(0.25, -3.0), lambda x: np.where(x > 0.25, x, -3.0)),
]

GATED = [
    (activations.Glu(), sigmoid),
    (activations.Reglu(), lambda g: np.maximum(g, 0)),
    (activations.Geglu(), lambda g: g * normcdf(g)),
    (activations.Swiglu(), lambda g: g * sigmoid(g)),
    (activations.BilinearGlu(), lambda g: g),
]


def cpu_tensor(array, dtype=DataType.fp32):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor


def run_standalone(activation, x, dtype=DataType.fp32, **add_kwargs):
    net = kavo.Network("act")
    inputs = NetworkInput(net, "x", list(x.shape[1:]), dtype)
    output = activation.add_to_network(net, inputs.get_feature_output(), **add_kwargs)
    NetworkOutput(net, "y", output, dtype)
    placed = net.place(batch_size=x.shape[0])
    return placed.infer({"x": cpu_tensor(x, dtype)})["y"].numpy()


@pytest.mark.parametrize("activation, reference", PLAIN, ids=lambda p: type(p).__name__ if isinstance(p, activations.Activation) else "")
def test_standalone_activation_matches_numpy(activation, reference):
    x = np.random.default_rng(0).normal(scale=3.0, size=(4, 6)).astype(np.float32)
    np.testing.assert_allclose(run_standalone(activation, x), reference(x.astype(np.float64)), rtol=2e-6, atol=2e-6)


@pytest.mark.parametrize("activation, reference", PLAIN[:6], ids=lambda p: type(p).__name__ if isinstance(p, activations.Activation) else "")
def test_standalone_activation_in_fp16(activation, reference):
    x = np.random.default_rng(1).normal(size=(3, 8)).astype(np.float16)
    expected = reference(x.astype(np.float64)).astype(np.float16)
    np.testing.assert_allclose(run_standalone(activation, x, DataType.fp16).astype(np.float64),
                               expected.astype(np.float64), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("activation, gate", GATED, ids=lambda p: type(p).__name__ if isinstance(p, activations.Activation) else "")
def test_gated_units_split_and_gate(activation, gate):
    x = np.random.default_rng(2).normal(size=(3, 2, 8)).astype(np.float32)
    result = run_standalone(activation, x)
    value, g = x[..., :4].astype(np.float64), x[..., 4:].astype(np.float64)
    assert result.shape == (3, 2, 4)
    np.testing.assert_allclose(result, value * gate(g), rtol=2e-6, atol=2e-6)


def test_gated_hand_values():
    row = np.array([[1, 2, 3, 4]], np.float32)
    np.testing.assert_array_equal(run_standalone(activations.BilinearGlu(), row), [[3, 8]])
    np.testing.assert_array_equal(run_standalone(activations.Reglu(), np.array([[1, 2, -3, 4]], np.float32)), [[0, 8]])


def test_gated_units_leave_the_python_object_unattached():
    net = kavo.Network("glu")
    x = NetworkInput(net, "x", [4, 6], DataType.fp32).get_feature_output()
    glu = activations.Glu()
    first = glu.add_to_network(net, x)
    second = glu.add_to_network(net, x)
    assert first.get_dimensions() == [4, 3] and first != second
    for dims, expression in [([5], "(inputDims.back() % 2) == 0"), ([0, 4], "dim != 0")]:
        with pytest.raises(RuntimeError, match=rf"Kavo check failed: {expression}".replace("(", r"\(").replace(")", r"\)")):
            glu.add_to_network(net, kavo.Tensor(dims, DataType.fp32))


def test_epilogue_fuses_onto_the_activation():
    x = np.random.default_rng(3).normal(size=(2, 5)).astype(np.float32)
    bias = np.random.default_rng(4).normal(size=(2, 5)).astype(np.float32)
    net = kavo.Network("epilogue")
    features = NetworkInput(net, "x", [5], DataType.fp32).get_feature_output()
    offsets = NetworkInput(net, "bias", [5], DataType.fp32).get_feature_output()
    epilogue = activations.Activation.epilogue_input() * 2.0 + activations.Activation.epilogue_aux_input("bias")
    y = activations.Relu().add_to_network(net, features, epilogue=epilogue, epilogue_inputs={"bias": offsets})
    NetworkOutput(net, "y", y, DataType.fp32)
    result = net.place(batch_size=2).infer({"x": cpu_tensor(x), "bias": cpu_tensor(bias)})["y"].numpy()
    np.testing.assert_allclose(result, np.maximum(x, 0) * 2 + bias, rtol=1e-6)


def test_ragged_standalone_keeps_the_partition():
    net = kavo.Network("ragged")
    tokens = kavo.layers.RaggedNetworkInput(net, "t", DataType.fp32, [3], max_total_values=4, batch_size=2)
    out = activations.Tanh().add_to_network(net, tokens)
    assert isinstance(out, kavo.RaggedTensor) and out.offsets == tokens.offsets
    kavo.layers.RaggedNetworkOutput(net, "y", out)
    values = np.random.default_rng(5).normal(size=(4, 3)).astype(np.float32)
    offsets = np.array([0, 1, 3], np.uint32)
    ragged = physical.PhysicalRaggedTensor(cpu_tensor(values), cpu_tensor(offsets, DataType.uint32))
    result = net.place(batch_size=2).infer({"t": ragged})["y"]
    np.testing.assert_allclose(result.values.numpy()[:3], np.tanh(values[:3]), rtol=1e-6)


PRIMARY = "__activation_epilogue_input"


@pytest.mark.parametrize("make, inputs, message", [
    (lambda a: a.epilogue_input() + a.epilogue_aux_input("bias"), None,
     "Activation epilogue expression input mismatch. Expected tensor inputs {__activation_epilogue_input}; got "
     "{__activation_epilogue_input, bias}."),
    (lambda a: a.epilogue_aux_input("bias") * 2.0, "bias",
     "Activation epilogue expression must include tensor input named __activation_epilogue_input."),
    (lambda a: a.epilogue_input() + a.epilogue_aux_input("b") + a.epilogue_aux_input("a"), "ab",
     None),
    (lambda a: a.epilogue_input() + a.epilogue_aux_input(PRIMARY), PRIMARY,
     "Activation epilogue auxiliary input name is duplicated or collides with the primary input: "
     "__activation_epilogue_input."),
])
def test_epilogue_validation_messages(make, inputs, message):
    net = kavo.Network("checks")
    x = NetworkInput(net, "x", [2], DataType.fp32).get_feature_output()
    names = {"bias": ["bias"], "ab": ["b", "a"], PRIMARY: [PRIMARY], None: []}[inputs]
    epilogue_inputs = {name: NetworkInput(net, f"in{i}", [2], DataType.fp32).get_feature_output()
                       for i, name in enumerate(names)} or None
    epilogue = make(activations.Activation)
    if message is None:
        activations.Relu().add_to_network(net, x, epilogue=epilogue, epilogue_inputs=epilogue_inputs)
        return
    with pytest.raises(ValueError) as error:
        activations.Relu().add_to_network(net, x, epilogue=epilogue, epilogue_inputs=epilogue_inputs)
    assert str(error.value) == message


@pytest.mark.parametrize("kwargs, message", [
    (dict(epilogue=3), "Activation.add_to_network() argument 'epilogue': expected kavo.physical.Expression or None, got int"),
    (dict(epilogue_inputs=[1]), "Activation.add_to_network() argument 'epilogue_inputs': expected dict[str, kavo.Tensor] or None, got list"),
    (dict(epilogue_inputs={1: 2}), "Activation.add_to_network() argument 'epilogue_inputs' key[0]: expected str, got int"),
    (dict(epilogue_inputs={"x": 3}), "Activation.add_to_network() argument 'epilogue_inputs'[x]: expected kavo.Tensor, got int"),
])
def test_epilogue_argument_kinds(kwargs, message):
    net = kavo.Network("kinds")
    x = NetworkInput(net, "x", [2], DataType.fp32).get_feature_output()
    with pytest.raises(TypeError) as error:
        activations.Relu().add_to_network(net, x, **kwargs)
    assert str(error.value) == message


def test_gated_units_refuse_epilogues():
    net = kavo.Network("glu_epilogue")
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    with pytest.raises(ValueError, match="^Standalone gated linear unit activations do not currently support activation epilogues.$"):
        activations.Glu().add_to_network(net, x, epilogue=activations.Activation.epilogue_input())


@pytest.mark.parametrize("build, error, message", [
    (lambda: activations.Elu(alpha=-1), ValueError, "Elu builder: alpha must be >= 0. alpha == -1.000000"),
    (lambda: activations.HardTanh(min_value=2.0), ValueError, "HardTanh requires min_value <= max_value"),
    (lambda: activations.Elu(alpha="x"), TypeError, None),
])
def test_parameter_checks(build, error, message):
    with pytest.raises(error) as raised:
        build()
    if message:
        assert str(raised.value) == message


def test_nan_parameters_reach_the_builder_checks(raises_check):
    with raises_check("_alpha >= 0", "alpha"):
        activations.Elu(alpha=float("nan"))
    with raises_check("minValue <= maxValue", "HardTanh"):
        activations.HardTanh(min_value=float("nan"))


def test_parameters_and_architecture():
    assert activations.Elu(alpha=0.0) is not None
    assert activations.HardTanh(1.0, 1.0) is not None and activations.Threshold(5.0, -1.0) is not None
    net = kavo.Network("json")
    x = NetworkInput(net, "x", [2], DataType.fp32).get_feature_output()
    activations.Elu(alpha=0.1).add_to_network(net, x)
    activations.HardTanh(-2.0, 3.0).add_to_network(net, x)
    activations.Relu().add_to_network(net, x)
    layers = json.loads(net.get_architecture_json())["layers"]
    assert layers[1]["layer_type"] == "elu" and layers[1]["alpha"] == 0.10000000149011612
    assert (layers[2]["min_value"], layers[2]["max_value"]) == (-2.0, 3.0)
    assert layers[3]["layer_type"] == "relu" and "alpha" not in layers[3]


def test_class_surface():
    names = ["Glu", "Reglu", "Geglu", "Swiglu", "BilinearGlu", "Elu", "Exponential", "Gelu", "HardSigmoid", "HardSwish",
             "HardTanh", "Mish", "Relu", "Relu6", "Selu", "Sigmoid", "SoftPlus", "SoftSign", "Softmax", "Swish", "Tanh",
             "Threshold"]
    assert activations.__doc__ == "Kavo activations"
    for name in names:
        cls = getattr(activations, name)
        assert issubclass(cls, activations.Activation) and cls.__module__ == "kavo.activations"
        assert cls.__doc__.startswith("\n") and cls.__doc__.endswith("\n")
    assert activations.Relu.__new__.__doc__.endswith("Construct a ReLU activation.")
    assert activations.Exponential.__init__.__doc__.endswith(
        "Initialize an Exponential activation (construction happens in __new__).")
    assert activations.Glu.__doc__.startswith("\nGated Linear Unit activation.\n\nThis activation splits")
    with pytest.raises(TypeError):
        activations.Activation()

    class MyRelu(activations.Relu):
        pass

    assert type(activations.Relu.__new__(MyRelu)) is activations.Relu


def test_to_expression_and_epilogue_inputs():
    x = physical.Expression.input("x") if hasattr(physical, "Expression") else None
    if x is None:
        pytest.skip("expression bindings not available")
    expression = activations.Relu().to_expression(x)
    assert isinstance(expression, physical.Expression)
    with pytest.raises(RuntimeError, match=r"featureInput.has_value\(\)"):
        activations.Swiglu().to_expression(x)
    with pytest.raises(TypeError, match=r"Activation.epilogue_input\(\) argument 'output_dtype': expected kavo.DataType or None, got int"):
        activations.Activation.epilogue_input(3)
