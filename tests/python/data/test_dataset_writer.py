import os
import pathlib

import numpy as np
import pytest

from kavo import DataType
from kavo import data
from kavo._kavo import _testing

C1 = "DatasetWriter.write_indexed_example"
CN = "DatasetWriter.write_indexed_examples"
CA = "DatasetWriter.write_affine_examples"
CS = "DatasetWriter.write_window_source"


def dense_layout():
    return data.DatasetLayout({"x": data.TensorLayout([2], DataType.fp32), "y": data.TensorLayout([1], DataType.int64)})


def ragged_layout():
    return data.DatasetLayout({"x": data.TensorLayout([2])}, ragged_tensors={"r": data.RaggedTensorLayout([])})


def windowed_layout(mode="indexed"):
    return data.DatasetLayout(
        {"x": data.TensorLayout([2])},
        window_sources={"s": data.WindowedTensorSourceLayout([], DataType.fp32, DataType.uint64)},
        windowed_tensors={"w": data.WindowedTensorLayout([3], "s", DataType.int32, reference_mode=mode)},
        ragged_tensors={"q": data.RaggedWindowedTensorLayout("s", DataType.int32)})


@pytest.fixture
def path(tmp_path):
    return tmp_path / "dataset"


# ---------------------------------------------------------------- construction

def test_getters_and_context_manager(path):
    with data.DatasetWriter(path, dense_layout(), examples_per_shard=4, expected_num_examples=5) as writer:
        assert writer.get_path() == str(path)
        assert writer.get_manifest_path() == str(path / "manifest.json")
        assert (writer.get_num_examples(), writer.get_expected_num_examples(), writer.get_preallocate()) == (0, 5, False)
        assert not writer.is_closed()
        assert writer.get_layout() is not writer.get_layout()
        assert writer.get_layout().get_tensor_specs() == dense_layout().get_tensor_specs()
        assert writer.get_dataset_id() == writer.get_dataset_id()
        identity = writer.get_dataset_id()
    assert writer.is_closed()
    assert data.FileDataset.open(path).id == identity


def test_exit_closes_and_the_error_propagates(path):
    with pytest.raises(KeyError):
        with data.DatasetWriter(path, dense_layout()) as writer:
            writer.write_indexed_example({"x": np.ones(2, np.float32), "y": np.array([3])})
            raise KeyError("boom")
    assert writer.is_closed()
    assert data.FileDataset.open(path).num_examples == 1


@pytest.mark.parametrize("kwargs, error, message", [
    ({"examples_per_shard": 0, "dataset_path": 3}, ValueError, "DatasetWriter examples_per_shard must be >= 1"),
    ({"expected_num_examples": True}, TypeError, "expected_num_examples: expected int or None, got bool"),
    ({"expected_num_examples": -1}, TypeError, "expected_num_examples: expected int or None, got int"),
    ({"expected_num_examples": np.int64(3)}, TypeError, "expected_num_examples: expected int or None, got numpy.int64"),
    ({"dataset_path": 3}, TypeError, "dataset_path must be str, bytes, os.PathLike, or None"),
    ({"dataset_path": ""}, ValueError, "dataset_path must not be empty"),
])
def test_construction_errors(path, kwargs, error, message):
    arguments = {"dataset_path": path, "layout": dense_layout(), **kwargs}
    with pytest.raises(error) as raised:
        data.DatasetWriter(**arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs", [{"preallocate": 1}, {"examples_per_shard": 10.0}, {"dataset_path": None},
                                    {"layout": None}])
def test_incompatible_arguments(path, kwargs):
    with pytest.raises(TypeError):
        data.DatasetWriter(**{"dataset_path": path, "layout": dense_layout(), **kwargs})


def test_numpy_integer_shard_size_and_expected_zero(path):
    writer = data.DatasetWriter(path, dense_layout(), examples_per_shard=np.int64(10), expected_num_examples=0)
    assert writer.get_expected_num_examples() == 0
    assert data.DatasetWriter(path.parent / "other", dense_layout()).get_expected_num_examples() is None


def test_an_occupied_directory_is_never_overwritten(path):
    path.mkdir()
    (path / "keep.txt").write_text("mine")
    with pytest.raises(RuntimeError, match="already exists and is not an empty directory"):
        data.DatasetWriter(path, dense_layout())
    assert (path / "keep.txt").read_text() == "mine"


def test_nothing_can_be_opened_before_close(path):
    writer = data.DatasetWriter(path, dense_layout())
    writer.write_indexed_example({"x": np.ones(2, np.float32), "y": np.array([1])})
    with pytest.raises(RuntimeError, match="has no manifest.json"):
        data.FileDataset.open(path)
    writer.close()
    writer.close()
    with pytest.raises(RuntimeError, match="is closed"):
        writer.write_indexed_example({"x": np.ones(2, np.float32), "y": np.array([1])})


def test_destroying_an_open_writer_closes_it(path):
    writer = data.DatasetWriter(path, dense_layout())
    writer.write_indexed_example({"x": np.ones(2, np.float32), "y": np.array([1])})
    del writer
    assert data.FileDataset.open(path).num_examples == 1


# ---------------------------------------------------------------- dense and ragged input

def write(method, layout, path, *args):
    writer = data.DatasetWriter(path, layout)
    getattr(writer, method)(*args)
    return writer


@pytest.mark.parametrize("method, tensors, error, message", [
    ("write_indexed_example", {5: 1}, TypeError, C1 + " key: expected str, got int"),
    ("write_indexed_example", {"": 1}, ValueError, C1 + " tensor names must be non-empty"),
    ("write_indexed_example", {"zz": 1}, ValueError, C1 + " unexpected tensor name 'zz'"),
    ("write_indexed_examples", {"x": np.ones((1, 2), np.float32)}, RuntimeError, CN + " missing tensor 'y'"),
    ("write_indexed_example", {"x": np.ones(2), "y": np.array([1])}, TypeError,
     C1 + "['x'] must have the canonical numpy dtype for kavo.DataType.fp32"),
    ("write_indexed_example", {"x": np.ones((2, 2), np.float32)[:, 0], "y": np.array([1])}, TypeError,
     C1 + "['x'] must be a C-contiguous numpy.ndarray"),
])
def test_dense_input_errors(path, method, tensors, error, message):
    with pytest.raises(error) as raised:
        write(method, dense_layout(), path, tensors)
    assert str(raised.value) == message


def test_shapes_reach_the_framework_as_given(path):
    writer = data.DatasetWriter(path, dense_layout())
    with pytest.raises(ValueError, match=r"tensor 'x' must have shape \[2\], got \[3, 4\]"):
        writer.write_indexed_example({"x": np.ones((3, 4), np.float32), "y": np.array([1])})
    with pytest.raises(ValueError, match="fields disagree on the number of examples"):
        writer.write_indexed_examples({"x": np.ones((3, 2), np.float32), "y": np.ones((2, 1), np.int64)})
    assert writer.get_num_examples() == 0


@pytest.mark.parametrize("ragged, error, message", [
    (None, ValueError, C1 + " requires ragged_tensors for this dataset layout"),
    ([1], TypeError, C1 + " ragged_tensors: expected dict, got list"),
    ({}, ValueError, C1 + " missing ragged tensor 'r'"),
    ({"r": np.ones(2, np.float32), "extra": 1}, ValueError, C1 + " ragged_tensors contains unexpected field names"),
    ({"r": np.ones(2, np.int32)}, TypeError,
     C1 + " ragged_tensors['r'] must have the canonical numpy dtype for kavo.DataType.fp32"),
])
def test_ragged_one_example_errors(path, ragged, error, message):
    with pytest.raises(error) as raised:
        write("write_indexed_example", ragged_layout(), path, {"x": np.ones(2, np.float32)}, ragged)
    assert str(raised.value) == message


L = CN + " ragged_tensors['r']"


@pytest.mark.parametrize("ragged, error, message", [
    ({}, ValueError, CN + " missing ragged tensor batch 'r'"),
    ({"r": [1]}, TypeError, L + ": expected kavo.data.RaggedBatch, got list"),
    ({"r": data.RaggedBatch(np.ones(3, np.float32), np.array([0, 3], np.int64))}, TypeError,
     L + ".offsets dtype must be numpy.uint32 or numpy.uint64"),
    ({"r": data.RaggedBatch(np.ones(3, np.float32), [0, 3])}, TypeError,
     L + ".offsets must be a C-contiguous numpy uint32 or uint64 array"),
    ({"r": data.RaggedBatch(np.ones(3, np.float32), np.array([0], np.uint32))}, ValueError,
     L + ".offsets must have shape [num_examples + 1] with num_examples >= 1"),
    ({"r": data.RaggedBatch(np.ones(3, np.float32), np.zeros((2, 3), np.uint32))}, ValueError,
     L + ".offsets must have shape [num_examples + 1] with num_examples >= 1"),
])
def test_ragged_batch_errors(path, ragged, error, message):
    with pytest.raises(error) as raised:
        write("write_indexed_examples", ragged_layout(), path, {"x": np.ones((1, 2), np.float32)}, ragged)
    assert str(raised.value) == message


def test_ragged_offsets_content_is_checked_by_the_framework(path):
    writer = data.DatasetWriter(path, ragged_layout())
    batch = data.RaggedBatch(np.ones(5, np.float32), np.array([0, 5, 3], np.uint32))
    with pytest.raises(ValueError, match="offsets must be nondecreasing"):
        writer.write_indexed_examples({"x": np.ones((2, 2), np.float32)}, {"r": batch})
    assert writer.get_num_examples() == 0


@pytest.mark.parametrize("ragged, message", [
    ({"r": 1}, CN + " received ragged_tensors for a layout without ragged fields"),
])
def test_layout_without_ragged_fields(path, ragged, message):
    writer = data.DatasetWriter(path, dense_layout())
    tensors = {"x": np.ones((1, 2), np.float32), "y": np.ones((1, 1), np.int64)}
    writer.write_indexed_examples(tensors, None)
    writer.write_indexed_examples(tensors, {})
    with pytest.raises(ValueError) as error:
        writer.write_indexed_examples(tensors, ragged)
    assert str(error.value) == message
    with pytest.raises(TypeError) as error:
        writer.write_indexed_examples(tensors, [])
    assert str(error.value) == CN + " ragged_tensors: expected dict or None, got list"
    assert writer.get_num_examples() == 2


# ---------------------------------------------------------------- windowed input

W = "['w']"


@pytest.mark.parametrize("method, tensors, error, message", [
    ("write_indexed_example", {"x": np.ones(2, np.float32)}, RuntimeError, C1 + " missing windowed tensor reference 'w'"),
    ("write_indexed_examples", {"x": np.ones((1, 2), np.float32)}, RuntimeError,
     CN + " missing windowed tensor reference batch 'w'"),
    ("write_indexed_examples", {}, RuntimeError, CN + " missing tensor 'x'"),
    ("write_indexed_example", {"x": np.ones(2, np.float32), "w": data.AffineWindowedTensorChunk(1)}, TypeError,
     C1 + W + " must be kavo.data.WindowedTensorChunk"),
    ("write_indexed_example", {"x": np.ones(2, np.float32), "w": data.WindowedTensorChunk(1, 2.5)}, TypeError,
     C1 + W + ".start: expected int32-compatible integer, got float"),
    ("write_indexed_example", {"x": np.ones(2, np.float32), "w": data.WindowedTensorChunk(-1, 2)}, TypeError,
     C1 + W + ".key: expected uint64-compatible integer, got int"),
    ("write_indexed_examples", {"x": np.ones((1, 2), np.float32),
                                "w": data.WindowedTensorChunk(np.array([1], np.int64), np.array([0], np.int32))},
     TypeError, CN + W + ".key: expected a C-contiguous numpy.uint64 array, got numpy.ndarray"),
    ("write_indexed_examples", {"x": np.ones((1, 2), np.float32),
                                "w": data.WindowedTensorChunk(np.zeros(4, np.uint64), np.zeros(5, np.int32))},
     ValueError, CN + W + " key and start arrays must have the same length"),
    ("write_indexed_examples", {"x": np.ones((1, 2), np.float32),
                                "w": data.WindowedTensorChunk(np.zeros((2, 2), np.uint64), np.zeros(4, np.int32))},
     ValueError, CN + W + ".key must be a 1D C-contiguous numpy array"),
])
def test_windowed_reference_errors(path, method, tensors, error, message):
    ragged = {"q": data.RaggedWindowedTensorChunk(1, 0, 1)} if method == "write_indexed_example" else {
        "q": data.RaggedWindowedTensorChunk(np.zeros(1, np.uint64), np.zeros(1, np.int32), np.ones(1, np.uint64))}
    with pytest.raises(error) as raised:
        write(method, windowed_layout(), path, tensors, ragged)
    assert str(raised.value) == message


Q = CN + " ragged_tensors['q']"


@pytest.mark.parametrize("chunk, error, message", [
    (data.RaggedWindowedTensorChunk(np.zeros(3, np.uint64), np.zeros(3, np.int32), np.zeros(2, np.uint64)),
     ValueError, Q + " key, start, and length arrays must have the same non-zero length"),
    (data.RaggedWindowedTensorChunk(np.zeros(0, np.uint64), np.zeros(0, np.int32), np.zeros(0, np.uint64)),
     ValueError, Q + " key, start, and length arrays must have the same non-zero length"),
    (data.RaggedWindowedTensorChunk(np.zeros((1, 1), np.uint64), np.zeros(1, np.int32), np.zeros(1, np.uint64)),
     ValueError, Q + " key, start, and length must be one-dimensional arrays"),
    (data.RaggedWindowedTensorChunk(np.zeros(1, np.uint64), np.zeros(1, np.int32), np.zeros(1, np.int32)),
     TypeError, Q + ".length must have the canonical numpy dtype for kavo.DataType.uint64"),
    (data.WindowedTensorChunk(1, 2), TypeError, Q + " must be kavo.data.RaggedWindowedTensorChunk"),
])
def test_source_backed_ragged_batch_errors(path, chunk, error, message):
    tensors = {"x": np.ones((1, 2), np.float32),
               "w": data.WindowedTensorChunk(np.zeros(1, np.uint64), np.zeros(1, np.int32))}
    with pytest.raises(error) as raised:
        write("write_indexed_examples", windowed_layout(), path, tensors, {"q": chunk})
    assert str(raised.value) == message


def test_affine_reference_errors(path):
    ragged = {"q": data.RaggedWindowedTensorChunk(np.zeros(2, np.uint64), np.zeros(2, np.int32), np.ones(2, np.uint64))}
    writer = data.DatasetWriter(path, windowed_layout("affine"))
    x = np.ones((2, 2), np.float32)
    with pytest.raises(RuntimeError) as error:
        writer.write_affine_examples(2, {"x": x}, ragged)
    assert str(error.value) == CA + " missing affine window reference 'w'"

    class LookAlike:
        key, base, stride, field_offset = 1, np.int64(0), 1, 0

    with pytest.raises(TypeError) as error:
        writer.write_affine_examples(2, {"x": x, "w": LookAlike()}, ragged)
    assert str(error.value) == CA + W + ".base: expected int, got numpy.int64"
    LookAlike.base, LookAlike.stride = 0, 0
    with pytest.raises(ValueError, match="affine stride must be >= 1"):
        writer.write_affine_examples(2, {"x": x, "w": LookAlike()}, ragged)
    with pytest.raises(ValueError, match="uses affine references"):
        writer.write_indexed_examples({"x": x, "w": data.WindowedTensorChunk(np.zeros(2, np.uint64),
                                                                             np.zeros(2, np.int32))}, ragged)
    assert writer.get_num_examples() == 0


def test_affine_examples_without_windowed_fields(path):
    writer = data.DatasetWriter(path, dense_layout())
    writer.write_affine_examples(3, {"x": np.ones((3, 2), np.float32), "y": np.arange(3).reshape(3, 1)})
    assert writer.get_num_examples() == 3


@pytest.mark.parametrize("args, error, message", [
    (("s", 1, 0, np.ones(3, np.float64)), TypeError, CS + " values must have the canonical numpy dtype for kavo.DataType.fp32"),
    (("s", -5, 0, np.ones(3, np.float32)), TypeError, CS + " key: expected uint64-compatible integer, got int"),
    (("nowhere", 1, 0, np.ones(3, np.float32)), ValueError, "DatasetLayout has no window source named 'nowhere'"),
])
def test_window_source_errors(path, args, error, message):
    with pytest.raises(error) as raised:
        write("write_window_source", windowed_layout(), path, *args)
    assert str(raised.value) == message


def test_window_source_keys_are_written_once(path):
    writer = data.DatasetWriter(path, windowed_layout())
    writer.write_window_source("s", np.uint32(7), -3, np.arange(4, dtype=np.float32))
    with pytest.raises(ValueError, match="already holds a sequence with key 0000000000000007"):
        writer.write_window_source("s", 7, 10, np.arange(4, dtype=np.float32))
    with pytest.raises(TypeError):
        writer.write_window_source(3, 7, 10, np.arange(4, dtype=np.float32))


# ---------------------------------------------------------------- conversions

def test_metadata_scalars_and_arrays():
    assert _testing.metadata_scalar(np.uint32(7), DataType.uint64, "k") == (7).to_bytes(8, "little")
    assert _testing.metadata_scalar(True, DataType.int32, "k") == (1).to_bytes(4, "little")
    with pytest.raises(TypeError) as error:
        _testing.metadata_scalar(2.0, DataType.uint64, "L.key")
    assert str(error.value) == "L.key: expected uint64-compatible integer, got float"
    with pytest.raises(ValueError) as error:
        _testing.metadata_scalar(1, DataType.fp32, "L.key")
    assert str(error.value) == "L.key supports only int32, uint32, int64, or uint64 metadata types"
    assert _testing.metadata_index_array(np.zeros(0, np.int32), DataType.int32, "a") == 0
    with pytest.raises(TypeError) as error:
        _testing.metadata_index_array(np.zeros(6, np.uint64)[::2], DataType.uint64, "a")
    assert str(error.value) == "a: expected a C-contiguous numpy.uint64 array, got numpy.ndarray"
    with pytest.raises(ValueError) as error:
        _testing.metadata_index_array(np.zeros(2, np.int32), DataType.bool, "a")
    assert str(error.value) == "a supports only int32, uint32, int64, or uint64 metadata arrays"


@pytest.mark.parametrize("data_type, size", [(DataType.bool, 1), (DataType.fp8_e4m3, 1), (DataType.fp8_e5m2, 1),
                                             (DataType.bf16, 2), (DataType.fp32, 4), (DataType.uint64, 8)])
def test_storage_element_sizes(data_type, size):
    assert _testing.storage_element_size(data_type) == size


def test_tf32_is_not_stored():
    with pytest.raises(ValueError) as error:
        _testing.storage_element_size(DataType.tf32)
    assert str(error.value) == "kavo.DataType.tf32 is compute-only and cannot be used as a stored dataset dtype"


@pytest.mark.parametrize("make", [str, lambda p: os.fsencode(str(p)), pathlib.Path])
def test_path_forms(tmp_path, make):
    assert _testing.cast_path(make(tmp_path / "a"), "path") == str(tmp_path / "a")


def test_path_rules():
    assert _testing.cast_optional_path(None, "save_model_dir") is None
    with pytest.raises(TypeError) as error:
        _testing.cast_path(None, "directory")
    assert str(error.value) == "directory must be str, bytes, or os.PathLike"
    with pytest.raises(TypeError) as error:
        _testing.cast_path(b"\xff\xfe", "path")
    assert str(error.value) == "path: expected str, got str"
