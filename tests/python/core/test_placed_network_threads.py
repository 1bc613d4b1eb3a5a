"""Calls on one placed network from several threads: every call gets its own results."""

import threading

import numpy as np
from network_helpers import cpu_tensor, parameter_value

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput

BATCH = 64
THREADS = 4
CALLS = 300


def oriented(weights, inputs):
    return weights if weights.shape[0] == inputs else weights.T


def placed_affine_network():
    """Two affine layers (no activation), large enough that the passes of threads overlap."""
    net = kavo.Network("threads")
    x = NetworkInput(net, "x", [7], DataType.fp32).get_feature_output()
    hidden = FullyConnected(net, x, 768, activation=None)
    layer = FullyConnected(net, hidden.get_feature_output(), 6, activation=None)
    NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
    placed = net.place(BATCH, inference_only=True)
    w1 = oriented(parameter_value(hidden, placed, "weights"), 7)
    w2 = oriented(parameter_value(layer, placed, "weights"), 768)
    b1 = parameter_value(hidden, placed, "biases")
    b2 = parameter_value(layer, placed, "biases")
    return placed, lambda x: (x.astype(np.float64) @ w1 + b1) @ w2 + b2


def run_threads(worker):
    failures = []

    def guarded(index):
        try:
            worker(index)
        except BaseException as error:  # reported by the test thread
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(index,)) for index in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]


def test_concurrent_inference_on_one_placement_returns_each_callers_results():
    placed, reference = placed_affine_network()
    wrong = []

    def worker(index):
        rng = np.random.default_rng(index)
        for call in range(CALLS):
            x = rng.standard_normal((BATCH, 7)).astype(np.float32)
            # The thread and call number are written into the input, so a result computed from
            # another call's input cannot match by chance.
            x[0, 0] = index * 1000 + call
            y = placed.infer({"x": cpu_tensor(x)})["y"].numpy().copy()
            if not np.allclose(y, reference(x), rtol=1e-4, atol=1e-3):
                wrong.append((index, call))

    run_threads(worker)
    assert wrong == []


def test_saving_and_switching_dropout_while_other_threads_infer(tmp_path):
    placed, reference = placed_affine_network()
    stop = threading.Event()

    def worker(index):
        rng = np.random.default_rng(100 + index)
        if index == 0:
            for round_ in range(20):
                placed.save(str(tmp_path / "m"), overwrite=True)
                placed.set_training_dropout_enabled(round_ % 2 == 0)
            stop.set()
            return
        while not stop.is_set():
            x = rng.standard_normal((BATCH, 7)).astype(np.float32)
            y = placed.infer({"x": cpu_tensor(x)})["y"].numpy()
            np.testing.assert_allclose(y, reference(x), rtol=1e-4, atol=1e-4)

    run_threads(worker)
    restored = kavo.Network._load_from_path(str(tmp_path / "m"), "restored").place(BATCH, inference_only=True)
    x = np.arange(BATCH * 7, dtype=np.float32).reshape(BATCH, 7) / 10
    np.testing.assert_allclose(restored.infer({"x": cpu_tensor(x)})["y"].numpy(), reference(x), rtol=1e-4, atol=1e-4)
