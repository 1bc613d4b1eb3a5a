import ml_dtypes
import numpy as np
import pytest
from layer_helpers import cpu_tensor, ragged_value

import kavo
from kavo import DataType
from kavo.layers import (FiniteCheck, Flatten, NetworkInput, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput, Reshape,
                         StopGradient, Stub, TypeConverter)

RNG = np.random.default_rng(7)


def run_dense(build, shape, batch=3, values=None, dtype=DataType.fp32):
    """x [batch, *shape] -> build(net, x) -> output 'y'; returns (input, output) arrays."""
    net = kavo.Network("dense")
    x = NetworkInput(net, "x", shape, dtype).get_feature_output()
    y = build(net, x)
    NetworkOutput(net, "y", y, y.get_data_type())
    values = RNG.standard_normal([batch] + shape).astype(np.float32) if values is None else values
    result = net.place(batch_size=batch).infer({"x": cpu_tensor(values, dtype)})
    return values, result["y"].numpy()


@pytest.mark.parametrize("build, shape, reference", [
    (lambda net, x: Reshape(net, x, [6, 4]).get_feature_output(), [2, 3, 4], lambda a: a.reshape(3, 6, 4)),
    (lambda net, x: Flatten(net, x, 1).get_feature_output(), [2, 3, 4], lambda a: a.reshape(3, 24)),
    (lambda net, x: Flatten(net, x, 2).get_feature_output(), [2, 3, 4], lambda a: a.reshape(3, 2, 12)),
    (lambda net, x: StopGradient(net, x).get_feature_output(), [5], lambda a: a),
    (lambda net, x: FiniteCheck(net, x).get_feature_output(), [2, 2], lambda a: a),
    (lambda net, x: TypeConverter(net, x, DataType.fp16).get_feature_output(), [7], lambda a: a.astype(np.float16)),
    (lambda net, x: TypeConverter(net, x, DataType.bf16).get_feature_output(), [7],
     lambda a: a.astype(ml_dtypes.bfloat16)),
])
def test_dense_forward_matches_numpy(build, shape, reference):
    values, output = run_dense(build, shape)
    expected = reference(values)
    assert output.dtype == expected.dtype and output.shape == expected.shape
    np.testing.assert_array_equal(output, expected)


def test_type_converter_to_integers_truncates_and_saturates():
    values = np.array([[2.7, -2.7, 1e10, -1e10, np.nan]], np.float32)
    _, output = run_dense(lambda net, x: TypeConverter(net, x, DataType.int32).get_feature_output(), [5], batch=1,
                          values=values)
    np.testing.assert_array_equal(output, np.array([[2, -2, 2**31 - 1, -2**31, 0]], np.int32))


def test_chained_layers_and_repeated_inference():
    def build(net, x):
        flat = Flatten(net, x, 1).get_feature_output()
        return Reshape(net, StopGradient(net, flat).get_feature_output(), [4, 3]).get_feature_output()

    net = kavo.Network("chain")
    x = NetworkInput(net, "x", [3, 4], DataType.fp32).get_feature_output()
    NetworkOutput(net, "y", build(net, x), DataType.fp32)
    placed = net.place(batch_size=2)
    first, second = (RNG.standard_normal([2, 3, 4]).astype(np.float32) for _ in range(2))
    out_first = placed.infer({"x": cpu_tensor(first)})["y"].numpy()
    out_second = placed.infer({"x": cpu_tensor(second)})["y"].numpy()
    np.testing.assert_array_equal(out_first, first.reshape(2, 4, 3))
    np.testing.assert_array_equal(out_second, second.reshape(2, 4, 3))


def test_stub_lets_an_unused_branch_compile():
    net = kavo.Network("stub")
    x = NetworkInput(net, "x", [2], DataType.fp32).get_feature_output()
    unused = NetworkInput(net, "unused", [3], DataType.fp32).get_feature_output()
    Stub(net, unused)
    NetworkOutput(net, "y", StopGradient(net, x).get_feature_output(), DataType.fp32)
    values = np.array([[1, 2], [3, 4]], np.float32)
    result = net.place(batch_size=2).infer({"x": cpu_tensor(values), "unused": cpu_tensor(np.zeros((2, 3), np.float32))})
    assert list(result) == ["y"]
    np.testing.assert_array_equal(result["y"].numpy(), values)


def ragged_net(build, trailing, capacity=5, batch=2):
    net = kavo.Network("ragged")
    x = RaggedNetworkInput(net, "x", DataType.fp32, trailing, max_total_values=capacity, batch_size=batch)
    output = build(net, x)
    RaggedNetworkOutput(net, "y", output)
    return net, x, output


@pytest.mark.parametrize("build, trailing, reference", [
    (lambda net, x: Reshape(net, x, [3, 2]).get_feature_output(), [2, 3], lambda v: v.reshape(5, 3, 2)),
    (lambda net, x: Flatten(net, x, 1).get_feature_output(), [2, 3], lambda v: v.reshape(5, 6)),
    (lambda net, x: StopGradient(net, x).get_feature_output(), [4], lambda v: v),
    (lambda net, x: TypeConverter(net, x, DataType.fp64).get_feature_output(), [4], lambda v: v.astype(np.float64)),
    (lambda net, x: FiniteCheck(net, x).get_feature_output(), [4], lambda v: v),
])
def test_ragged_forward_keeps_the_partition(build, trailing, reference):
    net, x, output = ragged_net(build, trailing)
    assert output.offsets == x.offsets
    values = RNG.standard_normal([5] + trailing).astype(np.float32)
    offsets = np.array([0, 1, 4], np.uint32)
    result = net.place(batch_size=2).infer({"x": ragged_value(values, offsets)})["y"]
    np.testing.assert_array_equal(result.offsets.numpy(), offsets)
    np.testing.assert_array_equal(result.values.numpy(), reference(values))


@pytest.mark.parametrize("dtype, bad, expected_counts", [
    (DataType.fp32, {3: np.nan, 5: np.inf, 6: -np.inf, 7: np.nan}, "NaN: 2, +Inf: 1, -Inf: 1"),
    (DataType.fp16, {0: np.inf}, "NaN: 0, +Inf: 1, -Inf: 0"),
    (DataType.bf16, {9: np.nan}, "NaN: 1, +Inf: 0, -Inf: 0"),
])
def test_finite_check_fails_with_a_report(dtype, bad, expected_counts):
    net = kavo.Network("finite")
    x = NetworkInput(net, "x", [5], dtype).get_feature_output()
    NetworkOutput(net, "y", FiniteCheck(net, x, "logits", max_reported_indices=2).get_feature_output(), dtype)
    placed = net.place(batch_size=2)
    values = np.zeros([2, 5], np.float32)
    for flat, value in bad.items():
        values.flat[flat] = value
    with pytest.raises(RuntimeError) as error:
        placed.infer({"x": cpu_tensor(values, dtype)})
    report = str(error.value)
    first = sorted(bad)[:2]
    for text in ("FiniteCheck found non-finite values.", "label: logits", "direction: forward",
                 "checked elements: 10", expected_counts, "shape: [2, 5]"):
        assert text in report
    for flat in first:
        assert " %d -> [%d, %d];" % (flat, flat // 5, flat % 5) in report
    # The failure was reported; the placed network keeps working.
    clean = np.ones([2, 5], np.float32)
    np.testing.assert_array_equal(placed.infer({"x": cpu_tensor(clean, dtype)})["y"].numpy().astype(np.float32), clean)


def test_finite_check_reporting_modes(capfd):
    net = kavo.Network("modes")
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    warn = FiniteCheck(net, x, "warn", fail_on_non_finite=False).get_feature_output()
    off = FiniteCheck(net, warn, "off", enabled=False).get_feature_output()
    NetworkOutput(net, "y", off, DataType.fp32)
    placed = net.place(batch_size=1)
    assert "FiniteCheck 'warn' is enabled" in capfd.readouterr().err
    values = np.array([[1.0, np.nan, 2.0]], np.float32)
    output = placed.infer({"x": cpu_tensor(values)})["y"].numpy()
    np.testing.assert_array_equal(output, values)
    err = capfd.readouterr().err
    assert "label: warn" in err and "NaN: 1" in err and "label: off" not in err


def test_finite_check_ragged_ignores_the_inactive_tail():
    net, x, output = ragged_net(lambda net, x: FiniteCheck(net, x, "tokens").get_feature_output(), [2], capacity=6)
    placed = net.place(batch_size=2)
    values = np.ones([6, 2], np.float32)
    values[4:] = np.nan  # beyond offsets[B] = 4: inactive capacity
    result = placed.infer({"x": ragged_value(values, np.array([0, 3, 4], np.uint32))})["y"]
    np.testing.assert_array_equal(result.values.numpy()[:4], values[:4])
    values[3, 1] = np.inf
    with pytest.raises(RuntimeError) as error:
        placed.infer({"x": ragged_value(values, np.array([0, 3, 4], np.uint32))})
    assert "checked elements: 8 (active packed prefix of 4 rows)" in str(error.value)
    assert "+Inf: 1" in str(error.value) and " 7 -> [3, 1];" in str(error.value)
