import math

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.initializers import Glorot, Initializer, UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from network_helpers import parameter_value


def test_classes_and_modes():
    assert Glorot.__module__ == UniformRandom.__module__ == Initializer.__module__ == "kavo.initializers"
    assert kavo.initializers.__doc__ == "Kavo initializers"
    assert issubclass(Glorot, Initializer) and issubclass(UniformRandom, Initializer)
    assert Glorot.Mode.__qualname__ == "Glorot.Mode"
    assert [member.name for member in Glorot.Mode] == ["NORMAL", "UNIFORM"]
    assert Glorot.Mode.NORMAL.value == 8 and Glorot.Mode.UNIFORM.value == 7
    assert Glorot().mode is Glorot.Mode.UNIFORM and Glorot(Glorot.Mode.NORMAL).mode is Glorot.Mode.NORMAL
    assert Glorot.__doc__.startswith("\nA Glorot (Xavier) initializer.")
    assert "U[min_value, max_value]" in UniformRandom.__doc__
    with pytest.raises(TypeError):
        Initializer()
    with pytest.raises(TypeError):
        Glorot(7)


@pytest.mark.parametrize("low, high", [(0.5, 0.5), (1, 2), (-0.05, 0.05)])
def test_uniform_random_accepts_ordered_bounds(low, high):
    uniform = UniformRandom(low, high)
    assert uniform.min_value == np.float32(low) and uniform.max_value == np.float32(high)


def test_uniform_random_refuses_reversed_bounds(raises_check):
    with pytest.raises(ValueError) as error:
        UniformRandom(2.0, 1.0)
    assert str(error.value) == "Uniform Random builder: min_value must be <= max_value. min_value:  2.000000 max_value: 1.000000"
    with raises_check("_minValue.value() <= _maxValue.value()", "build"):
        UniformRandom(float("nan"), 1.0)
    # Equal after narrowing to single precision.
    UniformRandom(1.0000000001, 1.0)
    with pytest.raises(TypeError):
        UniformRandom()


def weights_of(initializer, inputs=64, outputs=48, name="init", seed=None):
    network = kavo.Network(name)
    if seed is not None:
        kavo._kavo._testing.set_parameter_initialization_seed(network, seed)
    x = NetworkInput(network, "x", [inputs], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, outputs, activation=None, weights_initializer=initializer, biases_initializer=initializer)
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    placed = network.place(1)
    return parameter_value(layer, placed, "weights"), parameter_value(layer, placed, "biases")


def test_uniform_random_samples_lie_in_bounds():
    weights, biases = weights_of(UniformRandom(-0.05, 0.05))
    for values in (weights, biases):
        assert values.min() >= np.float32(-0.05) and values.max() < np.float32(0.05)
    assert weights.min() < -0.045 and weights.max() > 0.045  # the whole interval is used
    assert abs(weights.mean()) < 0.005
    weights, biases = weights_of(UniformRandom(0.25, 0.25))
    assert np.all(weights == 0.25) and np.all(biases == 0.25)


def test_glorot_uniform_range_and_spread():
    weights, _ = weights_of(Glorot(), inputs=64, outputs=48)
    limit = math.sqrt(6 / (64 + 48))
    assert weights.min() >= -limit and weights.max() < limit
    assert weights.max() > 0.95 * limit and weights.min() < -0.95 * limit
    assert weights.std() == pytest.approx(limit / math.sqrt(3), rel=0.05)


def test_glorot_normal_spread():
    weights, _ = weights_of(Glorot(Glorot.Mode.NORMAL), inputs=64, outputs=48)
    assert abs(weights.mean()) < 0.01
    assert weights.std() == pytest.approx(math.sqrt(2 / (64 + 48)), rel=0.05)
    # Unbounded: some draws fall beyond the uniform mode's limit.
    assert np.abs(weights).max() > math.sqrt(6 / (64 + 48))


def test_same_seed_same_weights():
    first, _ = weights_of(Glorot(), name="same")
    second, _ = weights_of(Glorot(), name="same")
    np.testing.assert_array_equal(first, second)
    other_name, _ = weights_of(Glorot(), name="other")
    assert not np.array_equal(first, other_name)
    seeded, _ = weights_of(Glorot(), name="a", seed=7)
    seeded_again, _ = weights_of(Glorot(), name="b", seed=7)
    np.testing.assert_array_equal(seeded, seeded_again)
    assert not np.array_equal(seeded, weights_of(Glorot(), name="a", seed=8)[0])


def test_layers_and_parameters_draw_independently():
    network = kavo.Network("two")
    x = NetworkInput(network, "x", [16], DataType.fp32).get_feature_output()
    first = FullyConnected(network, x, 16, activation=None, weights_initializer=UniformRandom(-1, 1),
                           biases_initializer=UniformRandom(-1, 1))
    second = FullyConnected(network, first.get_feature_output(), 16, activation=None,
                            weights_initializer=UniformRandom(-1, 1))
    NetworkOutput(network, "y", second.get_feature_output(), DataType.fp32)
    placed = network.place(1, forced_num_stamps_per_gpu=2)
    a, b = parameter_value(first, placed, "weights"), parameter_value(second, placed, "weights")
    assert not np.array_equal(a, b)
    assert not np.array_equal(parameter_value(first, placed, "biases"), a[0])
    # Every stamp starts from the same values.
    np.testing.assert_array_equal(parameter_value(first, placed, "weights", stamp=1), a)
