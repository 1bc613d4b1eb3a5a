"""A first look at kavo: declare a network, place it on a virtual GPU and run inference."""

import numpy as np

import kavo
from kavo import DataType, activations, physical
from kavo.layers import Add, NetworkInput, NetworkOutput


def cpu_tensor(array):
    placement = physical.Placement(physical.DeviceType.cpu)
    descriptor = physical.PhysicalTensor.Descriptor(DataType.fp32, list(array.shape))
    tensor = physical.PhysicalTensor(placement, descriptor)
    tensor.numpy()[...] = array
    return tensor


def main():
    print(f"kavo {kavo.__version__} ({kavo.__git_version__})")

    net = kavo.Network("demo")
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    y = NetworkInput(net, "y", [4], DataType.fp32).get_feature_output()
    total = Add(net, x, y).get_feature_output()
    activated = activations.Gelu().add_to_network(net, total)
    NetworkOutput(net, "gelu_of_sum", activated, DataType.fp32)

    placed = net.place(batch_size=2)
    print(f"placed {placed.get_network_name()!r}: {placed.get_num_stamps()} stamp on "
          f"{placed.get_stamped_network(0).get_placement()}")

    a = np.array([[-2.0, -0.5, 0.5, 2.0], [1.0, 2.0, 3.0, 4.0]], dtype=np.float32)
    b = np.full((2, 4), 0.25, dtype=np.float32)
    result = placed.infer({"x": cpu_tensor(a), "y": cpu_tensor(b)})
    print("gelu(x + y) =")
    print(result["gelu_of_sum"].numpy())


if __name__ == "__main__":
    main()
