import numpy as np
import pytest
from physical_helpers import cpu_tensor, empty, gpu

from kavo import DataType
from kavo.physical import PhysicalRaggedTensor


@pytest.fixture
def values():
    return cpu_tensor(DataType.fp32, np.arange(15, dtype=np.float32).reshape(5, 3))


def offsets_of(entries, data_type=DataType.uint32):
    return cpu_tensor(data_type, np.array(entries))


def test_reports_its_rows(values):
    ragged = PhysicalRaggedTensor(values, offsets_of([0, 2, 5]))
    assert ragged.batch_size == 2
    assert ragged.max_total_values == 5
    assert ragged.max_values_per_row is None
    assert ragged.values_data_type is DataType.fp32
    assert ragged.offsets_data_type is DataType.uint32
    np.testing.assert_array_equal(ragged.offsets.numpy(), [0, 2, 5])
    np.testing.assert_array_equal(ragged.get_offsets().numpy(), [0, 2, 5])
    assert PhysicalRaggedTensor.__module__ == "kavo.physical"


def test_values_share_storage_with_the_tensor_passed_in(values):
    ragged = PhysicalRaggedTensor(values, offsets_of([0, 2, 5]))
    ragged.values.numpy()[4, 2] = -1.0
    assert values.numpy()[4, 2] == -1.0
    assert ragged.get_values().get_dimensions() == [5, 3]


@pytest.mark.parametrize("bound", [2, 3, 5])
def test_max_values_per_row(values, bound):
    ragged = PhysicalRaggedTensor(values, offsets_of([0, 2, 4], DataType.uint64), max_values_per_row=bound)
    assert ragged.max_values_per_row == bound
    assert ragged.offsets_data_type is DataType.uint64


def test_max_values_per_row_zero_and_negative(values):
    with pytest.raises(ValueError, match=r"^PhysicalRaggedTensor max_values_per_row must be >= 1 when provided\.$"):
        PhysicalRaggedTensor(values, offsets_of([0, 2, 5]), 0)
    with pytest.raises(TypeError):
        PhysicalRaggedTensor(values, offsets_of([0, 2, 5]), -1)
    with pytest.raises(TypeError):
        PhysicalRaggedTensor(values, np.array([0, 2, 5], dtype=np.uint32))


@pytest.mark.parametrize(
    "offsets, bound, message",
    [
        ([1, 2, 5], None, r"offsets must start at 0, but offsets\[0\] is 1\."),
        ([0, 3, 2], None, r"offsets must not decrease, but offsets\[2\] = 2 is less than offsets\[1\] = 3\."),
        ([0, 2, 6], None, r"the last offset \(6\) exceeds the number of value rows \(5\)\."),
        ([0, 4294967295, 5], None, r"offsets must not decrease, but offsets\[2\] = 5 is less than offsets\[1\] = 4294967295\."),
        ([0, 1, 4], 2, r"row 1 has 3 values, more than max_values_per_row \(2\)\."),
        ([0, 1, 2], 6, r"max_values_per_row must be from 1 to the number of value rows \(5\), got 6\."),
        ([0], None, r"offsets need at least 2 entries \(batch size \+ 1, with a batch of at least one row\), got 1\."),
    ],
)
def test_bad_offsets_are_refused(values, offsets, bound, message):
    with pytest.raises(ValueError, match="^RaggedTensor: " + message + "$"):
        PhysicalRaggedTensor(values, offsets_of(offsets), bound)


@pytest.mark.parametrize(
    "offsets, message",
    [
        (lambda: offsets_of([0, 2, 5], DataType.int32), r"offsets must be uint32 or uint64, got int32\."),
        (lambda: offsets_of([0.0, 2.0, 5.0], DataType.fp32), r"offsets must be uint32 or uint64, got fp32\."),
        (lambda: cpu_tensor(DataType.uint32, np.zeros((2, 3))), r"offsets must have one dimension \(batch size \+ 1\), got 2\."),
    ],
)
def test_bad_offset_tensors_are_refused(values, offsets, message):
    with pytest.raises(ValueError, match="^RaggedTensor: " + message + "$"):
        PhysicalRaggedTensor(values, offsets())


def test_gpu_offsets_are_not_read_at_construction(values):
    # Offsets on a GPU may still be in flight; their contents are checked where they are used.
    garbage = empty(DataType.uint64, [3], gpu(1))
    ragged = PhysicalRaggedTensor(values, garbage)
    assert ragged.batch_size == 2
    assert ragged.offsets.get_placement() == gpu(1)
