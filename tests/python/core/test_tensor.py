import pytest

import kavo
from kavo import DataType


def test_construction_reports_dimensions_type_elements_and_size():
    tensor = kavo.Tensor([4, 8], DataType.fp32)
    assert tensor.get_dimensions() == [4, 8]
    assert tensor.get_data_type() is DataType.fp32
    assert tensor.get_total_num_elements() == 32
    assert tensor.get_bytes_per_element() == 4.0
    assert tensor.get_total_size_in_bytes() == 128
    assert isinstance(tensor.get_id(), int)
    assert tensor.version() == "1.0.0"


@pytest.mark.parametrize("dimensions, data_type, elements, size", [
    ([3, 4], DataType.fp16, 12, 24),
    ([3, 5], DataType.uint16, 15, 30),
    ([0, 3], DataType.fp32, 0, 0),
    ([7], DataType.fp8_e5m2, 7, 7),
])
def test_element_counts_and_sizes(dimensions, data_type, elements, size):
    tensor = kavo.Tensor(dimensions, data_type)
    assert tensor.get_total_num_elements() == elements
    assert tensor.get_total_size_in_bytes() == size


def test_empty_dimensions_are_refused():
    with pytest.raises(ValueError) as error:
        kavo.Tensor([], DataType.fp32)
    assert str(error.value) == "Tensor instance: dimensions cannot be size 0, but dimensions of size 0 was passed in."


def test_zero_dimension_after_the_first_fails_the_framework_check(raises_check):
    with raises_check("dimensions[i] != 0", "Tensor"):
        kavo.Tensor([3, 0], DataType.fp32)


def test_dimension_products_that_overflow_are_refused(raises_check):
    with raises_check("elementCountFitsIn64Bits", "Tensor"):
        kavo.Tensor([2**32, 2**32], DataType.fp32)


def test_identity_equality_and_hashing():
    a = kavo.Tensor([2], DataType.fp32)
    b = kavo.Tensor([2], DataType.fp32)
    assert a != b and not (a == b)
    assert a.get_id() != b.get_id()
    # A tensor handed out again (a copy) keeps its id and compares equal.
    ragged = kavo.RaggedTensor(a, kavo.Tensor([3], DataType.uint32))
    assert ragged.values == a
    assert hash(ragged.values) == hash(a)
    assert len({a, b, ragged.values}) == 2


@pytest.mark.parametrize("other", [None, 3, "x", kavo.RaggedTensor(DataType.fp32, [], 1, 1)])
def test_comparison_with_other_kinds_raises_type_error(other):
    tensor = kavo.Tensor([2], DataType.fp32)
    with pytest.raises(TypeError):
        tensor == other
    with pytest.raises(TypeError):
        tensor != other


def test_static_bytes_per_element():
    assert kavo.Tensor.bytes_per_element(DataType.fp16) == 2.0
    assert kavo.Tensor.bytes_per_element(DataType.fp64) == 8.0
    assert kavo.Tensor.bytes_per_element(DataType.bool) == 1.0


def test_tf32_has_no_element_size():
    pattern = r"^Kavo reached code that should be unreachable at \S+:\d+ in getElementSizeInBytes\(\)\. Kavo version 0\.0\.35 \(.*\)$"
    with pytest.raises(RuntimeError, match=pattern):
        kavo.Tensor.bytes_per_element(DataType.tf32)
    tensor = kavo.Tensor([2], DataType.tf32)
    with pytest.raises(RuntimeError, match=pattern):
        tensor.get_bytes_per_element()
    with pytest.raises(RuntimeError, match=pattern):
        tensor.get_total_size_in_bytes()


@pytest.mark.parametrize("arguments", [
    ([-1, 2], DataType.fp32),
    ([1.5], DataType.fp32),
    ([2], 11),
    ("ab", DataType.fp32),
])
def test_wrong_argument_kinds_raise_type_error(arguments):
    with pytest.raises(TypeError):
        kavo.Tensor(*arguments)


def test_signature_and_docstring():
    doc = kavo.Tensor.__init__.__doc__
    assert doc.startswith("__init__(self, dimensions: list[int], data_type: kavo.DataType ) -> None")
    assert "A Tensor that is used to describe the shape of data and to record the" in doc
    assert kavo.Tensor.__module__ == "kavo"
