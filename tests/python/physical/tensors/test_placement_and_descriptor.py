import pytest

from kavo import DataType, physical
from kavo.physical import DeviceType, Placement

Descriptor = physical.PhysicalTensor.Descriptor


def test_device_type_values():
    assert [(m.name, m.value) for m in DeviceType] == [("invalid", 0), ("cpu", 1), ("gpu", 2)]
    assert DeviceType.__module__ == "kavo.physical"


def test_placement_text_and_equality():
    gpu3 = Placement(DeviceType.gpu, 3)
    assert str(gpu3) == "GPU:3"
    assert repr(gpu3) == "TensorPlacement(GPU:3)"
    assert str(Placement(DeviceType.cpu)) == "CPU"
    assert gpu3.get_device_type() is DeviceType.gpu and gpu3.get_device_num() == 3
    assert gpu3 == Placement(DeviceType.gpu, 3)
    assert gpu3 != Placement(DeviceType.gpu, 2)
    assert Placement(DeviceType.cpu) != Placement(DeviceType.gpu, 0)


def test_invalid_placements(raises_check):
    with raises_check("deviceNum == 0", "TensorPlacement"):
        Placement(DeviceType.cpu, 1)
    with raises_check("memDevice == MemDevices::CPU || memDevice == MemDevices::GPU", "TensorPlacement"):
        Placement(DeviceType.invalid, 0)
    unset = Placement()
    assert unset.get_device_type() is DeviceType.invalid and unset.get_device_num() == 0
    with raises_check("memDevice == MemDevices::CPU || memDevice == MemDevices::GPU", "toString"):
        str(unset)
    # A representation never raises, so the placement can still be shown (by a debugger, a list).
    assert repr(unset) == "TensorPlacement(invalid)" and repr([unset]) == "[TensorPlacement(invalid)]"


def test_descriptor_arithmetic(raises_check):
    descriptor = Descriptor(DataType.fp32, [2, 3, 4])
    assert descriptor.get_total_num_elements() == 24
    assert [descriptor.dimension_stride(axis) for axis in range(3)] == [12, 4, 1]
    assert descriptor.get_num_dimensions() == 3
    assert descriptor.get_array_size_in_bytes() == 96
    assert descriptor.flat_index([1, 2, 3]) == 23
    assert descriptor.dimensional_index(23) == [1, 2, 3]
    assert descriptor.dimensional_index(13) == [1, 0, 1]
    with raises_check("element[d] < dimensions[d]", "getFlatIndex"):
        descriptor.flat_index([2, 0, 0])
    with raises_check("element.size() == dimensions.size()", "getFlatIndex"):
        descriptor.flat_index([1, 2])
    with raises_check("flatIndex < totalNumElements", "getDimensionalIndex"):
        descriptor.dimensional_index(24)
    with raises_check("axis < dimensions.size()", "getDimensionStride"):
        descriptor.dimension_stride(3)
    assert Descriptor(DataType.fp16, [5]).dimension_stride(0) == 1


def test_descriptor_reshape_is_all_or_nothing(raises_check):
    descriptor = Descriptor(DataType.fp32, [2, 3, 4])
    descriptor.reshape([4, 6])
    assert descriptor.get_dimensions() == [4, 6]
    assert descriptor.dimension_stride(0) == 6
    with raises_check("newTotalNumElements == totalNumElements", "reshape"):
        descriptor.reshape([5, 5])
    with raises_check("newTotalNumElements == totalNumElements", "reshape"):
        descriptor.reshape([2**40, 2**40])
    assert descriptor.get_dimensions() == [4, 6]
    with pytest.raises(ValueError, match="^new_dimensions cannot be empty$"):
        descriptor.reshape([])


def test_descriptor_construction_checks(raises_check):
    with pytest.raises(ValueError, match="^TensorDescriptor: dimensions cannot be empty$"):
        Descriptor(DataType.fp32, [])
    with raises_check("totalNumElements > 0", "construct"):
        Descriptor(DataType.fp32, [3, 0])
    with raises_check("elementCountFitsIn64Bits", "construct"):
        Descriptor(DataType.fp32, [2**63, 4])
    with pytest.raises(TypeError):
        Descriptor(DataType.fp32, [-1])


def test_descriptor_text_and_equality():
    descriptor = Descriptor(DataType.fp32, [2, 3])
    assert str(descriptor) == "DataType fp32\nDimensions [2 3]\n"
    assert repr(descriptor) == "TensorDescriptor(DataType fp32\nDimensions [2 3]\n)"
    assert descriptor == Descriptor(DataType.fp32, [2, 3])
    assert descriptor != Descriptor(DataType.fp32, [3, 2])
    assert descriptor != Descriptor(DataType.fp16, [2, 3])


@pytest.mark.parametrize("data_type, size, name, integral, signed", [
    (DataType.fp16, 2, "fp16", False, True), (DataType.fp32, 4, "fp32", False, True),
    (DataType.fp64, 8, "fp64", False, True), (DataType.int8, 1, "int8", True, True),
    (DataType.int16, 2, "int16", True, True), (DataType.int32, 4, "int32", True, True),
    (DataType.int64, 8, "int64", True, True), (DataType.uint8, 1, "uint8", True, False),
    (DataType.uint16, 2, "uint16", True, False), (DataType.uint32, 4, "uint32", True, False),
    (DataType.uint64, 8, "uint64", True, False), (DataType.bool, 1, "bool", True, False),
    (DataType.fp8_e4m3, 1, "fp8_e4m3", False, True), (DataType.fp8_e5m2, 1, "fp8_e5m2", False, True),
    (DataType.bf16, 2, "bf16", False, True),
])
def test_element_type_tables(data_type, size, name, integral, signed):
    assert Descriptor.element_size_in_bytes(data_type) == size
    assert Descriptor.element_type_name(data_type) == name
    assert Descriptor.is_integral_data_type(data_type) is integral
    assert Descriptor.is_signed_data_type(data_type) is signed
    assert Descriptor.is_boolean_data_type(data_type) is (data_type is DataType.bool)
    descriptor = Descriptor(data_type, [3])
    assert descriptor.get_element_type_name() == name
    assert (descriptor.is_integral_type(), descriptor.is_signed_type()) == (integral, signed)
    assert descriptor.is_boolean_type() is (data_type is DataType.bool)


def test_tf32_is_named_but_has_no_size_or_class():
    assert Descriptor.element_type_name(DataType.tf32) == "tf32"
    for query in (Descriptor.element_size_in_bytes, Descriptor.is_integral_data_type, Descriptor.is_signed_data_type):
        with pytest.raises(RuntimeError, match="^Kavo reached code that should be unreachable at "):
            query(DataType.tf32)


def test_array_size_in_bytes():
    assert Descriptor.array_size_in_bytes(10, DataType.fp16) == 20
    assert Descriptor.array_size_in_bytes(0, DataType.fp64) == 0
    with pytest.raises(ValueError, match="^num_elements must be >= 0$"):
        Descriptor.array_size_in_bytes(-1, DataType.fp16)


def test_descriptor_is_only_reachable_nested():
    assert Descriptor.__qualname__ == "PhysicalTensor.Descriptor"
    assert Descriptor.__module__ == "kavo.physical"
    assert not hasattr(physical, "Descriptor")
    assert "TensorDescriptor(data_type, dimensions)" in Descriptor.__init__.__doc__
