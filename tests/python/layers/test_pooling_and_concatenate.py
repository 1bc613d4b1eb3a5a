import pytest
from layer_helpers import layer_types

import kavo
from kavo import DataType
from kavo.layers import Concatenate, Layer, NetworkInput, Pooling

MAX, AVERAGE = Pooling.Type.max, Pooling.Type.average


@pytest.fixture
def net():
    return kavo.Network("pool_concat")


def dense(net, dimensions, dtype=DataType.fp32):
    return NetworkInput(net, "x%d" % len(layer_types(net)), dimensions, dtype).get_feature_output()


def describe(dtype, dimensions):
    return "DataType %s\nDimensions [%s]\n" % (dtype, " ".join(str(d) for d in dimensions))


def test_pooling_type_enum():
    assert Pooling.Type.__qualname__ == "Pooling.Type"
    assert (MAX.value, AVERAGE.value) == (4, 3)
    assert Pooling.__module__ == "kavo.layers" and issubclass(Pooling, Layer)
    assert Pooling.__init__.__doc__.split("\n")[2:4] == [
        "Pooling layer that downsamples its input by applying a pooling operation",
        "(e.g. max or average) over sliding windows."]


@pytest.mark.parametrize("input_dims, window, stride, padding, expected", [
    ([3, 32, 32], (2, 2), (2, 2), (0, 0), [3, 16, 16]),
    ([3, 32, 32], (3, 3), (1, 1), (1, 1), [3, 32, 32]),
    ([3, 5, 5], (7, 2), (1, 1), (1, 0), [3, 1, 4]),
    ([1, 7, 7], (2, 2), (2, 2), (0, 0), [1, 3, 3]),
])
def test_pooling_output_shapes(net, input_dims, window, stride, padding, expected):
    layer = Pooling(net, dense(net, input_dims), MAX, *window, *stride, *padding)
    assert layer.get_output_dimensions() == expected
    assert layer.get_feature_output().get_dimensions() == expected
    assert (layer.get_window_height(), layer.get_window_width()) == window
    assert (layer.get_vertical_stride(), layer.get_horizontal_stride()) == stride
    assert (layer.get_vertical_padding(), layer.get_horizontal_padding()) == padding
    assert layer.get_pooling_type() is MAX


def test_pooling_defaults(net):
    layer = Pooling(net, dense(net, [2, 4, 4], DataType.fp16), AVERAGE, 2, 2)
    assert layer.get_output_dimensions() == [2, 3, 3] and layer.get_pooling_type() is AVERAGE
    assert layer.get_feature_output().get_data_type() is DataType.fp16


@pytest.mark.parametrize("input_dims, args, message", [
    ([3, 4, 4, 2], (MAX, 2, 2), "Pooling instance: feature_input must be a 3D NCHW tensor without batch (expected dimensions "
     "[C, H, W]) but tensor format is " + describe("fp32", [3, 4, 4, 2])),
    ([4, 4], (MAX, 2, 2), "Pooling instance: feature_input must be a 3D NCHW tensor without batch (expected dimensions "
     "[C, H, W]) but tensor format is " + describe("fp32", [4, 4])),
    ([0, 4, 4], (MAX, 2, 2), "Pooling instance: feature_input dimensions must all be > 0 but tensor format is " +
     describe("fp32", [0, 4, 4])),
    ([3, 4, 4], (MAX, 0, 3), "Pooling instance: window_height and window_width must be >= 1. window_height=0 window_width=3"),
    ([3, 4, 4], (MAX, 2, 2, 0, 1),
     "Pooling instance: vertical_stride and horizontal_stride must be >= 1. vertical_stride=0 horizontal_stride=1"),
    ([3, 5, 5], (MAX, 7, 2), "Pooling instance: window_height 7 is larger than padded input height 5. Input tensor is " +
     describe("fp32", [3, 5, 5])),
    ([3, 5, 5], (MAX, 2, 9, 1, 1, 0, 1), "Pooling instance: window_width 9 is larger than padded input width 7. Input tensor is " +
     describe("fp32", [3, 5, 5])),
])
def test_pooling_checks(net, input_dims, args, message):
    x = kavo.Tensor(input_dims, DataType.fp32)
    with pytest.raises(ValueError) as error:
        Pooling(net, x, *args)
    assert str(error.value) == message
    assert layer_types(net) == []


def test_pooling_padding_must_stay_below_the_window(net, raises_check):
    with raises_check("pooling.verticalPadding < pooling.windowHeight", "build"):
        Pooling(net, dense(net, [1, 1, 4]), MAX, 2, 2, 1, 1, 2, 0)
    assert "pooling" not in layer_types(net)


@pytest.mark.parametrize("args", [(3, 2, 2), (MAX, -1, 2), (MAX, 2, 2.0)])
def test_pooling_argument_kinds(net, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Pooling(net, dense(net, [1, 4, 4]), *args)


def test_concatenate_dense(net):
    inputs = [dense(net, [2, n, 5, 7]) for n in (4, 6, 2)]
    layer = Concatenate(net, inputs, 1)
    assert layer.get_feature_output().get_dimensions() == [2, 12, 5, 7]
    assert not layer.use_ragged and isinstance(layer, Layer)
    assert Concatenate.__init__.__doc__.startswith(
        "__init__(self, network: kavo.Network, feature_inputs: object, concatenation_axis: int) -> None\n\n"
        "Create and attach a Concatenate layer to a Network.\n")


def test_concatenate_ragged(net):
    first = kavo.RaggedTensor(DataType.fp32, [3, 8], 2, 6)
    second = kavo.RaggedTensor(kavo.Tensor([6, 5, 8], DataType.fp32), first.offsets)
    layer = Concatenate(net, [first, second], 0)
    output = layer.get_feature_output()
    assert layer.use_ragged and isinstance(output, kavo.RaggedTensor)
    assert output.trailing_dimensions == [8, 8] and output.offsets == first.offsets
    assert output.values.get_dimensions() == [6, 8, 8]


def test_concatenate_binding_checks(net):
    a = dense(net, [3, 4])
    b = dense(net, [3, 4])
    c = dense(net, [3, 4], DataType.fp16)
    r = kavo.RaggedTensor(DataType.fp32, [4], 2, 6)
    cases = [
        ([], 0, ValueError, "Concatenate instance: feature_inputs must be a non-empty list of kavo.Tensor or kavo.RaggedTensor."),
        ((a, b), 0, TypeError, "Concatenate() argument 'feature_inputs': expected list[kavo.Tensor | kavo.RaggedTensor], got tuple"),
        ([a, r], 0, TypeError, "Concatenate cannot mix kavo.Tensor and kavo.RaggedTensor inputs."),
        ([r, a], 0, TypeError, "Concatenate cannot mix kavo.Tensor and kavo.RaggedTensor inputs."),
        ([a, 3], 0, TypeError, "Concatenate() argument 'feature_inputs'[1]: expected kavo.Tensor, got int"),
        ([r, 3], 0, TypeError, "Concatenate cannot mix kavo.Tensor and kavo.RaggedTensor inputs."),
        ([a, b], 2, ValueError, "Concatenate instance: concatenation_axis 2 is out of range for tensor rank 2. First tensor is " +
         describe("fp32", [3, 4])),
        ([a, b, c], 0, ValueError, "Concatenate instance: all tensors must have the same data type. First tensor: " +
         describe("fp32", [3, 4]) + "tensor[2]: " + describe("fp16", [3, 4])),
    ]
    before = layer_types(net)
    for inputs, axis, kind, message in cases:
        with pytest.raises(kind) as error:
            Concatenate(net, inputs, axis)
        assert str(error.value) == message
    assert layer_types(net) == before


def test_concatenate_dense_shape_messages(net):
    first = dense(net, [2, 3])
    with pytest.raises(ValueError) as error:
        Concatenate(net, [first, dense(net, [2, 3, 1])], 0)
    assert str(error.value) == ("Concatenate instance: all tensors must have the same number of dimensions. First tensor rank 2 (" +
                                describe("fp32", [2, 3]) + "), tensor[1] rank 3 (" + describe("fp32", [2, 3, 1]) + ").")
    with pytest.raises(ValueError) as error:
        Concatenate(net, [first, dense(net, [5, 4])], 0)
    assert str(error.value) == ("Concatenate instance: all tensor dimensions must match except along concatenation_axis 0. "
                                "Mismatch at dim 1: first tensor has 3, tensor[1] has 4. tensor[1] is " + describe("fp32", [5, 4]))


def test_concatenate_builder_refusals(net):
    a = dense(net, [3, 4])
    with pytest.raises(RuntimeError, match=r"^Kavo check failed: _featureInputs.size\(\) >= 2 at "):
        Concatenate(net, [a], 0)
    with pytest.raises(RuntimeError, match=r"^Kavo check failed: uniqueFeatureInputs.size\(\) == _featureInputs.size\(\) at "):
        Concatenate(net, [a, a], 0)
    r = kavo.RaggedTensor(DataType.fp32, [4], 2, 6)
    twin = kavo.RaggedTensor(DataType.fp32, [4], 2, 6)
    ragged_cases = [
        ([r, twin], 0, "Concatenate RaggedTensor inputs must share the exact same offsets tensor."),
        ([r, kavo.RaggedTensor(kavo.Tensor([6, 4], DataType.fp16), r.offsets)], 0,
         "Concatenate RaggedTensor inputs must share row-partition capacity metadata and values dtype."),
        ([r, kavo.RaggedTensor(kavo.Tensor([6, 4, 1], DataType.fp32), r.offsets)], 0,
         "Concatenate RaggedTensor inputs must have the same trailing rank."),
        ([r, r], 0, "Concatenate RaggedTensor values inputs must be distinct tensors. Duplicate graph inputs cannot represent "
         "separate Concatenate ports."),
        ([r, kavo.RaggedTensor(r.values, r.offsets)], 1, "Concatenate ragged API concatenation axis 1 is out of range for trailing rank 1."),
        ([r], 0, None),
    ]
    for inputs, axis, message in ragged_cases:
        with pytest.raises(RuntimeError) as error:
            Concatenate(net, inputs, axis)
        if message is None:
            assert str(error.value).startswith("Kavo check failed: _raggedFeatureInputs.size() >= 2 at ")
        else:
            assert str(error.value).startswith("Kavo error: " + message + " at ")
    assert "concatenate" not in layer_types(net)
