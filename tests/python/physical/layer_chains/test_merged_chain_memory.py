"""An inference placement stores no value that a merged chain passes inside (never written nor
read): the device's memory in use is what the values the network keeps take (its inputs and the
chains' results), a residual block's chain made longer inside takes not one byte more, the
placement's memory estimate leaves the inner values out (of convolutions and normalisations too),
and a network that fits the budget only without them is placed and infers the float64 reference's
values, the same bits as a training placement, which stores every layer's value. Each case runs
in a process of its own: its virtual GPUs have the budget of the case, and nothing else allocates
while it measures."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

SCRIPT = r"""
import json, sys
import numpy as np
import kavo
from kavo import DataType, activations, physical
from kavo.layers import Add, NetworkInput, NetworkOutput

case, batch, width, inference_only = json.loads(sys.argv[1])
net = kavo.Network("chains")
x = NetworkInput(net, "x", [width], DataType.fp32).get_feature_output()
if case == "line":
    t = x
    for activation in (activations.Tanh(), activations.Sigmoid(), activations.Relu(), activations.Tanh()):
        t = activation.add_to_network(net, t)
    NetworkOutput(net, "y", t, DataType.fp32)
elif case == "join":
    left = activations.Sigmoid().add_to_network(net, activations.Tanh().add_to_network(net, x))
    right = activations.Relu().add_to_network(net, x)
    NetworkOutput(net, "y", activations.Tanh().add_to_network(net, Add(net, left, right).get_feature_output()), DataType.fp32)
elif case == "inner_output":
    inner = activations.Sigmoid().add_to_network(net, activations.Tanh().add_to_network(net, x))
    NetworkOutput(net, "inner", inner, DataType.fp32)
    NetworkOutput(net, "y", activations.Tanh().add_to_network(net, activations.Relu().add_to_network(net, inner)), DataType.fp32)

evaluator = physical.MachineEvaluator.instance()
free = evaluator.get_free_mem_bytes(0)
try:
    placed = net.place(batch, inference_only=inference_only)
except RuntimeError as error:
    print(json.dumps({"refused": str(error)}))
    raise SystemExit(0)
in_use = free - evaluator.get_free_mem_bytes(0)
image = np.random.default_rng(3).standard_normal((batch, width)).astype(np.float32) * 4
image[0, :4] = [np.nan, np.inf, -np.inf, 0.0]
cpu = physical.Placement(physical.DeviceType.cpu)
tensor = physical.PhysicalTensor(cpu, physical.PhysicalTensor.Descriptor(DataType.fp32, [batch, width]))
tensor.numpy()[...] = image
outputs = {name: value.numpy().view(np.uint32).tolist() for name, value in placed.infer({"x": tensor}).items()}
chains = [types for types, _ in kavo._kavo._testing.merged_layer_chains(placed)]
print(json.dumps({"in_use": in_use, "chains": chains, "outputs": outputs, "image": image.tolist()}))
"""


def place(case, batch, width, inference_only, budget_mb=None):
    env = dict(os.environ)
    if budget_mb is not None:
        env["KAVO_VIRTUAL_GPU_MEMORY_MB"] = str(budget_mb)
    result = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps([case, batch, width, inference_only])], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def sigmoid(v):
    with np.errstate(over="ignore"):
        return 1 / (1 + np.exp(-v))


def reference(case, image):
    x = np.asarray(image, dtype=np.float64)
    if case == "line":
        return {"y": np.tanh(np.maximum(sigmoid(np.tanh(x)), 0))}
    if case == "join":
        return {"y": np.tanh(sigmoid(np.tanh(x)) + np.maximum(x, 0))}
    inner = sigmoid(np.tanh(x))
    return {"inner": inner, "y": np.tanh(np.maximum(inner, 0))}


def bits(values):
    return np.asarray(values, dtype=np.uint32).view(np.float32)


# Per case: its chains, and how many values of one batch's size the device keeps: the network
# input, the chains' results and what no chain computes (a value that is also a network output
# ends its chain and is kept; the ReLU after it, the chain's first layer, reads it there).
CASES = {
    "line": ([["Tanh", "Sigmoid", "Relu", "Tanh"]], 2),
    # The input read twice; the add merges the two chains that reach it.
    "join": ([["Tanh", "Sigmoid", "Relu", "Add", "Tanh"]], 2),
    "inner_output": ([["Tanh", "Sigmoid"], ["Relu", "Tanh"]], 3),
}


@pytest.mark.parametrize("case", CASES)
def test_values_inside_chains_take_no_memory_and_outputs_keep_their_bits(case):
    batch, width = 2, 4096  # one value: 32 KiB, a whole number of allocation blocks
    chains, kept = CASES[case]
    merged = place(case, batch, width, True)
    unmerged = place(case, batch, width, False)
    assert merged["chains"] == chains and unmerged["chains"] == []
    assert merged["in_use"] == kept * batch * width * 4
    assert set(merged["outputs"]) == set(reference(case, merged["image"]))
    for name, wanted in reference(case, merged["image"]).items():
        np.testing.assert_array_equal(merged["outputs"][name], unmerged["outputs"][name], err_msg=name)
        got = bits(merged["outputs"][name])
        np.testing.assert_array_equal(np.isnan(got), np.isnan(wanted), err_msg=name)
        finite = ~np.isnan(wanted)
        np.testing.assert_allclose(got[finite], wanted[finite], rtol=2e-6, atol=1e-7, err_msg=name)


# One value of the line is 1 MiB. Its estimate counts the input, each layer's result and the
# output's (CPU) copy: six values for training, three for inference (the three inside the chain
# left out); the inference placement keeps two of them on the device.
@pytest.mark.parametrize("inference_only, budget_mb, placed", [
    (True, 4, True),
    (True, 3, True),
    (True, 2, False),
    (False, 4, False),
    (False, 6, True),
])
def test_a_network_that_fits_only_without_the_inner_values_is_placed(inference_only, budget_mb, placed):
    result = place("line", 1, 1 << 18, inference_only, budget_mb)
    if not placed:
        needed = (3 if inference_only else 6) << 20
        assert result["refused"] == ("Network chains failed graph validation (GPU out of memory): the network needs about "
                                     f"{needed} bytes per stamp at batch size 1, but GPU:0 has {budget_mb << 20} bytes "
                                     "available."), result
        return
    assert result["in_use"] == (2 << 20 if inference_only else 5 << 20)
    wanted = reference("line", result["image"])["y"]
    got = bits(result["outputs"]["y"])
    np.testing.assert_array_equal(np.isnan(got), np.isnan(wanted))
    finite = ~np.isnan(wanted)
    np.testing.assert_allclose(got[finite], wanted[finite], rtol=2e-6, atol=1e-7)


BLOCK_SCRIPT = r"""
import json, sys
sys.path[:0] = [sys.argv[2], sys.argv[2] + "/.."]
from test_merged_inference_chains import Block, CASES
import kavo
from kavo import physical

case, inference_only, stamps, extra_relus = json.loads(sys.argv[1])
block = Block(**CASES[case], extra_relus=extra_relus)
evaluator = physical.MachineEvaluator.instance()
free = evaluator.get_free_mem_bytes(0)
try:
    placed = block.net.place(2 if case == "batch" else 1, inference_only=inference_only, forced_num_stamps_per_gpu=stamps)
except RuntimeError as error:
    print(json.dumps({"refused": str(error)}))
    raise SystemExit(0)
print(json.dumps({"in_use": free - evaluator.get_free_mem_bytes(0),
                  "chains": kavo._kavo._testing.merged_layer_chains(placed)}))
"""


def place_block(case, inference_only, stamps=0, extra_relus=0):
    result = subprocess.run([sys.executable, "-c", BLOCK_SCRIPT, json.dumps([case, inference_only, stamps, extra_relus]),
                             str(Path(__file__).parent)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# The residual blocks of the merged-chain tests: every value but the block's result (the last
# ReLU's) is passed inside the one chain, each of one batch's images at the width and output size.
@pytest.mark.parametrize("case, batch, inner_values, value_elements", [
    ("identity", 1, 6, 8 * 11 * 11),
    ("downsample", 1, 8, 12 * 7 * 7),
    ("batch", 2, 6, 16 * 9 * 9),
])
def test_residual_block_chains_leave_their_inner_values_out(case, batch, inner_values, value_elements):
    def needed(inference_only):
        # So many stamps that none fits: the refusal names what one needs.
        refused = place_block(case, inference_only, stamps=1 << 30)["refused"]
        return int(re.search(r"needs about (\d+) bytes", refused).group(1))

    assert needed(False) - needed(True) == inner_values * batch * value_elements * 4
    # Three more ReLUs inside the chain: the same plan (they are the last convolution's epilogue),
    # three more values passed inside it, and not one byte more in use.
    plain, longer = place_block(case, True), place_block(case, True, extra_relus=3)
    assert [types + ["Relu"] * 3 for types, _ in plain["chains"]] == [types for types, _ in longer["chains"]]
    assert [kinds for _, kinds in plain["chains"]] == [kinds for _, kinds in longer["chains"]]
    assert longer["in_use"] == plain["in_use"]
