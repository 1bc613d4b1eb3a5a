"""kavo.metrics: the module frame, constructor signatures and docstrings, every construction check
with its exact message, and refused constructions that leave the network unchanged."""

import json
import re

import pytest
from metric_helpers import layer_count, network_input

import kavo
from kavo import DataType, MetricAggregation
from kavo.losses import LabelType
from kavo.metrics import (BinaryAccuracy, CategoricalAccuracy, CustomMetric, LossFormula, LossMetric, Max, Mean, Metric, Min, Sum,
                          WeightedMean)
from kavo.physical import DynamicExpression, ExpressionDefinition
from kavo.physical import Expression as E

F32 = DataType.fp32
NET, TENSOR = "kavo.Network", "kavo.Tensor"


@pytest.fixture
def net():
    return kavo.Network("metrics")


def tensor(net, shape, data_type=F32, name=None):
    tensor.count = getattr(tensor, "count", 0) + 1
    return network_input(net, name or f"input{tensor.count}", shape, data_type)


def accuracy_expression():
    p, y = E.input("predictions"), E.input("labels")
    outputs = kavo.physical.outputs({"metric": E.reduce_mean(E.abs(p - y), squeeze=True)})
    return DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(outputs))


# ---------------------------------------------------------------- module frame


def test_module_and_registration_order():
    assert kavo.metrics.__doc__ == "Kavo metrics"
    names = [name for name in vars(kavo.metrics) if not name.startswith("_")]
    assert names == ["Metric", "BinaryAccuracy", "CategoricalAccuracy", "CustomMetric", "Mean", "Sum", "Min", "Max", "WeightedMean",
                     "LossFormula", "LossMetric"]
    for name in names:
        assert getattr(kavo.metrics, name).__module__ == "kavo.metrics"
    assert {member.name: member.value for member in LossFormula} == {
        "mean_squared_error": 1, "mean_absolute_error": 2, "mean_absolute_percentage_error": 3}


def test_metric_base_cannot_be_constructed():
    assert Metric.__bases__ == (object,)
    for cls in (BinaryAccuracy, CategoricalAccuracy, CustomMetric, Mean, Sum, Min, Max, WeightedMean, LossMetric):
        assert cls.__bases__ == (Metric,)
    with pytest.raises(TypeError):
        Metric()


def test_reserved_names():
    assert kavo.BATCH_VALIDITY_MASK_NAME == "__kavo_batch_validity_mask"
    assert kavo.METRIC_AGGREGATION_NUMERATOR_NAME == "__kavo_metric_aggregation_numerator"
    assert kavo.METRIC_AGGREGATION_DENOMINATOR_NAME == "__kavo_metric_aggregation_denominator"


def parameters_of(function):
    ((text, doc, defaults),) = function.__nb_signature__
    assert text.startswith("def __init__(self, ") and text.endswith(") -> None")
    return re.findall(r"(\w+): ([\w.| ]+?)(?: = \\\d+)?(?:,|\) ->)", text), defaults, doc


@pytest.mark.parametrize("cls, parameters, defaults, doc", [
    (BinaryAccuracy, [("network", NET), ("predictions", TENSOR), ("labels", TENSOR)], None, "Construct a Binary Accuracy metric."),
    (CategoricalAccuracy, [("network", NET), ("predictions", TENSOR), ("labels", TENSOR),
                           ("label_type", "kavo.losses.LabelType"), ("num_classes", "int | None")], (None,),
     "Construct a Categorical Accuracy metric."),
    (CustomMetric, [("network", NET), ("expression", "kavo.physical.DynamicExpression"), ("predictions", TENSOR), ("labels", TENSOR),
                    ("aggregation", "kavo.MetricAggregation"), ("predictions_name", "str"), ("labels_name", "str"),
                    ("metric_name", "str"), ("display_name", "str"), ("uses_batch_validity", "bool")],
     ("predictions", "labels", "metric", "Metric", False), "Construct an expression-backed CustomMetric."),
    (Mean, [("network", NET), ("values", TENSOR)], None, "Construct a Mean metric over a values tensor."),
    (Sum, [("network", NET), ("values", TENSOR)], None, "Construct a Sum metric over a values tensor."),
    (Min, [("network", NET), ("values", TENSOR)], None, "Construct a Min metric over a values tensor."),
    (Max, [("network", NET), ("values", TENSOR)], None, "Construct a Max metric over a values tensor."),
    (WeightedMean, [("network", NET), ("values", TENSOR), ("weights", TENSOR)], None,
     "Construct a WeightedMean metric over values and weights tensors."),
    (LossMetric, [("network", NET), ("predictions", TENSOR), ("labels", TENSOR), ("formula", "kavo.metrics.LossFormula"),
                  ("epsilon", "float | None"), ("max_magnitude", "float | None"), ("display_name", "str | None")],
     (LossFormula.mean_squared_error, None, None, None), "Track a loss formula as a forward-only metric."),
])
def test_constructor_signatures_and_docstrings(cls, parameters, defaults, doc):
    assert parameters_of(cls.__init__) == (parameters, defaults, doc)


@pytest.mark.parametrize("cls, name", [(BinaryAccuracy, "Binary Accuracy"), (CategoricalAccuracy, "Categorical Accuracy")])
def test_accuracy_class_docstrings(cls, name):
    assert cls.__doc__ == (f"\n{name} metric.\n\nParameters\n----------\nnetwork : kavo.Network\npredictions : kavo.Tensor\n"
                           "labels : kavo.Tensor\n")


def test_custom_metric_docstring_carries_the_statistics_conventions():
    doc = CustomMetric.__doc__
    assert doc.startswith("\nExpression-backed custom metric.\n\nParameters\n----------\n")
    lines = doc.split("\n")
    for parameter in ["network : kavo.Network", "expression : kavo.physical.DynamicExpression", "predictions : kavo.Tensor",
                      "labels : kavo.Tensor", "aggregation : kavo.MetricAggregation",
                      'predictions_name : str, default "predictions"', 'labels_name : str, default "labels"',
                      'metric_name : str, default "metric"', 'display_name : str, default "Metric"',
                      "uses_batch_validity : bool, default False"]:
        assert parameter in lines
    notes = " ".join(line.strip() for line in lines if line.startswith("    "))
    assert "kavo.METRIC_AGGREGATION_NUMERATOR_NAME" in notes and "kavo.METRIC_AGGREGATION_DENOMINATOR_NAME" in notes
    assert '"__kavo_batch_validity_mask"' in notes and "prefix-mask" in notes
    for cls in (Mean, Sum, Min, Max, WeightedMean):
        assert cls.__doc__ is None


# ---------------------------------------------------------------- the common metric surface


@pytest.mark.parametrize("make, aggregation", [
    (lambda net, a, b: BinaryAccuracy(net, a, b), MetricAggregation.MEAN_BY_EXAMPLE),
    (lambda net, a, b: Mean(net, a), MetricAggregation.MEAN_BY_EXAMPLE),
    (lambda net, a, b: Sum(net, a), MetricAggregation.SUM),
    (lambda net, a, b: Min(net, a), MetricAggregation.MIN),
    (lambda net, a, b: Max(net, a), MetricAggregation.MAX),
    (lambda net, a, b: WeightedMean(net, a, b), MetricAggregation.RATIO),
    (lambda net, a, b: LossMetric(net, a, b), MetricAggregation.MEAN_BY_EXAMPLE),
    (lambda net, a, b: CustomMetric(net, accuracy_expression(), a, b, MetricAggregation.SUM), MetricAggregation.SUM),
])
def test_metric_tensor_and_aggregation(net, make, aggregation):
    a, b = tensor(net, [1]), tensor(net, [1])
    metric = make(net, a, b)
    output = metric.get_metric()
    assert output.get_dimensions() == [1] and output.get_data_type() == F32
    assert output != a and output != b
    assert metric.get_feature_output() == output
    assert metric.aggregation == aggregation


def test_categorical_accuracy_aggregates_by_example(net):
    metric = CategoricalAccuracy(net, tensor(net, [4]), tensor(net, [1], DataType.uint8), LabelType.index, 4)
    assert metric.aggregation == MetricAggregation.MEAN_BY_EXAMPLE


def test_reduction_properties(net):
    values, weights = tensor(net, [3]), tensor(net, [3])
    mean = Mean(net, values)
    assert mean.values == values and mean.get_metric() != values
    weighted = WeightedMean(net, values, weights)
    assert weighted.values == values and weighted.weights == weights


def test_architecture_descriptions(net):
    values = tensor(net, [2, 3])
    Max(net, values)
    layers = json.loads(net.get_architecture_json())["layers"]
    assert layers[-1]["layer_type"] == "max" and layers[-1]["aggregation"] == "MAX"
    assert layers[-1]["factory"] == "metric" and layers[-1]["version"] == "1.0.0"
    assert layers[-1]["values"]["dimensions"] == [2, 3] and layers[-1]["metric"]["dimensions"] == [1]


# ---------------------------------------------------------------- construction checks


def fails_check(text):
    return pytest.raises(RuntimeError, match="^Kavo check failed: " + re.escape(text) + " at ")


@pytest.mark.parametrize("case, check", [
    ("same", "_predictions.value() != _labels.value()"),
    ("wide predictions", "predictionDimensions.size() == 1 && predictionDimensions[0] == 1"),
    ("wide labels", "labelDimensions.size() == 1 && labelDimensions[0] == 1"),
])
def test_binary_accuracy_checks(net, case, check):
    p = tensor(net, [2] if case == "wide predictions" else [1])
    y = p if case == "same" else tensor(net, [2] if case == "wide labels" else [1])
    before = layer_count(net)
    with fails_check(check):
        BinaryAccuracy(net, p, y)
    assert layer_count(net) == before


CATEGORICAL_VALUE_ERRORS = [
    ([3, 4], [3], LabelType.one_hot, None,
     "CategoricalAccuracy instance: one_hot predictions must have 1 dimension but tensor format is DataType fp32\nDimensions [3 4]\n"),
    ([3], [3, 1], LabelType.one_hot, None,
     "CategoricalAccuracy instance: one_hot labels must have 1 dimension but tensor format is DataType fp32\nDimensions [3 1]\n"),
    ([10], [10], LabelType.one_hot, 0,
     "CategoricalAccuracy instance: mismatch between num_classes 0 and predictions tensor size 10. Either set num_classes to "
     "match, don't pass num_classes, or fix your predictions tensor."),
    ([10], [10], LabelType.one_hot, 9,
     "CategoricalAccuracy instance: mismatch between num_classes 9 and predictions tensor size 10. Either set num_classes to "
     "match, don't pass num_classes, or fix your predictions tensor."),
    ([10], [12], LabelType.one_hot, None,
     "CategoricalAccuracy instance: mismatch between predictions size 10 and labels tensor size 12"),
    ([10], [2], LabelType.index, None,
     "CategoricalAccuracy instance: label_type set to LabelType.index but num_classes is None. You must pass num_classes in this "
     "case."),
    ([10], [1], LabelType.index, -3,
     "CategoricalAccuracy instance: num_classes must be a positive integer when using index labels. You passed num_classes == -3"),
    ([10], [2], LabelType.index, 10,
     "CategoricalAccuracy instance: labels tensor is not sized right. label tensor is DataType uint8\nDimensions [2]\n. labels must "
     "be a 1 dimensional tensor of size 1. since label_type == index"),
]


@pytest.mark.parametrize("predictions, labels, label_type, num_classes, message", CATEGORICAL_VALUE_ERRORS)
def test_categorical_accuracy_value_errors(net, predictions, labels, label_type, num_classes, message):
    labels_type = DataType.uint8 if label_type is LabelType.index else F32
    p, y = tensor(net, predictions), tensor(net, labels, labels_type)
    before = layer_count(net)
    with pytest.raises(ValueError) as raised:
        CategoricalAccuracy(net, p, y, label_type, num_classes)
    assert str(raised.value) == message
    assert layer_count(net) == before


@pytest.mark.parametrize("predictions, labels, labels_type, label_type, num_classes, check", [
    ([10], [1], DataType.uint8, LabelType.index, 1, "numClasses > 1"),
    ([12], [1], DataType.uint8, LabelType.index, 10, "predictionDimensions.size() == 1 && predictionDimensions[0] == _numClasses.value()"),
    ([10], [1], DataType.int32, LabelType.index, 10,
     "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 || labelsDataType == DataType::UINT32"),
    ([1], [1], F32, LabelType.one_hot, None, "labelDimensions.size() == 1 && labelDimensions[0] > 1"),
])
def test_categorical_accuracy_builder_checks(net, predictions, labels, labels_type, label_type, num_classes, check):
    p, y = tensor(net, predictions), tensor(net, labels, labels_type)
    before = layer_count(net)
    with fails_check(check):
        CategoricalAccuracy(net, p, y, label_type, num_classes)
    assert layer_count(net) == before


def test_categorical_accuracy_takes_the_class_count_from_one_hot_predictions(net):
    p, y = tensor(net, [7]), tensor(net, [7])
    CategoricalAccuracy(net, p, y, LabelType.one_hot)
    description = json.loads(net.get_architecture_json())["layers"][-1]
    assert description["num_classes"] == 7 and description["label_type"] == "one_hot"


def test_categorical_accuracy_refuses_the_same_tensor_twice(net):
    p = tensor(net, [3])
    with fails_check("_predictions.value() != _labels.value()"):
        CategoricalAccuracy(net, p, p, LabelType.one_hot)


def reduction_message(kind, argument, type_name):
    return (f"Unsupported {kind} {argument} dtype: {type_name}. Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32. "
            "Reduction metric arithmetic and output use fp32.")


@pytest.mark.parametrize("cls", [Mean, Sum, Min, Max])
@pytest.mark.parametrize("data_type, name", [(DataType.int32, "int32"), (DataType.fp64, "fp64"), (DataType.uint8, "uint8")])
def test_reduction_metrics_refuse_unsupported_types(net, cls, data_type, name):
    values = tensor(net, [3], data_type)
    before = layer_count(net)
    with pytest.raises(RuntimeError) as raised:
        cls(net, values)
    assert str(raised.value) == reduction_message(cls.__name__, "values", name)
    assert layer_count(net) == before


@pytest.mark.parametrize("data_type", [DataType.fp8_e4m3, DataType.fp8_e5m2, DataType.fp16, DataType.bf16, F32])
def test_reduction_metrics_accept_the_float_types(net, data_type):
    values = tensor(net, [3], data_type)
    before = layer_count(net)
    metric = Sum(net, values)
    assert layer_count(net) == before + 1
    assert metric.get_metric().get_dimensions() == [1]


@pytest.mark.parametrize("values, weights, weights_type, failure", [
    ([4], [4], DataType.uint8, ("runtime", reduction_message("WeightedMean", "weights", "uint8"))),
    ([4], [2, 2], F32, ("check", "_values.value().getDimensions() == _weights.value().getDimensions()")),
    ([4], None, F32, ("check", "_values.value() != _weights.value()")),
])
def test_weighted_mean_checks(net, values, weights, weights_type, failure):
    v = tensor(net, values)
    w = v if weights is None else tensor(net, weights, weights_type)
    before = layer_count(net)
    kind, text = failure
    with (fails_check(text) if kind == "check" else pytest.raises(RuntimeError, match="^" + re.escape(text) + "$")):
        WeightedMean(net, v, w)
    assert layer_count(net) == before


def test_custom_metric_names_and_flags(net):
    p, y = tensor(net, [1]), tensor(net, [1])
    plain = CustomMetric(net, accuracy_expression(), p, y, MetricAggregation.MEAN_BY_EXAMPLE)
    assert (plain.predictions_name, plain.labels_name, plain.metric_name, plain.display_name, plain.uses_batch_validity) == (
        "predictions", "labels", "metric", "Metric", False)
    m = E.input(kavo.BATCH_VALIDITY_MASK_NAME)
    outputs = kavo.physical.outputs({"acc": E.reduce_sum(E.input("yp") * m, squeeze=True) + E.reduce_sum(E.input("yt"), squeeze=True)})
    named = CustomMetric(net, DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(outputs)), p, y,
                         MetricAggregation.SUM, predictions_name="yp", labels_name="yt", metric_name="acc", display_name="Acc",
                         uses_batch_validity=True)
    assert (named.predictions_name, named.labels_name, named.metric_name, named.display_name, named.uses_batch_validity) == (
        "yp", "yt", "acc", "Acc", True)


@pytest.mark.parametrize("options", [{"uses_batch_validity": 1}, {"uses_batch_validity": None}, {"display_name": 3},
                                     {"predictions_name": b"p"}])
def test_custom_metric_arguments_convert_strictly(net, options):
    p, y = tensor(net, [1]), tensor(net, [1])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CustomMetric(net, accuracy_expression(), p, y, MetricAggregation.SUM, **options)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CustomMetric(net, accuracy_expression(), p, y, 0)


MASK = "__kavo_batch_validity_mask"


@pytest.mark.parametrize("names, aggregation, validity, message", [
    ({"predictions_name": "p"}, MetricAggregation.SUM, False,
     "CustomMetric: the expression's inputs {labels, predictions} do not match the metric's inputs {labels, p}."),
    ({}, MetricAggregation.SUM, True,
     "CustomMetric: the expression's inputs {labels, predictions} do not match the metric's inputs "
     "{__kavo_batch_validity_mask, labels, predictions}."),
    ({"metric_name": "score"}, MetricAggregation.SUM, False,
     "CustomMetric: the expression's outputs {metric} lack the metric output 'score'."),
    ({}, MetricAggregation.RATIO, False,
     "CustomMetric: a RATIO metric's expression must also produce the outputs __kavo_metric_aggregation_numerator and "
     "__kavo_metric_aggregation_denominator; its outputs are {metric}."),
    ({"labels_name": "predictions"}, MetricAggregation.SUM, False,
     "CustomMetric: the predictions and labels names must differ; both are 'predictions'."),
    ({"labels_name": MASK}, MetricAggregation.SUM, False,
     "CustomMetric: the labels name must not be the reserved name __kavo_batch_validity_mask."),
    ({"metric_name": ""}, MetricAggregation.SUM, False, "CustomMetric: the metric name must not be empty."),
])
def test_custom_metric_refuses_names_its_expression_contradicts(net, names, aggregation, validity, message):
    p, y = tensor(net, [1]), tensor(net, [1])
    before = layer_count(net)
    with pytest.raises(ValueError) as raised:
        CustomMetric(net, accuracy_expression(), p, y, aggregation, uses_batch_validity=validity, **names)
    assert str(raised.value) == message
    assert layer_count(net) == before


def test_custom_metric_refuses_the_same_tensor_twice(net):
    p = tensor(net, [1])
    with fails_check("_predictions.value() != _labels.value()"):
        CustomMetric(net, accuracy_expression(), p, p, MetricAggregation.SUM)


def test_loss_metric_defaults_and_properties(net):
    p, y = tensor(net, [3]), tensor(net, [3])
    metric = LossMetric(net, p, y)
    assert metric.formula == LossFormula.mean_squared_error and metric.display_name == "Mean Squared Error"
    assert metric.predictions == p and metric.labels == y
    assert LossMetric(net, p, y, LossFormula.mean_absolute_error).display_name == "Mean Absolute Error"
    assert LossMetric(net, p, y, LossFormula.mean_absolute_percentage_error).display_name == "Mean Absolute Percentage Error"
    assert LossMetric(net, p, y, display_name="Error").display_name == "Error"


def test_loss_metric_epsilon_is_used_only_by_the_percentage_error(net):
    p, y = tensor(net, [3]), tensor(net, [3])
    LossMetric(net, p, y, LossFormula.mean_absolute_error, epsilon=-1.0)
    mape = LossMetric(net, p, y, LossFormula.mean_absolute_percentage_error)
    description = json.loads(net.get_architecture_json())["layers"][-1]
    assert description["epsilon"] == pytest.approx(1e-4) and description["max_magnitude"] == 1000.0
    assert mape.formula == LossFormula.mean_absolute_percentage_error


@pytest.mark.parametrize("options, check", [
    ({"epsilon": -1.0}, "epsilon >= 0.0f"),
    ({"max_magnitude": float("nan")}, "maxMagnitude >= 0.0f"),
    ({"epsilon": float("nan")}, "epsilon >= 0.0f"),
])
def test_loss_metric_percentage_error_checks(net, options, check):
    p, y = tensor(net, [3]), tensor(net, [3])
    before = layer_count(net)
    with fails_check(check):
        LossMetric(net, p, y, LossFormula.mean_absolute_percentage_error, **options)
    assert layer_count(net) == before


@pytest.mark.parametrize("predictions, labels, labels_type, error, message", [
    ([3], None, F32, RuntimeError, None),
    ([3], [4], F32, ValueError, "LossMetric: predictions [3] and labels [4] must have the same dimensions."),
    ([3], [3], DataType.int32, RuntimeError,
     "Unsupported LossMetric labels dtype: int32. Supported dtypes are fp8_e4m3, fp8_e5m2, fp16, bf16, and fp32."),
])
def test_loss_metric_refusals_add_nothing(net, predictions, labels, labels_type, error, message):
    p = tensor(net, predictions)
    y = p if labels is None else tensor(net, labels, labels_type)
    before = layer_count(net)
    with (fails_check("_predictions.value() != _labels.value()") if message is None else pytest.raises(error) as raised):
        LossMetric(net, p, y)
    if message is not None:
        assert str(raised.value) == message
    assert layer_count(net) == before
