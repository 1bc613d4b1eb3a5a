"""Many small inference passes in a row, on one thread and on several: each call's results are its own.

Batch 1 makes every product a single row (the matrix-vector path, split over the pool when the
layer is wide); the passes are short enough that the next call's work arrives while the stream's
worker is still finishing the last one.
"""

import threading

import numpy as np
import pytest
from network_helpers import cpu_tensor, parameter_value

import kavo
from kavo import DataType, activations
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput


def oriented(weights, inputs):
    return weights if weights.shape[0] == inputs else weights.T


def placed_relu_network(batch, sizes):
    """A ReLU MLP and its float64 numpy reference."""
    net = kavo.Network("back_to_back")
    h = NetworkInput(net, "x", [sizes[0]], DataType.fp32).get_feature_output()
    layers = []
    for index, width in enumerate(sizes[1:]):
        last = index == len(sizes) - 2
        layer = FullyConnected(net, h, width, activation=None if last else activations.Relu())
        layers.append(layer)
        h = layer.get_feature_output()
    NetworkOutput(net, "y", h, DataType.fp32)
    placed = net.place(batch, inference_only=True)
    parameters = [(oriented(parameter_value(layer, placed, "weights"), inputs), parameter_value(layer, placed, "biases"))
                  for layer, inputs in zip(layers, sizes[:-1])]

    def reference(x):
        h = x.astype(np.float64)
        for index, (w, b) in enumerate(parameters):
            h = h @ w + b
            if index < len(parameters) - 1:
                h = np.maximum(h, 0.0)
        return h

    return placed, reference


# (batch, layer widths): single rows through narrow layers, through a layer wide enough that its
# row is split over the pool (widths off the vector width), and a few rows.
CASES = [(1, (5, 3, 2)), (1, (784, 1000, 37, 10)), (1, (33, 1, 17)), (3, (64, 129, 10)), (32, (784, 256, 10))]


@pytest.mark.parametrize("batch,sizes", CASES)
def test_back_to_back_calls_match_numpy_and_keep_their_results(batch, sizes):
    placed, reference = placed_relu_network(batch, sizes)
    calls = 200
    xs = np.random.default_rng(batch + len(sizes)).standard_normal((calls, batch, sizes[0])).astype(np.float32)
    # Every result is a fresh tensor: the ones handed out earlier still hold their own values
    # once all calls have run.
    results = [placed.infer({"x": cpu_tensor(x)})["y"] for x in xs]
    expected = reference(xs.reshape(calls * batch, sizes[0])).reshape(calls, batch, sizes[-1])
    for call, y in enumerate(results):
        np.testing.assert_allclose(y.numpy(), expected[call], rtol=1e-4, atol=1e-4, err_msg=f"call {call}")


def test_threads_calling_single_row_inference_each_get_their_own_results():
    placed, reference = placed_relu_network(1, (784, 1000, 10))
    calls = 150
    inputs = np.random.default_rng(7).standard_normal((4, calls, 1, 784)).astype(np.float32)
    # The thread and call number are written into each input, so a result computed from another
    # call's input cannot match by chance.
    inputs[:, :, 0, 0] = np.arange(4)[:, None] * 1000 + np.arange(calls)[None, :]
    outputs = np.zeros((4, calls, 1, 10))
    failures = []

    def worker(index):
        try:
            for call in range(calls):
                outputs[index, call] = placed.infer({"x": cpu_tensor(inputs[index, call])})["y"].numpy()
        except BaseException as error:  # reported by the test thread
            failures.append(error)

    threads = [threading.Thread(target=worker, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    expected = reference(inputs.reshape(4 * calls, 784)).reshape(outputs.shape)
    np.testing.assert_allclose(outputs, expected, rtol=1e-4, atol=1e-3)


def test_a_result_still_held_is_never_written_again_and_one_let_go_of_takes_the_next_batch():
    placed, reference = placed_relu_network(1, (5, 3, 2))
    xs = np.random.default_rng(11).standard_normal((6, 1, 5)).astype(np.float32)
    xs[4, 0, :2] = [np.nan, np.inf]
    expected = reference(xs.reshape(6, 5)).reshape(6, 1, 2)

    def address(array):
        return array.__array_interface__["data"][0]

    held = placed.infer({"x": cpu_tensor(xs[0])})["y"]
    # Only a numpy view keeps the second result: the view holds its tensor.
    view = placed.infer({"x": cpu_tensor(xs[1])})["y"].numpy()
    third = placed.infer({"x": cpu_tensor(xs[2])})["y"].numpy()
    assert address(third) not in (address(held.numpy()), address(view))
    third_values, third_address = third.copy(), address(third)
    del third
    # Nothing holds the third result any more: the fourth batch is written where it was.
    fourth = placed.infer({"x": cpu_tensor(xs[3])})["y"]
    assert address(fourth.numpy()) == third_address
    fifth = placed.infer({"x": cpu_tensor(xs[4])})["y"].numpy()
    sixth = placed.infer({"x": cpu_tensor(xs[5])})["y"].numpy()
    for call, result in [(0, held.numpy()), (1, view), (2, third_values), (3, fourth.numpy()), (4, fifth), (5, sixth)]:
        np.testing.assert_allclose(result, expected[call], rtol=1e-5, atol=1e-6, err_msg=f"call {call}")
