"""Host -> virtual GPU -> host copy throughput against numpy.copyto on the same sizes.

Each of our round trips moves the buffer twice (CPU to GPU 0, then back), each numpy trial copies
it once; both are reported per copied byte. Prints one line per size with the ratio of our
bandwidth to numpy's (goal: at least 0.8 at 64 MiB).
"""

import time

import numpy as np

from kavo import DataType
from kavo.physical import DeviceType, PhysicalTensor, Placement, Stream

CPU = Placement(DeviceType.cpu)
GPU0 = Placement(DeviceType.gpu, 0)


def best_seconds(run, repeats):
    run()  # warm up: page faults, worker start
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def measure(size_bytes, repeats):
    count = size_bytes // 4
    descriptor = PhysicalTensor.Descriptor(DataType.fp32, [count])
    host = PhysicalTensor(CPU, descriptor)
    host.numpy()[:] = np.random.default_rng(0).standard_normal(count, dtype=np.float32)
    device = PhysicalTensor(GPU0, descriptor)
    back = PhysicalTensor(CPU, descriptor)
    stream = Stream(0)

    def round_trip():
        device.copy_from_async(host, stream)
        back.copy_from_async(device, stream)
        stream.synchronize()

    source = np.random.default_rng(0).standard_normal(count, dtype=np.float32)
    target = np.empty_like(source)

    kavo_seconds = best_seconds(round_trip, repeats)
    numpy_seconds = best_seconds(lambda: np.copyto(target, source), repeats)
    assert np.array_equal(back.numpy(), host.numpy())
    kavo_bandwidth = 2 * size_bytes / kavo_seconds
    numpy_bandwidth = size_bytes / numpy_seconds
    return kavo_bandwidth, numpy_bandwidth


def main():
    print(f"{'size':>10} {'kavo GB/s':>10} {'numpy GB/s':>11} {'ratio':>7}")
    for mebibytes, repeats in [(1, 50), (8, 20), (64, 10), (256, 4)]:
        kavo_bandwidth, numpy_bandwidth = measure(mebibytes << 20, repeats)
        print(f"{mebibytes:>7} MiB {kavo_bandwidth / 1e9:>10.2f} {numpy_bandwidth / 1e9:>11.2f} "
              f"{kavo_bandwidth / numpy_bandwidth:>7.2f}")


if __name__ == "__main__":
    main()
