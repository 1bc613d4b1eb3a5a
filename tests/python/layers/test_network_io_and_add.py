import pytest

import kavo
from kavo import DataType
from kavo.layers import Add, NetworkInput, NetworkOutput


@pytest.fixture
def net():
    return kavo.Network("io")


def test_network_input(net):
    layer = NetworkInput(net, "images", [28, 28], DataType.fp32)
    output = layer.get_feature_output()
    assert output.get_dimensions() == [28, 28] and output.get_data_type() is DataType.fp32
    assert layer.is_external() and layer.version() == "1.0.0"
    assert NetworkInput.__module__ == "kavo.layers"
    assert NetworkInput.__doc__.startswith("\nCreate and attach a NetworkInput to send data into a Network.")


@pytest.mark.parametrize("name, dimensions, message", [
    ("", [], 'Network Input instance: name must have non-zero length but name="" was passed in.'),
    ("x", [], "Network Input instance: dimensions must be non-zero, but dimensions of size 0 was passed in."),
])
def test_network_input_checks(net, name, dimensions, message):
    with pytest.raises(ValueError) as error:
        NetworkInput(net, name, dimensions, DataType.fp32)
    assert str(error.value) == message
    assert net.get_architecture_json().count("network_input") == 0


@pytest.mark.parametrize("kwargs", [{"external": 1}, {"dimensions_include_batch": None}, {"pass_through_source": 3}])
def test_network_input_argument_kinds(net, kwargs):
    with pytest.raises(TypeError):
        NetworkInput(net, "x", [2], DataType.fp32, **kwargs)


def test_network_output_same_and_converted_type(net):
    x = NetworkInput(net, "x", [4], DataType.fp16).get_feature_output()
    same = NetworkOutput(net, "same", x, DataType.fp16)
    converted = NetworkOutput(net, "converted", x, DataType.fp32)
    assert same.get_feature_output().get_dimensions() == [4]
    assert same.get_feature_output().get_data_type() is DataType.fp16
    assert converted.get_feature_output().get_data_type() is DataType.fp32
    assert same.get_feature_output() != x
    assert same.is_external() and not NetworkOutput(net, "hidden", x, DataType.fp16, external=False).is_external()


def test_network_output_checks(net, raises_check):
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    with pytest.raises(ValueError, match='^Network Output instance: name must have non-zero length but name="" was passed in.$'):
        NetworkOutput(net, "", x, DataType.fp32)
    with raises_check("Tensor::dataTypeValid(_dataType)"):
        NetworkOutput(net, "y", x, DataType.tf32)


def test_add_dense_and_ragged(net):
    a = NetworkInput(net, "a", [3], DataType.fp32).get_feature_output()
    b = NetworkInput(net, "b", [3], DataType.fp32).get_feature_output()
    dense = Add(net, a, b)
    assert not dense.use_ragged
    assert isinstance(dense.get_feature_output(), kavo.Tensor)
    assert dense.get_feature_output().get_dimensions() == [3]
    assert isinstance(dense, kavo.layers.MultiConnectionLayer) and not isinstance(dense, kavo.layers.TrainableLayer)

    left = kavo.RaggedTensor(DataType.fp32, [2], 2, 8)
    right = kavo.RaggedTensor(left.values, left.offsets)
    ragged = Add(net, left, right)
    assert ragged.use_ragged
    output = ragged.get_feature_output()
    assert isinstance(output, kavo.RaggedTensor)
    assert output.offsets == left.offsets and output.trailing_dimensions == [2]
    with pytest.raises(TypeError):
        Add(net, a, left)


def test_add_refuses_mismatched_operands_and_adds_nothing(net):
    a = NetworkInput(net, "a", [3], DataType.fp32).get_feature_output()
    b = NetworkInput(net, "b", [4], DataType.fp32).get_feature_output()
    before = net.get_architecture_json()
    with pytest.raises(ValueError, match="Add instance: left and right must have the same data type and dimensions"):
        Add(net, a, b)
    assert net.get_architecture_json() == before
    with pytest.raises(ValueError, match="must share the same row-partition offsets tensor"):
        Add(net, kavo.RaggedTensor(DataType.fp32, [2], 2, 8), kavo.RaggedTensor(DataType.fp32, [2], 2, 8))


def test_layer_copies_keep_their_id(net):
    import copy

    layer = NetworkInput(net, "x", [2], DataType.fp32)
    assert copy.copy(layer).get_id() == layer.get_id()
    other = NetworkInput(net, "y", [2], DataType.fp32)
    assert other.get_id() != layer.get_id()


def test_base_classes_cannot_be_instantiated():
    for base in (kavo.layers.Layer, kavo.layers.MultiConnectionLayer, kavo.layers.TrainableLayer):
        with pytest.raises(TypeError):
            base()
    assert kavo.layers.TrainableLayer.__mro__[1:3] == (kavo.layers.MultiConnectionLayer, kavo.layers.Layer)


# Sums and error copies split over the compute pool in chunks of 16384 elements: batches whose
# element counts end inside a chunk and past a vector's tail.
@pytest.mark.parametrize("rows, batch", [(4100, 2), (1, 3), (8193, 1)])
def test_add_forward_and_its_error_against_numpy(rows, batch):
    import numpy as np
    from network_helpers import finite_difference, parameter_gradient, parameter_value, train_step

    from learning_references import objective

    from kavo.initializers import UniformRandom
    from kavo.layers import FullyConnected
    from kavo.losses import BinaryCrossEntropy

    net = kavo.Network("residual")
    x = NetworkInput(net, "x", [rows, 3], DataType.fp32).get_feature_output()
    skip = NetworkInput(net, "skip", [rows, 4], DataType.fp32).get_feature_output()
    labels = NetworkInput(net, "labels", [rows, 4], DataType.fp32).get_feature_output()
    first = FullyConnected(net, x, 4, activation=None, preserve_prefix_dimensions=True, weights_initializer=UniformRandom(-1, 1),
                           biases_initializer=UniformRandom(-1, 1))
    total = Add(net, first.get_feature_output(), skip).get_feature_output()
    BinaryCrossEntropy(net, total, labels)
    NetworkOutput(net, "y", total, DataType.fp32)
    placed = net.place(batch)
    rng = np.random.default_rng(21)
    xv, sv = (rng.standard_normal((batch, rows, k)).astype(np.float32).astype(np.float64) for k in (3, 4))
    lv = (rng.random((batch, rows, 4)) > 0.5).astype(np.float64)
    w, b = parameter_value(first, placed, "weights"), parameter_value(first, placed, "biases")
    y = train_step(placed, {"x": xv, "skip": sv, "labels": lv})["y"]
    np.testing.assert_allclose(y, xv @ w + b + sv, rtol=1e-5, atol=1e-5)

    np.testing.assert_allclose(parameter_gradient(first, placed, "weights"), finite_difference(lambda weights: objective(xv @ weights + b + sv, lv), w),
                               rtol=1e-3, atol=1e-5)
