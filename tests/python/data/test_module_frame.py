import pytest

import kavo
from kavo import data
from kavo._kavo import training

DATA_CLASSES_IN_ORDER = [
    "BatchSession", "ConstantPad", "TensorLayout", "RaggedTensorLayout", "RaggedWindowedTensorLayout", "RaggedBatch",
    "WindowedTensorSourceLayout", "WindowedTensorLayout", "WindowedTensorChunk", "RaggedWindowedTensorChunk",
    "AffineWindowedTensorChunk", "DatasetLayout", "DatasetId", "DatasetFieldKind", "DatasetField", "DatasetSchema",
    "NamedDataset", "NumpyDataset", "FileDataset", "ExampleIndexRange", "ExampleIndexSet", "DatasetSplitManifest",
    "DatasetWriter",
]


def test_sub_module_documentation():
    assert training.__doc__ == "Kavo training program scaffolding"


def test_data_classes_are_registered_in_order_under_kavo_data():
    registered = [name for name in vars(training) if name in DATA_CLASSES_IN_ORDER]
    assert registered == DATA_CLASSES_IN_ORDER
    for name in DATA_CLASSES_IN_ORDER:
        assert getattr(training, name).__module__ == "kavo.data"
        assert getattr(data, name) is getattr(training, name)


@pytest.mark.parametrize("name", ["BatchSession", "DatasetId", "DatasetField", "DatasetSchema", "NamedDataset",
                                  "FileDataset", "ExampleIndexSet"])
def test_classes_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(data, name)()


def test_datasets_derive_from_named_dataset():
    assert issubclass(data.NumpyDataset, data.NamedDataset)
    assert issubclass(data.FileDataset, data.NamedDataset)


def test_field_kinds():
    assert [(member.name, member.value) for member in data.DatasetFieldKind] == [
        ("DENSE", 0), ("WINDOWED", 1), ("WINDOW_MASK", 2), ("RAGGED", 3)]
