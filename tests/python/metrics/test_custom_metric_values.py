"""CustomMetric placed in networks: Python builders (called under the interpreter lock, also from
threads the interpreter does not know), expression definitions, ratio statistics, the validity
mask, and builds that do not yield a metric value."""

import threading

import numpy as np
import pytest
from metric_helpers import epoch, evaluate, network_input

import kavo
from kavo import DataType, MetricAggregation
from kavo.layers import NetworkOutput
from kavo.metrics import CustomMetric
from kavo.physical import DynamicExpression, DynamicExpressionBuild, ExpressionDefinition
from kavo.physical import Expression as E

F32 = DataType.fp32
MASK = "__kavo_batch_validity_mask"
BATCH = 4


def mean_absolute_error(p, y, m):
    return E.reduce_sum(E.abs(p - y) * m, squeeze=True) / E.reduce_sum(m, squeeze=True)


def python_builder(named_outputs, calls):
    """A builder of the given outputs over inputs "p", "y" and the mask; records its calls."""

    def build(inputs, outputs, stream):
        calls.append({"thread": threading.get_ident(), "inputs": {name: t.get_dimensions() for name, t in inputs.items()}})
        expressions = named_outputs(E.input("p"), E.input("y"), E.input(MASK))
        equation = kavo.physical.outputs(expressions).compile(stream.get_gpu_num())
        return DynamicExpressionBuild(equation, inputs, preallocated_outputs=outputs)

    return build


def custom_network(expression, aggregation=MetricAggregation.MEAN_BY_EXAMPLE, width=2, **options):
    network = kavo.Network("custom")
    p, y = network_input(network, "p", [width]), network_input(network, "y", [width])
    options = {"predictions_name": "p", "labels_name": "y", "uses_batch_validity": True, **options}
    metric = CustomMetric(network, expression, p, y, aggregation, **options)
    NetworkOutput(network, "metric", metric.get_metric(), F32)
    return network, metric


def data(seed=0, width=2):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((BATCH, width)), rng.standard_normal((BATCH, width))


@pytest.mark.parametrize("valid", [BATCH, 3])
def test_a_python_builder_is_stamped_with_the_named_inputs_and_the_mask(valid):
    calls = []
    network, _ = custom_network(DynamicExpression(python_builder(lambda p, y, m: {"metric": mean_absolute_error(p, y, m)}, calls)))
    placed = network.place(batch_size=BATCH)
    assert calls == [{"thread": calls[0]["thread"], "inputs": {"p": [BATCH, 2], "y": [BATCH, 2], MASK: [BATCH, 1]}}]
    p, y = data()
    padded = p.copy()
    padded[valid:] = 1e6  # this expression multiplies by the mask: padding must stay finite
    value = evaluate(placed, {"p": padded, "y": y}, valid)["metric"][0]
    assert value == pytest.approx(np.abs(p - y)[:valid].sum() / valid, rel=1e-5)
    assert len(calls) == 1  # built once per stamp, not per batch


def test_the_builder_runs_under_the_interpreter_lock_on_an_engine_thread():
    calls = []
    network, _ = custom_network(DynamicExpression(python_builder(lambda p, y, m: {"metric": mean_absolute_error(p, y, m)}, calls)))
    placed = kavo._kavo._testing.place_on_engine_thread(network, BATCH)
    assert len(calls) == 1 and calls[0]["thread"] != threading.get_ident()
    p, y = data(1)
    assert evaluate(placed, {"p": p, "y": y})["metric"][0] == pytest.approx(np.abs(p - y).mean() * 2, rel=1e-5)


def test_a_failing_builder_fails_the_placement_with_its_own_error():
    def build(inputs, outputs, stream):
        raise ValueError("this metric needs labels of rank 3")

    network, _ = custom_network(DynamicExpression(build))
    for place in (lambda: network.place(batch_size=BATCH), lambda: kavo._kavo._testing.place_on_engine_thread(network, BATCH)):
        with pytest.raises(ValueError, match="^this metric needs labels of rank 3$"):
            place()


def test_a_definition_backed_ratio_metric():
    p, y, m = E.input("p"), E.input("y"), E.input(MASK)
    numerator = E.reduce_sum(E.where(E.greater_than(p, y), 1.0, 0.0) * m, squeeze=True)
    denominator = E.reduce_sum(m, squeeze=True) * 2.0
    outputs = kavo.physical.outputs({"share": numerator / denominator, kavo.METRIC_AGGREGATION_NUMERATOR_NAME: numerator,
                                     kavo.METRIC_AGGREGATION_DENOMINATOR_NAME: denominator})
    expression = DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(outputs))
    network, metric = custom_network(expression, MetricAggregation.RATIO, metric_name="share", display_name="Share")
    placed = network.place(batch_size=BATCH)
    batches = [data(seed) for seed in range(3)]
    valid = [BATCH, BATCH, 1]
    result = epoch(placed, metric, [({"p": bp, "y": by}, v) for (bp, by), v in zip(batches, valid)])
    greater = np.concatenate([(bp > by)[:v] for (bp, by), v in zip(batches, valid)])
    assert result["value"] == pytest.approx(greater.mean())
    assert [batch["denominator"] for batch in result["batches"]] == [8.0, 8.0, 2.0]
    # The ratio statistics never become network outputs.
    assert set(evaluate(placed, {"p": batches[0][0], "y": batches[0][1]})) == {"metric"}


def test_without_batch_validity_the_expression_sees_every_row():
    def error(p, y):
        return E.reduce_mean(E.abs(p - y), squeeze=True)

    outputs = kavo.physical.outputs({"metric": error(E.input("predictions"), E.input("labels"))})
    network = kavo.Network("plain")
    p, y = network_input(network, "p", [2]), network_input(network, "y", [2])
    metric = CustomMetric(network, DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(outputs)), p, y,
                          MetricAggregation.SUM)
    NetworkOutput(network, "metric", metric.get_metric(), F32)
    pv, yv = data(4)
    value = evaluate(network.place(batch_size=BATCH), {"p": pv, "y": yv}, 2)["metric"][0]
    assert value == pytest.approx(np.abs(pv - yv).mean(), rel=1e-5)


@pytest.mark.parametrize("named_outputs, aggregation, message", [
    (lambda p, y, m: {"score": mean_absolute_error(p, y, m)}, MetricAggregation.SUM,
     "CustomMetric 'Metric': its expression produces the outputs {score}, but no metric output 'metric'."),
    (lambda p, y, m: {"metric": E.abs(p - y) * m}, MetricAggregation.SUM,
     "CustomMetric 'Metric': the metric output 'metric' must hold one fp32 value per batch, but the expression makes it "
     "fp32 [4 2]."),
    (lambda p, y, m: {"metric": mean_absolute_error(p, y, m)}, MetricAggregation.RATIO,
     "CustomMetric 'Metric': its expression produces the outputs {metric}, but no ratio numerator output "
     "'__kavo_metric_aggregation_numerator'."),
    (lambda p, y, m: {"metric": E.reduce_sum((p + y) * m, squeeze=True, output_dtype=DataType.fp16)}, MetricAggregation.SUM,
     "CustomMetric 'Metric': the metric output 'metric' must hold one fp32 value per batch, but the expression makes it "
     "fp16 [1]."),
])
def test_builds_that_yield_no_metric_value_fail_the_placement(named_outputs, aggregation, message):
    network, _ = custom_network(DynamicExpression(python_builder(named_outputs, [])), aggregation)
    with pytest.raises(RuntimeError) as raised:
        network.place(batch_size=BATCH)
    assert str(raised.value) == message


def test_a_one_element_output_of_another_shape_is_the_metric_value():
    named = lambda p, y, m: {"metric": E.reduce_sum((p - y) * m, squeeze=False)}  # [1, 1]
    network, _ = custom_network(DynamicExpression(python_builder(named, [])), MetricAggregation.SUM)
    pv, yv = data(5)
    value = evaluate(network.place(batch_size=BATCH), {"p": pv, "y": yv}, 3)["metric"][0]
    assert value == pytest.approx((pv - yv)[:3].sum(), rel=1e-5)
