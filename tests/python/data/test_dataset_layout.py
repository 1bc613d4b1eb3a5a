import json
import os

import numpy as np
import pytest

from kavo import DataType
from kavo import data


def full_layout():
    return data.DatasetLayout(
        {"z": data.TensorLayout([2, 3], DataType.fp16), "b": data.TensorLayout([1], DataType.int64)},
        window_sources={"s": data.WindowedTensorSourceLayout([2], DataType.fp32, DataType.uint32)},
        windowed_tensors={"w": data.WindowedTensorLayout([5, 2], "s", DataType.int64, data.ConstantPad(-1), "m"),
                          "a": data.WindowedTensorLayout([3, 2], "s", reference_mode="affine")},
        ragged_tensors={"r": data.RaggedTensorLayout([4], DataType.uint8),
                        "q": data.RaggedWindowedTensorLayout("s", DataType.int32),
                        "p": data.RaggedTensorLayout([])})


def test_names_and_shapes():
    layout = full_layout()
    assert layout.get_tensor_names() == ["z", "b", "w", "m", "a"]
    shapes = layout.get_tensor_shapes()
    assert list(shapes) == ["a", "b", "m", "w", "z"]
    assert shapes["m"] == [5] and shapes["w"] == [5, 2] and shapes["z"] == [2, 3]


def test_dense_specs_pack_the_record():
    described = full_layout().get_tensor_specs()
    assert described == {"z": {"shape": [2, 3], "data_type": DataType.fp16, "offset_bytes": 0, "num_bytes": 12},
                     "b": {"shape": [1], "data_type": DataType.int64, "offset_bytes": 12, "num_bytes": 8}}
    assert list(described["z"]) == ["shape", "data_type", "offset_bytes", "num_bytes"]


def test_windowed_and_source_specs():
    layout = full_layout()
    windowed = layout.get_windowed_tensor_specs()
    assert windowed["w"] == {"shape": [5, 2], "source": "s", "data_type": DataType.fp32, "key_type": DataType.uint32,
                             "index_type": DataType.int64, "pad_value": -1.0, "mask_name": "m",
                             "reference_mode": "indexed", "reference_offset_bytes": 20, "reference_num_bytes": 12,
                             "num_bytes": 40}
    assert windowed["a"]["reference_mode"] == "affine" and windowed["a"]["reference_num_bytes"] == 0
    sources = layout.get_window_source_specs()
    assert sources["s"] == {"step_shape": [2], "data_type": DataType.fp32, "key_type": DataType.uint32,
                            "step_num_bytes": 8, "source_filename": None, "source_num_bytes": 0,
                            "source_sequences": []}
    assert layout.has_windowed_tensors() and layout.has_ragged_tensors()


def test_ragged_specs():
    described = full_layout().get_ragged_tensor_specs()
    assert list(described) == ["r", "p", "q"]
    assert described["r"] == {"value_shape": [4], "data_type": DataType.uint8, "reference_offset_bytes": 32,
                          "reference_num_bytes": 16, "source": None, "index_type": None, "values_filename": None,
                          "values_num_bytes": 0}
    assert described["q"]["source"] == "s" and described["q"]["index_type"] == DataType.int32
    assert described["q"]["value_shape"] == [2] and described["q"]["data_type"] == DataType.fp32
    assert full_layout().get_record_size_bytes() == 32 + 16 + 16 + (4 + 4 + 8)


def test_none_is_the_same_as_leaving_out():
    tensors = {"x": data.TensorLayout([2])}
    a = data.DatasetLayout(tensors, None, None, None)
    assert a.get_tensor_specs() == data.DatasetLayout(tensors).get_tensor_specs()
    with pytest.raises(TypeError):
        data.DatasetLayout(None)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"tensors": {3: object()}}, TypeError, "DatasetLayout tensors key: expected str, got int"),
    ({"tensors": {"": data.TensorLayout([1])}}, ValueError, "DatasetLayout tensors tensor names must be non-empty"),
    ({"tensors": {"x": 5}}, TypeError, "DatasetLayout tensors['x']: expected kavo.data.TensorLayout, got int"),
    ({"tensors": {"x": 5}, "ragged_tensors": {"r": 5}}, TypeError,
     "DatasetLayout ragged_tensors['r'] must be kavo.data.RaggedTensorLayout or kavo.data.RaggedWindowedTensorLayout"),
    ({"tensors": {}, "window_sources": [1]}, TypeError,
     "DatasetLayout window_sources: expected dict or None, got list"),
    ({"tensors": {}, "window_sources": {"s": 1}, "windowed_tensors": {"w": 2}}, TypeError,
     "DatasetLayout windowed_tensors['w']: expected kavo.data.WindowedTensorLayout, got int"),
    ({"tensors": {}, "window_sources": {"s": data.TensorLayout([1])}}, TypeError,
     "DatasetLayout window_sources['s']: expected kavo.data.WindowedTensorSourceLayout, got kavo.data.TensorLayout"),
    ({"tensors": {}, "ragged_tensors": {7: 1}}, TypeError, "DatasetLayout ragged_tensors key: expected str, got int"),
])
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        data.DatasetLayout(**kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs, message", [
    ({"tensors": {}}, "must contain at least one tensor"),
    ({"tensors": {"x": data.TensorLayout([1])}, "ragged_tensors": {"x": data.RaggedTensorLayout([])}},
     "field name 'x' is used more than once"),
    ({"tensors": {"x": data.TensorLayout([1], DataType.tf32)}}, "compute-only"),
    ({"tensors": {}, "windowed_tensors": {"w": data.WindowedTensorLayout([4], "nowhere")}},
     "unknown window source 'nowhere'"),
    ({"tensors": {}, "window_sources": {"s": data.WindowedTensorSourceLayout([2])},
      "windowed_tensors": {"w": data.WindowedTensorLayout([4, 3], "s")}}, "must be the window length followed by"),
    ({"tensors": {}, "window_sources": {"s": data.WindowedTensorSourceLayout([], key_type=DataType.fp32)},
      "windowed_tensors": {"w": data.WindowedTensorLayout([4], "s")}}, "key type must be int32, uint32, int64 or uint64"),
    ({"tensors": {"m": data.TensorLayout([1])}, "window_sources": {"s": data.WindowedTensorSourceLayout([])},
      "windowed_tensors": {"w": data.WindowedTensorLayout([4], "s", mask_name="m")}}, "field name 'm' is used more"),
])
def test_the_framework_refuses_inconsistent_layouts(kwargs, message):
    with pytest.raises(ValueError, match=message):
        data.DatasetLayout(**kwargs)


def test_manifest_round_trip(tmp_path):
    layout = full_layout()
    path = tmp_path / "layout.json"
    layout.write_manifest(path)
    document = json.loads(path.read_text())
    assert (document["format"], document["version"]) == ("kavo.dataset_layout", 1)
    read = data.DatasetLayout.read_manifest(str(path))
    read.validate_requested_layout_exact(layout)
    assert read.get_windowed_tensor_specs() == layout.get_windowed_tensor_specs()
    assert read.get_ragged_tensor_specs() == layout.get_ragged_tensor_specs()
    assert not any(name.startswith(".") for name in os.listdir(tmp_path))


def test_requested_layout_must_match_exactly():
    layout = data.DatasetLayout({"x": data.TensorLayout([3])})
    with pytest.raises(ValueError, match="dense tensor 'x' fp32 \\[3\\] at byte 0 here, but dense tensor 'x' fp32 \\[4\\]"):
        layout.validate_requested_layout_exact(data.DatasetLayout({"x": data.TensorLayout([4])}))
    with pytest.raises(TypeError):
        layout.validate_requested_layout_exact(None)
    layout.validate()


@pytest.mark.parametrize("content, message", [
    ("not json", "is not valid JSON"),
    ('{"format": "other", "version": 1}', "format must be 'kavo.dataset_layout' or 'kavo.dataset'"),
    ('{"format": "kavo.dataset_layout", "version": 9, "layout": {}}', "version 9 is not supported"),
    ('{"format": "kavo.dataset_layout", "version": 1}', "layout is missing"),
    ('{"format": "kavo.dataset_layout", "version": 1, "layout": {"tensors": [{"name": "x", "data_type": "fp99", '
     '"shape": [1]}], "window_sources": [], "windowed_tensors": [], "ragged_tensors": [], '
     '"ragged_windowed_tensors": []}}', "names no known data type"),
    ('{"format": "kavo.dataset_layout", "version": 1, "layout": {"tensors": [{"name": "x", "data_type": "fp32", '
     '"shape": [0]}], "window_sources": [], "windowed_tensors": [], "ragged_tensors": [], '
     '"ragged_windowed_tensors": []}}', r"shape\[0\] must be >= 1"),
])
def test_bad_layout_manifests(tmp_path, content, message):
    path = tmp_path / "layout.json"
    path.write_text(content)
    with pytest.raises(RuntimeError, match=message):
        data.DatasetLayout.read_manifest(path)


@pytest.mark.parametrize("path, error, message", [
    ("", ValueError, "path must not be empty"),
    (3, TypeError, "path must be str, bytes, os.PathLike, or None"),
])
def test_manifest_path_arguments(path, error, message):
    with pytest.raises(error) as raised:
        data.DatasetLayout.read_manifest(path)
    assert str(raised.value) == message
    with pytest.raises(TypeError):
        data.DatasetLayout.read_manifest(None)
