import gc
import weakref

import ml_dtypes
import numpy as np
import pytest

from kavo import DataType
from kavo import data
from kavo._kavo import _testing

from data_helpers import to_numpy

LABEL = "NumpyDataset tensors['x']"


# ---------------------------------------------------------------- array inspection

@pytest.mark.parametrize("value, suffix", [
    ([1.0, 2.0], " must be a numpy.ndarray"),
    (np.zeros((3, 2), np.float32).T, " must be a C-contiguous numpy.ndarray"),
    (np.zeros(3, np.complex64), " must use a canonical NumPy/ml_dtypes representation of a storable Kavo dtype"),
    (np.array(["a", "b"]), " must use a canonical NumPy/ml_dtypes representation of a storable Kavo dtype"),
    (np.zeros(3, ">f4"), " must use a canonical NumPy/ml_dtypes representation of a storable Kavo dtype"),
])
def test_inspection_refuses(value, suffix):
    with pytest.raises(TypeError) as error:
        _testing.inspect_numpy_array(value, "L", DataType.fp32, False)
    assert str(error.value) == "L" + suffix


def test_inspection_requires_the_exact_type():
    array = np.zeros(4, np.float64)
    with pytest.raises(TypeError) as error:
        _testing.inspect_numpy_array(array, "L", DataType.fp32, True)
    assert str(error.value) == "L must have the canonical numpy dtype for kavo.DataType.fp32"
    assert _testing.inspect_numpy_array(array, "L", DataType.fp32, False)[3] == DataType.fp64


@pytest.mark.parametrize("array, shape, count, data_type", [
    (np.zeros((0, 3), np.float32), [0, 3], 0, DataType.fp32),
    (np.array(5, np.int16), [], 1, DataType.int16),
    (np.zeros(2, np.bool_), [2], 2, DataType.bool),
    (np.zeros((2, 2), ml_dtypes.bfloat16), [2, 2], 4, DataType.bf16),
    (np.zeros(3, ml_dtypes.float8_e4m3fn), [3], 3, DataType.fp8_e4m3),
])
def test_inspection_reports_shape_count_and_type(array, shape, count, data_type):
    _, got_shape, got_count, got_type = _testing.inspect_numpy_array(array, "L", DataType.fp32, False)
    assert (got_shape, got_count, got_type) == (shape, count, data_type)


# ---------------------------------------------------------------- construction

def test_dense_field_schema_and_read_only_arrays():
    x = np.zeros((4, 3), np.float32)
    dataset = data.NumpyDataset({"x": x})
    (field,) = dataset.schema.fields
    assert (field.id, field.name, field.dimensions, field.kind, field.data_type) == (
        1, "x", [3], data.DatasetFieldKind.DENSE, DataType.fp32)
    assert dataset.num_examples == 4
    assert not x.flags.writeable


def test_field_dimensions_of_one_dimensional_arrays():
    values = np.zeros(6, np.float32)
    dataset = data.NumpyDataset({"y": np.zeros(5, np.int64)},
                                {"r": data.RaggedBatch(values, np.array([0, 1, 1, 2, 4, 6], np.uint32))})
    assert dataset.field("y").dimensions == [1]
    assert dataset.field("r").dimensions == []
    assert dataset.field("r").kind == data.DatasetFieldKind.RAGGED


def test_field_ids_count_dense_then_ragged():
    ragged = data.RaggedBatch(np.zeros(2, np.float32), np.array([0, 1, 2], np.uint64))
    dataset = data.NumpyDataset({"a": np.zeros(2), "b": np.zeros(2)}, {"r": ragged})
    assert [(f.name, f.id) for f in dataset.schema.fields] == [("a", 1), ("b", 2), ("r", 3)]


def ragged(values, offsets):
    return data.RaggedBatch(np.asarray(values, np.float32), np.asarray(offsets, np.uint32))


@pytest.mark.parametrize("tensors, ragged_tensors, error, message", [
    ({}, {}, ValueError, "NumpyDataset must contain at least one dense or ragged field"),
    ({1: np.zeros(3)}, {}, TypeError, "NumpyDataset tensor name: expected str, got int"),
    ({"": np.zeros(3)}, {}, ValueError, "NumpyDataset tensor names must be non-empty"),
    ({"x": np.zeros(3)}, {"x": ragged([1, 2, 3], [0, 1, 3])}, ValueError, "NumpyDataset duplicate field name: x"),
    ({"x": [1, 2]}, {}, TypeError, LABEL + " must be a numpy.ndarray"),
    ({"x": np.zeros((4, 3), order="F")}, {}, TypeError, LABEL + " must be C-contiguous"),
    ({"x": np.zeros(3, np.complex64)}, {}, TypeError,
     LABEL + " must use a canonical NumPy/ml_dtypes representation of a storable Kavo dtype"),
    ({"x": np.zeros((0, 3))}, {}, ValueError, LABEL + " must have shape [N, ...] with N >= 1"),
    ({"x": np.zeros(())}, {}, ValueError, LABEL + " must have shape [N, ...] with N >= 1"),
    ({"x": np.zeros((4, 0))}, {}, ValueError, LABEL + " dimensions must all be positive"),
    ({"x": np.zeros(4)}, {"r": ragged(np.zeros(3), [0, 1, 2, 3])}, ValueError,
     "NumpyDataset fields must all have the same leading dimension and the same example count"),
])
def test_construction_errors(tensors, ragged_tensors, error, message):
    with pytest.raises(error) as raised:
        data.NumpyDataset(tensors, ragged_tensors)
    assert str(raised.value) == message


RAGGED_LABEL = "NumpyDataset ragged_tensors['r']"


@pytest.mark.parametrize("value, error, suffix", [
    ([1, 2], TypeError, ": expected kavo.data.RaggedBatch, got list"),
    (data.RaggedBatch([1.0], np.array([0, 1], np.uint32)), TypeError, ".values must be a numpy.ndarray"),
    (data.RaggedBatch(np.zeros(1, np.float32), [0, 1]), TypeError, ".offsets must be a numpy.ndarray"),
    (data.RaggedBatch(np.zeros((2, 2), np.float32).T, np.array([0, 2], np.uint32)), TypeError,
     ".values must be C-contiguous"),
    (data.RaggedBatch(np.zeros(2, np.float32), np.array([0, 9, 2, 9], np.uint32)[::2]), TypeError,
     ".offsets must be C-contiguous"),
    (data.RaggedBatch(np.array(1.0, np.float32), np.array([0, 1], np.uint32)), ValueError,
     ".values must have shape [total_values, ...]"),
    (ragged([1], [0]), ValueError, ".offsets must have shape [N + 1] with N >= 1"),
    (data.RaggedBatch(np.zeros(3, np.float32), np.array([0, 3], np.int64)), TypeError,
     ".offsets dtype must be numpy.uint32 or numpy.uint64"),
    (data.RaggedBatch(np.zeros((3, 0), np.float32), np.array([0, 3], np.uint32)), ValueError,
     ".values trailing dimensions must all be positive"),
    (ragged(np.zeros(3), [0, 2, 1, 3]), ValueError, ".offsets must be nondecreasing"),
    (ragged(np.zeros(2), [1, 2]), ValueError, ".offsets[0] must be zero"),
    (ragged(np.zeros(4), [0, 2, 5]), ValueError, ".offsets cannot reference past values.shape[0]"),
    (ragged(np.zeros(4), [0, 2, 3]), ValueError, ".offsets[-1] must equal values.shape[0]"),
])
def test_ragged_construction_errors(value, error, suffix):
    with pytest.raises(error) as raised:
        data.NumpyDataset({}, {"r": value})
    assert str(raised.value) == RAGGED_LABEL + suffix


def test_failed_construction_keeps_earlier_arrays_read_only():
    first = np.zeros((2, 2), np.float32)
    with pytest.raises(ValueError):
        data.NumpyDataset({"a": first, "b": np.zeros((2, 0))})
    assert not first.flags.writeable


def test_arguments_must_be_dicts():
    with pytest.raises(TypeError):
        data.NumpyDataset(None)
    with pytest.raises(TypeError):
        data.NumpyDataset([("x", np.zeros(2))])


def test_dataset_keeps_its_arrays_alive_and_releases_them():
    array = np.zeros((3, 2), np.float32)
    reference = weakref.ref(array)
    dataset = data.NumpyDataset({"x": array})
    del array
    gc.collect()
    assert reference() is not None
    del dataset
    gc.collect()
    assert reference() is None


def test_field_keeps_its_dataset_alive():
    array = np.zeros((3, 2), np.float32)
    reference = weakref.ref(array)
    dataset = data.NumpyDataset({"x": array})
    field = dataset.field("x")
    del dataset, array
    gc.collect()
    assert reference() is not None
    assert field.name == "x"
    del field
    gc.collect()
    assert reference() is None


def test_ids_are_fresh_and_stable():
    a = data.NumpyDataset({"x": np.zeros(2)})
    b = data.NumpyDataset({"x": np.zeros(2)})
    assert a.id == a.id and not (a.id == b.id)
    assert len(a.id.value) == 36


def test_unknown_field_name():
    dataset = data.NumpyDataset({"x": np.zeros(2)})
    with pytest.raises(ValueError, match="no field named 'y'"):
        dataset.field("y")


# ---------------------------------------------------------------- description and snapshot

def test_snapshot_copies_every_field():
    x = np.arange(12, dtype=np.int16).reshape(4, 3)
    values = np.arange(10, dtype=np.float64).reshape(5, 2)
    offsets = np.array([0, 2, 2, 3, 5], np.uint64)
    dataset = data.NumpyDataset({"x": x}, {"r": data.RaggedBatch(values, offsets)})
    dense, ragged_fields, count, dataset_id = _testing.materialize_snapshot(dataset, 1)
    assert count == 4 and dataset_id == dataset.id.value
    np.testing.assert_array_equal(to_numpy(dense[1]), x)
    values_contents, offsets_contents, total = ragged_fields[2]
    np.testing.assert_array_equal(to_numpy(values_contents), values)
    np.testing.assert_array_equal(to_numpy(offsets_contents), offsets)
    assert total == 5


def test_snapshot_of_empty_rows_has_no_values_tensor():
    dataset = data.NumpyDataset({}, {"r": data.RaggedBatch(np.zeros(0, np.float32), np.zeros(4, np.uint32))})
    _, ragged_fields, _, _ = _testing.materialize_snapshot(dataset, 2)
    values_contents, offsets_contents, total = ragged_fields[1]
    assert values_contents is None and total == 0
    np.testing.assert_array_equal(to_numpy(offsets_contents), np.zeros(4, np.uint32))


def test_snapshot_depth_must_be_positive():
    dataset = data.NumpyDataset({"x": np.zeros(2)})
    with pytest.raises(RuntimeError) as error:
        _testing.materialize_snapshot(dataset, 0)
    assert str(error.value) == "NumpyDataset materialization reader_queue_depth must be >= 1."


def test_description():
    dataset = data.NumpyDataset({"x": np.zeros(3)})
    description = _testing.describe_dataset(dataset)
    assert description["source_kind"] == 1 and description["file_path"] == ""
    assert description["dataset_id"] == dataset.id.value and description["num_examples"] == 3
    assert description["field_names"] == ["x"]
