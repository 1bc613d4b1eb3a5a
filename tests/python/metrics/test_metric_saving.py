"""Saved networks with metrics load into networks that compute the same metric values."""

import json

import numpy as np
import pytest
from metric_helpers import evaluate, network_input

import kavo
from kavo import DataType, MetricAggregation
from kavo.layers import NetworkOutput
from kavo.losses import LabelType
from kavo.metrics import (BinaryAccuracy, CategoricalAccuracy, CustomMetric, LossFormula, LossMetric, Max, Mean, Min, Sum,
                          WeightedMean)
from kavo.physical import DynamicExpression, ExpressionDefinition
from kavo.physical import Expression as E

F32 = DataType.fp32
BATCH = 5


def ratio_expression():
    p, y, m = E.input("predictions"), E.input("labels"), E.input(kavo.BATCH_VALIDITY_MASK_NAME)
    numerator = E.reduce_sum(E.abs(p - y) * m, squeeze=True)
    denominator = E.reduce_sum(E.abs(y) * m, squeeze=True)
    outputs = kavo.physical.outputs({"relative_error": numerator / denominator, kavo.METRIC_AGGREGATION_NUMERATOR_NAME: numerator,
                                     kavo.METRIC_AGGREGATION_DENOMINATOR_NAME: denominator})
    return DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(outputs))


def every_metric(network):
    p, y = network_input(network, "p", [1]), network_input(network, "y", [1])
    scores, classes = network_input(network, "scores", [4]), network_input(network, "classes", [1], DataType.uint8)
    one_hot = network_input(network, "one_hot", [4])
    v, w = network_input(network, "v", [2, 3]), network_input(network, "w", [2, 3])
    metrics = {
        "binary": BinaryAccuracy(network, p, y),
        "index": CategoricalAccuracy(network, scores, classes, LabelType.index, 4),
        "one_hot": CategoricalAccuracy(network, scores, one_hot, LabelType.one_hot),
        "mean": Mean(network, v), "sum": Sum(network, v), "min": Min(network, v), "max": Max(network, v),
        "weighted": WeightedMean(network, v, w),
        "mse": LossMetric(network, v, w),
        "mape": LossMetric(network, v, w, LossFormula.mean_absolute_percentage_error, epsilon=0.25, max_magnitude=80.0,
                           display_name="MAPE"),
        "custom": CustomMetric(network, ratio_expression(), v, w, MetricAggregation.RATIO, metric_name="relative_error",
                               display_name="Relative", uses_batch_validity=True),
    }
    for name, metric in metrics.items():
        NetworkOutput(network, name, metric.get_metric(), F32)


def batch_values():
    rng = np.random.default_rng(12)
    return {
        "p": rng.random((BATCH, 1)), "y": (rng.random((BATCH, 1)) > 0.5).astype(np.float32),
        "scores": rng.standard_normal((BATCH, 4)), "classes": (rng.integers(0, 4, (BATCH, 1)), DataType.uint8),
        "one_hot": np.eye(4)[rng.integers(0, 4, BATCH)],
        "v": rng.standard_normal((BATCH, 2, 3)), "w": rng.random((BATCH, 2, 3)) + 0.1,
    }


def test_saved_metrics_load_and_compute_the_same_values(tmp_path):
    source = kavo.Network("metrics")
    every_metric(source)
    source.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")

    def types(network):
        return [layer["layer_type"] for layer in json.loads(network.get_architecture_json())["layers"]]

    assert types(loaded) == types(source)
    values = batch_values()
    expected = evaluate(source.place(batch_size=BATCH), values, 4)
    restored = evaluate(loaded.place(batch_size=BATCH), values, 4)
    assert set(restored) == set(expected) and len(expected) == 11
    for name in expected:
        np.testing.assert_array_equal(restored[name], expected[name], err_msg=name)


def test_loaded_metrics_keep_their_settings(tmp_path):
    source = kavo.Network("settings")
    every_metric(source)
    source.save(str(tmp_path / "model"))
    loaded = json.loads(kavo.Network._load_from_path(str(tmp_path / "model"), "loaded").get_architecture_json())["layers"]
    by_type = {}
    for layer in loaded:
        by_type.setdefault(layer["layer_type"], []).append(layer)
    mape = by_type["loss_metric"][1]
    assert (mape["formula"], mape["epsilon"], mape["max_magnitude"], mape["display_name"]) == (
        "mean_absolute_percentage_error", 0.25, 80.0, "MAPE")
    custom = by_type["custom_metric"][0]
    assert (custom["metric_name"], custom["display_name"], custom["uses_batch_validity"], custom["aggregation"]) == (
        "relative_error", "Relative", True, "RATIO")
    assert [layer["label_type"] for layer in by_type["categorical_accuracy"]] == ["index", "one_hot"]


def test_a_metric_with_a_python_builder_cannot_be_loaded(tmp_path):
    def build(inputs, outputs, stream):
        raise AssertionError("not stamped here")

    source = kavo.Network("python")
    CustomMetric(source, DynamicExpression(build), network_input(source, "p", [1]), network_input(source, "y", [1]),
                 MetricAggregation.SUM, display_name="Scripted")
    source.save(str(tmp_path / "model"))
    with pytest.raises(RuntimeError, match="^Saved network architecture: custom_metric 'Scripted' was made from a Python builder"):
        kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
