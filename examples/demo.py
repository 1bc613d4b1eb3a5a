"""A first look at kavo: API tensors describe a network's values, physical tensors hold memory."""

import numpy as np

import kavo
from kavo import physical


def main():
    print(f"kavo {kavo.__version__} ({kavo.__git_version__})")

    features = kavo.Tensor([4, 8], kavo.DataType.fp32)
    print(f"API tensor id={features.get_id()} dimensions={features.get_dimensions()} "
          f"dtype={features.get_data_type().name} bytes={features.get_total_size_in_bytes()}")

    ragged = kavo.RaggedTensor(kavo.DataType.fp16, [3], batch_size=2, max_total_values=10)
    print(f"ragged tensor batch={ragged.batch_size} capacity={ragged.max_total_values} "
          f"offsets dtype={ragged.offsets_data_type.name}")

    cpu = physical.Placement(physical.DeviceType.cpu)
    descriptor = physical.PhysicalTensor.Descriptor(kavo.DataType.fp32, [2, 3])
    tensor = physical.PhysicalTensor(cpu, descriptor)
    view = tensor.numpy()
    view[...] = np.arange(6, dtype=np.float32).reshape(2, 3)
    print(f"physical tensor on {tensor.get_placement()}:\n{tensor.numpy()}")


if __name__ == "__main__":
    main()
