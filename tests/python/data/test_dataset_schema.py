import numpy as np
import pytest

from kavo import DataType
from kavo import data


@pytest.fixture
def dataset():
    return data.NumpyDataset({"image": np.zeros((3, 2, 2), np.uint8), "label": np.zeros(3, np.int32)},
                             {"tokens": data.RaggedBatch(np.zeros(4, np.int64), np.array([0, 1, 3, 4], np.uint64))})


def test_identity_text_forms(dataset):
    identity = dataset.id
    assert str(identity) == identity.value and repr(identity) == f"DatasetId('{identity.value}')"
    assert identity == dataset.id
    with pytest.raises(TypeError):
        identity == identity.value


def test_identity_text_is_inserted_unchanged(tmp_path):
    layout = data.DatasetLayout({"x": data.TensorLayout([1])})
    with data.DatasetWriter(tmp_path / "d", layout):
        pass
    manifest = (tmp_path / "d" / "manifest.json")
    text = manifest.read_text()
    import json
    document = json.loads(text)
    document["dataset_id"] = "it's"
    manifest.write_text(json.dumps(document))
    assert repr(data.FileDataset.open(tmp_path / "d").id) == "DatasetId('it's')"


def test_schema_views(dataset):
    schema = dataset.schema
    assert len(schema) == len(schema.fields) == len(schema.names) == 3
    assert schema.names == [field.name for field in schema.fields] == ["image", "label", "tokens"]
    assert schema["label"].id == schema.field("label").id == 2
    assert schema.contains("tokens") and not schema.contains("missing")
    with pytest.raises(ValueError, match="no field named 'missing'"):
        schema["missing"]
    with pytest.raises(TypeError):
        schema.field(3)


def test_field_properties(dataset):
    field = dataset.field("image")
    assert field.dtype == field.data_type == DataType.uint8
    assert field.shape == field.dimensions == [2, 2]
    field.dimensions.append(9)
    assert field.dimensions == [2, 2]
    assert dataset.field("tokens").kind == data.DatasetFieldKind.RAGGED
