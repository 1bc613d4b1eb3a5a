"""Networks far deeper than the stack has frames for: a pass hands each tensor to the next layer
without nesting one call per layer, and placing, training, saving and loading walk the graph the
same way. The chains run in a subprocess with a 1 MiB stack, where a walk that takes a frame per
layer overflows within a few thousand layers."""

import os
import subprocess
import sys

import numpy as np

TRAINING = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "training")
STACK_BYTES = 1 << 20
LAYERS = 20_000

SCRIPT = """
import os, sys, tempfile
sys.path[:0] = [{training!r}, os.path.dirname({training!r})]
import numpy as np
import kavo
from kavo import DataType, activations
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import SparseCategoricalCrossEntropy
from training_helpers import recipe, trainer

CPU = kavo.physical.Placement(kavo.physical.DeviceType.cpu)

def cpu_tensor(array):
    tensor = kavo.physical.PhysicalTensor(CPU, kavo.physical.PhysicalTensor.Descriptor(DataType.fp32, list(array.shape)))
    tensor.numpy()[...] = array
    return tensor

def chain(net, x, activation, count):
    for _ in range(count):
        x = activation.add_to_network(net, x)
    return x

X = np.array([[-3.0, -0.5, 0.0, 2.0], [1.0, -1.0, 4.0, -7.5]], np.float32)

# Inference through a chain of relus, placed for inference and for training (where the layers'
# error tensors are withdrawn along the whole chain, since no loss sends errors back).
net = kavo.Network("relus")
x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
NetworkOutput(net, "y", chain(net, x, activations.Relu(), {layers}), DataType.fp32)
for options in ({{"inference_only": True}}, {{}}):
    print("relu", net.place(batch_size=2, **options).infer({{"x": cpu_tensor(X)}})["y"].numpy().tolist(), flush=True)

# A fit through a chain of tanh layers, then a save, a load and a placement of the loaded network.
net = kavo.Network("tanhs")
x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
labels = NetworkInput(net, "labels", [1], DataType.uint32).get_feature_output()
hidden = chain(net, FullyConnected(net, x, 4, activation=None).get_feature_output(), activations.Tanh(), {layers})
SparseCategoricalCrossEntropy(net, FullyConnected(net, hidden, 3, activation=None).get_feature_output(), labels, 3)

class Model:
    network = net

result = trainer(Model, recipe(count=64, train=32, batch_size=32)).fit(1)
print("fit", np.isfinite(result.final_training_loss), flush=True)
directory = os.path.join(tempfile.mkdtemp(), "tanhs")
net.save(directory)
loaded = kavo.Network._load_from_path(directory, "loaded")
loaded.place(batch_size=2)
print("loaded", flush=True)
"""


def test_deep_chains_place_infer_train_save_and_load_on_a_small_stack():
    import resource

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (STACK_BYTES, STACK_BYTES))

    script = SCRIPT.format(training=TRAINING, layers=LAYERS)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, preexec_fn=small_stack)
    assert result.returncode == 0, (result.returncode, result.stdout, result.stderr[-3000:])
    X = np.array([[-3.0, -0.5, 0.0, 2.0], [1.0, -1.0, 4.0, -7.5]], np.float32)
    expected = str(np.maximum(X, 0).tolist())
    lines = [line for line in result.stdout.splitlines() if not line.startswith("[tanhs]")]  # the fit's figures
    assert lines == [f"relu {expected}", f"relu {expected}", "fit True", "loaded"], result.stderr[-3000:]
