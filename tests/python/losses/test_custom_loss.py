"""CustomLoss: construction (defaults, names, flags, refusals), the reported losses and the gradient
it sends back against numpy, the batch-validity mask, and saving."""

import json
import re

import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import CustomLoss, Loss, LossShape
from kavo.physical import DynamicExpression, ExpressionDefinition
from kavo.physical import Expression as E
from network_helpers import finite_difference, infer, parameter_gradient, parameter_value, train_step

BATCH = 4


def expression(outputs):
    return DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(physical.outputs(outputs)))


def squared_error(predictions="predictions", labels="labels", loss="loss", gradient="predictions_grad"):
    p, t = E.input(predictions), E.input(labels)
    return expression({loss: (p - t) * (p - t)}), expression({gradient: (p - t) * 2.0})


def layer_types(network):
    return [layer["layer_type"] for layer in json.loads(network.get_architecture_json())["layers"]]


@pytest.fixture
def net():
    return kavo.Network("custom_loss")


@pytest.fixture
def tensors(net):
    p = NetworkInput(net, "p", [3], DataType.fp32).get_feature_output()
    y = NetworkInput(net, "y", [3], DataType.fp32).get_feature_output()
    return p, y


def test_defaults(net, tensors):
    loss = CustomLoss(net, *squared_error(), *tensors)
    assert CustomLoss.__module__ == "kavo.losses" and issubclass(CustomLoss, Loss)
    assert CustomLoss.__doc__.startswith("\nExpression-backed custom loss.")
    assert CustomLoss.__init__.__doc__.endswith("Construct an expression-backed CustomLoss.")
    assert (loss.predictions_name, loss.labels_name, loss.loss_name, loss.gradient_name) == ("predictions", "labels", "loss",
                                                                                              "predictions_grad")
    assert not loss.uses_batch_validity and not loss.requires_full_batch and loss.loss_weight is None
    assert loss.get_loss().get_dimensions() == [1] and loss.get_predictions() == tensors[0]
    assert layer_types(net)[-2:] == ["custom_loss", "loss_shaper"]


def test_names_are_passed_as_given(net, tensors):
    # The Python default of gradient_name is passed explicitly, so a new predictions name keeps it.
    loss = CustomLoss(net, *squared_error("x", "t"), *tensors, predictions_name="x", labels_name="t")
    assert (loss.predictions_name, loss.labels_name, loss.gradient_name) == ("x", "t", "predictions_grad")
    loss = CustomLoss(net, *squared_error(loss="l", gradient="g"), *tensors, loss_name="l", gradient_name="g", loss_weight=1.0)
    assert (loss.loss_name, loss.gradient_name, loss.loss_weight) == ("l", "g", None)


def test_flags(net, tensors, raises_check):
    def mean_error():
        p, t, m = E.input("predictions"), E.input("labels"), E.input(kavo.BATCH_VALIDITY_MASK_NAME)
        return expression({"loss": (p - t) * (p - t) * m}), expression({"predictions_grad": (p - t) * m * 2.0})

    assert CustomLoss(net, *mean_error(), *tensors, uses_batch_validity=True).uses_batch_validity
    assert CustomLoss(net, *squared_error(), *tensors, requires_full_batch=True).requires_full_batch
    before = layer_types(net)
    with raises_check("!_usesBatchValidity", "requiresFullBatch"):
        CustomLoss(net, *mean_error(), *tensors, uses_batch_validity=True, requires_full_batch=True)
    with pytest.raises(TypeError):
        CustomLoss(net, *squared_error(), *tensors, uses_batch_validity=1)
    with pytest.raises(TypeError):
        CustomLoss(net, *squared_error(), *tensors, predictions_name=3)
    assert layer_types(net) == before


@pytest.mark.parametrize("shape", [LossShape.none, LossShape.raw])
def test_losses_without_a_shaper(net, tensors, shape):
    loss = CustomLoss(net, *squared_error(), *tensors, reported_loss_shape=shape)
    assert layer_types(net)[-1] == "custom_loss"
    if shape is LossShape.none:
        with pytest.raises(RuntimeError, match="was configured with LossShape::NONE"):
            loss.get_loss()
    else:
        assert loss.get_loss().get_dimensions() == [3]


def refusals(p, y):
    return [
        (dict(loss_data_type=DataType.bf16), RuntimeError,
         r"^Kavo check failed: lossDataType == DataType::FP32 \|\| lossDataType == DataType::FP16 at \S+ in lossDataType\(\)"),
        (dict(loss_weight=float("inf")), ValueError, "^Loss weight must be finite.$"),
        (dict(labels=p), RuntimeError, r"^Kavo check failed: _predictions.value\(\) != _labels.value\(\) at \S+ in build\(\)"),
        (dict(gradient_expression=expression({"predictions_grad": E.reduce_sum(E.input("predictions"), axis=1)})), ValueError,
         re.escape("gradient expression: its output 'predictions_grad' is [1] per example, but the predictions are [3].")),
        (dict(loss_expression=expression({"total": E.input("predictions")})), ValueError,
         re.escape("loss expression: its expression produces the outputs {total}, but the outputs {loss} are expected.")),
        (dict(loss_expression=expression({"loss": E.input("predictions") * E.input("weights")})), ValueError,
         "its expression expects an input named 'weights'"),
    ]


@pytest.mark.parametrize("index", range(6))
def test_refused_losses_leave_the_network_untouched(net, tensors, index):
    p, y = tensors
    loss_expression, gradient_expression = squared_error()
    arguments, exception, pattern = refusals(p, y)[index]
    arguments = {"loss_expression": loss_expression, "gradient_expression": gradient_expression, "predictions": p, "labels": y,
                 **arguments}
    before = layer_types(net)
    with pytest.raises(exception, match=pattern):
        CustomLoss(net, **arguments)
    assert layer_types(net) == before


# ---------------------------------------------------------------- values and gradients


def report(raw, shape, valid):
    raw = raw.copy()
    raw[valid:] = 0
    per_example = raw.reshape(len(raw), -1).sum(axis=1)
    if shape is LossShape.batch:
        return per_example[:valid].mean(keepdims=True)
    if shape is LossShape.per_example:
        return per_example[:, None]
    if shape is LossShape.per_output:
        return raw[:valid].mean(axis=0)
    return raw


def smooth_abs(p, t):
    """log(cosh(p - t)) per element, and its derivative tanh(p - t)."""
    d = p - t
    return d + E.softplus(d * -2.0) - 0.6931471805599453, E.tanh(d)


@pytest.mark.parametrize("loss_data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 3e-3)])
def test_reported_losses(loss_data_type, tolerance):
    network = kavo.Network("reported")
    p = NetworkInput(network, "predictions", [2, 3], DataType.fp32).get_feature_output()
    y = NetworkInput(network, "labels", [2, 3], DataType.fp32).get_feature_output()
    loss, gradient = smooth_abs(E.input("predictions"), E.input("labels"))
    shapes = [LossShape.batch, LossShape.per_example, LossShape.per_output, LossShape.raw]
    for shape in shapes:
        reported = CustomLoss(network, expression({"loss": loss}), expression({"predictions_grad": gradient}), p, y,
                              loss_data_type=loss_data_type, reported_loss_shape=shape)
        NetworkOutput(network, shape.name, reported.get_loss(), DataType.fp32)
    placed = network.place(BATCH)
    rng = np.random.default_rng(11)
    inputs = {"predictions": rng.standard_normal((BATCH, 2, 3)), "labels": rng.standard_normal((BATCH, 2, 3))}
    raw = np.log(np.cosh(inputs["predictions"] - inputs["labels"]))
    for valid, outputs in [(BATCH, infer(placed, inputs)), (2, train_step(placed, inputs, num_valid_examples=2))]:
        for shape in shapes:
            np.testing.assert_allclose(outputs[shape.name], report(raw, shape, valid), rtol=tolerance, atol=tolerance, err_msg=shape.name)


@pytest.mark.parametrize("valid", [BATCH, 2])
def test_the_gradient_reaching_the_predictions(valid):
    network = kavo.Network("gradient")
    x = NetworkInput(network, "x", [5], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, 3, has_bias=False, activation=None, weights_initializer=UniformRandom(-1, 1))
    y = NetworkInput(network, "labels", [3], DataType.fp32).get_feature_output()
    loss, gradient = smooth_abs(E.input("z"), E.input("t"))
    CustomLoss(network, expression({"l": loss}), expression({"g": gradient}), layer.get_feature_output(), y,
               predictions_name="z", labels_name="t", loss_name="l", gradient_name="g", loss_weight=0.5)
    placed = network.place(BATCH)
    rng = np.random.default_rng(12)
    inputs = {"x": rng.standard_normal((BATCH, 5)), "labels": rng.standard_normal((BATCH, 3))}
    w = parameter_value(layer, placed, "weights")

    def objective(candidate):
        d = inputs["x"][:valid] @ candidate - inputs["labels"][:valid]
        return 0.5 * np.log(np.cosh(d)).sum(axis=1).mean()

    train_step(placed, inputs, num_valid_examples=valid)
    np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), finite_difference(objective, w), rtol=1e-4, atol=1e-7)


def test_python_builders_and_the_batch_validity_mask():
    """A batch-coupled loss written as Python builders: the error of the batch mean, masked."""
    calls = []

    def builder(output, make):
        def build(inputs, outputs, stream):
            calls.append(sorted(inputs))
            named = physical.outputs({output: make(E.input("predictions"), E.input("labels"), E.input(kavo.BATCH_VALIDITY_MASK_NAME))})
            return physical.DynamicExpressionBuild(named.compile(stream.get_gpu_num()), inputs, preallocated_outputs=outputs)
        return DynamicExpression(build)

    def mean_error(p, t, m):
        return p - t - E.reduce_sum((p - t) * m, axis=0) / E.reduce_sum(m, axis=0)

    network = kavo.Network("validity")
    x = NetworkInput(network, "x", [3], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, 2, has_bias=False, activation=None, weights_initializer=UniformRandom(-1, 1))
    y = NetworkInput(network, "labels", [2], DataType.fp32).get_feature_output()
    # loss = (e - mean_valid(e))^2 / 2 with e = p - t; its gradient treats the batch mean as fixed.
    loss = CustomLoss(network, builder("loss", lambda p, t, m: mean_error(p, t, m) * mean_error(p, t, m) * 0.5),
                      builder("predictions_grad", mean_error), layer.get_feature_output(), y, uses_batch_validity=True)
    NetworkOutput(network, "loss", loss.get_loss(), DataType.fp32)
    assert calls and all(names == ["__kavo_batch_validity_mask", "labels", "predictions"] for names in calls)
    placed = network.place(BATCH)
    rng = np.random.default_rng(13)
    inputs = {"x": rng.standard_normal((BATCH, 3)), "labels": rng.standard_normal((BATCH, 2))}
    w = parameter_value(layer, placed, "weights")
    outputs = train_step(placed, inputs, num_valid_examples=3)
    e = inputs["x"][:3] @ w - inputs["labels"][:3]
    centered = e - e.mean(axis=0)
    np.testing.assert_allclose(outputs["loss"], [(0.5 * centered ** 2).sum(axis=1).mean()], rtol=1e-5)
    np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), inputs["x"][:3].T @ centered / 3, rtol=1e-4, atol=1e-7)


def test_a_full_batch_loss_refuses_partial_batches():
    network = kavo.Network("full")
    p = NetworkInput(network, "predictions", [3], DataType.fp32).get_feature_output()
    y = NetworkInput(network, "labels", [3], DataType.fp32).get_feature_output()
    CustomLoss(network, *squared_error(), p, y, requires_full_batch=True)
    placed = network.place(BATCH)
    inputs = {"predictions": np.zeros((BATCH, 3)), "labels": np.ones((BATCH, 3))}
    with pytest.raises(RuntimeError, match=r"^CustomLoss layer \d+ requires full batches, but a batch of 3 valid examples out of 4 "
                                           r"was submitted.$"):
        train_step(placed, inputs, num_valid_examples=3)
    infer(placed, inputs)


@pytest.mark.parametrize("shape", [LossShape.batch, LossShape.raw, LossShape.none])
def test_a_saved_network_rebuilds_the_loss(tmp_path, shape):
    network = kavo.Network("saved")
    p = NetworkInput(network, "predictions", [3], DataType.fp32).get_feature_output()
    y = NetworkInput(network, "labels", [3], DataType.fp32).get_feature_output()
    loss = CustomLoss(network, *squared_error(), p, y, reported_loss_shape=shape, loss_weight=2.0)
    if shape is not LossShape.none:
        NetworkOutput(network, "loss", loss.get_loss(), DataType.fp32)
    network.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "saved")
    saved = [layer for layer in json.loads(loaded.get_architecture_json())["layers"] if layer["layer_type"] == "custom_loss"][0]
    assert saved["loss_weight"] == 2.0 and saved["loss_shape"] == shape.name
    if shape is not LossShape.none:
        inputs = {"predictions": np.arange(12.0).reshape(BATCH, 3), "labels": np.ones((BATCH, 3))}
        raw = (inputs["predictions"] - 1) ** 2
        expected = raw if shape is LossShape.raw else [raw.sum(axis=1).mean()]
        np.testing.assert_allclose(infer(loaded.place(BATCH), inputs)["loss"], expected)
