"""A convolution's workspaces count against the device's memory budget when the network is placed:
a placement they would not fit into is refused then, with the out-of-memory status, never by a
failed allocation in a later pass. Each case runs in a process of its own, whose virtual GPUs
have the budget of the case and whose compute pool the thread count (the workspaces grow with
the threads: each thread copies images of its own)."""

import os
import subprocess
import sys

import pytest

PLACE_AND_TRAIN = """
import numpy as np
import kavo
from kavo import DataType, physical
from kavo.layers import Convolution2d, NetworkInput
from kavo.losses import MSE

net = kavo.Network("workspace")
x = NetworkInput(net, "x", [256, 8, 8], DataType.fp32).get_feature_output()
target = NetworkInput(net, "target", [256, 8, 8], DataType.fp32).get_feature_output()
y = Convolution2d(net, x, 256, 3, 3, padding="same", has_bias=False, activation=None).get_feature_output()
MSE(net, y, target)
kavo.optimizers.Sgd(0.01, network=net)
try:
    placed = net.place(8, forced_devices=[0])
except RuntimeError as error:
    print("refused", error)
    raise SystemExit(0)
cpu = physical.Placement(physical.DeviceType.cpu)

def tensor(values):
    t = physical.PhysicalTensor(cpu, physical.PhysicalTensor.Descriptor(DataType.fp32, list(values.shape)))
    t.numpy()[...] = values
    return t

batch = {"x": tensor(np.ones((8, 256, 8, 8), np.float32)), "target": tensor(np.zeros((8, 256, 8, 8), np.float32))}
kavo._kavo._testing.train_step(placed, batch)
print("trained")
"""

# The parameters, their gradients and optimizer room, and the activations take about 17 MB; the
# workspaces add about 10 MB at eight threads (27 MB in all) and 4 MB at one (21 MB).
@pytest.mark.parametrize("threads, budget_mb, refused", [
    (8, 24, True),
    (8, 25, True),
    (8, 32, False),
    (8, 48, False),
    (8, 64, False),
    (1, 24, False),
])
def test_convolution_workspaces_count_at_placement(threads, budget_mb, refused):
    env = dict(os.environ, KAVO_NUM_THREADS=str(threads), KAVO_VIRTUAL_GPU_MEMORY_MB=str(budget_mb))
    result = subprocess.run([sys.executable, "-c", PLACE_AND_TRAIN], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    if refused:
        assert result.stdout.startswith("refused Network workspace failed graph validation (GPU out of memory): the network "
                                        "needs about "), result.stdout
        assert f"but GPU:0 has {budget_mb << 20} bytes available." in result.stdout
    else:
        assert result.stdout.strip() == "trained", result.stdout
