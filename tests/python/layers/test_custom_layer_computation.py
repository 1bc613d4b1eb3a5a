"""Custom layers placed and run: inference against numpy, training gradients against finite
differences (of the layer's inputs, through a scale layer before it, and of its parameters), the
batch-validity and full-batch flags, ragged layers, stamps, threads, and saved networks."""

import threading

import numpy as np
import pytest
from custom_layer_helpers import cpu_tensor, definition_expression, dense_input, packed, ragged_value
from network_helpers import finite_difference, infer, parameter_gradient, parameter_value, train_step

import kavo
from kavo import DataType
from kavo.activations import Relu
from kavo.initializers import UniformRandom
from kavo.layers import CustomLayer, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput, RaggedToPaddedDense
from kavo.losses import BinaryCrossEntropy
from kavo.parameters import ParameterSpecification
from kavo.physical import DynamicExpressionBuild
from kavo.physical import Expression as E

BATCH = 3
INIT = UniformRandom(-0.6, 0.6)


def bce(z, y):
    return np.maximum(z, 0) - z * y + np.log1p(np.exp(-np.abs(z)))


def declared_parameter(name, shape):
    return ParameterSpecification(name, list(shape), initializer=INIT)


# ---------------------------------------------------------------- the forms of a layer
#
# Every form computes y = tanh(x @ w + b) (with parameters) or y = x * x - 0.5 * x (without).

def affine(x, w, b):
    return E.tanh(E.matmul(x, w) + b)


def square(x):
    return x * x - x * 0.5


def callable_form(network, x, parameters):
    if parameters:
        return CustomLayer(network, x, build=lambda c: {"feature_output": affine(c.input("feature_input"), c.param("w"), c.param("b"))},
                           parameters=[declared_parameter("w", (4, 3)), declared_parameter("b", (3,))])
    return CustomLayer(network, x, build=lambda c: {"feature_output": square(c.input("feature_input"))})


class Affine(CustomLayer):
    def parameters(self):
        return [declared_parameter("w", (4, 3)), declared_parameter("b", (3,))]

    def build(self, context):
        return {"feature_output": affine(context.input("feature_input"), context.param("w"), context.param("b"))}


class Square(CustomLayer):
    def build(self, context):
        return {"feature_output": square(context.input("feature_input"))}


def self_form(network, x, parameters):
    return Affine(network, x) if parameters else Square(network, x)


def definition_form(network, x, parameters):
    if parameters:
        build = definition_expression({"feature_output": affine(E.input("feature_input"), E.input("w"), E.input("b"))})
        return CustomLayer(network, x, build=build, parameters=[declared_parameter("w", (4, 3)), declared_parameter("b", (3,))])
    return CustomLayer(network, x, build=definition_expression({"feature_output": square(E.input("feature_input"))}))


def build_form(network, x, parameters):
    """build(context) returning a DynamicExpressionBuild it compiled itself."""
    def build(context):
        if parameters:
            y = affine(context.input("feature_input"), context.param("w"), context.param("b"))
        else:
            y = square(context.input("feature_input"))
        equation = kavo.physical.outputs({"feature_output": y}).compile(context.device_num)
        stamp_inputs = {**context.inputs, **context.parameters}
        return DynamicExpressionBuild(equation, stamp_inputs, preallocated_outputs=context.outputs)

    declared = [declared_parameter("w", (4, 3)), declared_parameter("b", (3,))] if parameters else []
    return CustomLayer(network, x, build=build, parameters=declared)


FORMS = {"callable": callable_form, "self": self_form, "definition": definition_form, "build": build_form}


class Model:
    """x -> scale (a custom layer multiplying by its parameter s) -> layer -> BinaryCrossEntropy.

    The gradient of s is the layer's input gradient seen through the scale."""

    def __init__(self, form, parameters):
        self.network = network = kavo.Network("model")
        x = dense_input(network, "x", [4])
        self.scale = CustomLayer(network, x, build=lambda c: {"feature_output": c.input("feature_input") * c.param("s")},
                                 parameters=[declared_parameter("s", (4,))])
        self.layer = FORMS[form](network, self.scale["feature_output"], parameters)
        self.parameters = parameters
        y = self.layer["feature_output"]
        labels = dense_input(network, "labels", y.get_dimensions())
        BinaryCrossEntropy(network, y, labels)
        NetworkOutput(network, "y", y, DataType.fp32)
        self.placed = network.place(BATCH)
        self.values = {"s": parameter_value(self.scale, self.placed, "s")}
        if parameters:
            for name in ("w", "b"):
                self.values[name] = parameter_value(self.layer, self.placed, name)

    def forward(self, x, values):
        h = x * values["s"]
        if self.parameters:
            return np.tanh(h @ values["w"] + values["b"])
        return h * h - 0.5 * h

    def objective(self, x, labels, values, valid=BATCH):
        return bce(self.forward(x, values), labels)[:valid].sum(axis=1).mean()

    def gradient(self, name):
        layer = self.scale if name == "s" else self.layer
        return parameter_gradient(layer, self.placed, name)


@pytest.mark.parametrize("parameters", [True, False], ids=["parameters", "no_parameters"])
@pytest.mark.parametrize("form", sorted(FORMS))
def test_forms_infer_and_train_like_numpy(form, parameters):
    model = Model(form, parameters)
    rng = np.random.default_rng(1)
    x = rng.standard_normal((BATCH, 4))
    labels = (rng.random((BATCH, 3 if parameters else 4)) > 0.5) * 1.0
    np.testing.assert_allclose(infer(model.placed, {"x": x, "labels": labels})["y"], model.forward(x, model.values), rtol=1e-5, atol=1e-6)
    outputs = train_step(model.placed, {"x": x, "labels": labels})
    np.testing.assert_allclose(outputs["y"], model.forward(x, model.values), rtol=1e-5, atol=1e-6)
    for name, value in model.values.items():
        expected = finite_difference(lambda v: model.objective(x, labels, {**model.values, name: v}), value)
        np.testing.assert_allclose(model.gradient(name), expected, rtol=1e-3, atol=1e-6, err_msg=name)


def test_padded_examples_do_not_count():
    model = Model("callable", True)
    rng = np.random.default_rng(2)
    x = rng.standard_normal((BATCH, 4))
    labels = (rng.random((BATCH, 3)) > 0.5) * 1.0
    garbage = x.copy()
    garbage[2] = 1e30  # a padded example may hold anything
    train_step(model.placed, {"x": garbage, "labels": labels}, num_valid_examples=2)
    for name in ("w", "s"):
        expected = finite_difference(lambda v: model.objective(x, labels, {**model.values, name: v}, valid=2), model.values[name])
        np.testing.assert_allclose(model.gradient(name), expected, rtol=1e-3, atol=1e-6, err_msg=name)


def test_several_inputs_and_outputs():
    """y = a * w + b[:, None] feeds a loss; z = sum(a) only a network output (it sends no error)."""
    network = kavo.Network("multi")
    a, b = dense_input(network, "a", [2, 3]), dense_input(network, "b", [2])
    layer = CustomLayer(network, {"a": a, "b": b}, output_names=["y", "z"], parameters=[declared_parameter("w", (3,))],
                        build=lambda c: {"y": c.input("a") * c.param("w") + E.unsqueeze(c.input("b"), 2),
                                         "z": E.reduce_sum(c.input("a"), axis=[1, 2], squeeze=True)})
    assert layer["y"].get_dimensions() == [2, 3] and layer["z"].get_dimensions() == []
    labels = dense_input(network, "labels", [2, 3])
    BinaryCrossEntropy(network, layer["y"], labels)
    NetworkOutput(network, "z", layer["z"], DataType.fp32)
    placed = network.place(BATCH)
    w = parameter_value(layer, placed, "w")
    rng = np.random.default_rng(3)
    av, bv = rng.standard_normal((BATCH, 2, 3)), rng.standard_normal((BATCH, 2))
    lv = (rng.random((BATCH, 2, 3)) > 0.5) * 1.0
    outputs = train_step(placed, {"a": av, "b": bv, "labels": lv})
    np.testing.assert_allclose(outputs["z"], av.sum(axis=(1, 2)), rtol=1e-5)

    def objective(w):
        return bce(av * w + bv[:, :, None], lv).reshape(BATCH, -1).sum(axis=1).mean()

    np.testing.assert_allclose(parameter_gradient(layer, placed, "w"), finite_difference(objective, w), rtol=1e-3, atol=1e-6)


def test_an_activation_is_stitched_onto_every_output():
    network = kavo.Network("stitched")
    x = dense_input(network, "x", [4])
    layer = CustomLayer(network, x, output_names=["a", "b"], activation=Relu(),
                        build=lambda c: {"a": c.input("feature_input") * 2.0, "b": -c.input("feature_input")})
    NetworkOutput(network, "a", layer["a"], DataType.fp32)
    NetworkOutput(network, "b", layer["b"], DataType.fp32)
    x_value = np.linspace(-1, 1, BATCH * 4).reshape(BATCH, 4)
    outputs = infer(network.place(BATCH), {"x": x_value})
    np.testing.assert_allclose(outputs["a"], np.maximum(2 * x_value, 0), rtol=1e-6)
    np.testing.assert_allclose(outputs["b"], np.maximum(-x_value, 0), rtol=1e-6)


# ---------------------------------------------------------------- batch validity and full batches


def centered(network, x, **flags):
    """y = x - the mean of x over the valid examples (a batch-coupled expression)."""
    def build(context):
        mask = context.input(kavo.BATCH_VALIDITY_MASK_NAME)
        value = context.input("feature_input")
        mean = E.reduce_sum(value * mask, axis=0) / E.reduce_sum(mask, axis=0)
        return {"feature_output": value - mean}

    return CustomLayer(network, x, build=build, **flags)


def test_batch_validity_masks_the_padded_examples():
    network = kavo.Network("validity")
    x = dense_input(network, "x", [2])
    scale = CustomLayer(network, x, build=lambda c: {"feature_output": c.input("feature_input") * c.param("s")},
                        parameters=[declared_parameter("s", (2,))])
    layer = centered(network, scale["feature_output"], uses_batch_validity=True)
    labels = dense_input(network, "labels", [2])
    BinaryCrossEntropy(network, layer["feature_output"], labels)
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    placed = network.place(BATCH)
    s = parameter_value(scale, placed, "s")
    rng = np.random.default_rng(4)
    xv, lv = rng.standard_normal((BATCH, 2)), (rng.random((BATCH, 2)) > 0.5) * 1.0

    def forward(s, valid):
        h = xv * s
        return h - h[:valid].mean(axis=0)

    np.testing.assert_allclose(infer(placed, {"x": xv, "labels": lv})["y"], forward(s, BATCH), rtol=1e-5, atol=1e-6)
    outputs = train_step(placed, {"x": xv, "labels": lv}, num_valid_examples=2)
    np.testing.assert_allclose(outputs["y"][:2], forward(s, 2)[:2], rtol=1e-5, atol=1e-6)
    expected = finite_difference(lambda v: bce(forward(v, 2), lv)[:2].sum(axis=1).mean(), s)
    np.testing.assert_allclose(parameter_gradient(scale, placed, "s"), expected, rtol=1e-3, atol=1e-6)


def test_a_full_batch_layer_refuses_partial_batches():
    network = kavo.Network("full")
    x = dense_input(network, "x", [2])
    layer = CustomLayer(network, x, build=lambda c: {"feature_output": c.input("feature_input") * 3.0}, requires_full_batch=True)
    labels = dense_input(network, "labels", [2])
    BinaryCrossEntropy(network, layer["feature_output"], labels)
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    placed = network.place(BATCH)
    inputs = {"x": np.ones((BATCH, 2)), "labels": np.ones((BATCH, 2))}
    message = f"^CustomLayer layer {layer.get_id()} requires full batches, but a batch of 2 valid examples out of 3 was submitted.$"
    with pytest.raises(RuntimeError, match=message):
        train_step(placed, inputs, num_valid_examples=2)
    np.testing.assert_allclose(train_step(placed, inputs)["y"], 3 * np.ones((BATCH, 2)))  # the placed network recovered


# ---------------------------------------------------------------- ragged layers


LENGTHS, CAPACITY = [1, 0, 3], 6


def ragged_model():
    """tokens -> scale (s) -> tanh(x @ w) -> padded dense -> BinaryCrossEntropy."""
    network = kavo.Network("ragged")
    tokens = RaggedNetworkInput(network, "tokens", DataType.fp32, [3], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                                max_values_per_row=3)
    scale = CustomLayer(network, tokens, build=lambda c: {"feature_output": c.input("feature_input") * c.param("s")},
                        parameters=[declared_parameter("s", (3,))])
    layer = CustomLayer(network, scale["feature_output"], parameters=[declared_parameter("w", (3, 2))],
                        build=lambda c: {"feature_output": E.tanh(E.matmul(c.input("feature_input"), c.param("w")))})
    dense = RaggedToPaddedDense(network, layer["feature_output"]).get_feature_output()
    labels = dense_input(network, "labels", dense.get_dimensions())
    BinaryCrossEntropy(network, dense, labels)
    RaggedNetworkOutput(network, "y", layer["feature_output"])
    return network, scale, layer


def test_ragged_layers_keep_the_partition_and_clear_the_unused_capacity():
    network, scale, layer = ragged_model()
    output = layer["feature_output"]
    assert isinstance(output, kavo.RaggedTensor) and output.offsets == scale["feature_output"].offsets
    placed = network.place(len(LENGTHS))
    s, w = parameter_value(scale, placed, "s"), parameter_value(layer, placed, "w")
    values, offsets = packed(LENGTHS, [3], CAPACITY)
    labels = np.random.default_rng(5).random((len(LENGTHS), 3, 2)) > 0.5
    inputs = {"tokens": ragged_value(values, offsets), "labels": cpu_tensor(labels.astype(np.float32))}
    result = placed.infer(inputs)["y"]
    total = offsets[-1]
    expected = np.zeros((CAPACITY, 2))
    expected[:total] = np.tanh((values[:total] * s) @ w)
    np.testing.assert_array_equal(result.offsets.numpy(), offsets)
    np.testing.assert_allclose(result.values.numpy(), expected, rtol=1e-5, atol=1e-6)

    kavo._kavo._testing.train_step(placed, inputs)

    def objective(s, w):
        total_loss = 0.0
        for row in range(len(LENGTHS)):
            y = np.zeros((3, 2))
            y[:LENGTHS[row]] = np.tanh((values[offsets[row]:offsets[row + 1]] * s) @ w)
            total_loss += bce(y, labels[row]).sum()
        return total_loss / len(LENGTHS)

    np.testing.assert_allclose(parameter_gradient(scale, placed, "s"), finite_difference(lambda v: objective(v, w), s), rtol=1e-3, atol=1e-6)
    np.testing.assert_allclose(parameter_gradient(layer, placed, "w"), finite_difference(lambda v: objective(s, v), w), rtol=1e-3, atol=1e-6)


def test_a_ragged_layer_sees_one_validity_row_per_example():
    network = kavo.Network("ragged_validity")
    tokens = RaggedNetworkInput(network, "tokens", DataType.fp32, [3], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    shapes = []

    def build(context):
        shapes.append(context.input_tensor(kavo.BATCH_VALIDITY_MASK_NAME).get_descriptor().get_dimensions())
        return {"feature_output": context.input("feature_input") * 2.0}

    layer = CustomLayer(network, tokens, build=build, uses_batch_validity=True)
    RaggedNetworkOutput(network, "y", layer["feature_output"])
    values, offsets = packed(LENGTHS, [3], CAPACITY)
    result = network.place(len(LENGTHS)).infer({"tokens": ragged_value(values, offsets)})["y"]
    assert shapes and all(shape == [len(LENGTHS), 1] for shape in shapes)
    expected = np.zeros((CAPACITY, 3))
    expected[:offsets[-1]] = 2 * values[:offsets[-1]]
    np.testing.assert_allclose(result.values.numpy(), expected, rtol=1e-6)


# ---------------------------------------------------------------- optimizers


def test_the_layer_optimizer_and_training_views():
    """Sgd with Nesterov momentum as the layer's optimizer: training passes read the projected weights."""
    network = kavo.Network("optimizer")
    x = dense_input(network, "x", [4])
    layer = CustomLayer(network, x, parameters=[declared_parameter("w", (4, 3))],
                        optimizer=kavo.optimizers.Sgd(0.5, momentum=0.5, nesterov_momentum=True),
                        build=lambda c: {"feature_output": E.matmul(c.input("feature_input"), c.param("w"))})
    labels = dense_input(network, "labels", [3])
    BinaryCrossEntropy(network, layer["feature_output"], labels)
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    placed = network.place(BATCH)
    rng = np.random.default_rng(6)
    inputs = {"x": rng.standard_normal((BATCH, 4)), "labels": (rng.random((BATCH, 3)) > 0.5) * 1.0}
    w0 = parameter_value(layer, placed, "w")
    train_step(placed, inputs)
    g1 = parameter_gradient(layer, placed, "w")
    velocity = -0.5 * g1
    w1 = w0 + velocity
    np.testing.assert_allclose(parameter_value(layer, placed, "w"), w1, rtol=1e-5, atol=1e-6)
    projected = w1 + 0.5 * velocity
    np.testing.assert_allclose(train_step(placed, inputs)["y"], inputs["x"] @ projected, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(infer(placed, inputs)["y"], inputs["x"] @ parameter_value(layer, placed, "w"), rtol=1e-5, atol=1e-6)


# ---------------------------------------------------------------- stamps, threads, failures


def test_every_stamp_prepares_the_expression_on_its_gpu():
    devices = []

    def build(context):
        devices.append(context.device_num)
        return {"feature_output": context.input("feature_input") + 1.0}

    network = kavo.Network("stamps")
    layer = CustomLayer(network, dense_input(network, "x", [2]), build=build)
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    probes = len(devices)
    placed = network.place(BATCH, forced_devices=[0, 1])
    assert sorted(devices[probes:]) == [0, 1]
    x = np.arange(BATCH * 2, dtype=np.float32).reshape(BATCH, 2)
    result = placed.infer({"x": cpu_tensor(x)}, 1)
    np.testing.assert_allclose(result["y"].numpy(), x + 1)


def test_placement_from_another_thread_runs_the_build_there_under_the_lock():
    threads, failures = [], []

    def build(context):
        threads.append(threading.get_ident())
        return {"feature_output": context.input("feature_input") * 2.0}

    network = kavo.Network("threads")
    layer = CustomLayer(network, dense_input(network, "x", [2]), build=build)
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    placed = []

    def place():
        try:
            placed.append(network.place(BATCH))
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    worker = threading.Thread(target=place)
    worker.start()
    while worker.is_alive():  # the main thread keeps running Python while the worker places
        worker.join(0.001)
    assert not failures and threads[-1] == worker.ident
    np.testing.assert_allclose(infer(placed[0], {"x": np.ones((BATCH, 2))})["y"], 2 * np.ones((BATCH, 2)))


def test_a_failing_build_at_placement_surfaces_its_exception():
    class Refused(Exception):
        pass

    state = {"fail": False}

    def build(context):
        if state["fail"]:
            raise Refused("not now")
        return {"feature_output": context.input("feature_input") * 2.0}

    network = kavo.Network("failing")
    layer = CustomLayer(network, dense_input(network, "x", [2]), build=build)
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    state["fail"] = True
    with pytest.raises(Refused, match="^not now$"):
        network.place(BATCH)
    state["fail"] = False
    np.testing.assert_allclose(infer(network.place(BATCH), {"x": np.ones((BATCH, 2))})["y"], 2 * np.ones((BATCH, 2)))


# ---------------------------------------------------------------- saving


def saved_network(build, parameters=()):
    network = kavo.Network("saved")
    layer = CustomLayer(network, dense_input(network, "x", [4]), build=build, parameters=list(parameters))
    NetworkOutput(network, "y", layer["feature_output"], DataType.fp32)
    return network


@pytest.mark.parametrize("build, parameters", [
    (lambda c: {"feature_output": affine(c.input("feature_input"), c.param("w"), c.param("b"))},
     [declared_parameter("w", (4, 3)), declared_parameter("b", (3,))]),
    (definition_expression({"feature_output": square(E.input("feature_input"))}), []),
], ids=["python_build", "definition"])
def test_a_saved_network_loads_and_infers_the_same(tmp_path, build, parameters):
    network = saved_network(build, parameters)
    x = np.random.default_rng(7).standard_normal((BATCH, 4))
    expected = infer(network.place(BATCH), {"x": x})["y"]
    network.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "saved")
    assert loaded.get_architecture_json() != "" and loaded.get_num_trainable_layers() == network.get_num_trainable_layers()
    np.testing.assert_allclose(infer(loaded.place(BATCH), {"x": x})["y"], expected, rtol=1e-6)


def test_what_a_saved_network_cannot_hold_is_named_when_loading(tmp_path):
    def compiled(context):
        equation = kavo.physical.outputs({"feature_output": context.input("feature_input") * 2.0}).compile(context.device_num)
        return DynamicExpressionBuild(equation, context.inputs, preallocated_outputs=context.outputs)

    saved_network(compiled).save(str(tmp_path / "compiled"))
    with pytest.raises(RuntimeError, match="its expression was made by a builder that gave no expression definition"):
        kavo.Network._load_from_path(str(tmp_path / "compiled"), "saved")

    def storage(context):
        return ParameterSpecification.allocate_storage(context.get_feature_input(), [4], DataType.fp32)

    deferred = ParameterSpecification("w", create_storage_from_context=storage)
    saved_network(lambda c: {"feature_output": c.input("feature_input") * c.param("w")}, [deferred]).save(str(tmp_path / "deferred"))
    with pytest.raises(RuntimeError, match="its parameter 'w' makes its storage with a callback"):
        kavo.Network._load_from_path(str(tmp_path / "deferred"), "saved")


def test_a_saved_ragged_layer_keeps_its_partition(tmp_path):
    network = kavo.Network("saved_ragged")
    tokens = RaggedNetworkInput(network, "tokens", DataType.fp32, [3], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                                max_values_per_row=3)
    layer = CustomLayer(network, tokens, parameters=[declared_parameter("w", (3, 2))],
                        build=lambda c: {"feature_output": E.matmul(c.input("feature_input"), c.param("w"))})
    RaggedNetworkOutput(network, "y", layer["feature_output"])
    values, offsets = packed(LENGTHS, [3], CAPACITY)
    expected = network.place(len(LENGTHS)).infer({"tokens": ragged_value(values, offsets)})["y"]
    network.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "saved_ragged")
    result = loaded.place(len(LENGTHS)).infer({"tokens": ragged_value(values, offsets)})["y"]
    np.testing.assert_array_equal(result.offsets.numpy(), offsets)
    np.testing.assert_allclose(result.values.numpy(), expected.values.numpy(), rtol=1e-6)
