import copy

import pytest
from layer_helpers import layer_types

import kavo
from kavo import DataType
from kavo.layers import (FiniteCheck, Flatten, Layer, NetworkInput, Reshape, ScaleGradient, Slice, StopGradient, Stub,
                         Transpose, TypeConverter)


@pytest.fixture
def net():
    return kavo.Network("utility")


def dense(net, dimensions, dtype=DataType.fp32, name=None):
    name = name or "x%d" % len(layer_types(net))
    return NetworkInput(net, name, dimensions, dtype).get_feature_output()


def ragged(trailing, dtype=DataType.fp32, batch_size=2, capacity=8):
    return kavo.RaggedTensor(dtype, trailing, batch_size, capacity)


# Each class built from one tensor `t` with its other required arguments.
BUILDERS = {
    "TypeConverter": lambda net, t: TypeConverter(net, t, DataType.fp16),
    "Transpose": lambda net, t: Transpose(net, t),
    "StopGradient": lambda net, t: StopGradient(net, t),
    "Slice": lambda net, t: Slice(net, t, 0, 0, 1),
    "Flatten": lambda net, t: Flatten(net, t, 1),
    "Reshape": lambda net, t: Reshape(net, t, [12]),
    "ScaleGradient": lambda net, t: ScaleGradient(net, t, 0.5),
    "FiniteCheck": lambda net, t: FiniteCheck(net, t),
}


@pytest.mark.parametrize("name", BUILDERS)
def test_feature_input_must_be_a_tensor(net, name):
    before = layer_types(net)
    with pytest.raises(TypeError) as error:
        BUILDERS[name](net, [1, 2])
    assert str(error.value) == name + " feature_input must be kavo.Tensor or kavo.RaggedTensor."
    assert layer_types(net) == before


@pytest.mark.parametrize("name", BUILDERS)
def test_dense_and_ragged_outputs(net, name):
    dense_layer = BUILDERS[name](net, dense(net, [3, 4]))
    assert isinstance(dense_layer, Layer)
    assert isinstance(dense_layer.get_feature_output(), kavo.Tensor)
    source = ragged([3, 4])
    ragged_layer = BUILDERS[name](net, source)
    output = ragged_layer.get_feature_output()
    assert isinstance(output, kavo.RaggedTensor)
    assert output.offsets == source.offsets and output.values != source.values
    if hasattr(ragged_layer, "get_use_ragged"):
        assert ragged_layer.get_use_ragged() and not dense_layer.get_use_ragged()
    assert copy.copy(ragged_layer).get_id() == ragged_layer.get_id()


def test_registration():
    for cls in (TypeConverter, Transpose, Stub, StopGradient, Slice, Flatten, Reshape, ScaleGradient, FiniteCheck):
        assert cls.__module__ == "kavo.layers"
    assert Transpose.__doc__.startswith("\nCreate and attach a Transpose layer to a Network.\n")
    assert Slice.__doc__.startswith("\nSlice a contiguous window from one logical tensor axis.\n")
    assert Reshape.__doc__.startswith("\nCreate and attach a Reshape layer to a Network.\n")
    for cls, summary in [(TypeConverter, "Create and attach an expression-backed TypeConverter to a Network."),
                         (Stub, "Create and attach a Stub layer to a Network."),
                         (StopGradient, "Create and attach a StopGradient layer to a Network."),
                         (Flatten, "Create and attach a Flatten layer to a Network."),
                         (ScaleGradient, "Create and attach a ScaleGradient layer to a Network."),
                         (FiniteCheck, "Create and attach a zero-copy finite-value diagnostic layer.")]:
        assert "\n\n" + summary + "\n" in cls.__init__.__doc__
    assert ScaleGradient.get_scale.__doc__.endswith("Return the backward gradient scale.")


@pytest.mark.parametrize("make, message", [
    (lambda net: Transpose(net, dense(net, [4])), "Transpose instance: feature_input must have rank >= 2."),
    (lambda net: Transpose(net, ragged([3])),
     "Ragged Transpose instance: feature_input must have at least two trailing value dimensions."),
    (lambda net: Transpose(net, dense(net, [4, 5]), DataType.tf32), "Transpose outputDataType is invalid."),
    (lambda net: Flatten(net, ragged([]), 1), "Flatten instance: feature_input must have at least 1 dimension."),
    (lambda net: Flatten(net, dense(net, [2, 3]), 0), "Flatten instance: num_output_dimensions must be >= 1."),
    (lambda net: Flatten(net, dense(net, [2, 3, 4]), 3), "Flatten instance: num_output_dimensions must be < rank of feature_input."),
    (lambda net: Flatten(net, ragged([5]), 1), "Flatten instance: num_output_dimensions must be < rank of feature_input."),
    (lambda net: Reshape(net, "not a tensor", []), "Reshape instance: new_dimensions must be non-empty."),
    (lambda net: Reshape(net, "not a tensor", [0]), "Reshape instance: new_dimensions must all be > 0."),
    (lambda net: Reshape(net, dense(net, [3, 4]), [4, 0, 2]), "Reshape instance: new_dimensions must all be > 0."),
    (lambda net: Reshape(net, dense(net, [3, 4]), [2**32, 2**32]),
     "Reshape instance: overflow computing number of elements in new_dimensions."),
    (lambda net: Reshape(net, dense(net, [3, 4]), [5]), "Reshape instance: number of elements must match."),
    (lambda net: Reshape(net, ragged([3, 4]), [5]), "Reshape instance: ragged reshape must preserve elements per packed value."),
    (lambda net: FiniteCheck(net, "wrong type", check_forward=False, check_backward=False),
     "FiniteCheck must check forward, backward, or both."),
    (lambda net: FiniteCheck(net, dense(net, [2]), max_reported_indices=33),
     "FiniteCheck max_reported_indices exceeds the supported maximum of 32."),
])
def test_value_errors_add_nothing(net, make, message):
    with pytest.raises(ValueError) as error:
        make(net)
    assert str(error.value) == message
    assert set(layer_types(net)) <= {"network_input"}


def test_transpose_shapes_and_types(net):
    layer = Transpose(net, dense(net, [4, 5], DataType.fp16))
    assert layer.get_feature_output().get_dimensions() == [5, 4]
    assert layer.get_output_data_type() is DataType.fp16
    cast = Transpose(net, dense(net, [2, 3, 4]), DataType.bf16)
    assert cast.get_feature_output().get_dimensions() == [2, 4, 3]
    assert cast.get_output_data_type() is DataType.bf16 and cast.get_feature_output().get_data_type() is DataType.bf16
    source = ragged([3, 2])
    output = Transpose(net, source).get_feature_output()
    assert output.trailing_dimensions == [2, 3] and output.offsets == source.offsets
    with pytest.raises(TypeError, match=r"^Transpose\(\) argument 'output_dtype': expected kavo.DataType or None, got int$"):
        Transpose(net, dense(net, [4, 5]), 11)
    with pytest.raises(TypeError, match=r"^Transpose\(\) argument 'epilogue': expected kavo.physical.Expression or None, got str$"):
        Transpose(net, dense(net, [4, 5]), epilogue="relu")


@pytest.mark.parametrize("axis, start, length, expected", [
    (0, 0, 2, [2, 5]), (1, 1, 3, [4, 3]), (1, -2, 2, [4, 2]), (0, -4, 4, [4, 5]),
])
def test_slice_shapes(net, axis, start, length, expected):
    layer = Slice(net, dense(net, [4, 5]), axis, start, length)
    assert layer.get_feature_output().get_dimensions() == expected
    assert (layer.axis, layer.start, layer.length) == (axis, start, length)


@pytest.mark.parametrize("axis, start, length, message", [
    (2, 0, 1, "Slice instance: axis 2 is out of range for feature rank 2."),
    (0, 0, 0, "Slice instance: length must be >= 1."),
    (1, -6, 1, "Slice instance: start -6 is out of range for axis 1 of size 5."),
    (1, 4, 2, "Slice instance: the window of start 4 and length 2 does not fit axis 1 of size 5."),
])
def test_slice_window_checks(net, axis, start, length, message):
    with pytest.raises(ValueError) as error:
        Slice(net, dense(net, [4, 5]), axis, start, length)
    assert str(error.value) == message
    assert layer_types(net) == ["network_input"]


def test_slice_ragged_axis_counts_trailing_dimensions(net):
    source = ragged([6, 2])
    layer = Slice(net, source, 0, -3, 2)
    assert layer.get_feature_output().trailing_dimensions == [2, 2] and layer.get_use_ragged()
    with pytest.raises(ValueError, match="^Slice instance: axis 2 is out of range for trailing value rank 2.$"):
        Slice(net, source, 2, 0, 1)


@pytest.mark.parametrize("arguments", [(-1, 0, 1), (0, 0, -1), (0.0, 0, 1)])
def test_slice_argument_kinds(net, arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Slice(net, dense(net, [4, 5]), *arguments)


@pytest.mark.parametrize("dimensions, count, expected", [
    ([2, 3, 4], 1, [24]), ([2, 3, 4], 2, [2, 12]), ([6, 1], 1, [6]),
])
def test_flatten_shapes(net, dimensions, count, expected):
    assert Flatten(net, dense(net, dimensions), count).get_feature_output().get_dimensions() == expected


def test_flatten_and_reshape_ragged_keep_the_row_axis(net):
    source = ragged([2, 3, 4], capacity=5)
    flat = Flatten(net, source, 2).get_feature_output()
    assert flat.values.get_dimensions() == [5, 2, 12] and flat.offsets == source.offsets
    reshaped = Reshape(net, source, [6, 4]).get_feature_output()
    assert reshaped.values.get_dimensions() == [5, 6, 4] and reshaped.trailing_dimensions == [6, 4]
    assert Reshape(net, dense(net, [3, 4]), [2, 6]).get_feature_output().get_dimensions() == [2, 6]


def test_reshape_counts_input_dimensions_with_their_label(net):
    with pytest.raises(ValueError, match="^Reshape instance: feature_input dimensions must all be > 0.$"):
        Reshape(net, kavo.Tensor([0, 3], DataType.fp32), [1])


def test_scale_gradient(net, raises_check):
    for scale in (0.0, -1.0, 2.5):
        assert ScaleGradient(net, dense(net, [3]), scale).get_scale() == scale
    for scale in (float("nan"), float("inf")):
        with raises_check("std::isfinite(_scale)"):
            ScaleGradient(net, dense(net, [3]), scale)
    with pytest.raises(RuntimeError, match="^Kavo error: ScaleGradient requires a floating-point tensor storage type. at "):
        ScaleGradient(net, dense(net, [3], DataType.int8), 1.0)
    with pytest.raises(RuntimeError, match="^Kavo error: ScaleGradient requires a floating-point ragged values storage type. at "):
        ScaleGradient(net, ragged([2], DataType.int32), 1.0)
    assert ScaleGradient(net, dense(net, [3], DataType.fp8_e5m2), 1.0).get_feature_output().get_data_type() is DataType.fp8_e5m2
    assert layer_types(net).count("scale_gradient") == 4


def test_type_converter(net, raises_check):
    output = TypeConverter(net, dense(net, [2, 3]), DataType.bf16).get_feature_output()
    assert output.get_data_type() is DataType.bf16 and output.get_dimensions() == [2, 3]
    with raises_check("Tensor::dataTypeValid(_newDataType)"):
        TypeConverter(net, dense(net, [2]), DataType.tf32)
    with pytest.raises(TypeError):
        TypeConverter(net, dense(net, [2]), 10)
    assert layer_types(net).count("type_converter") == 1


def test_stub_consumes_a_dangling_tensor(net):
    x = dense(net, [3])
    with pytest.raises(RuntimeError, match="dangling output"):
        net.place(batch_size=1)
    stub = Stub(net, x)
    assert not hasattr(stub, "get_feature_output")
    net.place(batch_size=1)
    with pytest.raises(TypeError):
        Stub(net, ragged([2]))


def test_finite_check_settings(net):
    defaults = FiniteCheck(net, dense(net, [2]))
    assert (defaults.get_tensor_label(), defaults.get_check_forward(), defaults.get_check_backward(),
            defaults.get_fail_on_non_finite(), defaults.get_max_reported_indices(), defaults.get_enabled()) == ("", True, True, True, 8, True)
    chosen = FiniteCheck(net, ragged([2]), "logits", False, True, False, 32, False)
    assert (chosen.get_tensor_label(), chosen.get_check_forward(), chosen.get_check_backward(),
            chosen.get_fail_on_non_finite(), chosen.get_max_reported_indices(), chosen.get_enabled()) == ("logits", False, True, False, 32, False)
    assert chosen.get_use_ragged() and FiniteCheck(net, dense(net, [2]), max_reported_indices=0).get_max_reported_indices() == 0


@pytest.mark.parametrize("kwargs", [{"check_forward": 1}, {"enabled": None}, {"max_reported_indices": -1}, {"tensor_label": 3}])
def test_finite_check_argument_kinds(net, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        FiniteCheck(net, dense(net, [2]), **kwargs)
