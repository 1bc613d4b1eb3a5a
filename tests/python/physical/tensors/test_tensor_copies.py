import gc

import ml_dtypes
import numpy as np
import pytest
from physical_helpers import CPU, NUMPY_DTYPES, cpu_tensor, cpu_tensor_of_bits, empty, gpu

from kavo import DataType
from kavo.physical import Event, Stream


def to_host(tensor, stream):
    """tensor's values on the CPU, after everything enqueued on stream."""
    host = tensor.clone_copy_async(CPU, stream)
    stream.synchronize()
    return host.numpy()


@pytest.fixture
def values():
    return np.random.default_rng(7).standard_normal((3, 5)).astype(np.float32) * 100


def test_fp32_through_a_gpu_into_fp16_matches_numpy(values):
    source = cpu_tensor(DataType.fp32, values)
    stream = Stream(1)
    on_gpu = source.clone_copy_async(gpu(1), stream)
    assert on_gpu.get_placement() == gpu(1) and on_gpu.dtype is DataType.fp32
    half = empty(DataType.fp16, [3, 5])
    half.copy_from_async(on_gpu, stream)
    stream.synchronize()
    expected = values.astype(np.float16)
    np.testing.assert_array_equal(half.numpy().view(np.uint16), expected.view(np.uint16))


@pytest.mark.parametrize("data_type", [DataType.fp16, DataType.bf16, DataType.fp8_e4m3, DataType.int16, DataType.fp64])
def test_clone_copy_async_with_a_data_type_converts(values, data_type):
    stream = Stream(CPU)
    clone = cpu_tensor(DataType.fp32, values).clone_copy_async(data_type, stream)
    stream.synchronize()
    expected = values.astype(NUMPY_DTYPES[data_type]) if data_type != DataType.int16 else np.trunc(values).astype(np.int16)
    np.testing.assert_array_equal(clone.numpy(), expected)


# (source type, source placement, destination type, destination placement, stream device)
COPY_ROUTES = [
    (DataType.fp32, "cpu", DataType.fp16, 0, 0),     # staged: moved to GPU 0 then converted there
    (DataType.fp32, 0, DataType.fp16, "cpu", 0),     # staged: converted on GPU 0 then moved
    (DataType.fp16, "cpu", DataType.fp32, 2, 2),     # wider destination: the framework's own copy
    (DataType.bf16, 1, DataType.bf16, 3, 0),         # same type across GPUs
    (DataType.fp32, 0, DataType.bf16, 1, 0),         # converted on GPU 0, then a peer copy
    (DataType.fp32, 0, DataType.bf16, 1, 1),         # moved to GPU 1, then converted there
    (DataType.fp64, 2, DataType.fp8_e5m2, "cpu", "cpu"),  # host stream
    (DataType.int32, "cpu", DataType.int8, "cpu", 3),  # same placement: no staging
]


def placement_of(where):
    return CPU if where == "cpu" else gpu(where)


@pytest.mark.parametrize("source_type, source_at, destination_type, destination_at, stream_at", COPY_ROUTES)
def test_copy_routes(source_type, source_at, destination_type, destination_at, stream_at):
    raw = np.random.default_rng(3).standard_normal(40) * 20
    source_values = raw.astype(NUMPY_DTYPES[source_type])
    stream = Stream(placement_of(stream_at)) if stream_at == "cpu" else Stream(stream_at)
    staging = Stream(CPU)
    source = cpu_tensor(source_type, source_values).clone_copy_async(placement_of(source_at), staging)
    staging.synchronize()
    destination = empty(destination_type, [40], placement_of(destination_at))
    destination.copy_from_async(source, stream)
    stream.synchronize()
    np.testing.assert_array_equal(to_host(destination, stream), source_values.astype(NUMPY_DTYPES[destination_type]))


def test_staged_copy_needs_equal_element_counts():
    destination = empty(DataType.fp16, [8], gpu(0))
    with pytest.raises(RuntimeError, match=r"^PhysicalTensor.copy_from_async requires source and destination to "
                                           r"have the same number of elements$"):
        destination.copy_from_async(empty(DataType.fp32, [6]), Stream(0))


@pytest.mark.parametrize("source, destination", [
    (lambda: empty(DataType.fp32, [6]), lambda: empty(DataType.fp32, [8])),
    (lambda: empty(DataType.fp16, [6]), lambda: empty(DataType.fp32, [2, 4], gpu(1))),
    (lambda: empty(DataType.int8, [4, 4], gpu(2)), lambda: empty(DataType.int8, [15])),
])
def test_unstaged_copy_needs_equal_element_counts(source, destination):
    with pytest.raises(RuntimeError, match=r"^Tensor::copyFromAsync requires source and destination to have the same "
                                           r"number of elements, but the source has \d+ and the destination \d+\.$"):
        destination().copy_from_async(source(), Stream(0))


def test_narrowing_between_gpus_on_a_third_gpus_stream_is_refused():
    source, destination = empty(DataType.fp32, [4], gpu(0)), empty(DataType.bf16, [4], gpu(1))
    with pytest.raises(RuntimeError, match=r"^Tensor::copyFromAsync does not narrow the data type while changing "
                                           r"placement \(fp32 on GPU:0 to bf16 on GPU:1\): convert on one placement "
                                           r"into a temporary first\.$"):
        destination.copy_from_async(source, Stream(2))


# Copies of 16 MiB and more are written with non-temporal stores, four bytes at a time where the
# size allows: sizes on both sides of the bound, tails shorter than a vector, and bit patterns
# (subnormals, NaN payloads, negative zero) that must arrive unchanged.
@pytest.mark.parametrize("data_type, count", [
    (DataType.fp32, (1 << 22) - 1),
    (DataType.fp32, 1 << 22),
    (DataType.fp32, (1 << 22) + 7),
    (DataType.int32, (1 << 22) + 9),
    (DataType.uint8, (1 << 24) + 3),
    (DataType.fp16, (1 << 23) + 1),
])
def test_large_copies_keep_every_bit(data_type, count):
    dtype = NUMPY_DTYPES[data_type]
    bits = np.random.default_rng(count).integers(0, 256, count * np.dtype(dtype).itemsize, dtype=np.uint8)
    if data_type is DataType.fp32:
        patterns = np.array([1, 0x7FFFFF, 0x80000001, 0x7FC00001, 0xFFBFFFFF, 0x80000000], dtype=np.uint32)
        bits.view(np.uint32)[:len(patterns)] = patterns
        bits.view(np.uint32)[-len(patterns):] = patterns
    source = cpu_tensor_of_bits(data_type, bits.view(dtype))
    destination = empty(data_type, [count])
    stream = Stream(CPU)
    destination.copy_from_async(source, stream)
    stream.synchronize()
    np.testing.assert_array_equal(destination.numpy().view(np.uint8), bits)


def test_copy_into_itself_is_harmless():
    tensor = cpu_tensor(DataType.fp32, np.arange(4, dtype=np.float32))
    stream = Stream(CPU)
    tensor.copy_from_async(tensor, stream)
    stream.synchronize()
    np.testing.assert_array_equal(tensor.numpy(), [0, 1, 2, 3])


def test_queued_copies_keep_source_and_destination_alive():
    values = np.random.default_rng(11).standard_normal(1 << 22).astype(np.float32)
    stream = Stream(0)
    destination = empty(DataType.bf16, [values.size])
    source = cpu_tensor(DataType.fp32, values)
    on_gpu = source.clone_copy_async(gpu(0), stream)
    del source
    middle = empty(DataType.fp32, [values.size], gpu(1))
    middle.copy_from_async(on_gpu, stream)
    del on_gpu
    destination.copy_from_async(middle, stream)  # staged: bf16 temporary on GPU 1
    del middle
    gc.collect()
    stream.synchronize()
    np.testing.assert_array_equal(destination.numpy(), values.astype(ml_dtypes.bfloat16))


def test_wait_event_orders_a_dependent_copy_after_a_slow_one():
    values = np.random.default_rng(2).standard_normal(1 << 23).astype(np.float32)
    source = cpu_tensor(DataType.fp32, values)
    producer, consumer = Stream(0), Stream(1)
    on_gpu = empty(DataType.fp32, [values.size], gpu(0))
    on_gpu.copy_from_async(source, producer)  # slow: 32 MiB
    produced = producer.put_event(enable_timing=True)

    consumer.wait_event(produced)
    consumer_started = consumer.put_event(enable_timing=True)
    result = empty(DataType.fp32, [values.size])
    result.copy_from_async(on_gpu, consumer)
    consumer.synchronize()

    assert consumer_started.synchronize_and_report_elapsed_time_ms(produced) >= 0.0
    np.testing.assert_array_equal(result.numpy(), values)


def test_recorded_event_waits_for_earlier_copies():
    values = np.arange(1 << 20, dtype=np.float32)
    stream = Stream(2)
    copy = cpu_tensor(DataType.fp32, values).clone_copy_async(gpu(2), stream)
    event = Event(2)
    event.record(stream)
    event.synchronize()
    back = empty(DataType.fp32, [values.size])
    other = Stream(3)
    back.copy_from_async(copy, other)
    other.synchronize()
    np.testing.assert_array_equal(back.numpy(), values)


def test_device_synchronize_waits_for_every_stream_of_the_device():
    values = np.arange(1 << 20, dtype=np.float32)
    results = []
    for _ in range(3):
        stream = Stream(3)
        result = empty(DataType.fp32, [values.size])
        result.copy_from_async(cpu_tensor(DataType.fp32, values), stream)
        results.append(result)
        del stream
    Stream.device_synchronize(3)
    for result in results:
        np.testing.assert_array_equal(result.numpy(), values)
