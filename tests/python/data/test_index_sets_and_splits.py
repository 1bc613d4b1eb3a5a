import gc
import json
import weakref

import numpy as np
import pytest

from kavo import data


# ---------------------------------------------------------------- ranges and sets

def test_range_defaults_and_equality():
    r = data.ExampleIndexRange(5, 3)
    assert (r.start, r.count, r.stride) == (5, 3, 1)
    assert list(data.ExampleIndexSet.from_ranges([r]).indices) == [5, 6, 7]
    assert r == data.ExampleIndexRange(5, 3, 1)
    with pytest.raises(TypeError):
        r == (5, 3, 1)


@pytest.mark.parametrize("args, error, message", [
    ((0, 0, 0), ValueError, "ExampleIndexRange count must be >= 1"),
    ((0, 1, 0), ValueError, "ExampleIndexRange stride must be >= 1"),
    ((2**64 - 2, 2, 5), ValueError, "reaches past the largest index"),
])
def test_range_errors(args, error, message):
    with pytest.raises(error, match=message):
        data.ExampleIndexRange(*args)


def test_range_refuses_negative_numbers():
    with pytest.raises(TypeError):
        data.ExampleIndexRange(-1, 2)


@pytest.mark.parametrize("indices, expected", [
    ([], []), (np.array([], np.float32), []), (np.array([4, 2, 4]), [4, 2, 4]), ((1, 2), [1, 2]),
    (np.array([3], np.uint8), [3]), (7, [7]),
])
def test_from_indices(indices, expected):
    index_set = data.ExampleIndexSet.from_indices(indices)
    assert list(index_set.indices) == expected and len(index_set) == len(expected)
    assert not index_set.is_range_backed and index_set.ranges == []


@pytest.mark.parametrize("indices, error, message", [
    ([1.5, 2.0], TypeError, "ExampleIndexSet indices must be an integer index array"),
    ([True, False], TypeError, "ExampleIndexSet indices must be an integer index array"),
    ([[1, 2]], ValueError, "ExampleIndexSet indices must be one-dimensional"),
    ([3, -1], ValueError, "ExampleIndexSet indices contains a negative row index"),
    ([[1], [2, 3]], TypeError, "ExampleIndexSet indices must be a one-dimensional integer index array"),
    ([data.ExampleIndexRange(0, 2)], TypeError, "ExampleIndexSet indices must be an integer index array"),
])
def test_from_indices_errors(indices, error, message):
    with pytest.raises(error) as raised:
        data.ExampleIndexSet.from_indices(indices)
    assert str(raised.value) == message


def test_from_ranges_keeps_copies_in_order():
    ranges = [data.ExampleIndexRange(10, 2, 3), data.ExampleIndexRange(0, 3)]
    index_set = data.ExampleIndexSet.from_ranges(ranges)
    assert index_set.is_range_backed and index_set.ranges == ranges
    assert list(index_set.indices) == [10, 13, 0, 1, 2]
    assert [index_set[i] for i in range(5)] == [10, 13, 0, 1, 2]
    with pytest.raises(TypeError) as error:
        data.ExampleIndexSet.from_ranges([None])
    assert str(error.value) == "ExampleIndexSet ranges: expected kavo.data.ExampleIndexRange, got NoneType"
    with pytest.raises(TypeError):
        data.ExampleIndexSet.from_ranges(5)


def test_contiguous_strided_and_positions():
    assert list(data.ExampleIndexSet.contiguous(3, 3).indices) == [3, 4, 5]
    strided = data.ExampleIndexSet.strided(1, 3, 4)
    assert list(strided.indices) == [1, 5, 9]
    assert strided[-1] == 9
    for position in (-4, 3):
        with pytest.raises(IndexError):
            strided[position]
    assert strided == data.ExampleIndexSet.from_indices([1, 5, 9])
    assert not (strided == data.ExampleIndexSet.from_indices([1, 5]))
    with pytest.raises(TypeError):
        strided == [1, 5, 9]


# ---------------------------------------------------------------- split manifests

@pytest.fixture
def dataset():
    return data.NumpyDataset({"x": np.zeros((10, 2), np.float32)})


def test_single_validation_population(dataset):
    manifest = data.DatasetSplitManifest(dataset, list(range(6)), validate_indices=[6, 7])
    assert manifest.has_explicit_test_split is False and manifest.test_aliases_validate is True
    assert list(manifest.validate.indices) == [6, 7]
    assert manifest.test == manifest.validate
    assert manifest.num_examples == 10 and manifest.dataset_id == dataset.id
    with_test = data.DatasetSplitManifest(dataset, list(range(6)), validate_indices=[6], test_indices=[8, 9])
    assert with_test.has_explicit_test_split and not with_test.test_aliases_validate
    assert list(with_test.test.indices) == [8, 9]


def test_named_validation_populations(dataset):
    manifest = data.DatasetSplitManifest(dataset, data.ExampleIndexSet.contiguous(0, 5),
                                         validation_indices={"holdout": np.array([5, 6])})
    assert manifest.default_validation == "holdout"
    assert manifest.validate == manifest.validation("holdout")
    two = data.DatasetSplitManifest(dataset, [0], validation_indices={"b": [1], "a": [2]}, default_validation="b")
    assert two.validation_names == ["a", "b"] and list(two.validate.indices) == [1]
    with pytest.raises(ValueError, match="no validation population named 'c'"):
        two.validation("c")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"train_indices": [0]}, ValueError, "DatasetSplitManifest requires validate_indices or validation_indices"),
    ({"train_indices": [0], "validate_indices": [1], "default_validation": "a"}, ValueError,
     "DatasetSplitManifest default_validation is only valid with validation_indices"),
    ({"train_indices": [0], "validate_indices": [1], "validation_indices": {"a": [1]}, "default_validation": "a"},
     ValueError, "DatasetSplitManifest accepts either validate_indices or validation_indices, not both"),
    ({"train_indices": [0], "validation_indices": [("a", [1])]}, TypeError,
     "DatasetSplitManifest validation_indices must be a dict"),
    ({"train_indices": [0], "validation_indices": {1: [1]}}, TypeError,
     "DatasetSplitManifest validation population name: expected str, got int"),
    ({"train_indices": [0], "validation_indices": {"a": [1], "b": [2]}}, ValueError,
     "DatasetSplitManifest default_validation is required when validation_indices contains multiple populations"),
    ({"train_indices": [0], "validation_indices": {}}, ValueError,
     "DatasetSplitManifest default_validation is required when validation_indices contains multiple populations"),
    ({"train_indices": [0], "validation_indices": {"holdout": [-1]}}, ValueError,
     "DatasetSplitManifest validation_indices['holdout'] contains a negative row index"),
    ({"train_indices": [0], "validation_indices": {"a": [1]}, "default_validation": 3}, TypeError,
     "DatasetSplitManifest default_validation: expected str, got int"),
    ({"train_indices": [0.5], "validate_indices": [1]}, TypeError,
     "DatasetSplitManifest train_indices must be an integer index array"),
    ({"train_indices": [0], "test_indices": [-2]}, ValueError,
     "DatasetSplitManifest test_indices contains a negative row index"),
])
def test_construction_errors(dataset, kwargs, error, message):
    with pytest.raises(error) as raised:
        data.DatasetSplitManifest(dataset, **kwargs)
    assert str(raised.value) == message


def test_the_framework_refuses_out_of_range_indices_and_unknown_defaults(dataset):
    with pytest.raises(ValueError, match="holds example index 10, but the dataset has 10 examples"):
        data.DatasetSplitManifest(dataset, [10], validate_indices=[0])
    with pytest.raises(ValueError, match="default validation population 'c' is not one of"):
        data.DatasetSplitManifest(dataset, [0], validation_indices={"a": [1]}, default_validation="c")
    with pytest.raises(TypeError):
        data.DatasetSplitManifest(None, [0], validate_indices=[1])
    with pytest.raises(TypeError):
        data.DatasetSplitManifest(dataset, None, validate_indices=[1])


def test_save_load_round_trip(dataset, tmp_path):
    manifest = data.DatasetSplitManifest(dataset, data.ExampleIndexSet.strided(0, 4, 2),
                                         validation_indices={"a": [1, 3], "b": [5]}, default_validation="b",
                                         test_indices=[7, 9])
    path = tmp_path / "split.json"
    manifest.save(path)
    loaded = data.DatasetSplitManifest.load(str(path))
    assert loaded == manifest
    assert loaded.train.is_range_backed and list(loaded.train.indices) == [0, 2, 4, 6]
    assert loaded.validation_names == ["a", "b"] and loaded.default_validation == "b"
    loaded.validate_against(dataset)
    aliasing = data.DatasetSplitManifest(dataset, [0], validate_indices=[1])
    aliasing.save(path)
    assert data.DatasetSplitManifest.load(path).test_aliases_validate


def test_validate_against_another_dataset(dataset):
    manifest = data.DatasetSplitManifest(dataset, [0], validate_indices=[1])
    other = data.NumpyDataset({"x": np.zeros((10, 2), np.float32)})
    with pytest.raises(ValueError, match="was made for dataset"):
        manifest.validate_against(other)


@pytest.mark.parametrize("edit, message", [
    (lambda d: d.update(version=2), "version 2 is not supported"),
    (lambda d: d.update(train={"indices": [1, -3]}), r"train.indices\[1\] must be an integer from 0"),
    (lambda d: d.update(train={"indices": [11]}), "holds example index 11, but the dataset has 10"),
    (lambda d: d.update(default_validation="zzz"), "'zzz' is not a validation population"),
    (lambda d: d.pop("validation"), "validation is missing"),
    (lambda d: d.update(train={"ranges": [[0, 0, 1]]}), "is not a valid range"),
])
def test_load_refuses_damaged_files(dataset, tmp_path, edit, message):
    path = tmp_path / "split.json"
    data.DatasetSplitManifest(dataset, [0, 1], validate_indices=[2]).save(path)
    document = json.loads(path.read_text())
    edit(document)
    path.write_text(json.dumps(document))
    with pytest.raises(RuntimeError, match=message):
        data.DatasetSplitManifest.load(path)


def test_path_arguments(dataset):
    manifest = data.DatasetSplitManifest(dataset, [0], validate_indices=[1])
    for call in (manifest.save, data.DatasetSplitManifest.load):
        with pytest.raises(ValueError) as error:
            call("")
        assert str(error.value) == "path must not be empty"
        with pytest.raises(TypeError):
            call(None)


def test_sets_keep_their_manifest_alive(dataset):
    array = np.zeros((10, 1))
    reference = weakref.ref(array)
    train = data.DatasetSplitManifest(data.NumpyDataset({"x": array}), [2, 3], validate_indices=[1]).train
    del array
    gc.collect()
    assert list(train.indices) == [2, 3]
    assert reference() is None  # the manifest keeps identities, not datasets
