"""Construction of Convolution1d, Convolution2d and Convolution3d: signatures, defaults, getters,
every refusal with its exact message, and that a refused construction adds nothing."""

import copy
import json
import re

import pytest

import kavo
from kavo import DataType, physical
from kavo.activations import Geglu, Relu
from kavo.initializers import Glorot, UniformRandom
from kavo.layers import Convolution1d, Convolution2d, Convolution3d, NetworkInput, RaggedNetworkInput, TrainableLayer

SENTINEL = "__kavo_default_activation__"


@pytest.fixture
def net():
    return kavo.Network("convolutions")


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def tensor(net, dimensions, dtype=DataType.fp32, name="x"):
    return NetworkInput(net, name, dimensions, dtype).get_feature_output()


def described(dimensions, dtype="fp32"):
    return f"DataType {dtype}\nDimensions [{' '.join(str(d) for d in dimensions)}]\n"


def parameter_names(function):
    ((text, _doc, defaults),) = function.__nb_signature__
    return re.findall(r"(\w+):", text.split("(self, ")[1]), defaults


@pytest.mark.parametrize("cls, names, defaults", [
    (Convolution1d, ["network", "feature_input", "num_output_channels", "filter_width", "stride", "padding", "has_bias",
                     "activation", "weights_initializer", "biases_initializer", "epilogue", "epilogue_inputs", "dilation",
                     "groups", "compute_data_type"],
     (1, "valid", True, SENTINEL, None, None, None, None, 1, 1, DataType.fp32)),
    (Convolution2d, ["network", "feature_input", "num_output_channels", "filter_height", "filter_width", "vertical_stride",
                     "horizontal_stride", "padding", "has_bias", "activation", "weights_initializer", "biases_initializer",
                     "epilogue", "epilogue_inputs", "dilation", "groups", "compute_data_type"],
     (1, 1, "valid", True, SENTINEL, None, None, None, None, 1, 1, DataType.fp32)),
    (Convolution3d, ["network", "feature_input", "num_output_channels", "filter_depth", "filter_height", "filter_width",
                     "depth_stride", "vertical_stride", "horizontal_stride", "depth_padding", "vertical_padding",
                     "horizontal_padding", "has_bias", "activation", "weights_initializer", "biases_initializer", "epilogue",
                     "epilogue_inputs", "groups", "compute_data_type"],
     (1, 1, 1, 0, 0, 0, True, SENTINEL, None, None, None, None, 1, DataType.fp32)),
])
def test_signatures_and_class_tree(cls, names, defaults):
    assert parameter_names(cls.__init__) == (names, defaults)
    assert cls.__module__ == "kavo.layers" and issubclass(cls, TrainableLayer)


@pytest.mark.parametrize("cls, summary", [
    (Convolution1d, "Trainable 1D convolution over a dense CW ``kavo.Tensor`` or a logical ``kavo.RaggedTensor``."),
    (Convolution2d, "2D convolution layer."),
    (Convolution3d, "3D convolution layer."),
])
def test_class_docstrings(cls, summary):
    assert cls.__doc__.startswith("\n" + summary + "\n") and cls.__doc__.endswith("\n")


def test_convolution2d_defaults_and_copies(net):
    layer = Convolution2d(net, tensor(net, [3, 8, 8]), 4, 3, 3)
    out = layer.get_feature_output()
    assert isinstance(out, kavo.Tensor) and out.get_dimensions() == [4, 6, 6] and out.get_data_type() == DataType.fp32
    assert layer.get_compute_data_type() is DataType.fp32
    assert [p.name for p in layer.get_parameters()] == ["weights", "biases"]
    description = json.loads(net.get_architecture_json())["layers"][-1]
    assert description["activation"]["layer_type"] == "gelu"
    assert description["padding_mode"] == "valid" and description["padding"] == [0, 0, 0, 0]
    shapes = [json.loads(p.get_architecture_json())["shape"] for p in layer.get_parameters()]
    assert shapes == [[4, 3, 3, 3], [4]]
    assert json.loads(layer.get_parameters()[0].get_architecture_json())["initializer"]["initializer_type"] == "glorot"
    twin = copy.copy(layer)
    assert twin.get_id() == layer.get_id() and twin.get_feature_output() == out
    assert copy.deepcopy(layer).get_feature_output() == out


@pytest.mark.parametrize("kwargs, output, padding", [
    ({"padding": "same", "vertical_stride": 2, "horizontal_stride": 2}, [2, 3, 3], [1, 1, 0, 1]),
    ({"padding": "Same_Upper"}, [2, 5, 6], [1, 1, 1, 1]),
    ({"padding": (0, 1, 2, 0)}, [2, 4, 6], [0, 1, 2, 0]),
    ({"padding": [1, 1, 1, 1], "dilation": (2, 1)}, [2, 3, 6], [1, 1, 1, 1]),
    ({"dilation": 2, "padding": "SAME"}, [2, 5, 6], [2, 2, 2, 2]),
    ({"groups": 2, "has_bias": False, "activation": None}, [2, 3, 4], [0, 0, 0, 0]),
])
def test_convolution2d_geometry(net, kwargs, output, padding):
    layer = Convolution2d(net, tensor(net, [4, 5, 6]), 2, 3, 3, **kwargs)
    assert layer.get_feature_output().get_dimensions() == output
    description = json.loads(net.get_architecture_json())["layers"][-1]
    assert description["padding"] == padding
    assert (description["activation"] is None) == ("activation" in kwargs)
    assert len(layer.get_parameters()) == (1 if kwargs.get("has_bias") is False else 2)


def test_same_padding_arithmetic(net):
    # input 5, stride 2, filter 3: output 3, padding (1, 1); input 6: output 3, padding (0, 1)
    layer = Convolution2d(net, tensor(net, [1, 5, 6]), 1, 3, 3, vertical_stride=2, horizontal_stride=2, padding="same")
    assert layer.get_feature_output().get_dimensions() == [1, 3, 3]
    assert json.loads(net.get_architecture_json())["layers"][-1]["padding"] == [1, 1, 0, 1]
    # a filter of 5 on an input of 1 never fails with SAME padding
    wide = Convolution2d(net, tensor(net, [1, 1, 1], name="one"), 1, 5, 5, padding="same")
    assert wide.get_feature_output().get_dimensions() == [1, 1, 1]
    # output sizes round down: input 7, filter 2, stride 3
    down = Convolution2d(net, tensor(net, [1, 7, 7], name="seven"), 1, 2, 2, vertical_stride=3, horizontal_stride=3)
    assert down.get_feature_output().get_dimensions() == [1, 2, 2]


def test_convolution3d_and_convolution1d_shapes(net):
    three = Convolution3d(net, tensor(net, [2, 4, 5, 6]), 4, 3, 3, 3, depth_stride=2, vertical_padding=1, groups=2)
    assert three.get_feature_output().get_dimensions() == [4, 1, 5, 4]
    assert [json.loads(p.get_architecture_json())["shape"] for p in three.get_parameters()] == [[4, 1, 3, 3, 3], [4]]
    one = Convolution1d(net, tensor(net, [4, 10], name="line"), 6, 3, stride=2, padding="causal", dilation=2)
    assert one.get_feature_output().get_dimensions() == [6, 5] and not one.get_use_ragged()
    assert [json.loads(p.get_architecture_json())["shape"] for p in one.get_parameters()] == [[6, 4, 3], [6]]
    assert one.get_compute_data_type() is DataType.fp32
    same = Convolution1d(net, tensor(net, [4, 10], name="same"), 2, 4, stride=3, padding="same")
    assert same.get_feature_output().get_dimensions() == [2, 4]


def test_ragged_convolution1d(net):
    ragged = RaggedNetworkInput(net, "tokens", DataType.fp32, [6], max_total_values=10, batch_size=2, max_values_per_row=5)
    layer = Convolution1d(net, ragged, 4, 3, padding="causal", groups=2)
    out = layer.get_feature_output()
    assert layer.get_use_ragged() and isinstance(out, kavo.RaggedTensor)
    assert out.trailing_dimensions == [4] and out.offsets == ragged.offsets
    assert [json.loads(p.get_architecture_json())["shape"] for p in layer.get_parameters()] == [[4, 3, 3], [4]]


BAD_TENSOR = object()


@pytest.mark.parametrize("shape, dtype, args, kwargs, error, message", [
    ([3, 5], DataType.fp32, (2, 3, 3), {}, ValueError,
     "Convolution2d instance: feature_input must be a 3D CHW tensor (no batch) but tensor format is " + described([3, 5])),
    ([3, 5, 5], DataType.fp32, (0, 3, 3), {}, ValueError, "Convolution2d instance: num_output_channels must be > 0."),
    ([3, 5, 5], DataType.fp32, (4, 3, 3), {"groups": 2}, ValueError,
     "Convolution2d instance: groups must divide both input and output channels."),
    ([3, 5, 5], DataType.fp32, (4, 3, 3), {"groups": 0}, ValueError,
     "Convolution2d instance: groups must divide both input and output channels."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"compute_data_type": DataType.fp16}, ValueError,
     "Convolution2d instance: compute_data_type must be kavo.DataType.fp32 or kavo.DataType.tf32."),
    ([3, 5, 5], DataType.fp16, (2, 3, 3), {"compute_data_type": DataType.tf32}, ValueError,
     "Convolution2d instance: TF32 compute requires FP32 input/weights/output storage."),
    ([3, 5, 5], DataType.fp32, (2, 0, 3), {}, ValueError,
     "Convolution2d instance: filter_height and filter_width must be >= 1. filter_height=0 filter_width=3"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"horizontal_stride": 0}, ValueError,
     "Convolution2d instance: vertical_stride and horizontal_stride must be >= 1. vertical_stride=1 horizontal_stride=0"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": 0}, ValueError, "Convolution2d instance: dilation must be >= 1."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": -1}, TypeError,
     "Convolution2d() argument 'dilation': expected positive int or length-2 sequence[int], got int"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": "2"}, TypeError,
     "Convolution2d() argument 'dilation': expected positive int or length-2 sequence[int]."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": 2.0}, TypeError,
     "Convolution2d() argument 'dilation': expected positive int or length-2 sequence[int]."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": (1, 2, 3)}, ValueError,
     "Convolution2d instance: dilation sequence must contain exactly two values (height, width)."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": [0, 1]}, ValueError, "Convolution2d instance: dilation values must be >= 1."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"dilation": (1, "x")}, TypeError,
     "Convolution2d() argument 'dilation'[1]: expected positive int, got str"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"padding": "explicit"}, ValueError,
     "Convolution2d() padding='explicit' requires concrete padding; pass (top, bottom, left, right) instead."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"padding": "full"}, ValueError,
     "Convolution2d() argument 'padding' must be 'valid', 'same', or a length-4 sequence[int]."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"padding": 3}, TypeError,
     "Convolution2d() argument 'padding': expected 'valid', 'same', or a length-4 sequence[int] ordered as (top, bottom, left, right)."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"padding": (1, 1)}, ValueError,
     "Convolution2d instance: explicit padding must contain exactly four values ordered as (top, bottom, left, right)."),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"padding": (1, 1, -1, 0)}, TypeError,
     "Convolution2d() argument 'padding'[2]: expected non-negative int, got int"),
    ([3, 2, 2], DataType.fp32, (2, 3, 3), {}, ValueError,
     "Convolution2d instance: filter_height effective size 3 is larger than padded input height 2. Input tensor is " + described([3, 2, 2])),
    ([3, 4, 2], DataType.fp32, (2, 3, 3), {"dilation": (1, 2)}, ValueError,
     "Convolution2d instance: filter_width effective size 5 is larger than padded input width 2. Input tensor is " + described([3, 4, 2])),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"activation": "relu"}, TypeError,
     "Convolution2d() argument 'activation': expected kavo.activations.Activation or None, got str"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"activation": 3}, TypeError,
     "Convolution2d() argument 'activation': expected kavo.activations.Activation or None, got int"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"epilogue_inputs": []}, TypeError,
     "Convolution2d() argument 'epilogue_inputs': expected dict[str, kavo.Tensor] or None, got list"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"epilogue_inputs": {1: None}}, TypeError,
     "Convolution2d() argument 'epilogue_inputs' key[0]: expected str, got int"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"epilogue_inputs": {"aux": 3}}, TypeError,
     "Convolution2d() argument 'epilogue_inputs'[aux]: expected kavo.Tensor, got int"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"epilogue": 3}, TypeError,
     "Convolution2d() argument 'epilogue': expected kavo.physical.Expression or None, got int"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"epilogue": physical.Expression.input("other")}, ValueError,
     "Convolution2d epilogue expression must include tensor input named __convolution_2d_epilogue_input"),
    ([3, 5, 5], DataType.fp32, (2, 3, 3), {"activation": Geglu()}, ValueError,
     "Convolution2d activation must keep the shape of its input; Geglu halves the last dimension."),
])
def test_convolution2d_refusals(net, shape, dtype, args, kwargs, error, message):
    x = tensor(net, shape, dtype)
    before = layer_count(net)
    with pytest.raises(error) as failure:
        Convolution2d(net, x, *args, **kwargs)
    assert str(failure.value).startswith(message), str(failure.value)
    assert layer_count(net) == before


def test_epilogue_inputs_need_an_epilogue_and_matching_tensors(net, raises_check):
    x = tensor(net, [3, 5, 5])
    aux = tensor(net, [2, 3, 3], name="aux")
    wrong = tensor(net, [2, 4, 4], name="wrong")
    before = layer_count(net)
    with pytest.raises(ValueError, match="^Convolution2d epilogue_inputs were provided without an epilogue expression.$"):
        Convolution2d(net, x, 2, 3, 3, epilogue_inputs={"aux": aux})
    with pytest.raises(ValueError, match="^Convolution2d epilogue auxiliary input name __aux is reserved"):
        Convolution2d(net, x, 2, 3, 3, epilogue_inputs={"__aux": aux})
    epilogue = Convolution2d.epilogue_input() + Convolution2d.epilogue_aux_input("aux")
    with raises_check("tensor.getDimensions() == convolution2d.featureOutputs[0].getDimensions()", "build"):
        Convolution2d(net, x, 2, 3, 3, epilogue=epilogue, epilogue_inputs={"aux": wrong})
    assert layer_count(net) == before
    Convolution2d(net, x, 2, 3, 3, epilogue=epilogue, epilogue_inputs={"aux": aux})
    assert layer_count(net) == before + 1


@pytest.mark.parametrize("shape, args, kwargs, error, message", [
    ([2, 4, 4], (2, 1, 1, 1), {}, ValueError,
     "Convolution3d instance: feature_input must be a 4D CDHW tensor (no batch) but tensor format is " + described([2, 4, 4])),
    ([2, 4, 4, 4], (0, 1, 1, 1), {}, ValueError, "Convolution3d instance: num_output_channels must be > 0."),
    ([2, 4, 4, 4], (3, 1, 1, 1), {"groups": 2}, ValueError, "Convolution3d instance: groups must divide both input and output channels."),
    ([2, 4, 4, 4], (2, 1, 1, 1), {"compute_data_type": DataType.bf16}, ValueError,
     "Convolution3d instance: compute_data_type must be kavo.DataType.fp32 or kavo.DataType.tf32."),
    ([2, 4, 4, 4], (2, 1, 0, 1), {}, ValueError, "Convolution3d instance: filter_depth, filter_height, and filter_width must be >= 1."),
    ([2, 4, 4, 4], (2, 1, 1, 1), {"depth_stride": 0}, ValueError,
     "Convolution3d instance: depth_stride, vertical_stride, and horizontal_stride must be >= 1."),
    ([2, 4, 2, 4], (2, 1, 5, 1), {"vertical_padding": 1}, ValueError,
     "Convolution3d instance: filter is larger than padded input. Input tensor is " + described([2, 4, 2, 4])),
    ([2, 4, 4, 4], (2, 1, 1, 1), {"activation": "gelu"}, TypeError,
     "Convolution3d() argument 'activation': expected kavo.activations.Activation or None, got str"),
    ([2, 4, 4, 4], (2, 1, 1, 1), {"epilogue_inputs": {"a": 1}}, TypeError,
     "Convolution3d() argument 'epilogue_inputs'[a]: expected kavo.Tensor, got int"),
])
def test_convolution3d_refusals(net, shape, args, kwargs, error, message):
    x = tensor(net, shape)
    before = layer_count(net)
    with pytest.raises(error) as failure:
        Convolution3d(net, x, *args, **kwargs)
    assert str(failure.value).startswith(message), str(failure.value)
    assert layer_count(net) == before


def test_convolution3d_padding_equal_to_the_filter_fails_in_build(net, raises_check):
    x = tensor(net, [1, 4, 4, 4])
    with raises_check("convolution3d.depthPadding < convolution3d.filterDepth", "build"):
        Convolution3d(net, x, 1, 2, 2, 2, depth_padding=2)
    assert layer_count(net) == 1


def ragged(net, trailing=(4,), max_per_row=5, dtype=DataType.fp32):
    kwargs = {"max_values_per_row": max_per_row} if max_per_row else {}
    return RaggedNetworkInput(net, "tokens", dtype, list(trailing), max_total_values=12, batch_size=3, **kwargs)


@pytest.mark.parametrize("source, args, kwargs, error, message", [
    ("object", (2, 3), {}, TypeError, "Convolution1d feature_input must be kavo.Tensor or kavo.RaggedTensor."),
    ("ragged2", (2, 3), {"padding": "causal"}, ValueError,
     "Convolution1d instance: ragged feature_input must have exactly one non-zero trailing channel dimension."),
    ("unbounded", (2, 3), {"padding": "causal"}, ValueError, "Convolution1d instance: ragged feature_input requires max_values_per_row."),
    ("dense3", (2, 3), {}, ValueError,
     "Convolution1d instance: feature_input must be a 2D CW tensor (no batch) but tensor format is " + described([4, 9, 2])),
    ("dense", (0, 3), {}, ValueError, "Convolution1d instance: num_output_channels must be > 0."),
    ("dense", (2, 0), {}, ValueError, "Convolution1d instance: filter_width must be >= 1."),
    ("dense", (2, 3), {"stride": 0}, ValueError, "Convolution1d instance: stride must be >= 1."),
    ("dense", (2, 3), {"dilation": 0}, ValueError, "Convolution1d instance: dilation must be >= 1."),
    ("dense", (2, 3), {"groups": 0}, ValueError, "Convolution1d instance: groups must divide both input and output channels."),
    ("dense", (3, 3), {"groups": 2}, ValueError, "Convolution1d instance: groups must divide both input and output channels."),
    ("dense", (2, 3), {"compute_data_type": DataType.fp64}, ValueError,
     "Convolution1d instance: compute_data_type must be kavo.DataType.fp32 or kavo.DataType.tf32."),
    ("dense16", (2, 3), {"compute_data_type": DataType.tf32}, ValueError,
     "Convolution1d instance: TF32 compute requires FP32 input/weights/output storage."),
    ("dense", (2, 3), {"padding": "explicit"}, ValueError,
     "Convolution1d() argument 'padding' must be 'valid', 'same', 'causal', or a length-2 sequence[int]."),
    ("dense", (2, 3), {"padding": 3}, TypeError,
     "Convolution1d() argument 'padding': expected string or length-2 sequence[int] (left, right)."),
    ("dense", (2, 3), {"padding": (0, 0, 0)}, ValueError,
     "Convolution1d explicit padding must contain exactly two values ordered as (left, right)."),
    ("dense", (2, 3), {"padding": (-1, 0)}, TypeError, "Convolution1d() argument 'padding'[0]: expected non-negative int, got int"),
    ("narrow", (2, 7), {"padding": (1, 2)}, ValueError,
     "Convolution1d instance: effective filter width 7 is larger than padded input width 6."),
    ("ragged", (2, 3), {"stride": 2, "padding": "valid"}, ValueError, "Convolution1d instance: ragged feature_input requires stride=1."),
    ("ragged", (2, 3), {"padding": "valid"}, ValueError, "Convolution1d instance: ragged feature_input requires padding='causal'."),
    ("ragged", (2, 3), {"padding": "causal", "epilogue_inputs": {}}, ValueError,
     "Convolution1d instance: ragged feature_input does not support custom epilogues or epilogue_inputs."),
    ("dense", (2, 3), {"activation": "relu"}, TypeError,
     "Convolution1d() argument 'activation': expected kavo.activations.Activation or None, got str"),
])
def test_convolution1d_refusals(net, source, args, kwargs, error, message):
    feature = {
        "object": lambda: 3,
        "ragged": lambda: ragged(net),
        "ragged2": lambda: ragged(net, trailing=(2, 2)),
        "unbounded": lambda: ragged(net, max_per_row=None),
        "dense": lambda: tensor(net, [4, 9]),
        "dense3": lambda: tensor(net, [4, 9, 2]),
        "dense16": lambda: tensor(net, [4, 9], DataType.fp16),
        "narrow": lambda: tensor(net, [4, 3]),
    }[source]()
    before = layer_count(net)
    with pytest.raises(error) as failure:
        Convolution1d(net, feature, *args, **kwargs)
    assert str(failure.value).startswith(message), str(failure.value)
    assert layer_count(net) == before


@pytest.mark.parametrize("filter_width, dilation, padding", [(6, 1, (1, 2)), (3, 2, (1, 2)), (9, 1, "same"), (9, 1, "causal")])
def test_convolution1d_effective_width_passes(net, filter_width, dilation, padding):
    layer = Convolution1d(net, tensor(net, [4, 3]), 2, filter_width, dilation=dilation, padding=padding)
    assert layer.get_feature_output().get_dimensions()[0] == 2


@pytest.mark.parametrize("cls, primary", [
    (Convolution1d, "__convolution_1d_epilogue_input"),
    (Convolution2d, "__convolution_2d_epilogue_input"),
    (Convolution3d, "__convolution_3d_epilogue_input"),
])
def test_epilogue_input_expressions(cls, primary):
    def first_node(expression):
        return json.loads(physical.outputs({"y": expression}).to_json())["expression"]["nodes"][0]

    assert first_node(cls.epilogue_input()) == {"attributes": {"name": primary}, "op": "input"}
    typed = first_node(cls.epilogue_input(DataType.fp16, DataType.fp32))
    assert typed["output_dtype"] == "fp16" and typed["compute_dtype"] == "fp32"
    aux = first_node(cls.epilogue_aux_input("skip", compute_dtype=DataType.fp32))
    assert aux["attributes"] == {"name": "skip"} and aux["compute_dtype"] == "fp32" and "output_dtype" not in aux
    name = cls.__name__
    with pytest.raises(TypeError, match=rf"^{name}\.epilogue_input\(\) argument 'output_dtype': expected kavo.DataType or None, got str$"):
        cls.epilogue_input("fp16")
    with pytest.raises(TypeError, match=rf"^{name}\.epilogue_aux_input\(\) argument 'compute_dtype': expected kavo.DataType or None, got int$"):
        cls.epilogue_aux_input("skip", None, 11)
    with pytest.raises(ValueError, match=rf"^{name} epilogue auxiliary input name cannot be empty\.$"):
        cls.epilogue_aux_input("")


@pytest.mark.parametrize("value", [1, 0, None, "valid"])
def test_bool_arguments_take_only_bools(net, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Convolution2d(net, tensor(net, [1, 3, 3]), 1, 1, 1, has_bias=value)


@pytest.mark.parametrize("kwargs", [{"num_output_channels": -1}, {"groups": 2 ** 32}, {"compute_data_type": None},
                                    {"weights_initializer": 3}])
def test_typed_arguments_are_refused_by_the_dispatcher(net, kwargs):
    options = {"num_output_channels": 1, **kwargs}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Convolution2d(net, tensor(net, [2, 3, 3]), filter_height=1, filter_width=1, **options)


def test_initializers_are_kept(net):
    layer = Convolution2d(net, tensor(net, [2, 3, 3]), 2, 1, 1, weights_initializer=UniformRandom(-0.1, 0.2),
                          biases_initializer=Glorot(Glorot.Mode.NORMAL), activation=Relu())
    initializers = [json.loads(p.get_architecture_json())["initializer"] for p in layer.get_parameters()]
    assert initializers == [{"initializer_type": "uniform_random", "max_value": pytest.approx(0.2), "min_value": pytest.approx(-0.1)},
                            {"initializer_type": "glorot", "mode": "normal"}]
    assert json.loads(net.get_architecture_json())["layers"][-1]["activation"]["layer_type"] == "relu"
