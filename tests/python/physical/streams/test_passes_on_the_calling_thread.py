"""Small passes called in a loop: the calling thread runs the stamp's queued work itself when the
stream's worker is idle. Results, failures and the caller's floating-point mode must not depend on
which thread ran the work, at one thread and at several."""

import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent(r"""
    import sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import kavo
    from kavo import DataType, activations
    from kavo.initializers import UniformRandom
    from kavo.layers import Embedding, Flatten, FullyConnected, NetworkInput, NetworkOutput
    from network_helpers import infer, parameter_value

    INIT = UniformRandom(-0.5, 0.5)
    net = kavo.Network("small")
    ids = NetworkInput(net, "ids", [2], DataType.int32).get_feature_output()
    embedded = Embedding(net, ids, 9, 8, weights_initializer=INIT)
    h = Flatten(net, embedded.get_feature_output(), 1).get_feature_output()
    first = FullyConnected(net, h, 24, activation=activations.Relu(), weights_initializer=INIT, biases_initializer=INIT)
    second = FullyConnected(net, first.get_feature_output(), 5, activation=None, weights_initializer=INIT,
                            biases_initializer=INIT)
    NetworkOutput(net, "y", second.get_feature_output(), DataType.fp32)
    placed = net.place(1, inference_only=True)
    table = parameter_value(embedded, placed, "weights")
    w1, b1 = parameter_value(first, placed, "weights"), parameter_value(first, placed, "biases")
    w2, b2 = parameter_value(second, placed, "weights"), parameter_value(second, placed, "biases")

    rng = np.random.default_rng(0)
    subnormal = np.float32(1e-40)
    failures = 0
    for round in range(300):
        if round % 25 == 7:
            # A bad id fails the queued lookup: reported by this pass, and the next one works.
            try:
                infer(placed, {"ids": (np.array([[1, 9]]), DataType.int32)})
            except ValueError as error:
                assert "token id 9 at position 1 is outside the vocabulary of 9 rows" in str(error), str(error)
                failures += 1
            continue
        index = rng.integers(0, 9, (1, 2))
        y = infer(placed, {"ids": (index, DataType.int32)})["y"]
        expected = np.maximum(table[index].reshape(1, -1) @ w1 + b1, 0) @ w2 + b2
        np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-6)
        # The caller's arithmetic still keeps subnormals.
        assert subnormal * np.float32(1.0) == subnormal, round
    assert failures == 12, failures
    print("ok")
""")


@pytest.mark.parametrize("threads", ["1", "4"])
def test_small_passes_in_a_loop_match_numpy_keep_failures_and_the_callers_float_mode(threads):
    helpers = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, KAVO_NUM_THREADS=threads)
    done = subprocess.run([sys.executable, "-c", SCRIPT, helpers], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("ok")
