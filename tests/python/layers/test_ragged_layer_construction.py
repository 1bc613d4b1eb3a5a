"""Construction of the ragged-tensor and segmented layers: interfaces, output handles and refusals."""

import copy
import json
import re

import pytest

import kavo
from kavo import DataType
from kavo.layers import (
    Layer,
    MultiConnectionLayer,
    PaddedDenseToRagged,
    RaggedFilter,
    RaggedGather,
    RaggedNetworkOutput,
    RaggedRowLengths,
    RaggedSequenceConcatenate,
    RaggedSequenceSlice,
    RaggedToPaddedDense,
    SegmentedBroadcast,
    SegmentedLogSoftmax,
    SegmentedReduction,
    SegmentedSoftmax,
)

SEGMENTED = [SegmentedBroadcast, SegmentedLogSoftmax, SegmentedReduction, SegmentedSoftmax]
STRUCTURAL = [RaggedFilter, RaggedGather, RaggedToPaddedDense, RaggedSequenceConcatenate, RaggedSequenceSlice,
              PaddedDenseToRagged]


@pytest.fixture
def net():
    return kavo.Network("ragged_layers")


def ragged(dtype=DataType.fp32, trailing=(2,), batch=3, capacity=8, max_per_row=None, offsets=DataType.uint32):
    if max_per_row is None:
        return kavo.RaggedTensor(dtype, list(trailing), batch, capacity, offsets)
    return kavo.RaggedTensor(dtype, list(trailing), batch, capacity, max_per_row, offsets)


def layer_count(net):
    return len(json.loads(net.get_architecture_json())["layers"])


def signature_of(function):
    """(name, annotation) of every parameter after self, and the defaults."""
    ((text, _doc, defaults),) = function.__nb_signature__
    assert text.startswith("def __init__(self, ") and text.endswith(") -> None")
    return re.findall(r"(\w+): ([\w.]+)", text), defaults


def test_registration_order_follows_the_layer_binders():
    names = [name for name in vars(kavo.layers) if not name.startswith("_")]
    expected = ["SegmentedBroadcast", "SegmentedLogSoftmax", "SegmentedReduction", "SegmentedSoftmax", "NetworkInput",
                "RaggedNetworkInput", "RaggedFilter", "RaggedGather", "RaggedRowLengths", "RaggedToPaddedDense",
                "RaggedSequenceConcatenate", "RaggedSequenceSlice", "NetworkOutput", "RaggedNetworkOutput"]
    positions = [names.index(name) for name in expected]
    assert positions == sorted(positions)
    assert names.index("PaddedDenseToRagged") > names.index("RaggedNetworkOutput")


def test_class_tree():
    for cls in SEGMENTED + STRUCTURAL:
        assert cls.__module__ == "kavo.layers"
        assert issubclass(cls, MultiConnectionLayer), cls
    assert issubclass(RaggedRowLengths, Layer) and not issubclass(RaggedRowLengths, MultiConnectionLayer)
    assert RaggedRowLengths.__module__ == "kavo.layers"
    assert not issubclass(RaggedNetworkOutput, Layer) and RaggedNetworkOutput.__module__ == "kavo.layers"


@pytest.mark.parametrize("cls, on_init, summary", [
    (SegmentedSoftmax, False, "Softmax across the active tokens of each ragged row."),
    (SegmentedLogSoftmax, False, "Log-softmax across the active tokens of each ragged row."),
    (SegmentedReduction, False, "Reduce each row of a packed ``kavo.RaggedTensor`` independently."),
    (SegmentedBroadcast, False, "Broadcast one dense value per batch row to every active token in a ragged row."),
    (RaggedToPaddedDense, True, "Convert a rank-1 RaggedTensor to a normal padded dense tensor."),
    (PaddedDenseToRagged, True, "Pack a normal padded dense tensor into canonical ragged storage."),
    (RaggedSequenceSlice, True,
     "Slice every logical row of a rank-1 RaggedTensor along the variable-length sequence axis."),
    (RaggedSequenceConcatenate, True, "Concatenate rank-1 ragged inputs along their variable-length sequence axis."),
    (RaggedRowLengths, False, "Materialize canonical ragged row lengths as dense INT32 logical ``[1]`` values."),
    (RaggedGather, True, "Gather tokens independently within every row of a rank-1 RaggedTensor."),
    (RaggedFilter, True, "Stable-filter every row of a rank-1 RaggedTensor with one BOOLEAN predicate per token."),
    (RaggedNetworkOutput, True, "Expose one logical ragged result from a Network."),
])
def test_docstring_summaries(cls, on_init, summary):
    if on_init:
        ((_text, doc, _defaults),) = cls.__init__.__nb_signature__
        assert doc.split("\n")[0] == summary
    else:
        assert cls.__doc__.startswith("\n" + summary + "\n") and cls.__doc__.endswith("\n")


NET, RAGGED, DENSE = "kavo.Network", "kavo.RaggedTensor", "kavo.Tensor"


@pytest.mark.parametrize("cls, parameters, defaults", [
    (SegmentedSoftmax, [("network", NET), ("feature_input", RAGGED)], None),
    (SegmentedLogSoftmax, [("network", NET), ("feature_input", RAGGED)], None),
    (SegmentedReduction, [("network", NET), ("feature_input", RAGGED),
                          ("reduction_type", "kavo.layers.SegmentedReduction.Type")], None),
    (SegmentedBroadcast, [("network", NET), ("feature_input", DENSE), ("partition_input", RAGGED)], None),
    (RaggedToPaddedDense, [("network", NET), ("feature_input", RAGGED), ("padding_value", "float")], (0.0,)),
    (PaddedDenseToRagged, [("network", NET), ("feature_input", DENSE), ("partition_input", RAGGED)], None),
    (RaggedSequenceSlice, [("network", NET), ("feature_input", RAGGED), ("start", "int"), ("length", "int")], None),
    (RaggedSequenceConcatenate, [("network", NET), ("feature_inputs", "object")], None),
    (RaggedRowLengths, [("network", NET), ("feature_input", RAGGED)], None),
    (RaggedGather, [("network", NET), ("source_input", RAGGED), ("indices_input", RAGGED)], None),
    (RaggedFilter, [("network", NET), ("feature_input", RAGGED), ("mask_input", RAGGED)], None),
    (RaggedNetworkOutput, [("network", NET), ("name", "str"), ("input_tensor", RAGGED)], None),
])
def test_constructor_signatures(cls, parameters, defaults):
    assert signature_of(cls.__init__) == (parameters, defaults)


def test_segmented_normalizations_keep_the_partition(net):
    x = ragged(DataType.bf16)
    for cls in (SegmentedSoftmax, SegmentedLogSoftmax):
        output = cls(net, x).get_feature_output()
        assert isinstance(output, kavo.RaggedTensor) and output != x
        assert output.offsets == x.offsets and output.values != x.values
        assert output.values_data_type is DataType.bf16 and output.trailing_dimensions == [2]


@pytest.mark.parametrize("trailing, dimensions", [([2, 3], [2, 3]), ([], [1])])
def test_segmented_reduction_output(net, trailing, dimensions):
    layer = SegmentedReduction(net, ragged(DataType.fp64, trailing), SegmentedReduction.Type.mean)
    output = layer.get_feature_output()
    assert isinstance(output, kavo.Tensor)
    assert output.get_dimensions() == dimensions and output.get_data_type() is DataType.fp64
    assert layer.reduction_type is SegmentedReduction.Type.mean
    with pytest.raises(AttributeError):
        layer.reduction_type = SegmentedReduction.Type.sum


def test_reduction_type_enumeration():
    Type = SegmentedReduction.Type
    assert [member.value for member in (Type.sum, Type.mean, Type.min, Type.max)] == [0, 1, 2, 3]
    assert Type(1) is Type.mean and Type.__qualname__ == "SegmentedReduction.Type"


def test_segmented_broadcast_output(net):
    features = kavo.Tensor([4, 5], DataType.fp16)
    partition = ragged(DataType.fp32, [], max_per_row=3)
    layer = SegmentedBroadcast(net, features, partition)
    output = layer.get_feature_output()
    assert output.offsets == partition.offsets and output.trailing_dimensions == [4, 5]
    assert output.values_data_type is DataType.fp16 and output.max_total_values == 8 and output.max_values_per_row == 3
    assert layer.get_partition_input() == partition


def test_row_lengths_output(net):
    layer = RaggedRowLengths(net, ragged())
    output = layer.get_feature_output()
    assert output.get_dimensions() == [1] and output.get_data_type() is DataType.int32


def test_ragged_to_padded_dense(net):
    x = ragged(DataType.int16, [3], max_per_row=5)
    layer = RaggedToPaddedDense(net, x)
    assert layer.padding_value == 0.0 and layer.get_feature_input() == x
    output = layer.get_feature_output()
    assert output.get_dimensions() == [5, 3] and output.get_data_type() is DataType.int16
    assert RaggedToPaddedDense(net, x, 0.1).padding_value == 0.1  # kept in double precision
    twin = copy.copy(layer)
    assert twin.get_id() == layer.get_id() and twin.get_feature_input() == x and twin.padding_value == 0.0


def test_padded_dense_to_ragged(net):
    partition = ragged(max_per_row=4)
    dense = kavo.Tensor([6, 2, 2], DataType.fp32)
    layer = PaddedDenseToRagged(net, dense, partition)
    output = layer.get_feature_output()
    assert output.offsets == partition.offsets and output.trailing_dimensions == [2, 2]
    assert layer.get_feature_input() == dense and layer.get_partition_input() == partition


def test_sequence_slice_makes_a_new_partition(net):
    x = ragged(batch=3, capacity=50, max_per_row=20)
    layer = RaggedSequenceSlice(net, x, 0, 1)
    assert (layer.start, layer.length) == (0, 1)
    output = layer.get_feature_output()
    assert output.offsets != x.offsets and output.batch_size == 3
    # Every row keeps at most one token: the output needs no more than one value per row.
    assert output.max_total_values == 3 and output.max_values_per_row == 1
    wide = RaggedSequenceSlice(net, x, 2, 1000).get_feature_output()
    assert wide.max_total_values == 50 and wide.max_values_per_row == 20


def test_sequence_concatenate_makes_a_new_partition(net):
    a = ragged(capacity=8, max_per_row=4)
    b = ragged(capacity=5, max_per_row=3)
    output = RaggedSequenceConcatenate(net, [a, b]).get_feature_output()
    assert output.offsets not in (a.offsets, b.offsets)
    assert output.max_total_values == 13 and output.max_values_per_row == 7 and output.trailing_dimensions == [2]
    assert RaggedSequenceConcatenate(net, [a, ragged(capacity=5)]).get_feature_output().max_values_per_row is None


def test_gather_takes_the_index_partition(net):
    source = ragged(DataType.fp16, [4], capacity=10)
    indices = ragged(DataType.uint64, [], capacity=6, max_per_row=2)
    layer = RaggedGather(net, source, indices)
    output = layer.get_feature_output()
    assert output.offsets == indices.offsets and output.max_total_values == 6 and output.max_values_per_row == 2
    assert output.values_data_type is DataType.fp16 and output.trailing_dimensions == [4]
    assert layer.get_source_input() == source and layer.get_indices_input() == indices


def test_filter_makes_a_new_partition_of_the_same_capacity(net):
    x = ragged(max_per_row=4)
    mask = kavo.RaggedTensor(kavo.Tensor([8], DataType.bool), x.offsets, 4)
    layer = RaggedFilter(net, x, mask)
    output = layer.get_feature_output()
    assert output.offsets != x.offsets and output.max_total_values == 8 and output.max_values_per_row == 4
    assert layer.get_feature_input() == x and layer.get_mask_input() == mask


def mask_like(x, dtype=DataType.bool, trailing=(), max_per_row=None, offsets=None):
    values = kavo.Tensor([x.max_total_values, *trailing], dtype)
    offsets = x.offsets if offsets is None else offsets
    if max_per_row is None:
        return kavo.RaggedTensor(values, offsets)
    return kavo.RaggedTensor(values, offsets, max_per_row)


REFUSALS = [
    (lambda net: SegmentedSoftmax(net, ragged(DataType.fp64)),
     "SegmentedSoftmax instance: feature_input values must be FP16, BF16 or FP32, but they are fp64."),
    (lambda net: SegmentedLogSoftmax(net, ragged(DataType.int32)),
     "SegmentedLogSoftmax instance: feature_input values must be FP16, BF16 or FP32, but they are int32."),
    (lambda net: SegmentedReduction(net, ragged(DataType.uint8), SegmentedReduction.Type.sum),
     "SegmentedReduction instance: feature_input values must be FP16, BF16, FP32 or FP64, but they are uint8."),
    (lambda net: SegmentedBroadcast(net, kavo.Tensor([2], DataType.fp64), ragged()),
     "SegmentedBroadcast instance: feature_input must be FP16, BF16 or FP32, but it is fp64."),
    (lambda net: RaggedToPaddedDense(net, ragged()),
     "RaggedToPaddedDense instance: feature_input must declare max_values_per_row, which sets the padded width of "
     "the output."),
    (lambda net: PaddedDenseToRagged(net, kavo.Tensor([3, 2], DataType.fp32), ragged(max_per_row=4)),
     "PaddedDenseToRagged instance: feature_input has a padded width of 3, less than partition_input "
     "max_values_per_row (4)."),
    (lambda net: RaggedSequenceSlice(net, ragged(), 0, 0), "RaggedSequenceSlice instance: length must be > 0."),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(), ragged(batch=2)]),
     "RaggedSequenceConcatenate instance: feature_inputs[1] has a batch size of 2, but feature_inputs[0] has 3."),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(), ragged(), ragged(DataType.fp16)]),
     "RaggedSequenceConcatenate instance: feature_inputs[2] has fp16 values, but feature_inputs[0] has fp32 values."),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(), ragged(offsets=DataType.uint64)]),
     "RaggedSequenceConcatenate instance: feature_inputs[1] has uint64 offsets, but feature_inputs[0] has uint32 "
     "offsets."),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(trailing=[2]), ragged(trailing=[2, 1])]),
     "RaggedSequenceConcatenate instance: feature_inputs[1] has trailing dimensions [2 1], but feature_inputs[0] has "
     "[2]."),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(capacity=2**31), ragged(capacity=2**31)]),
     "RaggedSequenceConcatenate instance: the inputs hold more values together than uint32 offsets can address; use "
     "uint64 offsets."),
    (lambda net: RaggedGather(net, ragged(), ragged(DataType.int64, [])),
     "RaggedGather instance: indices_input values must be UINT32 or UINT64, but they are int64."),
    (lambda net: RaggedGather(net, ragged(), ragged(DataType.uint32, [1])),
     "RaggedGather instance: indices_input must hold one scalar index per token, but its trailing dimensions are [1]."),
    (lambda net: RaggedGather(net, ragged(batch=3), ragged(DataType.uint32, [], batch=4)),
     "RaggedGather instance: indices_input has a batch size of 4, but source_input has 3."),
    (lambda net: (lambda x: RaggedFilter(net, x, mask_like(x, DataType.uint8)))(ragged()),
     "RaggedFilter instance: mask_input values must be BOOLEAN, but they are uint8."),
    (lambda net: (lambda x: RaggedFilter(net, x, mask_like(x, trailing=[1])))(ragged()),
     "RaggedFilter instance: mask_input must hold one scalar predicate per token, but its trailing dimensions are [1]."),
    (lambda net: RaggedFilter(net, ragged(), ragged(DataType.bool, [])),
     "RaggedFilter instance: mask_input must share the exact row-partition offsets tensor of feature_input."),
    (lambda net: (lambda x: RaggedFilter(net, x, mask_like(x, max_per_row=2)))(ragged(max_per_row=4)),
     "RaggedFilter instance: mask_input must have the row-partition descriptor of feature_input (the same "
     "max_total_values and max_values_per_row)."),
    (lambda net: RaggedSequenceConcatenate(net, [ragged()]),
     "RaggedSequenceConcatenate feature_inputs must contain at least two RaggedTensor objects."),
    (lambda net: RaggedSequenceConcatenate(net, []),
     "RaggedSequenceConcatenate feature_inputs must contain at least two RaggedTensor objects."),
]


@pytest.mark.parametrize("construct, message", REFUSALS)
def test_refused_constructions_add_nothing(net, construct, message):
    kavo.layers.NetworkInput(net, "anchor", [2], DataType.fp32)
    before = net.get_architecture_json()
    with pytest.raises(ValueError) as error:
        construct(net)
    assert str(error.value) == message
    assert net.get_architecture_json() == before and layer_count(net) == 1


@pytest.mark.parametrize("construct, message", [
    (lambda net: RaggedSequenceConcatenate(net, (ragged(), ragged())),
     "RaggedSequenceConcatenate() argument 'feature_inputs': expected list[kavo.RaggedTensor], got tuple"),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(), 5]),
     "RaggedSequenceConcatenate() argument 'feature_inputs'[1]: expected kavo.RaggedTensor, got int"),
    (lambda net: RaggedSequenceConcatenate(net, [ragged(), ragged(), kavo.Tensor([2], DataType.fp32)]),
     "RaggedSequenceConcatenate() argument 'feature_inputs'[2]: expected kavo.RaggedTensor, got kavo.Tensor"),
])
def test_concatenate_argument_errors(net, construct, message):
    with pytest.raises(TypeError) as error:
        construct(net)
    assert str(error.value) == message
    assert layer_count(net) == 0


@pytest.mark.parametrize("construct", [
    lambda net: SegmentedSoftmax(net, kavo.Tensor([2], DataType.fp32)),
    lambda net: SegmentedReduction(net, ragged(), 1),
    lambda net: SegmentedReduction(net, ragged(), "sum"),
    lambda net: SegmentedBroadcast(net, ragged(), ragged()),
    lambda net: PaddedDenseToRagged(net, ragged(), ragged()),
    lambda net: RaggedSequenceSlice(net, ragged(), -1, 2),
    lambda net: RaggedSequenceSlice(net, ragged(), 0, -2),
    lambda net: RaggedToPaddedDense(net, ragged(max_per_row=2), "0"),
    lambda net: RaggedRowLengths(net, kavo.Tensor([2], DataType.fp32)),
    lambda net: RaggedGather(net, ragged(), kavo.Tensor([2], DataType.uint32)),
    lambda net: RaggedFilter(net, None, ragged()),
    lambda net: RaggedNetworkOutput(net, "x", kavo.Tensor([2], DataType.fp32)),
])
def test_arguments_of_the_wrong_kind_are_refused_by_the_dispatcher(net, construct):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        construct(net)
    assert layer_count(net) == 0


def test_built_layers_join_the_network_once(net):
    x = ragged(max_per_row=4)
    layers = [SegmentedSoftmax(net, x), RaggedRowLengths(net, x), RaggedToPaddedDense(net, x, 2.5)]
    described = json.loads(net.get_architecture_json())["layers"]
    assert [entry["id"] for entry in described] == [layer.get_id() for layer in layers]
    assert [entry["layer_type"] for entry in described] == ["segmented_softmax", "ragged_row_lengths",
                                                           "ragged_to_padded_dense"]
    assert described[2]["padding_value"] == 2.5


def test_ragged_network_output_interface(net):
    x = ragged()
    output = RaggedNetworkOutput(net, "result", x)
    assert output.get_name() == "result" and output.get_input() == x
    assert output.get_feature_output().offsets == x.offsets
    assert copy.copy(output).get_name() == "result"
