"""A batch handed to a placed network as a physical tensor of the input's type and shape is read
where it lies for the length of the call, not copied first. The call's results must still be those
of the tensor's contents at the call: the caller may rewrite the tensor between calls, drop it, or
hand the same tensor to two inputs; results never alias it; and a pass that fails leaves the next
passes reading their own batches."""

import gc

import numpy as np
import pytest
from network_helpers import cpu_tensor, parameter_value

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import MSE, SparseCategoricalCrossEntropy

train_step = kavo._kavo._testing.train_step

BATCH, FEATURES, OUTPUTS, RATE = 6, 5, 3, 0.1


def oriented(weights):
    return weights if weights.shape[0] == FEATURES else weights.T


def linear_network(devices, inference_only=False):
    """x -> fully connected -> y, an echo of x, and an MSE against target (SGD)."""
    network = kavo.Network("in_place")
    x = NetworkInput(network, "x", [FEATURES], DataType.fp32).get_feature_output()
    target = NetworkInput(network, "target", [OUTPUTS], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, OUTPUTS, activation=None)
    y = layer.get_feature_output()
    NetworkOutput(network, "y", y, DataType.fp32)
    NetworkOutput(network, "echo", x, DataType.fp32)
    MSE(network, y, target)
    kavo.optimizers.Sgd(RATE, network=network)
    return network.place(BATCH, inference_only=inference_only, forced_devices=devices), layer


def parameters(layer, placed):
    return oriented(parameter_value(layer, placed, "weights")), parameter_value(layer, placed, "biases")


def sgd_reference(weights, biases, x, target):
    """One SGD step on the batch mean of the per-example sums of squared errors (float64)."""
    x, target = x.astype(np.float64), target.astype(np.float64)
    error = 2.0 * (x @ weights + biases - target) / len(x)
    return weights - RATE * x.T @ error, biases - RATE * error.sum(axis=0)


PLACEMENTS = [pytest.param([], id="gpu-stamp"), pytest.param([-1], id="cpu-stamp")]


@pytest.mark.parametrize("devices", PLACEMENTS)
def test_inference_reads_each_call_s_contents_and_results_are_copies(devices):
    placed, layer = linear_network(devices, inference_only=True)
    weights, biases = parameters(layer, placed)
    rng = np.random.default_rng(3)
    batch = cpu_tensor(np.zeros((BATCH, FEATURES)))
    target = cpu_tensor(np.zeros((BATCH, OUTPUTS)))
    kept = []
    for call in range(4):
        x = rng.standard_normal((BATCH, FEATURES)).astype(np.float32)
        batch.numpy()[...] = x  # the same tensor, rewritten between calls
        outputs = placed.infer({"x": batch, "target": target})
        kept.append((x, outputs))
    batch.numpy()[...] = np.nan  # results handed out earlier are their own
    for call, (x, outputs) in enumerate(kept):
        np.testing.assert_array_equal(outputs["echo"].numpy(), x, err_msg=f"call {call}")
        np.testing.assert_allclose(outputs["y"].numpy(), x @ weights + biases, rtol=1e-5, atol=1e-5, err_msg=f"call {call}")


@pytest.mark.parametrize("devices", PLACEMENTS)
def test_training_steps_read_each_call_s_contents(devices):
    placed, layer = linear_network(devices)
    rng = np.random.default_rng(4)
    batch = cpu_tensor(np.zeros((BATCH, FEATURES)))
    for step in range(3):
        weights, biases = parameters(layer, placed)
        x = rng.standard_normal((BATCH, FEATURES)).astype(np.float32)
        target = rng.standard_normal((BATCH, OUTPUTS)).astype(np.float32)
        batch.numpy()[...] = x
        train_step(placed, {"x": batch, "target": cpu_tensor(target)})
        expected_weights, expected_biases = sgd_reference(weights, biases, x, target)
        new_weights, new_biases = parameters(layer, placed)
        np.testing.assert_allclose(new_weights, expected_weights, rtol=1e-5, atol=1e-6, err_msg=f"step {step}")
        np.testing.assert_allclose(new_biases, expected_biases, rtol=1e-5, atol=1e-6, err_msg=f"step {step}")


def test_a_batch_dropped_after_its_call_is_not_read_by_the_next():
    placed, layer = linear_network([], inference_only=True)
    weights, biases = parameters(layer, placed)
    rng = np.random.default_rng(5)
    target = cpu_tensor(np.zeros((BATCH, OUTPUTS)))
    for call in range(3):
        x = rng.standard_normal((BATCH, FEATURES)).astype(np.float32)
        batch = cpu_tensor(x)
        y = placed.infer({"x": batch, "target": target})["y"].numpy().copy()
        del batch  # its storage goes with the last handle
        gc.collect()
        np.testing.assert_allclose(y, x @ weights + biases, rtol=1e-5, atol=1e-5, err_msg=f"call {call}")


def test_one_tensor_given_to_two_inputs():
    network = kavo.Network("shared_batch")
    a = NetworkInput(network, "a", [4], DataType.fp32).get_feature_output()
    b = NetworkInput(network, "b", [4], DataType.fp32).get_feature_output()
    NetworkOutput(network, "a_out", a, DataType.fp32)
    NetworkOutput(network, "b_out", b, DataType.fp32)
    placed = network.place(3, inference_only=True)
    values = np.arange(12, dtype=np.float32).reshape(3, 4)
    shared = cpu_tensor(values)
    outputs = placed.infer({"a": shared, "b": shared})
    np.testing.assert_array_equal(outputs["a_out"].numpy(), values)
    np.testing.assert_array_equal(outputs["b_out"].numpy(), values)


def test_a_failed_training_pass_leaves_later_passes_reading_their_own_batches():
    classes = 4
    network = kavo.Network("failing_pass")
    x = NetworkInput(network, "x", [FEATURES], DataType.fp32).get_feature_output()
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    layer = FullyConnected(network, x, classes, activation=None)
    logits = layer.get_feature_output()
    NetworkOutput(network, "logits", logits, DataType.fp32)
    SparseCategoricalCrossEntropy(network, logits, labels, classes)
    kavo.optimizers.Sgd(RATE, network=network)
    placed = network.place(BATCH)
    rng = np.random.default_rng(6)
    bad_x = cpu_tensor(rng.standard_normal((BATCH, FEATURES)))
    bad_labels = cpu_tensor(np.full((BATCH, 1), classes), DataType.uint32)  # class ids not below num_classes
    with pytest.raises(RuntimeError, match="is not below num_classes"):
        train_step(placed, {"x": bad_x, "labels": bad_labels})
    bad_x.numpy()[...] = np.nan
    del bad_x, bad_labels
    gc.collect()
    weights, biases = parameters(layer, placed)
    for call in range(2):
        x = rng.standard_normal((BATCH, FEATURES)).astype(np.float32)
        logits = placed.infer({"x": cpu_tensor(x), "labels": cpu_tensor(np.zeros((BATCH, 1)), DataType.uint32)})["logits"]
        np.testing.assert_allclose(logits.numpy(), x @ weights + biases, rtol=1e-5, atol=1e-5, err_msg=f"call {call}")
