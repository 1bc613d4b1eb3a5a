import numpy as np
import pytest

from kavo import DataType
from kavo import data
from kavo._kavo import _testing


# ---------------------------------------------------------------- shared conversions

@pytest.mark.parametrize("value", [[1], (1,), (i for i in range(2)), {"a": 1}, "text"])
def test_iterable_conversion_accepts_iterables(value):
    assert _testing.cast_iterable(value, "ctx", "iterable") is value


def test_iterable_conversion_refuses_an_int():
    with pytest.raises(TypeError) as error:
        _testing.cast_iterable(3, "Trainer.fit() argument 'x'", "iterable of things")
    assert str(error.value) == "Trainer.fit() argument 'x': expected iterable of things, got int"


def test_optional_count_conversion():
    assert _testing.cast_optional_uint64(None, "n") is None
    assert _testing.cast_optional_uint64(0, "n") == 0
    assert _testing.cast_optional_uint64(2**64 - 1, "n") == 2**64 - 1


@pytest.mark.parametrize("value, type_name", [(True, "bool"), (-1, "int"), (2**64, "int"), (3.0, "float"),
                                              (np.int64(3), "numpy.int64")])
def test_optional_count_conversion_refuses(value, type_name):
    with pytest.raises(TypeError) as error:
        _testing.cast_optional_uint64(value, "max_training_batches_per_epoch")
    assert str(error.value) == f"max_training_batches_per_epoch: expected int or None, got {type_name}"


# ---------------------------------------------------------------- shapes

@pytest.mark.parametrize("make, context", [
    (lambda shape: data.TensorLayout(shape), "TensorLayout shape"),
    (lambda shape: data.RaggedTensorLayout(shape), "RaggedTensorLayout value_shape"),
    (lambda shape: data.WindowedTensorSourceLayout(shape), "WindowedTensorSourceLayout step_shape"),
    (lambda shape: data.WindowedTensorLayout(shape, "s"), "WindowedTensorLayout shape"),
])
@pytest.mark.parametrize("shape, error, suffix", [
    ("12", TypeError, " must be an iterable of positive integers, not str"),
    (5, TypeError, ": expected iterable of positive integers, got int"),
    ((2, 0), ValueError, " dimensions must be positive"),
    ([2, -1], TypeError, "[1]: expected positive int, got int"),
    ([True], TypeError, "[0]: expected positive int, got bool"),
    ([2.0], TypeError, "[0]: expected positive int, got float"),
    ([np.int64(2)], TypeError, "[0]: expected positive int, got numpy.int64"),
])
def test_shape_errors(make, context, shape, error, suffix):
    with pytest.raises(error) as raised:
        make(shape)
    assert str(raised.value) == context + suffix


def test_empty_shapes():
    with pytest.raises(ValueError) as error:
        data.TensorLayout([])
    assert str(error.value) == "TensorLayout shape must contain at least one dimension"
    with pytest.raises(ValueError) as error:
        data.WindowedTensorLayout([], "s")
    assert str(error.value) == "WindowedTensorLayout shape must contain at least one dimension"
    assert data.RaggedTensorLayout([]).value_shape == []
    assert data.WindowedTensorSourceLayout(()).step_shape == []


@pytest.mark.parametrize("shape", [[3, 4], (3, 4), range(3, 5), (d for d in (3, 4))])
def test_any_iterable_gives_the_same_shape(shape):
    layout = data.TensorLayout(shape, DataType.int8)
    assert layout.shape == [3, 4] and layout.data_type == DataType.int8


def test_defaults():
    assert data.TensorLayout([1]).data_type == DataType.fp32
    assert data.RaggedTensorLayout([]).data_type == DataType.fp32
    assert data.RaggedWindowedTensorLayout("s").index_type == DataType.int64
    source = data.WindowedTensorSourceLayout([2])
    assert (source.data_type, source.key_type) == (DataType.fp32, DataType.uint64)
    windowed = data.WindowedTensorLayout([4, 2], "s")
    assert (windowed.pad_value, windowed.mask_name, windowed.reference_mode, windowed.index_type) == (
        0.0, None, "indexed", DataType.int32)
    assert data.ConstantPad().value == 0.0
    assert data.ConstantPad(-1).value == -1.0


def test_windowed_layout_arguments():
    windowed = data.WindowedTensorLayout([4], "s", pad=data.ConstantPad(2.5), mask_name="m", reference_mode="affine")
    assert (windowed.pad_value, windowed.mask_name, windowed.reference_mode, windowed.source) == (2.5, "m", "affine", "s")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"shape": [4], "source": ""}, ValueError, "WindowedTensorLayout source must not be empty"),
    ({"shape": "bad", "source": ""}, ValueError, "WindowedTensorLayout source must not be empty"),
    ({"shape": [4], "source": "s", "pad": 1.5}, TypeError,
     "WindowedTensorLayout pad: expected kavo.data.ConstantPad, got float"),
    ({"shape": [4], "source": "s", "mask_name": 3}, TypeError,
     "WindowedTensorLayout mask_name: expected str or None, got int"),
    ({"shape": [4], "source": "s", "mask_name": ""}, ValueError, "WindowedTensorLayout mask_name must not be empty"),
    ({"shape": [4], "source": "s", "reference_mode": "Affine"}, ValueError,
     "WindowedTensorLayout reference_mode must be 'indexed' or 'affine'"),
])
def test_windowed_layout_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        data.WindowedTensorLayout(**kwargs)
    assert str(raised.value) == message


def test_ragged_windowed_layout_refuses_an_empty_source():
    with pytest.raises(ValueError) as error:
        data.RaggedWindowedTensorLayout("")
    assert str(error.value) == "RaggedWindowedTensorLayout source must not be empty"


def test_init_again_changes_nothing():
    layout = data.TensorLayout([3])
    layout.__init__([5, 6], DataType.int8)
    assert layout.shape == [3] and layout.data_type == DataType.fp32


def test_docstrings():
    # The binding library puts the signature line first.
    assert data.RaggedTensorLayout.__new__.__doc__.split("\n\n")[1] == "Describe one variable-length rank-1 dataset field."
    assert "Packed values plus canonical uint32/uint64 row offsets for a batched ragged dataset write." in (
        data.RaggedBatch.__new__.__doc__)


# ---------------------------------------------------------------- chunks

def test_chunks_hold_the_very_objects():
    offsets = np.array([0, 1], np.uint32)
    batch = data.RaggedBatch([1, 2], offsets)
    assert batch.offsets is offsets and batch.values == [1, 2]
    assert data.RaggedBatch(None, "text").values is None
    key = np.arange(3)
    chunk = data.RaggedWindowedTensorChunk(key, 1, 2)
    assert chunk.key is key and (chunk.start, chunk.length) == (1, 2)
    assert data.WindowedTensorChunk(5, 6).start == 6


def test_affine_chunk():
    chunk = data.AffineWindowedTensorChunk(3)
    assert (chunk.key, chunk.base, chunk.stride, chunk.field_offset) == (3, 0, 1, 0)
    assert data.AffineWindowedTensorChunk(3, base=-4, field_offset=-1).base == -4
    for stride in (0, -3):
        with pytest.raises(ValueError) as error:
            data.AffineWindowedTensorChunk(3, stride=stride)
        assert str(error.value) == "AffineWindowedTensorChunk stride must be >= 1"
    with pytest.raises(TypeError):
        data.AffineWindowedTensorChunk(3, stride=2.0)
