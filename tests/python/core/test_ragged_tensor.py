import pytest

import kavo
from kavo import DataType


def test_from_values_and_offsets():
    values = kavo.Tensor([10, 3, 2], DataType.fp16)
    offsets = kavo.Tensor([5], DataType.uint64)
    ragged = kavo.RaggedTensor(values, offsets)
    assert ragged.values == values and ragged.get_values() == values
    assert ragged.offsets == offsets and ragged.get_offsets() == offsets
    assert ragged.values_data_type is DataType.fp16
    assert ragged.offsets_data_type is DataType.uint64
    assert ragged.trailing_dimensions == [3, 2] == ragged.get_trailing_dimensions()
    assert ragged.batch_size == 4 == ragged.get_batch_size()
    assert ragged.max_total_values == 10 == ragged.get_max_total_values()
    assert ragged.max_values_per_row is None
    assert ragged.ragged_rank == 1 == ragged.get_ragged_rank()
    assert ragged.version() == "1.1.0"


def test_with_explicit_maximum_row_length():
    ragged = kavo.RaggedTensor(kavo.Tensor([10], DataType.fp32), kavo.Tensor([3], DataType.uint32), 4)
    assert ragged.max_values_per_row == 4


def test_from_description_defaults_to_uint32_offsets():
    ragged = kavo.RaggedTensor(DataType.bf16, [8], 3, 12)
    assert ragged.offsets_data_type is DataType.uint32
    assert ragged.max_values_per_row is None
    assert ragged.values.get_dimensions() == [12, 8]
    assert ragged.offsets.get_dimensions() == [4]
    assert ragged.batch_size == 3


def test_from_description_with_maximum_and_offset_type():
    ragged = kavo.RaggedTensor(DataType.fp32, [], 2, 6, 5, DataType.uint64)
    assert ragged.max_values_per_row == 5
    assert ragged.offsets_data_type is DataType.uint64
    assert ragged.trailing_dimensions == []
    keywords = kavo.RaggedTensor(values_data_type=DataType.fp32, trailing_dimensions=[2], batch_size=2,
                                 max_total_values=6, max_values_per_row=3)
    assert keywords.max_values_per_row == 3 and keywords.offsets_data_type is DataType.uint32


def test_identity():
    ragged = kavo.RaggedTensor(DataType.fp32, [2], 2, 4)
    same_arguments = kavo.RaggedTensor(DataType.fp32, [2], 2, 4)
    assert ragged != same_arguments
    assert ragged.get_id() != same_arguments.get_id()
    assert ragged == ragged
    for other in (None, kavo.Tensor([2], DataType.fp32)):
        with pytest.raises(TypeError):
            ragged == other


@pytest.mark.parametrize("build, expression", [
    (lambda: kavo.RaggedTensor(kavo.Tensor([4], DataType.fp32), kavo.Tensor([3], DataType.int32)),
     "offsetsDataType == DataType::UINT32 || offsetsDataType == DataType::UINT64"),
    (lambda: kavo.RaggedTensor(kavo.Tensor([4], DataType.fp32), kavo.Tensor([3, 1], DataType.uint32)),
     "offsetDimensions.size() == 1"),
    (lambda: kavo.RaggedTensor(kavo.Tensor([4], DataType.fp32), kavo.Tensor([1], DataType.uint32)), "batchSize > 0"),
    (lambda: kavo.RaggedTensor(kavo.Tensor([0], DataType.fp32), kavo.Tensor([3], DataType.uint32)),
     "maxTotalValues > 0"),
    (lambda: kavo.RaggedTensor(kavo.Tensor([4], DataType.fp32), kavo.Tensor([3], DataType.uint32), 5),
     "maxValuesPerRow <= maxTotalValues"),
    (lambda: kavo.RaggedTensor(kavo.Tensor([4], DataType.fp32), kavo.Tensor([3], DataType.uint32), 0),
     "maxValuesPerRow > 0"),
    (lambda: kavo.RaggedTensor(DataType.fp32, [2], 0, 4), "batchSize > 0"),
    (lambda: kavo.RaggedTensor(DataType.fp32, [2], 2**64 - 1, 4), "batchSize < std::numeric_limits<uint64_t>::max()"),
    (lambda: kavo.RaggedTensor(DataType.fp32, [2], 2, 2**33), "offsetsDataType == DataType::UINT64 || maxTotalValues <= std::numeric_limits<uint32_t>::max()"),
    (lambda: kavo.RaggedTensor(DataType.tf32, [2], 2, 4), "KavoImplementation::isStorageDataType(values.getDataType())"),
])
def test_inconsistent_descriptions_are_refused(raises_check, build, expression):
    with raises_check(expression):
        build()


def test_arguments_matching_no_overload_list_the_signatures():
    with pytest.raises(TypeError) as error:
        kavo.RaggedTensor(DataType.fp32, [2], -1, 4)
    listed = [line for line in str(error.value).splitlines() if line.strip()[:3] in ("1. ", "2. ", "3. ", "4. ")]
    assert len(listed) == 4
