import pytest

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.parameters import BoundParameter, ParameterReference


@pytest.fixture
def placed_layers():
    network = kavo.Network("bound")
    x = NetworkInput(network, "x", [4], DataType.fp32).get_feature_output()
    first = FullyConnected(network, x, 3, activation=None)
    second = FullyConnected(network, first.get_feature_output(), 2, has_bias=False)
    NetworkOutput(network, "y", second.get_feature_output(), DataType.fp32)
    return network, first, second, network.place(2, forced_num_stamps_per_gpu=2)


def test_references_and_resolution(placed_layers):
    network, first, second, placed = placed_layers
    references = network.get_trainable_parameter_references()
    assert [(r.parameterizable_id, r.parameter_name) for r in references] == [
        (first.get_id(), "weights"), (first.get_id(), "biases"), (second.get_id(), "weights")]
    assert first.get_parameter_reference("biases") == references[1]
    assert first.get_parameter_references() == references[:2]
    with pytest.raises(TypeError):
        first.get_parameter_references(1)
    bound = placed.resolve_parameter_reference(references[2])
    assert isinstance(bound, BoundParameter) and bound.name == "weights" and bound.trainable and bound.is_trainable()
    assert bound.get_num_stamps() == 2 and bound.get_reference() == references[2]
    assert [b.name for b in placed.resolve_parameter_references(references)] == ["weights", "biases", "weights"]
    assert [b.name for b in first.get_bound_parameters(placed)] == ["weights", "biases"]
    assert first.get_bound_parameter(placed, "biases").get_tensor(1).get_descriptor().get_dimensions() == [3]
    assert placed.get_num_trainable_layers() == 2
    assert not bound.has_optimizer()


def test_unknown_parameters(placed_layers):
    network, first, second, placed = placed_layers
    with pytest.raises(ValueError) as error:
        second.get_parameter_reference("biases")
    assert str(error.value) == f"FullyConnected layer {second.get_id()} has no parameter named 'biases'; its parameters are 'weights'."
    with pytest.raises(ValueError) as error:
        placed.resolve_parameter_reference(ParameterReference(10**9, "weights"))
    assert str(error.value) == "Placed network bound has no parameter 'weights' of layer 1000000000."
    with pytest.raises(IndexError, match="stamp index 2 is out of range"):
        first.get_bound_parameter(placed, "weights").get_tensor(2)


def test_training_switch_is_shared(placed_layers):
    network, first, second, placed = placed_layers
    one = first.get_bound_parameter(placed, "weights")
    other = placed.resolve_parameter_reference(first.get_parameter_reference("weights"))
    assert one.is_training_enabled()
    one.set_training_enabled(False)
    assert not other.is_training_enabled()
    with pytest.raises(TypeError):
        one.set_training_enabled(0)
    with pytest.raises(TypeError):
        BoundParameter()


def test_optimizers_are_reported():
    network = kavo.Network("optimized")
    x = NetworkInput(network, "x", [4], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, 3, weights_optimizer=kavo.optimizers.Sgd())
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    placed = network.place(1)
    assert layer.get_bound_parameter(placed, "weights").has_optimizer()
    assert not layer.get_bound_parameter(placed, "biases").has_optimizer()
    kavo.optimizers.Adam(network=network)
    assert layer.get_bound_parameter(network.place(1), "biases").has_optimizer()
