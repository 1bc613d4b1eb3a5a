import copy

import pytest
from layer_helpers import layer_types

import kavo
from kavo import DataType
from kavo.layers import DropOut, Einsum, Layer, MultiConnectionLayer, NetworkInput


@pytest.fixture
def net():
    return kavo.Network("einsum_dropout")


def dense(net, dimensions, dtype=DataType.fp32):
    return NetworkInput(net, "x%d" % len(layer_types(net)), dimensions, dtype).get_feature_output()


@pytest.mark.parametrize("equation, shapes, expected", [
    ("ik,kj->ij", [[2, 3], [3, 4]], [2, 4]),
    ("i,i->", [[5], [5]], [1]),
    ("bij,bjk->bik", [[2, 3, 4], [2, 4, 5]], [2, 3, 5]),
    ("ij->ji", [[2, 3]], [3, 2]),
    (" i j , j -> i ", [[2, 3], [3]], [2]),
])
def test_einsum_shapes(net, equation, shapes, expected):
    layer = Einsum(net, equation, [dense(net, shape) for shape in shapes])
    assert layer.get_feature_output().get_dimensions() == expected
    assert layer.get_equation() == equation
    assert copy.copy(layer).get_equation() == equation and copy.copy(layer).get_id() == layer.get_id()


def test_einsum_registration(net):
    assert issubclass(Einsum, MultiConnectionLayer) and Einsum.__module__ == "kavo.layers"
    assert "\n\nCreate and attach a symbolic Einsum layer to a Network.\n" in Einsum.__init__.__doc__
    assert Einsum.get_feature_output.__doc__.endswith("Return the symbolic tensor produced by this einsum layer.")


def test_einsum_repeated_operand(net):
    v = dense(net, [4])
    assert Einsum(net, "i,i->", [v, v]).get_feature_output().get_dimensions() == [1]


def test_einsum_operand_checks(net):
    t = dense(net, [3])
    cases = [
        ([], ValueError, "Einsum() argument 'feature_inputs' must be non-empty."),
        ("ab", TypeError, "Einsum() argument 'feature_inputs': expected a non-empty sequence of kavo.Tensor, got str"),
        (3, TypeError, "Einsum() argument 'feature_inputs': expected a non-empty sequence of kavo.Tensor, got int"),
        ((t, 3), TypeError, "Einsum() argument 'feature_inputs'[1]: expected kavo.Tensor, got int"),
    ]
    for operands, kind, message in cases:
        with pytest.raises(kind) as error:
            Einsum(net, "i,i->", operands)
        assert str(error.value) == message
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Einsum(net, None, [t])
    assert "einsum" not in layer_types(net)


@pytest.mark.parametrize("equation, shapes, reason", [
    ("ik,kj", [[2, 3], [3, 4]], 'must be explicit: name the output after "->", as in "ik,kj->ij".'),
    ("ik->i", [[2, 3], [3, 4]], "names 1 operand(s), but 2 feature input(s) were given."),
    ("ijk->i", [[2, 3]], "gives operand 0 3 subscript(s), but feature_inputs[0] has dimensions [2, 3]."),
    ("ik,kj->ij", [[2, 3], [4, 4]], "uses the subscript 'k' with sizes 3 and 4."),
    ("ii->i", [[2, 2]], "repeats the subscript 'i' in operand 0."),
    ("ij->ii", [[2, 2]], "repeats the subscript 'i' in the output."),
    ("ij->iz", [[2, 2]], "has the output subscript 'z', which no operand uses."),
    ("...i->i", [[2, 2]], "has the character '.' in operand 0; subscripts are ASCII letters (no ellipsis)."),
])
def test_einsum_equation_checks(net, equation, shapes, reason):
    inputs = [dense(net, shape) for shape in shapes]
    with pytest.raises(ValueError) as error:
        Einsum(net, equation, inputs)
    assert str(error.value) == 'Einsum instance: equation "%s" %s' % (equation, reason)
    assert "einsum" not in layer_types(net)


def test_einsum_operand_types(net):
    with pytest.raises(ValueError, match=r"^Einsum instance: operands must be fp16, fp32, fp64 or bf16, but feature_inputs\[0\] is int32.$"):
        Einsum(net, "i->i", [dense(net, [2], DataType.int32)])
    with pytest.raises(ValueError, match="^Einsum instance: every operand must have the data type of feature_inputs\\[0\\].$"):
        Einsum(net, "i,i->", [dense(net, [2]), dense(net, [2], DataType.fp16)])


def test_dropout_dense_and_ragged(net):
    layer = DropOut(net, dense(net, [3, 4], DataType.bf16), 0.25)
    assert isinstance(layer, Layer) and DropOut.__module__ == "kavo.layers"
    assert layer.get_feature_output().get_dimensions() == [3, 4] and not layer.get_use_ragged()
    assert layer.get_drop_proportion() == 0.25
    source = kavo.RaggedTensor(DataType.fp16, [2], 2, 6)
    ragged = DropOut(net, source, 1)
    output = ragged.get_feature_output()
    assert ragged.get_use_ragged() and output.offsets == source.offsets and output.values_data_type is DataType.fp16
    assert ragged.get_drop_proportion() == 1.0 and DropOut(net, source, 0.0).get_drop_proportion() == 0.0
    assert DropOut(net, source, 0.1).get_drop_proportion() == 0.10000000149011612  # held as a 32-bit float
    assert "\n\nCreate and attach a DropOut layer to a Network.\n" in DropOut.__init__.__doc__


@pytest.mark.parametrize("proportion, ending", [(1.5, "1.500000"), (-0.25, "-0.250000")])
def test_dropout_proportion_range(net, proportion, ending):
    with pytest.raises(ValueError) as error:
        DropOut(net, dense(net, [2]), proportion)
    assert str(error.value) == "Drop Out instance: you must pass 0 <= drop_proportion <= 1. drop_proportion: " + ending
    assert "drop_out" not in layer_types(net)


def test_dropout_refusals(net, raises_check):
    with raises_check("_dropProportion >= 0.0f", "dropProportion"):
        DropOut(net, dense(net, [2]), float("nan"))
    with pytest.raises(ValueError, match="^DropOut supports FP16, FP32, FP64, and BF16 values.$"):
        DropOut(net, dense(net, [2], DataType.int32), 0.5)
    with pytest.raises(TypeError, match="^DropOut feature_input must be kavo.Tensor or kavo.RaggedTensor.$"):
        DropOut(net, [1.0], 0.5)
    assert "drop_out" not in layer_types(net)


def test_dropout_switch_is_shared_by_copies(net):
    layer = DropOut(net, dense(net, [2]), 0.5)
    twin = copy.copy(layer)
    assert layer.is_training_dropout_enabled() and twin.is_training_dropout_enabled()
    twin.set_training_dropout_enabled(False)
    assert not layer.is_training_dropout_enabled()
    assert net.get_num_training_dropout_controllable_layers() == 1
    net.set_training_dropout_enabled(True)
    assert layer.is_training_dropout_enabled()
    with pytest.raises(TypeError):
        layer.set_training_dropout_enabled(0)
