"""Embedding: construction and its refusals, lookups of dense and ragged ids against numpy, sparse-row
gradients and updates, padding rows, id checks, saving and loading."""

import copy
import json
import re

import numpy as np
import pytest
from learning_references import objective
from network_helpers import cpu_tensor, finite_difference, infer, parameter_gradient, parameter_value, train_step

import kavo
from kavo import DataType, physical
from kavo.initializers import UniformRandom
from kavo.layers import (Embedding, NetworkInput, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput, RaggedToPaddedDense,
                         TrainableLayer)
from kavo.losses import BinaryCrossEntropy
from kavo.optimizers import Adam, Lamb, Sgd

VOCABULARY, DIM = 7, 3
INIT = UniformRandom(-1.0, 1.0)


@pytest.fixture
def net():
    return kavo.Network("embedding")


def ids(net, dimensions, dtype=DataType.int32, name="ids"):
    return NetworkInput(net, name, dimensions, dtype).get_feature_output()


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def test_signature_docstring_and_properties(net):
    ((text, _doc, defaults),) = Embedding.__init__.__nb_signature__
    assert re.findall(r"(\w+):", text.split("(self, ")[1]) == [
        "network", "feature_input", "vocabulary_size", "embedding_dim", "weights_data_type", "padding_index", "sparse_gradients",
        "weights_initializer", "weights_optimizer"]
    assert defaults == (None, None, True, None, None)
    assert Embedding.__doc__.startswith("\nSparse-gradient embedding lookup layer.\n")
    assert Embedding.__module__ == "kavo.layers" and issubclass(Embedding, TrainableLayer)
    layer = Embedding(net, ids(net, [2, 5]), VOCABULARY, DIM)
    assert (layer.vocabulary_size, layer.embedding_dim, layer.padding_index, layer.sparse_gradients, layer.use_ragged) == (
        VOCABULARY, DIM, None, True, False)
    assert layer.weights_data_type is DataType.fp32
    out = layer.get_feature_output()
    assert out.get_dimensions() == [2, 5, DIM] and out.get_data_type() == DataType.fp32
    assert json.loads(layer.get_parameters()[0].get_architecture_json())["shape"] == [VOCABULARY, DIM]
    other = Embedding(net, ids(net, [4], DataType.uint8, "small"), 300, 2, DataType.bf16, 0, False)
    assert (other.padding_index, other.sparse_gradients, other.weights_data_type) == (0, False, DataType.bf16)
    assert other.get_feature_output().get_data_type() == DataType.bf16
    assert copy.copy(other).get_id() == other.get_id()
    with pytest.raises(AttributeError):
        other.vocabulary_size = 3


def test_ragged_ids_keep_their_partition(net):
    tokens = RaggedNetworkInput(net, "tokens", DataType.uint32, [], max_total_values=12, batch_size=4)
    layer = Embedding(net, tokens, VOCABULARY, DIM)
    out = layer.get_feature_output()
    assert layer.use_ragged and isinstance(out, kavo.RaggedTensor)
    assert out.offsets == tokens.offsets and out.trailing_dimensions == [DIM]


@pytest.mark.parametrize("build, error, message", [
    (lambda net: Embedding(net, 3, VOCABULARY, DIM), TypeError, "Embedding feature_input must be kavo.Tensor or kavo.RaggedTensor."),
    (lambda net: Embedding(net, ids(net, [3], DataType.fp32), VOCABULARY, DIM), ValueError,
     "Embedding featureInput must hold integer token ids (int8 to int64 or uint8 to uint64), but its data type is fp32."),
    (lambda net: Embedding(net, RaggedNetworkInput(net, "t", DataType.fp16, [], max_total_values=4, batch_size=2), VOCABULARY, DIM),
     ValueError, "Embedding ragged featureInput values must hold integer token ids"),
    (lambda net: Embedding(net, ids(net, [3]), VOCABULARY, DIM, weights_data_type="fp32"), TypeError,
     "Embedding() argument 'weights_data_type': expected kavo.DataType or None, got str"),
    (lambda net: Embedding(net, ids(net, [3]), VOCABULARY, DIM, padding_index=-1), TypeError,
     "Embedding() argument 'padding_index': expected int or None, got int"),
    (lambda net: Embedding(net, ids(net, [3]), VOCABULARY, DIM, padding_index="0"), TypeError,
     "Embedding() argument 'padding_index': expected int or None, got str"),
    (lambda net: Embedding(net, ids(net, [3]), 0, DIM), ValueError, "Embedding instance: vocabulary_size must be > 0."),
    (lambda net: Embedding(net, ids(net, [3]), VOCABULARY, 0), ValueError, "Embedding instance: embedding_dim must be > 0."),
    (lambda net: Embedding(net, ids(net, [3]), VOCABULARY, DIM, padding_index=VOCABULARY), ValueError,
     "Embedding instance: padding_index 7 must be < vocabulary_size 7."),
    (lambda net: Embedding(net, ids(net, [3]), VOCABULARY, DIM, DataType.int32), ValueError,
     "Embedding instance: weights_data_type must be fp32, fp16 or bf16, but it is int32."),
])
def test_refusals(net, build, error, message):
    with pytest.raises(error) as failure:
        build(net)
    assert str(failure.value).startswith(message), str(failure.value)
    assert {layer["layer_type"] for layer in json.loads(net.get_architecture_json())["layers"]} <= {"network_input"}


@pytest.mark.parametrize("kwargs", [{"vocabulary_size": -1}, {"sparse_gradients": 0}, {"weights_optimizer": "sgd"}])
def test_typed_arguments_are_refused_by_the_dispatcher(net, kwargs):
    options = {"vocabulary_size": VOCABULARY, "embedding_dim": DIM, **kwargs}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Embedding(net, ids(net, [3]), **options)


def lookup(table, index, padding_index=None):
    rows = table[np.asarray(index)]
    if padding_index is not None:
        rows[np.asarray(index) == padding_index] = 0
    return rows


@pytest.mark.parametrize("id_type, weights_type, padding_index", [
    (DataType.int32, None, None), (DataType.uint8, DataType.fp16, 2), (DataType.int64, DataType.bf16, None),
    (DataType.uint32, None, 0),
])
def test_dense_lookup(id_type, weights_type, padding_index):
    net = kavo.Network("lookup")
    layer = Embedding(net, ids(net, [2, 3], id_type), VOCABULARY, DIM, weights_type, padding_index, weights_initializer=INIT)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    placed = net.place(2)
    index = np.random.default_rng(0).integers(0, VOCABULARY, (2, 2, 3))
    y = infer(placed, {"ids": (index, id_type)})["y"]
    np.testing.assert_array_equal(y, lookup(parameter_value(layer, placed, "weights"), index, padding_index))


@pytest.mark.parametrize("bad, message", [(VOCABULARY, "token id 7 at position 4 is outside the vocabulary of 7 rows"),
                                          (-1, "token id -1 at position 4 is negative")])
def test_ids_are_checked_before_any_row_is_read(bad, message):
    net = kavo.Network("checked")
    NetworkOutput(net, "y", Embedding(net, ids(net, [3]), VOCABULARY, DIM).get_feature_output(), DataType.fp32)
    placed = net.place(2)
    index = np.array([[0, 1, 2], [3, bad, 4]])
    with pytest.raises(ValueError, match=re.escape(message)):
        infer(placed, {"ids": (index, DataType.int32)})


LENGTHS = [3, 0, 5, 1]
CAPACITY = 12
OFFSETS = np.concatenate([[0], np.cumsum(LENGTHS)]).astype(np.uint32)


def ragged_ids(seed, trailing=()):
    values = np.full((CAPACITY,) + trailing, 10 ** 6, np.int64)  # the inactive capacity holds ids no table has
    values[:sum(LENGTHS)] = np.random.default_rng(seed).integers(0, VOCABULARY, (sum(LENGTHS),) + trailing)
    return physical.PhysicalRaggedTensor(cpu_tensor(values.astype(np.uint32), DataType.uint32), cpu_tensor(OFFSETS, DataType.uint32)), values


@pytest.mark.parametrize("trailing", [(), (2,)])
def test_ragged_lookup_reads_only_active_tokens(trailing):
    net = kavo.Network("ragged")
    tokens = RaggedNetworkInput(net, "ids", DataType.uint32, list(trailing), max_total_values=CAPACITY, batch_size=len(LENGTHS))
    layer = Embedding(net, tokens, VOCABULARY, DIM, padding_index=1, weights_initializer=INIT)
    RaggedNetworkOutput(net, "y", layer.get_feature_output())
    placed = net.place(len(LENGTHS))
    value, index = ragged_ids(1, trailing)
    result = placed.infer({"ids": value})["y"]
    expected = np.zeros((CAPACITY,) + trailing + (DIM,))
    expected[:sum(LENGTHS)] = lookup(parameter_value(layer, placed, "weights"), index[:sum(LENGTHS)], 1)
    np.testing.assert_array_equal(result.offsets.numpy(), OFFSETS)
    np.testing.assert_array_equal(result.values.numpy(), expected)


class TrainedTable:
    def __init__(self, sparse, optimizer=None, padding_index=None, batch=3):
        self.net = net = kavo.Network("trained")
        self.layer = Embedding(net, ids(net, [4]), VOCABULARY, DIM, padding_index=padding_index, sparse_gradients=sparse,
                               weights_initializer=INIT, weights_optimizer=optimizer)
        labels = NetworkInput(net, "labels", [4, DIM], DataType.fp32).get_feature_output()
        BinaryCrossEntropy(net, self.layer.get_feature_output(), labels)
        self.placed = net.place(batch)
        self.table = parameter_value(self.layer, self.placed, "weights")
        self.padding_index = padding_index

    def step(self, index, labels, valid=None):
        kwargs = {} if valid is None else {"num_valid_examples": valid}
        train_step(self.placed, {"ids": (index, DataType.int32), "labels": labels}, **kwargs)

    def expected_gradient(self, index, labels, table, valid=None):
        valid = len(index) if valid is None else valid
        return finite_difference(lambda t: objective(lookup(t, index[:valid], self.padding_index), labels[:valid]), table)


@pytest.mark.parametrize("sparse", [True, False])
def test_gradients_match_finite_differences(sparse):
    model = TrainedTable(sparse, padding_index=5)
    rng = np.random.default_rng(2)
    index = np.array([[0, 1, 1, 5], [3, 0, 5, 6], [2, 6, 6, 6]])
    labels = (rng.random((3, 4, DIM)) > 0.5).astype(np.float64)
    model.step(index, labels)
    gradient = parameter_gradient(model.layer, model.placed, "weights")
    expected = model.expected_gradient(index, labels, model.table)
    np.testing.assert_allclose(gradient, expected, rtol=1e-4, atol=1e-6)
    assert not expected[4].any() and not expected[5].any()  # never named, and the padding row
    # A second pass over other rows: the rows of the first pass read as zero again.
    index2 = np.array([[4, 4, 4, 4], [4, 4, 4, 4], [4, 4, 4, 4]])
    model.step(index2, labels)
    gradient = parameter_gradient(model.layer, model.placed, "weights")
    np.testing.assert_allclose(gradient, model.expected_gradient(index2, labels, model.table), rtol=1e-4, atol=1e-6)
    assert not gradient[[0, 1, 2, 3, 6]].any()


def test_sparse_updates_touch_only_named_rows_and_skip_padding():
    model = TrainedTable(True, optimizer=Sgd(0.5), padding_index=2)
    index = np.array([[0, 2, 2, 3], [3, 3, 0, 2], [1, 2, 2, 2]])
    labels = np.ones((3, 4, DIM))
    # The third example is padding of a partial batch: its ids are never read.
    fed = index.copy()
    fed[2] = 99
    model.step(fed, labels, valid=2)
    expected = model.table - 0.5 * model.expected_gradient(index, labels, model.table, valid=2)
    after = parameter_value(model.layer, model.placed, "weights")
    np.testing.assert_allclose(after, expected, rtol=1e-5, atol=1e-6)
    unchanged = [1, 2, 4, 5, 6]
    np.testing.assert_array_equal(after[unchanged], model.table[unchanged])


def test_sparse_adam_moves_only_the_named_rows():
    model = TrainedTable(True, optimizer=Adam(0.1))
    index = np.array([[0, 0, 1, 1]] * 3)
    model.step(index, np.zeros((3, 4, DIM)))
    after = parameter_value(model.layer, model.placed, "weights")
    assert (after[:2] != model.table[:2]).all()
    np.testing.assert_array_equal(after[2:], model.table[2:])


def test_an_optimizer_without_sparse_rows_is_refused_at_placement():
    net = kavo.Network("lamb")
    layer = Embedding(net, ids(net, [4]), VOCABULARY, DIM, weights_optimizer=Lamb(0.1))
    labels = NetworkInput(net, "labels", [4, DIM], DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, layer.get_feature_output(), labels)
    with pytest.raises(ValueError, match="^Parameter 'weights' is updated by sparse rows, but Lamb cannot update only some rows"):
        net.place(2)
    # Dense gradients, or inference, place.
    net.place(2, inference_only=True)


def test_saving_and_loading(tmp_path):
    def build(net):
        dense = Embedding(net, ids(net, [3]), VOCABULARY, DIM, DataType.fp16, 4, False)
        NetworkOutput(net, "y", dense.get_feature_output(), DataType.fp32)
        tokens = RaggedNetworkInput(net, "r", DataType.uint32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS))
        RaggedNetworkOutput(net, "yr", Embedding(net, tokens, VOCABULARY, 2, weights_initializer=INIT).get_feature_output())

    def run(net):
        kavo._kavo._testing.set_parameter_initialization_seed(net, 5)
        placed = net.place(len(LENGTHS))
        value, _ = ragged_ids(3)
        index = np.random.default_rng(4).integers(0, VOCABULARY, (len(LENGTHS), 3))
        results = placed.infer({"ids": cpu_tensor(index, DataType.int32), "r": value})
        return results["y"].numpy().copy(), results["yr"].values.numpy().copy()

    net = kavo.Network("saved")
    build(net)
    before = run(net)
    net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    layers = [layer for layer in json.loads(loaded.get_architecture_json())["layers"] if layer["layer_type"] == "embedding"]
    assert [(layer["padding_index"], layer["sparse_gradients"], layer["weights_data_type"]) for layer in layers] == [
        (4, False, "fp16"), (None, True, "fp32")]
    for a, b in zip(before, run(loaded)):
        np.testing.assert_array_equal(a, b)


def test_ragged_ids_take_gradients_only_for_active_tokens():
    net = kavo.Network("ragged gradients")
    tokens = RaggedNetworkInput(net, "ids", DataType.uint32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                                max_values_per_row=5)
    layer = Embedding(net, tokens, VOCABULARY, DIM, padding_index=3, weights_initializer=INIT)
    dense = RaggedToPaddedDense(net, layer.get_feature_output()).get_feature_output()
    labels = NetworkInput(net, "labels", dense.get_dimensions(), DataType.fp32).get_feature_output()
    BinaryCrossEntropy(net, dense, labels)
    placed = net.place(len(LENGTHS))
    table = parameter_value(layer, placed, "weights")
    value, index = ragged_ids(12)
    label_values = (np.random.default_rng(13).random([len(LENGTHS)] + dense.get_dimensions()) > 0.5).astype(np.float64)

    def forward(t):
        rows = lookup(t, index[:sum(LENGTHS)], 3)
        padded = np.zeros([len(LENGTHS)] + dense.get_dimensions())
        for row, (start, end) in enumerate(zip(OFFSETS[:-1], OFFSETS[1:])):
            padded[row, :end - start] = rows[start:end]
        return padded

    kavo._kavo._testing.train_step(placed, {"ids": value, "labels": cpu_tensor(label_values)})
    expected = finite_difference(lambda t: objective(forward(t), label_values), table)
    np.testing.assert_allclose(parameter_gradient(layer, placed, "weights"), expected, rtol=1e-4, atol=1e-6)
