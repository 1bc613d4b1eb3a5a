import copy
import gc

import ml_dtypes
import numpy as np
import pytest
from physical_helpers import CPU, NUMPY_DTYPES, STORAGE_TYPES, cpu_tensor, empty, gpu

from kavo import DataType
from kavo.physical import MachineEvaluator, PhysicalTensor, Placement

Descriptor = PhysicalTensor.Descriptor


def test_accessors_and_text():
    tensor = empty(DataType.fp32, [2, 3], gpu(0))
    assert tensor.get_descriptor() == Descriptor(DataType.fp32, [2, 3])
    assert tensor.get_placement() == gpu(0)
    assert tensor.get_dimensions() == tensor.dimensions == [2, 3]
    assert tensor.get_data_type() is tensor.dtype is DataType.fp32
    assert tensor.get_size_in_bytes() == 24
    assert str(tensor) == "DataType fp32\nDimensions [2 3]\nGPU:0"
    assert repr(tensor) == "<kavo.physical.PhysicalTensor>"
    assert PhysicalTensor.__module__ == "kavo.physical"


def test_descriptor_is_a_copy():
    tensor = empty(DataType.fp32, [2, 3])
    descriptor = tensor.get_descriptor()
    descriptor.reshape([6])
    assert tensor.get_dimensions() == [2, 3]


@pytest.mark.parametrize(
    "clone, placement, data_type, dimensions",
    [
        (lambda t: t.clone(), gpu(1), DataType.fp32, [2, 3]),
        (lambda t: t.clone(CPU), CPU, DataType.fp32, [2, 3]),
        (lambda t: t.clone(DataType.bf16), gpu(1), DataType.bf16, [2, 3]),
        (lambda t: t.clone(gpu(3), DataType.int8), gpu(3), DataType.int8, [2, 3]),
        (lambda t: t.clone([6]), gpu(1), DataType.fp32, [6]),
        (lambda t: t.clone([7]), gpu(1), DataType.fp32, [7]),
        (lambda t: t.clone(new_dimensions=[1, 1, 2]), gpu(1), DataType.fp32, [1, 1, 2]),
    ],
    ids=["same", "placement", "data-type", "placement-and-data-type", "dimensions", "more-elements", "keyword"],
)
def test_clone_forms_allocate_fresh_storage(clone, placement, data_type, dimensions):
    source = empty(DataType.fp32, [2, 3], gpu(1))
    result = clone(source)
    assert result.get_placement() == placement
    assert result.get_descriptor() == Descriptor(data_type, dimensions)
    if placement == CPU:
        assert not result.numpy().any()  # fresh storage is zero-filled


def test_clone_storage_is_distinct_and_copies_share():
    tensor = cpu_tensor(DataType.fp32, np.zeros((2, 3)))
    clone = tensor.clone()
    shallow, deep = copy.copy(tensor), copy.deepcopy(tensor)
    tensor.numpy()[0, 0] = 5.0
    assert clone.numpy()[0, 0] == 0.0
    assert shallow.numpy()[0, 0] == deep.numpy()[0, 0] == 5.0
    deep.numpy()[1, 2] = 7.0
    assert tensor.numpy()[1, 2] == 7.0


@pytest.mark.parametrize("dimensions, expression, function", [
    ([0], "totalNumElements > 0", "construct"),
    ([], "!dimensions.empty()", "construct"),
    ([2, 0], "totalNumElements > 0", "construct"),
])
def test_clone_with_bad_dimensions_raises(raises_check, dimensions, expression, function):
    with raises_check(expression, function):
        empty(DataType.fp32, [2, 3]).clone(dimensions)


def test_clone_onto_unknown_gpu_raises():
    with pytest.raises(ValueError, match=r"^GPU 4 does not exist"):
        empty(DataType.fp32, [2]).clone(gpu(4))


@pytest.mark.parametrize("data_type", STORAGE_TYPES, ids=lambda t: t.name)
def test_numpy_views_share_memory(data_type):
    tensor = empty(data_type, [2, 3])
    view = tensor.numpy()
    assert view.dtype == NUMPY_DTYPES[data_type]
    assert view.shape == (2, 3)
    itemsize = NUMPY_DTYPES[data_type].itemsize
    assert view.strides == (3 * itemsize, itemsize)
    assert view.flags.writeable
    view[1, 2] = 1
    again = tensor.numpy()
    assert again[1, 2] == 1 and np.shares_memory(view, again)


def test_numpy_view_outlives_the_tensor_object():
    tensor = cpu_tensor(DataType.fp32, np.arange(6, dtype=np.float32).reshape(2, 3))
    view = tensor.numpy()
    del tensor
    gc.collect()
    filler = [cpu_tensor(DataType.fp32, np.full((2, 3), 9.0)) for _ in range(8)]
    np.testing.assert_array_equal(view, np.arange(6).reshape(2, 3))
    del filler


def test_numpy_view_of_bf16_is_ml_dtypes():
    view = empty(DataType.bf16, [4, 2]).numpy()
    assert view.dtype == ml_dtypes.bfloat16 and view.shape == (4, 2)


@pytest.mark.parametrize("placement", [gpu(0), gpu(3)], ids=str)
def test_numpy_of_gpu_tensor_is_refused(placement):
    with pytest.raises(ValueError, match=r"^PhysicalTensor.numpy\(\) requires CPU placement$"):
        empty(DataType.fp32, [2], placement).numpy()


def test_tf32_tensors_cannot_be_made():
    with pytest.raises(RuntimeError, match=r"^Kavo reached code that should be unreachable at .* in getElementSizeInBytes"):
        empty(DataType.tf32, [2])


@pytest.mark.parametrize("alignment", [64, 256, 4096])
def test_alignment_is_honoured(alignment):
    tensor = PhysicalTensor(CPU, Descriptor(DataType.uint8, [3]), alignment)
    assert tensor.numpy().ctypes.data % alignment == 0


@pytest.mark.parametrize("alignment, error, message", [
    (96, ValueError, r"^Tensor alignment must be a power of two, got 96\.$"),
    (1000, ValueError, r"^Tensor alignment must be a power of two, got 1000\.$"),
    (-1, TypeError, None),
    (2**32, TypeError, None),
])
def test_bad_alignment_is_refused(alignment, error, message):
    with pytest.raises(error, match=message):
        PhysicalTensor(CPU, Descriptor(DataType.fp32, [4]), alignment)


def test_allocation_past_a_gpu_budget_is_refused_and_accounted():
    evaluator = MachineEvaluator.instance()
    free = evaluator.get_free_mem_bytes(3)
    with pytest.raises(RuntimeError, match=r"^Out of memory on GPU:3: cannot allocate \d+ bytes"):
        empty(DataType.fp64, [evaluator.get_total_global_mem_bytes(3) // 8 + 1], gpu(3))
    assert evaluator.get_free_mem_bytes(3) == free


@pytest.mark.parametrize("placement", [Placement(), gpu(-1), gpu(11)], ids=["invalid", "negative", "unknown"])
def test_tensors_on_placements_that_do_not_exist_are_refused(placement):
    with pytest.raises(ValueError, match=r"^(GPU -?\d+ does not exist|Invalid tensor placement)"):
        PhysicalTensor(placement, Descriptor(DataType.fp32, [4]))


def test_element_count_overflow_is_refused():
    with pytest.raises((RuntimeError, ValueError, MemoryError, OverflowError)):
        empty(DataType.fp64, [2**62, 4])


@pytest.mark.parametrize("elements", [7, 4096, 1 << 20, (2 << 20) - 1, 2 << 20, 9 << 20], ids=["small", "heap", "heap-large", "below-map", "mapped", "large"])
def test_new_storage_reads_as_zeros_after_a_freed_block_of_the_same_size(elements):
    # Storage from the heap is cleared; storage of 8 MiB and more is mapped fresh: neither may show
    # what a block freed just before held.
    for _ in range(3):
        filled = cpu_tensor(DataType.fp32, np.full(elements, 7.5, dtype=np.float32))
        assert filled.numpy()[-1] == 7.5
        del filled
        gc.collect()
        fresh = empty(DataType.fp32, [elements])
        assert not fresh.numpy().any()
        del fresh
