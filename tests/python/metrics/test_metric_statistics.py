"""Per-batch statistic slots read as a trainer reads them, combined into epoch values by each
aggregation, against numpy over every valid example of the epoch."""

import numpy as np
import pytest
from metric_helpers import epoch, network_input, physical_batch

import kavo
from kavo import DataType
from kavo.metrics import BinaryAccuracy, Max, Mean, Min, Sum, WeightedMean

BATCH = 4
VALID = [4, 4, 2]  # the last batch of the epoch is partial


def batches(seed, width):
    rng = np.random.default_rng(seed)
    return [(rng.standard_normal((BATCH, width)), rng.random((BATCH, width)) + 0.05) for _ in VALID]


def valid_rows(arrays):
    return np.concatenate([array[:valid] for array, valid in zip(arrays, VALID)]).astype(np.float64)


@pytest.mark.parametrize("cls, expected", [
    (Mean, lambda v: v.mean()),
    (Sum, lambda v: v.sum()),
    (Min, lambda v: v.min()),
    (Max, lambda v: v.max()),
])
@pytest.mark.parametrize("num_slots", [1, 2, 3])
def test_reduction_epochs(cls, expected, num_slots):
    network = kavo.Network("epoch")
    metric = cls(network, network_input(network, "v", [3]))
    placed = network.place(batch_size=BATCH)
    data = batches(1, 3)
    padded = [(values if valid == BATCH else np.where(np.arange(BATCH)[:, None] < valid, values, np.nan), valid)
              for (values, _), valid in zip(data, VALID)]
    result = kavo._kavo._testing.metric_epoch(placed, metric, [(physical_batch({"v": v}), valid) for v, valid in padded],
                                              num_slots=num_slots)
    assert result["value"] == pytest.approx(expected(valid_rows([values for values, _ in data])), rel=1e-5)
    assert [batch["valid_examples"] for batch in result["batches"]] == VALID
    assert all(batch["numerator"] is None and batch["denominator"] is None for batch in result["batches"])


def test_mean_by_example_weights_each_batch_by_its_valid_examples():
    network = kavo.Network("accuracy")
    metric = BinaryAccuracy(network, network_input(network, "p", [1]), network_input(network, "y", [1]))
    placed = network.place(batch_size=BATCH)
    p = [np.array([[0.9], [0.9], [0.9], [0.9]]), np.array([[0.1], [0.9], [0.1], [0.9]]), np.array([[0.9], [0.1], [0.9], [0.9]])]
    y = [np.ones((BATCH, 1))] * 3
    result = epoch(placed, metric, [({"p": pi, "y": yi}, valid) for pi, yi, valid in zip(p, y, VALID)])
    assert [batch["metric"] for batch in result["batches"]] == [1.0, 0.5, 0.5]
    assert result["value"] == pytest.approx((4 + 2 + 1) / 10)


def test_ratio_epochs_add_numerators_and_denominators():
    network = kavo.Network("weighted")
    metric = WeightedMean(network, network_input(network, "v", [2]), network_input(network, "w", [2]))
    placed = network.place(batch_size=BATCH)
    data = batches(2, 2)
    result = epoch(placed, metric, [({"v": v, "w": w}, valid) for (v, w), valid in zip(data, VALID)])
    v, w = valid_rows([v for v, _ in data]), valid_rows([w for _, w in data])
    assert result["value"] == pytest.approx((v * w).sum() / w.sum(), rel=1e-5)
    for batch, (bv, bw), valid in zip(result["batches"], data, VALID):
        assert batch["numerator"] == pytest.approx((bv[:valid] * bw[:valid]).sum(), rel=1e-5)
        assert batch["denominator"] == pytest.approx(bw[:valid].sum(), rel=1e-5)
        assert batch["metric"] == pytest.approx(batch["numerator"] / batch["denominator"], rel=1e-5)


def test_a_ratio_without_weight_has_no_epoch_value():
    network = kavo.Network("weightless")
    metric = WeightedMean(network, network_input(network, "v", [1]), network_input(network, "w", [1]))
    placed = network.place(batch_size=2)
    result = epoch(placed, metric, [({"v": np.ones((2, 1)), "w": np.zeros((2, 1))}, None)])
    assert result["value"] is None and result["batches"][0]["denominator"] == 0.0


def test_a_metric_of_another_network_is_refused():
    network, other = kavo.Network("a"), kavo.Network("b")
    Sum(network, network_input(network, "v", [1]))
    stranger = Sum(other, network_input(other, "v", [1]))
    with pytest.raises(ValueError, match="not a layer of this placed network"):
        epoch(network.place(batch_size=2), stranger, [({"v": np.ones((2, 1))}, None)])


def test_a_valid_example_count_above_the_batch_size_is_refused():
    network = kavo.Network("counts")
    metric = BinaryAccuracy(network, network_input(network, "p", [1]), network_input(network, "y", [1]))
    placed = network.place(batch_size=BATCH)
    with pytest.raises(RuntimeError, match="^Kavo check failed: resolvedValidExampleCount <= physicalBatchCapacity at "):
        epoch(placed, metric, [({"p": np.ones((BATCH, 1)), "y": np.ones((BATCH, 1))}, BATCH + 1)])
