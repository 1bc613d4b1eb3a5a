"""Saved networks of ragged-tensor and segmented layers load and infer exactly as before.

Every case runs over batches of mixed row lengths (empty rows among them), of full rows and of empty
rows only; the loaded network's results are checked against numpy and against the original's.
"""

import json

import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.layers import (
    NetworkInput,
    NetworkOutput,
    PaddedDenseToRagged,
    RaggedFilter,
    RaggedGather,
    RaggedNetworkInput,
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
from network_helpers import cpu_tensor

BATCH = 4
CAPACITY = 12
WIDTH = 5  # max_values_per_row of the inputs
TRAILING = [2]
ROW_LENGTHS = {"mixed": [3, 0, 5, 1], "full": [3, 3, 3, 3], "empty": [0, 0, 0, 0]}


def offsets_of(lengths):
    return np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)


def rows_of(values, lengths):
    offsets = offsets_of(lengths)
    return [values[offsets[b]:offsets[b + 1]] for b in range(len(lengths))]


def ragged_feed(values, lengths, dtype=DataType.fp32):
    return physical.PhysicalRaggedTensor(cpu_tensor(values, dtype), cpu_tensor(offsets_of(lengths), DataType.uint32), WIDTH)


class Batch:
    """One batch of every input the cases read; the inactive capacity holds NaN (never read)."""

    def __init__(self, lengths, seed):
        rng = np.random.default_rng(seed)
        self.lengths = lengths
        self.values = np.full((CAPACITY, *TRAILING), np.nan, np.float32)
        self.values[:sum(lengths)] = rng.normal(size=(sum(lengths), *TRAILING)).astype(np.float32)
        self.keep = np.zeros(CAPACITY, np.bool_)
        self.keep[:sum(lengths)] = rng.random(sum(lengths)) < 0.6
        self.other_lengths = [2, 1, 0, 3]
        self.other = rng.normal(size=(8, *TRAILING)).astype(np.float32)
        self.dense = rng.normal(size=(BATCH, *TRAILING)).astype(np.float32)
        self.padded = np.full((BATCH, WIDTH + 1, *TRAILING), np.nan, np.float32)
        for b, n in enumerate(lengths):
            self.padded[b, :n] = rng.normal(size=(n, *TRAILING))
        # Within-row indices: the last token then the first, for rows that have tokens.
        self.index_rows = [[n - 1, 0] if n else [] for n in lengths]
        self.indices = np.full(2 * BATCH, 777, np.uint32)
        flat = [i for row in self.index_rows for i in row]
        self.indices[:len(flat)] = flat

    def feeds(self):
        return {"x": ragged_feed(self.values, self.lengths), "keep": cpu_tensor(self.keep, DataType.bool),
                "other": physical.PhysicalRaggedTensor(cpu_tensor(self.other, DataType.fp32),
                                                       cpu_tensor(offsets_of(self.other_lengths), DataType.uint32)),
                "dense": cpu_tensor(self.dense), "padded": cpu_tensor(self.padded),
                "indices": physical.PhysicalRaggedTensor(
                    cpu_tensor(self.indices, DataType.uint32),
                    cpu_tensor(offsets_of([len(row) for row in self.index_rows]), DataType.uint32))}

    def rows(self):
        return rows_of(self.values.astype(np.float64), self.lengths)


def inputs(net):
    """Every input a case may read; each is also echoed so that none is left without a consumer."""
    x = RaggedNetworkInput(net, "x", DataType.fp32, TRAILING, max_total_values=CAPACITY, batch_size=BATCH,
                           max_values_per_row=WIDTH)
    keep = RaggedNetworkInput(net, "keep", DataType.bool, [], partition=x)
    other = RaggedNetworkInput(net, "other", DataType.fp32, TRAILING, max_total_values=8, batch_size=BATCH)
    indices = RaggedNetworkInput(net, "indices", DataType.uint32, [], max_total_values=2 * BATCH, batch_size=BATCH)
    dense = NetworkInput(net, "dense", TRAILING, DataType.fp32).get_feature_output()
    padded = NetworkInput(net, "padded", [WIDTH + 1, *TRAILING], DataType.fp32).get_feature_output()
    for name, tensor in {"x": x, "keep": keep, "other": other, "indices": indices}.items():
        RaggedNetworkOutput(net, "echo_" + name, tensor)
    for name, tensor in {"dense": dense, "padded": padded}.items():
        NetworkOutput(net, "echo_" + name, tensor, DataType.fp32)
    return dict(x=x, keep=keep, other=other, indices=indices, dense=dense, padded=padded)


def softmax_rows(rows, logarithmic=False):
    result = []
    for row in rows:
        if not len(row):
            result.append(row)
            continue
        shifted = row - row.max(axis=0)
        log_softmax = shifted - np.log(np.exp(shifted).sum(axis=0))
        result.append(log_softmax if logarithmic else np.exp(log_softmax))
    return result


def reduced(batch, reduce):
    return np.stack([reduce(row) if len(row) else np.zeros(TRAILING) for row in batch.rows()])


def padded_rows(batch, padding):
    result = np.full((BATCH, WIDTH, *TRAILING), padding)
    for b, row in enumerate(batch.rows()):
        result[b, :len(row)] = row
    return result


def ragged_output(net, layer):
    RaggedNetworkOutput(net, "y", layer.get_feature_output())


def dense_output(data_type):
    return lambda net, layer: NetworkOutput(net, "y", layer.get_feature_output(), data_type)


# name: (builds the layer from the inputs, adds its output "y", the expected "y" of a batch)
CASES = {
    "segmented_softmax": (lambda net, t: SegmentedSoftmax(net, t["x"]), ragged_output,
                          lambda batch: softmax_rows(batch.rows())),
    "segmented_log_softmax": (lambda net, t: SegmentedLogSoftmax(net, t["x"]), ragged_output,
                              lambda batch: softmax_rows(batch.rows(), logarithmic=True)),
    "segmented_reduction_sum": (lambda net, t: SegmentedReduction(net, t["x"], SegmentedReduction.Type.sum),
                                dense_output(DataType.fp32), lambda batch: reduced(batch, lambda row: row.sum(axis=0))),
    "segmented_reduction_mean": (lambda net, t: SegmentedReduction(net, t["x"], SegmentedReduction.Type.mean),
                                 dense_output(DataType.fp32), lambda batch: reduced(batch, lambda row: row.mean(axis=0))),
    "segmented_reduction_min": (lambda net, t: SegmentedReduction(net, t["x"], SegmentedReduction.Type.min),
                                dense_output(DataType.fp32), lambda batch: reduced(batch, lambda row: row.min(axis=0))),
    "segmented_reduction_max": (lambda net, t: SegmentedReduction(net, t["x"], SegmentedReduction.Type.max),
                                dense_output(DataType.fp32), lambda batch: reduced(batch, lambda row: row.max(axis=0))),
    "segmented_broadcast": (lambda net, t: SegmentedBroadcast(net, t["dense"], t["x"]), ragged_output,
                            lambda batch: [np.repeat(batch.dense[b:b + 1], n, axis=0) for b, n in enumerate(batch.lengths)]),
    "ragged_filter": (lambda net, t: RaggedFilter(net, t["x"], t["keep"]), ragged_output,
                      lambda batch: [row[keep] for row, keep in zip(batch.rows(), rows_of(batch.keep, batch.lengths))]),
    "ragged_gather": (lambda net, t: RaggedGather(net, t["x"], t["indices"]), ragged_output,
                      lambda batch: [row[index] for row, index in zip(batch.rows(), batch.index_rows)]),
    "ragged_row_lengths": (lambda net, t: RaggedRowLengths(net, t["x"]), dense_output(DataType.int32),
                           lambda batch: np.array(batch.lengths).reshape(BATCH, 1)),
    "ragged_to_padded_dense": (lambda net, t: RaggedToPaddedDense(net, t["x"], 2.5), dense_output(DataType.fp32),
                               lambda batch: padded_rows(batch, 2.5)),
    "ragged_to_padded_dense_minus_infinity": (lambda net, t: RaggedToPaddedDense(net, t["x"], float("-inf")),
                                              dense_output(DataType.fp32), lambda batch: padded_rows(batch, -np.inf)),
    "ragged_to_padded_dense_nan": (lambda net, t: RaggedToPaddedDense(net, t["x"], float("nan")),
                                   dense_output(DataType.fp32), lambda batch: padded_rows(batch, np.nan)),
    "padded_dense_to_ragged": (lambda net, t: PaddedDenseToRagged(net, t["padded"], t["x"]), ragged_output,
                               lambda batch: [batch.padded[b, :n] for b, n in enumerate(batch.lengths)]),
    "ragged_sequence_slice": (lambda net, t: RaggedSequenceSlice(net, t["x"], 1, 2), ragged_output,
                              lambda batch: [row[1:3] for row in batch.rows()]),
    "ragged_sequence_concatenate": (lambda net, t: RaggedSequenceConcatenate(net, [t["x"], t["other"], t["x"]]),
                                    ragged_output,
                                    lambda batch: [np.concatenate([row, other, row]) for row, other in
                                                   zip(batch.rows(), rows_of(batch.other, batch.other_lengths))]),
}


def build(name):
    net = kavo.Network(name)
    make, add_output, _ = CASES[name]
    add_output(net, make(net, inputs(net)))
    return net


def run(net, batch):
    return net.place(batch_size=BATCH).infer(batch.feeds())


def check_result(result, expected):
    """A ragged result holds the expected rows packed in order; a dense one the expected array."""
    if isinstance(result, physical.PhysicalRaggedTensor):
        lengths = [len(row) for row in expected]
        np.testing.assert_array_equal(result.offsets.numpy(), offsets_of(lengths))
        active = result.values.numpy()[:sum(lengths)].astype(np.float64)
        if sum(lengths):
            np.testing.assert_allclose(active, np.concatenate(expected), rtol=1e-6, atol=1e-6)
    else:
        np.testing.assert_allclose(result.numpy().astype(np.float64), expected, rtol=1e-6, atol=1e-6)


def same_result(loaded, original):
    if isinstance(original, physical.PhysicalRaggedTensor):
        np.testing.assert_array_equal(loaded.offsets.numpy(), original.offsets.numpy())
        active = int(original.offsets.numpy()[-1])
        np.testing.assert_array_equal(loaded.values.numpy()[:active], original.values.numpy()[:active])
    else:
        np.testing.assert_array_equal(loaded.numpy(), original.numpy())


def settings(net):
    """Every layer's description with the tensor and layer ids left out."""
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in ("id", "original_id")}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value
    return [strip(layer) for layer in json.loads(net.get_architecture_json())["layers"]]


@pytest.mark.parametrize("saving", ["network", "placed"])
@pytest.mark.parametrize("name", list(CASES))
def test_saved_layer_infers_the_same(tmp_path, name, saving):
    net = build(name)
    directory = str(tmp_path / "model")
    if saving == "network":
        net.save(directory)
    else:
        net.place(batch_size=BATCH).save(directory)
    loaded = kavo.Network._load_from_path(directory, "loaded")
    assert settings(loaded) == settings(net)
    for seed, (pattern, lengths) in enumerate(ROW_LENGTHS.items()):
        batch = Batch(lengths, seed)
        original, restored = run(net, batch)["y"], run(loaded, batch)["y"]
        check_result(restored, CASES[name][2](batch))
        same_result(restored, original)


def test_new_row_partitions_feed_later_layers_after_two_round_trips(tmp_path):
    """Filter, slice and concatenation make new offsets; the layers after them read the loaded ones."""
    net = kavo.Network("chain")
    t = inputs(net)
    kept = RaggedFilter(net, t["x"], t["keep"]).get_feature_output()
    window = RaggedSequenceSlice(net, kept, 0, 2).get_feature_output()
    joined = RaggedSequenceConcatenate(net, [window, t["other"]]).get_feature_output()
    normalized = SegmentedSoftmax(net, joined).get_feature_output()
    RaggedNetworkOutput(net, "normalized", normalized)
    NetworkOutput(net, "lengths", RaggedRowLengths(net, joined).get_feature_output(), DataType.int32)
    NetworkOutput(net, "largest", SegmentedReduction(net, normalized, SegmentedReduction.Type.max).get_feature_output(),
                  DataType.fp32)
    spread = SegmentedBroadcast(net, t["dense"], window).get_feature_output()
    RaggedNetworkOutput(net, "spread", spread)

    loaded = net
    generations = []
    for round_trip in range(2):
        directory = str(tmp_path / f"model{round_trip}")
        loaded.save(directory)
        loaded = kavo.Network._load_from_path(directory, f"loaded{round_trip}")
        generations.append(loaded)
    assert settings(loaded) == settings(net)
    # The original's tensors, new offsets among them, name those of the network loaded from it.
    placed = generations[0].place(batch_size=BATCH)
    for tensor in (kept, window, joined, normalized, spread):
        for part in (tensor.values, tensor.offsets):
            assert placed.has_api_tensor(part)
            resolved = placed.resolve_api_tensor(part)
            assert resolved != part and resolved.get_dimensions() == part.get_dimensions()
    assert placed.resolve_api_tensor(normalized.offsets) == placed.resolve_api_tensor(joined.offsets)

    for seed, lengths in enumerate(ROW_LENGTHS.values()):
        batch = Batch(lengths, seed)
        windows = [row[keep][:2] for row, keep in zip(batch.rows(), rows_of(batch.keep, lengths))]
        joined_rows = [np.concatenate([w, o]) for w, o in zip(windows, rows_of(batch.other, batch.other_lengths))]
        original, restored = run(net, batch), run(loaded, batch)
        assert restored.keys() == original.keys()
        for key in original:
            same_result(restored[key], original[key])
        np.testing.assert_array_equal(restored["lengths"].numpy()[:, 0], [len(row) for row in joined_rows])
        check_result(restored["spread"], [np.repeat(batch.dense[b:b + 1], len(w), axis=0) for b, w in enumerate(windows)])
        check_result(restored["normalized"], softmax_rows(joined_rows))


def test_padding_values_that_json_numbers_cannot_hold_are_kept(tmp_path):
    net = kavo.Network("padding")
    x = inputs(net)["x"]
    for name, padding in [("ninf", float("-inf")), ("inf", float("inf")), ("nan", float("nan")), ("tiny", 5e-324)]:
        NetworkOutput(net, name, RaggedToPaddedDense(net, x, padding).get_feature_output(), DataType.fp64)
    net.save(str(tmp_path / "model"))
    saved = json.loads((tmp_path / "model" / "model.json").read_text())
    paddings = [layer["padding_value"] for layer in saved["architecture"]["layers"]
                if layer["layer_type"] == "ragged_to_padded_dense"]
    assert paddings == [{"non_finite": "-inf"}, {"non_finite": "inf"}, {"non_finite": "nan"}, 5e-324]
    described = [layer["padding_value"] for layer in json.loads(net.get_architecture_json())["layers"]
                 if layer["layer_type"] == "ragged_to_padded_dense"]
    assert described == paddings
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    # The loaded layers describe themselves as the saved ones did: the doubles came back exactly.
    assert settings(loaded) == settings(net)
    result = run(loaded, Batch(ROW_LENGTHS["mixed"], 0))
    assert result["ninf"].numpy()[1, 0, 0] == -np.inf and result["inf"].numpy()[1, 0, 0] == np.inf
    assert np.isnan(result["nan"].numpy()[1, 0, 0])


def damage(layer_type, field, value):
    def apply(layers):
        for layer in layers:
            if layer["layer_type"] == layer_type:
                if value is None:
                    del layer[field]
                else:
                    layer[field] = value
    return apply


@pytest.mark.parametrize("case, change, message", [
    ("segmented_reduction_sum", damage("segmented_reduction", "reduction_type", "median"),
     '^Saved network architecture: field "reduction_type" is not a segmented reduction: "median"$'),
    ("ragged_to_padded_dense", damage("ragged_to_padded_dense", "padding_value", "lots"),
     r"type must be number, but is string"),
    ("ragged_to_padded_dense", damage("ragged_to_padded_dense", "padding_value", {"non_finite": "lots"}),
     r"type must be number, but is object"),
    ("ragged_filter", damage("ragged_filter", "mask_input", None),
     '^Saved network architecture: layer ragged_filter lacks the field "mask_input".$'),
    ("ragged_sequence_slice", damage("ragged_sequence_slice", "feature_input", {"values": {"id": 99999}}),
     '^Saved network architecture: a ragged tensor description lacks its "offsets": {"values":{"id":99999}}$'),
    ("ragged_gather", damage("ragged_gather", "indices_input", {"values": {"id": 99999}, "offsets": {"id": 99998}}),
     "^Saved network architecture: tensor 99999 is used before any layer produces it.$"),
])
def test_damaged_descriptions_are_refused(tmp_path, case, change, message):
    build(case).save(str(tmp_path / "model"))
    path = tmp_path / "model" / "model.json"
    model = json.loads(path.read_text())
    # Without its checksum the edited description loads as one saved before checksums existed,
    # so the layer checks behind the checksum are reached.
    del model["description_sha256"]
    change(model["architecture"]["layers"])
    path.write_text(json.dumps(model))
    with pytest.raises(RuntimeError, match=message):
        kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")


def test_wide_offsets_and_half_precision_values_survive(tmp_path):
    net = kavo.Network("wide")
    x = RaggedNetworkInput(net, "x", DataType.fp16, [3], max_total_values=CAPACITY, batch_size=BATCH,
                           offsets_data_type=DataType.uint64)
    joined = RaggedSequenceConcatenate(net, [RaggedSequenceSlice(net, x, 1, 3).get_feature_output(), x]).get_feature_output()
    RaggedNetworkOutput(net, "y", SegmentedLogSoftmax(net, joined).get_feature_output())
    net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    assert settings(loaded) == settings(net)

    lengths = ROW_LENGTHS["mixed"]
    values = np.random.default_rng(3).normal(size=(CAPACITY, 3)).astype(np.float16)
    feed = {"x": physical.PhysicalRaggedTensor(cpu_tensor(values, DataType.fp16),
                                               cpu_tensor(offsets_of(lengths).astype(np.uint64), DataType.uint64))}
    original, restored = (candidate.place(batch_size=BATCH).infer(feed)["y"] for candidate in (net, loaded))
    assert restored.offsets.numpy().dtype == np.uint64 and restored.values.numpy().dtype == np.float16
    same_result(restored, original)
    expected_lengths = [min(max(n - 1, 0), 3) + n for n in lengths]
    np.testing.assert_array_equal(restored.offsets.numpy(), offsets_of(expected_lengths))
