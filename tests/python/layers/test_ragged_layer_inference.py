"""Inference through the ragged-tensor and segmented layers, checked against numpy over the active rows.

The inactive packed capacity of every input holds NaN (or a sentinel for integers): a layer that
read it would show it in its output.
"""

import ml_dtypes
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

CPU = physical.Placement(physical.DeviceType.cpu)
NUMPY_TYPES = {DataType.fp32: np.float32, DataType.fp64: np.float64, DataType.fp16: np.float16,
               DataType.bf16: ml_dtypes.bfloat16, DataType.int32: np.int32, DataType.uint32: np.uint32,
               DataType.uint64: np.uint64, DataType.bool: np.bool_}

# Rows of 3, 0, 5 and 1 tokens in a capacity of 12: three inactive tokens at the end.
LENGTHS = [3, 0, 5, 1]
CAPACITY = 12


def offsets_of(lengths):
    return np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)


def packed(lengths, trailing, capacity=CAPACITY, seed=0, dtype=np.float32, fill=np.nan):
    rng = np.random.default_rng(seed)
    values = np.full((capacity, *trailing), fill, np.float64)
    total = int(sum(lengths))
    values[:total] = rng.normal(size=(total, *trailing)) * 2
    return values.astype(dtype)


def cpu_tensor(array, dtype):
    tensor = physical.PhysicalTensor(CPU, physical.PhysicalTensor.Descriptor(dtype, list(array.shape)))
    tensor.numpy()[...] = array.astype(NUMPY_TYPES[dtype])
    return tensor


def ragged_value(values, offsets, dtype=DataType.fp32, max_values_per_row=None, offsets_dtype=DataType.uint32):
    return physical.PhysicalRaggedTensor(cpu_tensor(values, dtype), cpu_tensor(offsets, offsets_dtype), max_values_per_row)


def rows(values, offsets):
    return [values[offsets[b]:offsets[b + 1]] for b in range(len(offsets) - 1)]


def as_float(array):
    return np.asarray(array).astype(np.float64)


def infer(net, batch_size, inputs, devices=()):
    placed = net.place(batch_size=batch_size, forced_devices=list(devices))
    return placed.infer(inputs)


def expect_ragged(result, expected_rows, trailing, capacity, dtype=np.float64, rtol=0.0, atol=0.0, offsets=None):
    """A ragged result: the expected rows packed in order, zero in the inactive capacity."""
    lengths = [len(row) for row in expected_rows]
    np.testing.assert_array_equal(result.offsets.numpy(), offsets_of(lengths) if offsets is None else offsets)
    expected = np.zeros((capacity, *trailing), np.float64)
    if sum(lengths):
        expected[:sum(lengths)] = np.concatenate([np.asarray(row, np.float64).reshape(-1, *trailing)
                                                  for row in expected_rows])
    np.testing.assert_allclose(as_float(result.values.numpy()), expected, rtol=rtol, atol=atol)


def quantized(values, dtype):
    return values.astype(NUMPY_TYPES[dtype]).astype(np.float64)


@pytest.mark.parametrize("dtype, tolerance", [(DataType.fp32, 1e-6), (DataType.fp16, 2e-3), (DataType.bf16, 1.6e-2)])
@pytest.mark.parametrize("logarithmic", [False, True])
@pytest.mark.parametrize("trailing", [(2,), ()])
def test_segmented_softmax(dtype, tolerance, logarithmic, trailing):
    net = kavo.Network("softmax")
    x = RaggedNetworkInput(net, "x", dtype, list(trailing), max_total_values=CAPACITY, batch_size=len(LENGTHS))
    layer = (SegmentedLogSoftmax if logarithmic else SegmentedSoftmax)(net, x)
    RaggedNetworkOutput(net, "y", layer.get_feature_output())
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, trailing)
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets, dtype)})["y"]

    expected = []
    for row in rows(quantized(values, dtype), offsets):
        if not len(row):
            expected.append(row)
            continue
        shifted = row - row.max(axis=0)
        log_softmax = shifted - np.log(np.exp(shifted).sum(axis=0))
        expected.append(log_softmax if logarithmic else np.exp(log_softmax))
    expect_ragged(result, expected, trailing, CAPACITY, rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize("dtype, tolerance", [(DataType.fp32, 1e-6), (DataType.fp64, 1e-14), (DataType.bf16, 1e-2)])
@pytest.mark.parametrize("kind, reference", [
    ("sum", lambda row: row.sum(axis=0)),
    ("mean", lambda row: row.mean(axis=0)),
    ("min", lambda row: row.min(axis=0)),
    ("max", lambda row: row.max(axis=0)),
])
def test_segmented_reduction(dtype, tolerance, kind, reference):
    net = kavo.Network("reduce")
    x = RaggedNetworkInput(net, "x", dtype, [2, 3], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    reduced = SegmentedReduction(net, x, getattr(SegmentedReduction.Type, kind)).get_feature_output()
    NetworkOutput(net, "r", reduced, dtype)
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, (2, 3))
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets, dtype)})["r"]
    # An empty row reduces to 0.
    expected = np.stack([reference(row) if len(row) else np.zeros((2, 3))
                         for row in rows(quantized(values, dtype), offsets)])
    np.testing.assert_allclose(as_float(result.numpy()), expected, rtol=tolerance, atol=tolerance)


def test_segmented_reduction_of_scalar_tokens_is_one_column():
    net = kavo.Network("reduce_scalars")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    NetworkOutput(net, "r", SegmentedReduction(net, x, SegmentedReduction.Type.sum).get_feature_output(), DataType.fp32)
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, ())
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets)})["r"].numpy()
    assert result.shape == (4, 1)
    np.testing.assert_allclose(result[:, 0], [row.sum() for row in rows(values, offsets)], rtol=1e-6)


def test_segmented_broadcast():
    net = kavo.Network("broadcast")
    partition = RaggedNetworkInput(net, "tokens", DataType.fp32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    RaggedNetworkOutput(net, "tokens_echo", partition)
    pooled = NetworkInput(net, "pooled", [2, 2], DataType.fp16).get_feature_output()
    spread = SegmentedBroadcast(net, pooled, partition).get_feature_output()
    RaggedNetworkOutput(net, "spread", spread)
    offsets = offsets_of(LENGTHS)
    dense = np.arange(16, dtype=np.float16).reshape(4, 2, 2)
    result = infer(net, len(LENGTHS), {"tokens": ragged_value(packed(LENGTHS, ()), offsets),
                                       "pooled": cpu_tensor(dense, DataType.fp16)})["spread"]
    expect_ragged(result, [np.repeat(dense[b:b + 1], n, axis=0) for b, n in enumerate(LENGTHS)], (2, 2), CAPACITY)


def test_segmented_broadcast_refuses_a_batch_that_differs_from_the_partition():
    net = kavo.Network("broadcast_batch")
    partition = RaggedNetworkInput(net, "tokens", DataType.fp32, [], max_total_values=8, batch_size=2)
    RaggedNetworkOutput(net, "echo", partition)
    pooled = NetworkInput(net, "pooled", [3], DataType.fp32).get_feature_output()
    RaggedNetworkOutput(net, "spread", SegmentedBroadcast(net, pooled, partition).get_feature_output())
    with pytest.raises(ValueError, match=r"^SegmentedBroadcast: the dense feature input has a batch of 3 examples, but "
                                         r"the row partition has 2 rows; place the network with batch_size=2\.$"):
        net.place(batch_size=3)


def test_row_lengths_of_the_documented_offsets():
    net = kavo.Network("lengths")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [], max_total_values=612, batch_size=3)
    RaggedNetworkOutput(net, "echo", x)
    NetworkOutput(net, "lengths", RaggedRowLengths(net, x).get_feature_output(), DataType.int32)
    offsets = np.array([0, 371, 558, 612], np.uint32)
    result = infer(net, 3, {"x": ragged_value(np.zeros(612, np.float32), offsets)})["lengths"].numpy()
    assert result.dtype == np.int32
    np.testing.assert_array_equal(result, [[371], [187], [54]])


@pytest.mark.parametrize("dtype, padding", [(DataType.fp32, -1.5), (DataType.int32, -7.0), (DataType.fp16, 0.0)])
def test_ragged_to_padded_dense_and_back(dtype, padding):
    net = kavo.Network("padding")
    x = RaggedNetworkInput(net, "x", dtype, [2], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=5)
    padded = RaggedToPaddedDense(net, x, padding).get_feature_output()
    NetworkOutput(net, "padded", padded, dtype)
    RaggedNetworkOutput(net, "repacked", PaddedDenseToRagged(net, padded, x).get_feature_output())
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, (2,), fill=-99) * 3
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets, dtype, 5)})

    expected = np.full((4, 5, 2), padding)
    for b, row in enumerate(rows(quantized(values, dtype), offsets)):
        expected[b, :len(row)] = row
    np.testing.assert_array_equal(as_float(result["padded"].numpy()), expected)
    expect_ragged(result["repacked"], rows(quantized(values, dtype), offsets), (2,), CAPACITY)


def test_padded_dense_to_ragged_reads_no_padding_cell():
    net = kavo.Network("packing")
    partition = RaggedNetworkInput(net, "tokens", DataType.fp32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                                   max_values_per_row=5)
    RaggedNetworkOutput(net, "echo", partition)
    dense = NetworkInput(net, "dense", [6, 3], DataType.fp32).get_feature_output()
    RaggedNetworkOutput(net, "packed", PaddedDenseToRagged(net, dense, partition).get_feature_output())
    padded = np.full((4, 6, 3), np.nan, np.float32)
    for b, n in enumerate(LENGTHS):
        padded[b, :n] = np.arange(n * 3).reshape(n, 3) + 100 * b
    offsets = offsets_of(LENGTHS)
    result = infer(net, len(LENGTHS), {"tokens": ragged_value(packed(LENGTHS, ()), offsets, max_values_per_row=5),
                                       "dense": cpu_tensor(padded, DataType.fp32)})["packed"]
    expect_ragged(result, [padded[b, :n] for b, n in enumerate(LENGTHS)], (3,), CAPACITY, offsets=offsets)


@pytest.mark.parametrize("start, length", [(0, 1), (1, 2), (2, 10), (4, 1), (9, 3)])
@pytest.mark.parametrize("offsets_dtype, devices", [(DataType.uint32, ()), (DataType.uint64, (-1,))])
def test_sequence_slice(start, length, offsets_dtype, devices):
    net = kavo.Network("slice")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [2], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           offsets_data_type=offsets_dtype)
    sliced = RaggedSequenceSlice(net, x, start, length).get_feature_output()
    assert sliced.offsets_data_type is offsets_dtype
    RaggedNetworkOutput(net, "y", sliced)
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, (2,))
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets, offsets_dtype=offsets_dtype)}, devices)["y"]
    assert result.offsets.numpy().dtype == NUMPY_TYPES[offsets_dtype]
    expect_ragged(result, [row[start:start + length] for row in rows(values, offsets)], (2,), sliced.max_total_values)


def test_sequence_concatenate_interleaves_rows_of_every_input():
    net = kavo.Network("concatenate")
    shapes = [([3, 0, 5, 1], 12), ([0, 2, 1, 4], 9), ([1, 1, 0, 0], 3)]
    inputs = [RaggedNetworkInput(net, f"x{i}", DataType.fp32, [2], max_total_values=capacity, batch_size=4)
              for i, (_, capacity) in enumerate(shapes)]
    joined = RaggedSequenceConcatenate(net, inputs).get_feature_output()
    RaggedNetworkOutput(net, "y", joined)
    feeds, parts = {}, []
    for i, (lengths, capacity) in enumerate(shapes):
        values = packed(lengths, (2,), capacity=capacity, seed=i)
        feeds[f"x{i}"] = ragged_value(values, offsets_of(lengths))
        parts.append(rows(values, offsets_of(lengths)))
    result = infer(net, 4, feeds)["y"]
    expected = [np.concatenate([part[b] for part in parts]) for b in range(4)]
    expect_ragged(result, expected, (2,), 24)


def test_sequence_concatenate_of_one_input_with_itself():
    net = kavo.Network("self_concatenate")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    RaggedNetworkOutput(net, "y", RaggedSequenceConcatenate(net, [x, x]).get_feature_output())
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, ())
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets)})["y"]
    expect_ragged(result, [np.concatenate([row, row]) for row in rows(values, offsets)], (), 2 * CAPACITY)


def gather_network(index_type=DataType.uint32):
    net = kavo.Network("gather")
    source = RaggedNetworkInput(net, "source", DataType.fp32, [3], max_total_values=CAPACITY, batch_size=len(LENGTHS))
    indices = RaggedNetworkInput(net, "indices", index_type, [], max_total_values=10, batch_size=len(LENGTHS))
    gathered = RaggedGather(net, source, indices).get_feature_output()
    RaggedNetworkOutput(net, "y", gathered)
    return net


@pytest.mark.parametrize("index_type", [DataType.uint32, DataType.uint64])
def test_gather_within_rows(index_type):
    index_rows = [[2, 0, 2, 2], [], [4, 3], [0]]  # duplicates keep their order; row 1 of the source is empty
    values = packed(LENGTHS, (3,))
    offsets = offsets_of(LENGTHS)
    index_values = np.full(10, 12345, np.uint64)  # out of range everywhere but in the active indices
    flat = [index for row in index_rows for index in row]
    index_values[:len(flat)] = flat
    result = infer(gather_network(index_type), len(LENGTHS), {
        "source": ragged_value(values, offsets),
        "indices": ragged_value(index_values, offsets_of([len(row) for row in index_rows]), index_type)})["y"]
    source_rows = rows(values, offsets)
    expect_ragged(result, [source_rows[b][row] for b, row in enumerate(index_rows)], (3,), 10)


def test_gather_refuses_an_index_beyond_its_source_row():
    values = packed(LENGTHS, (3,))
    indices = np.array([0, 1, 2, 0, 1, 0, 0, 0, 0, 0], np.uint32)
    placed = gather_network().place(batch_size=len(LENGTHS))
    feeds = {"source": ragged_value(values, offsets_of(LENGTHS)),
             "indices": ragged_value(indices, offsets_of([3, 0, 1, 2]), DataType.uint32)}
    # Row 3 of the source holds one token: index 1 is out of range.
    with pytest.raises(ValueError, match=r"^RaggedGather: index 1 at position 0 of row 3 is out of range for a source "
                                         r"row of 1 tokens\.$"):
        placed.infer(feeds)


def test_filter_keeps_selected_tokens_in_order():
    net = kavo.Network("filter")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [2], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=5)
    mask = RaggedNetworkInput(net, "keep", DataType.bool, [], partition=x)
    kept = RaggedFilter(net, x, mask).get_feature_output()
    RaggedNetworkOutput(net, "y", kept)
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, (2,))
    keep = np.zeros(CAPACITY, np.bool_)
    keep[[0, 2, 3, 5, 6, 10, 11]] = True  # tokens 10 and 11 are inactive: never selected
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets, max_values_per_row=5),
                                       "keep": cpu_tensor(keep, DataType.bool)})["y"]
    expected = [row[keep_row] for row, keep_row in zip(rows(values, offsets), rows(keep, offsets))]
    expect_ragged(result, expected, (2,), CAPACITY)


def test_new_partitions_feed_further_ragged_layers():
    net = kavo.Network("chain")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=5)
    mask = RaggedNetworkInput(net, "keep", DataType.bool, [], partition=x)
    kept = RaggedFilter(net, x, mask).get_feature_output()
    window = RaggedSequenceSlice(net, kept, 1, 2).get_feature_output()
    NetworkOutput(net, "sums", SegmentedReduction(net, window, SegmentedReduction.Type.sum).get_feature_output(),
                  DataType.fp32)
    NetworkOutput(net, "lengths", RaggedRowLengths(net, window).get_feature_output(), DataType.int32)
    NetworkOutput(net, "padded", RaggedToPaddedDense(net, window, 9.0).get_feature_output(), DataType.fp32)
    offsets = offsets_of(LENGTHS)
    values = packed(LENGTHS, ())
    keep = np.array([1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0], np.bool_)
    result = infer(net, len(LENGTHS), {"x": ragged_value(values, offsets, max_values_per_row=5),
                                       "keep": cpu_tensor(keep, DataType.bool)})
    windows = [row[keep_row][1:3] for row, keep_row in zip(rows(values, offsets), rows(keep, offsets))]
    np.testing.assert_allclose(result["sums"].numpy()[:, 0], [w.sum() for w in windows], rtol=1e-6)
    np.testing.assert_array_equal(result["lengths"].numpy()[:, 0], [len(w) for w in windows])
    padded = np.full((4, 2), 9.0)
    for b, w in enumerate(windows):
        padded[b, :len(w)] = w
    np.testing.assert_array_equal(result["padded"].numpy(), padded.astype(np.float32))


def test_rows_longer_than_the_declared_bound_fail_the_batch():
    net = kavo.Network("bound")
    x = RaggedNetworkInput(net, "x", DataType.fp32, [], max_total_values=CAPACITY, batch_size=len(LENGTHS),
                           max_values_per_row=4)
    NetworkOutput(net, "padded", RaggedToPaddedDense(net, x).get_feature_output(), DataType.fp32)
    placed = net.place(batch_size=len(LENGTHS))
    # The physical tensor declares no bound, so only the layer can notice row 2's five tokens.
    feeds = {"x": ragged_value(packed(LENGTHS, ()), offsets_of(LENGTHS))}
    with pytest.raises(ValueError, match=r"^RaggedToPaddedDense: RaggedTensor: row 2 has 5 values, more than "
                                         r"max_values_per_row \(4\)\.$"):
        placed.infer(feeds)
    # The failure is reported once; the next batch runs.
    feeds = {"x": ragged_value(packed([3, 0, 4, 1], ()), offsets_of([3, 0, 4, 1]))}
    assert placed.infer(feeds)["padded"].numpy().shape == (4, 4)
