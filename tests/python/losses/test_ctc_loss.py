"""kavo.losses.CtcLoss: construction checks, the loss and its gradient against a numpy forward
algorithm, bounds checks of labels, lengths and offsets, and out-of-bounds alignments."""

import json

import numpy as np
import pytest

import kavo
from kavo import DataType, physical
from kavo.initializers import UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput, RaggedNetworkInput
from kavo.losses import CtcLoss, LossShape
from network_helpers import cpu_tensor, finite_difference, parameter_gradient, parameter_value

BATCH, T, C = 4, 6, 5
REPORTED = [LossShape.batch, LossShape.per_example, LossShape.raw]


def ctc_reference(logits, labels, length):
    """-log p(labels | logits[:length]) by the forward recursion over blank-extended labels, in log space."""
    z = logits[:length].astype(np.float64)
    log_y = z - z.max(-1, keepdims=True)
    log_y -= np.log(np.exp(log_y).sum(-1, keepdims=True))
    extended = [0]
    for label in labels:
        extended += [label, 0]
    states = len(extended)
    if length == 0:
        return 0.0 if not labels else np.inf
    alpha = np.full(states, -np.inf)
    alpha[0] = log_y[0, 0]
    if states > 1:
        alpha[1] = log_y[0, extended[1]]
    for t in range(1, length):
        previous = alpha.copy()
        for s in range(states):
            total = previous[s]
            if s >= 1:
                total = np.logaddexp(total, previous[s - 1])
            if s >= 2 and extended[s] != 0 and extended[s] != extended[s - 2]:
                total = np.logaddexp(total, previous[s - 2])
            alpha[s] = total + log_y[t, extended[s]]
    final = alpha[-1] if states == 1 else np.logaddexp(alpha[-1], alpha[-2])
    return -final


def label_rows(rng, lengths, batch=BATCH):
    rows = []
    for b in range(batch):
        count = rng.integers(0, 4)
        row = list(rng.integers(1, C, count))
        while count and sum(1 for i in range(1, len(row)) if row[i] == row[i - 1]) + len(row) > lengths[b]:
            row.pop()
            count -= 1
        rows.append(row)
    return rows


def packed(rows, capacity, offsets_type=np.uint32):
    values = np.zeros(capacity, np.int32)
    flat = [v for row in rows for v in row]
    values[:len(flat)] = flat
    offsets = np.cumsum([0] + [len(row) for row in rows]).astype(offsets_type)
    return values, offsets


def ragged(values, offsets):
    data_type = DataType.uint64 if offsets.dtype == np.uint64 else DataType.uint32
    return physical.PhysicalRaggedTensor(cpu_tensor(values, DataType.int32), cpu_tensor(offsets, data_type))


class CtcNetwork:
    def __init__(self, capacity=12, offsets_type=DataType.uint32, linear=False, batch=BATCH):
        self.net = kavo.Network("ctc")
        if linear:
            x = NetworkInput(self.net, "x", [T, 3], DataType.fp32).get_feature_output()
            self.layer = FullyConnected(self.net, x, C, has_bias=False, activation=None, preserve_prefix_dimensions=True,
                                        weights_initializer=UniformRandom(-1, 1))
            self.logits = self.layer.get_feature_output()
        else:
            self.logits = NetworkInput(self.net, "logits", [T, C], DataType.fp32).get_feature_output()
        self.labels = RaggedNetworkInput(self.net, "labels", DataType.int32, [], max_total_values=capacity, batch_size=batch,
                                         offsets_data_type=offsets_type)
        self.lengths = NetworkInput(self.net, "lengths", [1], DataType.int32).get_feature_output()
        self.capacity = capacity

    def add(self, shape=LossShape.batch, **options):
        return CtcLoss(self.net, self.logits, self.labels, self.lengths, shape, **options)

    def feed(self, logits, rows, lengths, offsets_type=np.uint32):
        values, offsets = packed(rows, self.capacity, offsets_type)
        feed = {"labels": ragged(values, offsets), "lengths": cpu_tensor(np.asarray(lengths, np.int32)[:, None], DataType.int32)}
        if logits is not None:
            feed["logits"] = cpu_tensor(logits)
        return feed


def run(placed, feed, train=False, valid=None):
    if train:
        outputs = kavo._kavo._testing.train_step(placed, feed, num_valid_examples=valid)
    else:
        outputs = placed.infer(feed)
    return {name: tensor.numpy().copy() for name, tensor in outputs.items()}


def expected_report(raw, shape, valid):
    raw = raw.copy()
    raw[valid:] = 0
    if shape is LossShape.batch:
        return raw[:valid].mean(keepdims=True)
    return raw[:, None]


@pytest.mark.parametrize("offsets_type", [np.uint32, np.uint64])
def test_reported_losses(offsets_type):
    network = CtcNetwork(offsets_type=DataType.uint64 if offsets_type == np.uint64 else DataType.uint32)
    for shape in REPORTED:
        NetworkOutput(network.net, shape.name, network.add(shape).get_loss(), DataType.fp32)
    network.add(LossShape.none, loss_weight=2.0)
    placed = network.net.place(BATCH)
    rng = np.random.default_rng(71)
    logits = rng.standard_normal([BATCH, T, C]).astype(np.float32) * 2
    lengths = [6, 4, 1, 0]
    rows = label_rows(rng, lengths)
    rows[0] = [2, 2, 3]  # a repeat needs a blank between
    rows[3] = []  # no labels and no steps: probability one
    raw = np.array([ctc_reference(logits[b], rows[b], lengths[b]) for b in range(BATCH)])
    feed = network.feed(logits, rows, lengths, offsets_type)
    for train, valid in [(False, BATCH), (True, BATCH - 1)]:
        outputs = run(placed, feed, train, valid)
        for shape in REPORTED:
            np.testing.assert_allclose(outputs[shape.name], expected_report(raw, shape, valid), rtol=1e-5, atol=1e-6, err_msg=shape.name)


def test_gradient_against_finite_differences():
    network = CtcNetwork(linear=True)
    network.add(loss_weight=0.5)
    placed = network.net.place(BATCH)
    rng = np.random.default_rng(72)
    x = rng.standard_normal([BATCH, T, 3])
    lengths = [6, 5, 3, 2]
    rows = [[1, 2, 1], [4, 4], [3], [2]]
    feed = network.feed(None, rows, lengths)
    feed["x"] = cpu_tensor(x)
    for valid in (BATCH, 2):
        w = parameter_value(network.layer, placed, "weights")
        kavo._kavo._testing.train_step(placed, feed, num_valid_examples=valid)

        def objective(candidate):
            logits = x @ candidate
            return 0.5 * np.mean([ctc_reference(logits[b], rows[b], lengths[b]) for b in range(valid)])
        np.testing.assert_allclose(parameter_gradient(network.layer, placed, "weights"), finite_difference(objective, w),
                                   rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("mode, expected", [("zero", np.inf), ("skip", 0.0)])
def test_labels_that_cannot_be_aligned(mode, expected):
    network = CtcNetwork(linear=True)
    NetworkOutput(network.net, "raw", network.add(LossShape.raw, out_of_bounds_gradients=mode).get_loss(), DataType.fp32)
    placed = network.net.place(BATCH)
    rng = np.random.default_rng(73)
    x = rng.standard_normal([BATCH, T, 3])
    lengths = [6, 2, 3, 3]
    rows = [[1, 2], [3, 3], [1, 2, 3, 4], [1]]  # [3, 3] needs 3 steps, four labels need 4
    feed = network.feed(None, rows, lengths)
    feed["x"] = cpu_tensor(x)
    w = parameter_value(network.layer, placed, "weights")
    raw = run(placed, feed, train=True)["raw"][:, 0]
    logits = x @ w
    np.testing.assert_allclose(raw[[0, 3]], [ctc_reference(logits[b], rows[b], lengths[b]) for b in (0, 3)], rtol=1e-5)
    assert raw[1] == expected and raw[2] == expected

    def objective(candidate):
        logits = x @ candidate
        return np.sum([ctc_reference(logits[b], rows[b], lengths[b]) for b in (0, 3)]) / BATCH
    np.testing.assert_allclose(parameter_gradient(network.layer, placed, "weights"), finite_difference(objective, w), rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("rows, lengths, offsets, message", [
    ([[1], [5], [], []], [3, 3, 3, 3], None,
     "CtcLoss: label 5 at position 0 of example 1 is not a class id from 1 to 4 (0 is the blank)."),
    ([[1, 0], [], [], []], [3, 3, 3, 3], None,
     "CtcLoss: label 0 at position 1 of example 0 is not a class id from 1 to 4 (0 is the blank)."),
    ([[1], [], [-2], []], [3, 3, 3, 3], None,
     "CtcLoss: label -2 at position 0 of example 2 is not a class id from 1 to 4 (0 is the blank)."),
    ([[1], [], [], []], [3, 7, 3, 3], None, "CtcLoss: input length 7 of example 1 is not from 0 to the 6 time steps of the logits."),
    ([[1], [], [], []], [3, 3, -1, 3], None, "CtcLoss: input length -1 of example 2 is not from 0 to the 6 time steps of the logits."),
    ([[1], [], [], []], [3, 3, 3, 3], [0, 1, 0, 1, 1], "CtcLoss: label offsets 1 to 0 of example 1 do not lie within the 12 packed labels."),
    ([[1], [], [], []], [3, 3, 3, 3], [0, 1, 1, 13, 13], "CtcLoss: label offsets 1 to 13 of example 2 do not lie within the 12 packed labels."),
])
def test_data_out_of_range_is_refused(rows, lengths, offsets, message):
    network = CtcNetwork()
    NetworkOutput(network.net, "loss", network.add().get_loss(), DataType.fp32)
    placed = network.net.place(BATCH)
    feed = network.feed(np.zeros([BATCH, T, C], np.float32), rows, lengths)
    if offsets is not None:
        # Offsets stay writable after the ragged tensor checked them; the loss checks them again.
        feed["labels"].offsets.numpy()[...] = offsets
    with pytest.raises(RuntimeError) as error:
        run(placed, feed)
    assert str(error.value) == message
    # The placement keeps working; a padded example may hold anything.
    good = network.feed(np.zeros([BATCH, T, C], np.float32), [[1], [2], [3], [9]], [3, 3, 3, 99])
    assert np.isfinite(run(placed, good, train=True, valid=3)["loss"]).all()


def test_labels_rows_must_match_the_batch():
    network = CtcNetwork(batch=3)
    network.add()
    with pytest.raises(RuntimeError, match="^CtcLoss: the labels' row partition has 3 rows but the network is placed with batch size 4.$"):
        network.net.place(BATCH)


@pytest.fixture
def net():
    return kavo.Network("ctc")


def test_construction_and_getters(net):
    network = CtcNetwork()
    loss = network.add(loss_weight=1.0)
    assert CtcLoss.__module__ == "kavo.losses" and issubclass(CtcLoss, kavo.losses.Loss)
    assert CtcLoss.__init__.__doc__.splitlines()[2].startswith("Canonical cuDNN-backed CTC loss.")
    assert "reported_loss_shape: kavo.losses.LossShape = LossShape.batch, *, loss_weight: float | None = None, " \
           "out_of_bounds_gradients: str = 'zero'" in CtcLoss.__init__.__doc__
    assert loss.loss_weight is None and loss.get_out_of_bounds_gradients() == "zero"
    assert isinstance(loss.get_labels(), kavo.RaggedTensor) and isinstance(loss.get_ragged_labels(), kavo.RaggedTensor)
    assert loss.get_labels().get_values().get_id() == network.labels.get_values().get_id()
    assert loss.get_predictions().get_id() == network.logits.get_id()
    assert loss.get_input_lengths().get_id() == network.lengths.get_id()
    assert loss.get_loss().get_dimensions() == [1]
    assert network.add(out_of_bounds_gradients="skip").get_out_of_bounds_gradients() == "skip"
    assert network.add(LossShape.raw).get_loss().get_dimensions() == [1]


@pytest.mark.parametrize("options, error, message", [
    ({"reported_loss_shape": LossShape.per_output}, ValueError,
     "CtcLoss reported_loss_shape does not support per_output; use none, batch, per_example, or raw."),
    ({"out_of_bounds_gradients": "Zero"}, ValueError, "CtcLoss out_of_bounds_gradients must be 'zero' or 'skip'."),
    ({"out_of_bounds_gradients": ""}, ValueError, "CtcLoss out_of_bounds_gradients must be 'zero' or 'skip'."),
    ({"loss_weight": float("nan")}, ValueError, "Loss weight must be finite."),
])
def test_argument_errors(options, error, message):
    network = CtcNetwork()
    before = len(json.loads(network.net.get_architecture_json())["layers"])
    with pytest.raises(error) as raised:
        CtcLoss(network.net, network.logits, network.labels, network.lengths, **options)
    assert str(raised.value) == message
    assert len(json.loads(network.net.get_architecture_json())["layers"]) == before
    with pytest.raises(TypeError):
        CtcLoss(network.net, network.logits, network.labels.get_values(), network.lengths)
    with pytest.raises(TypeError):
        CtcLoss(network.net, network.logits, network.labels, network.lengths, out_of_bounds_gradients=0)


def tensor(net, dimensions, data_type, name):
    return NetworkInput(net, name, dimensions, data_type).get_feature_output()


@pytest.mark.parametrize("change, check", [
    ({"logits": ([T, C], DataType.fp16)}, "predictions.getDataType() == DataType::FP32"),
    ({"logits": ([T, 1], DataType.fp32)}, "dims[1] > 1"),
    ({"logits": ([T], DataType.fp32)}, "dims.size() == 2"),
    ({"labels": (DataType.int64, [])}, "labels.getValuesDataType() == DataType::INT32"),
    ({"labels": (DataType.int32, [2])}, "labels.getTrailingDimensions().empty()"),
    ({"lengths": ([2], DataType.int32)}, "inputLengths.getDimensions() == std::vector<uint64_t>{1}"),
    ({"lengths": ([1], DataType.uint32)}, "KavoImplementation::isCudnnCtcLengthDataType(inputLengths.getDataType())"),
])
def test_framework_checks(net, raises_check, change, check):
    logits = tensor(net, *change.get("logits", ([T, C], DataType.fp32)), "logits")
    values_type, trailing = change.get("labels", (DataType.int32, []))
    labels = RaggedNetworkInput(net, "labels", values_type, trailing, max_total_values=4, batch_size=2)
    lengths = tensor(net, *change.get("lengths", ([1], DataType.int32)), "lengths")
    with raises_check(check):
        CtcLoss(net, logits, labels, lengths)


def test_values_as_input_lengths_fail_the_distinctness_check(net, raises_check):
    labels = RaggedNetworkInput(net, "labels", DataType.int32, [], max_total_values=1, batch_size=2)
    logits = tensor(net, [T, C], DataType.fp32, "logits")
    with raises_check("labelValues != _inputLengths.value()", "populateAndAdd"):
        CtcLoss(net, logits, labels, labels.get_values())


def test_saved_network(tmp_path):
    network = CtcNetwork(offsets_type=DataType.uint64)
    NetworkOutput(network.net, "batch", network.add(loss_weight=0.25).get_loss(), DataType.fp32)
    NetworkOutput(network.net, "raw", network.add(LossShape.raw, out_of_bounds_gradients="skip").get_loss(), DataType.fp32)
    network.net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    layers = json.loads(loaded.get_architecture_json())["layers"]
    assert [layer["out_of_bounds_gradients"] for layer in layers if layer["layer_type"] == "ctc_loss"] == ["zero", "skip"]
    rng = np.random.default_rng(74)
    logits = rng.standard_normal([BATCH, T, C]).astype(np.float32)
    feed = network.feed(logits, [[1, 2], [3, 3], [1, 2, 3, 4], []], [6, 2, 5, 1], np.uint64)
    before, after = run(network.net.place(BATCH), feed), run(loaded.place(BATCH), feed)
    for name in ("batch", "raw"):
        np.testing.assert_array_equal(after[name], before[name])
    assert before["raw"][1, 0] == 0.0
