"""Metric values of placed networks against numpy, full and partial batches: padded rows carry
validity 0 and never count, whatever they hold."""

import numpy as np
import pytest
from metric_helpers import binary_accuracy, cpu_tensor, evaluate, metric_value, network_input, physical_batch

import kavo
from kavo import DataType, MetricAggregation
from kavo.layers import NetworkOutput
from kavo.losses import LabelType
from kavo.metrics import BinaryAccuracy, CategoricalAccuracy, LossFormula, LossMetric, Max, Mean, Min, Sum, WeightedMean

F32 = DataType.fp32
BATCH = 6


def rng(seed=0):
    return np.random.default_rng(seed)


# ---------------------------------------------------------------- binary accuracy


def test_binary_accuracy_counts_only_valid_rows_and_the_threshold_as_class_one():
    p = np.array([[0.5], [0.2], [0.9], [0.9]])
    y = np.array([[1], [0], [0], [1]])
    inputs = {"p": ([1], F32), "y": ([1], F32)}
    assert metric_value(BinaryAccuracy, inputs, {"p": p, "y": y}, valid=3) == pytest.approx(2 / 3)
    assert metric_value(BinaryAccuracy, inputs, {"p": p, "y": y}) == pytest.approx(0.75)


@pytest.mark.parametrize("predictions_type", [F32, DataType.fp16])
@pytest.mark.parametrize("labels_type", [DataType.uint8, DataType.uint32, DataType.int32, DataType.fp16, F32])
def test_binary_accuracy_label_types(predictions_type, labels_type):
    p = rng(1).random((BATCH, 1))
    y = np.array([[0], [1], [1], [0], [2], [1]])  # a label other than 0 or 1 is never right
    if labels_type is DataType.int32:
        y[5] = -1
    value = metric_value(BinaryAccuracy, {"p": ([1], predictions_type), "y": ([1], labels_type)},
                         {"p": (p, predictions_type), "y": (y, labels_type)}, valid=5)
    assert value == pytest.approx(binary_accuracy(p.astype(np.float16) if predictions_type is DataType.fp16 else p, y, 5))


@pytest.mark.parametrize("labels_type, check", [
    (DataType.int64, "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16"),
    (DataType.bool, "labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16"),
])
def test_binary_accuracy_refuses_label_types_when_placed(labels_type, check):
    network = kavo.Network("binary")
    metric = BinaryAccuracy(network, network_input(network, "p", [1]), network_input(network, "y", [1], labels_type))
    NetworkOutput(network, "accuracy", metric.get_metric(), F32)
    with pytest.raises(RuntimeError, match="^Kavo check failed: " + check.replace("|", r"\|")):
        network.place(batch_size=4)


def test_metrics_need_a_gpu_placement():
    network = kavo.Network("host")
    BinaryAccuracy(network, network_input(network, "p", [1]), network_input(network, "y", [1]))
    with pytest.raises(RuntimeError, match=r"^Kavo check failed: this->featureInput.value\(\).getPlacement\(\).getMemDevice\(\) == "
                                           r"TensorPlacement::MemDevices::GPU"):
        network.place(batch_size=4, forced_devices=[-1])


# ---------------------------------------------------------------- categorical accuracy


def categorical_accuracy(p, label_classes, valid):
    return float(np.mean(np.argmax(p[:valid], axis=1) == label_classes[:valid]))


@pytest.mark.parametrize("valid", [BATCH, 4, 1])
@pytest.mark.parametrize("labels_type", [DataType.uint8, DataType.uint16, DataType.uint32])
def test_categorical_accuracy_with_class_indices(valid, labels_type):
    p = rng(2).standard_normal((BATCH, 5))
    ids = np.argmax(p, axis=1)
    ids[[1, 3]] = (ids[[1, 3]] + 1) % 5
    ids[5] = 9  # outside the classes: never right
    value = metric_value(CategoricalAccuracy, {"p": ([5], F32), "y": ([1], labels_type)}, {"p": p, "y": (ids[:, None], labels_type)},
                         valid=valid, label_type=LabelType.index, num_classes=5)
    assert value == pytest.approx(categorical_accuracy(p, ids, valid))


@pytest.mark.parametrize("valid", [BATCH, 3])
def test_categorical_accuracy_with_one_hot_labels(valid):
    p = rng(3).standard_normal((BATCH, 4))
    classes = np.array([0, 1, 2, 3, 0, 1])
    one_hot = np.eye(4)[classes]
    padded = p.copy()
    padded[valid:] = np.nan
    value = metric_value(CategoricalAccuracy, {"p": ([4], F32), "y": ([4], F32)}, {"p": padded, "y": one_hot}, valid=valid,
                         label_type=LabelType.one_hot)
    assert value == pytest.approx(categorical_accuracy(p, classes, valid))


# ---------------------------------------------------------------- reductions


def reference(kind, values, valid, weights=None):
    v = np.asarray(values, np.float64)[:valid]
    if kind is Mean:
        return v.mean()
    if kind is Sum:
        return v.sum()
    if kind is Min:
        return v.min()
    if kind is Max:
        return v.max()
    w = np.asarray(weights, np.float64)[:valid]
    return (v * w).sum() / w.sum()


@pytest.mark.parametrize("kind", [Mean, Sum, Min, Max])
@pytest.mark.parametrize("shape", [(1,), (3,), (2, 3)])
@pytest.mark.parametrize("valid", [BATCH, 2])
def test_reductions_over_the_valid_rows(kind, shape, valid):
    values = rng(4).standard_normal((BATCH,) + shape)
    padded = values.copy()
    padded[valid:] = [np.inf, -np.inf, np.nan][valid % 3] if valid < BATCH else padded[valid:]
    value = metric_value(kind, {"v": (shape, F32)}, {"v": padded}, valid=valid)
    assert value == pytest.approx(reference(kind, values, valid), rel=1e-5, abs=1e-6)


def test_min_ignores_masked_rows():
    values = np.array([[5.0], [7.0], [-100.0], [-100.0]])
    assert metric_value(Min, {"v": ([1], F32)}, {"v": values}, valid=2) == 5.0
    assert metric_value(Max, {"v": ([1], F32)}, {"v": -values}, valid=2) == -5.0


def test_mean_averages_the_elements_of_the_valid_rows():
    values = np.arange(12.0).reshape(4, 3)
    assert metric_value(Mean, {"v": ([3], F32)}, {"v": values}, valid=2) == pytest.approx(values[:2].mean())


@pytest.mark.parametrize("data_type", [DataType.fp16, DataType.bf16])
def test_reductions_of_16_bit_values_compute_in_fp32(data_type):
    values = np.array([[1.5], [2.25], [1000.0], [3.0]])
    assert metric_value(Sum, {"v": ([1], data_type)}, {"v": (values, data_type)}, valid=3) == pytest.approx(1003.75)


@pytest.mark.parametrize("valid", [BATCH, 4])
def test_weighted_mean(valid):
    values = rng(5).standard_normal((BATCH, 2))
    weights = rng(6).random((BATCH, 2)) + 0.1
    padded = weights.copy()
    padded[valid:] = np.nan
    value = metric_value(WeightedMean, {"v": ([2], F32), "w": ([2], F32)}, {"v": values, "w": padded}, valid=valid)
    assert value == pytest.approx(reference(WeightedMean, values, valid, weights), rel=1e-5)


# ---------------------------------------------------------------- loss formulas


def loss_reference(formula, p, y, valid, epsilon=1e-4, max_magnitude=1000.0):
    p, y = p[:valid].astype(np.float64), y[:valid].astype(np.float64)
    if formula is LossFormula.mean_squared_error:
        return ((p - y) ** 2).mean()
    if formula is LossFormula.mean_absolute_error:
        return np.abs(p - y).mean()
    return np.minimum(100.0 * np.abs(p - y) / np.maximum(np.abs(y), epsilon), max_magnitude).mean()


@pytest.mark.parametrize("formula", list(LossFormula))
@pytest.mark.parametrize("valid", [BATCH, 3])
def test_loss_formulas(formula, valid):
    p = rng(7).standard_normal((BATCH, 3))
    y = rng(8).standard_normal((BATCH, 3))
    y[0, 0] = 0.0  # a zero label: the percentage error is capped
    padded = p.copy()
    padded[valid:] = np.nan
    value = metric_value(LossMetric, {"p": ([3], F32), "y": ([3], F32)}, {"p": padded, "y": y}, valid=valid, formula=formula)
    assert value == pytest.approx(loss_reference(formula, p, y, valid), rel=1e-5)


def test_percentage_error_settings():
    p = np.array([[1.0], [3.0], [0.5], [2.0]])
    y = np.array([[0.0], [1.0], [0.25], [2.0]])
    value = metric_value(LossMetric, {"p": ([1], F32), "y": ([1], F32)}, {"p": p, "y": y}, formula=LossFormula.mean_absolute_percentage_error,
                         epsilon=0.5, max_magnitude=150.0)
    assert value == pytest.approx(loss_reference(LossFormula.mean_absolute_percentage_error, p, y, 4, 0.5, 150.0))


# ---------------------------------------------------------------- metrics inside networks


def test_metrics_share_their_inputs_with_other_consumers():
    network = kavo.Network("shared")
    v = network_input(network, "v", [3])
    NetworkOutput(network, "v_out", v, F32)
    for name, cls in (("mean", Mean), ("max", Max)):
        NetworkOutput(network, name, cls(network, v).get_metric(), F32)
    values = rng(9).standard_normal((4, 3))
    outputs = evaluate(network.place(batch_size=4), {"v": values}, valid=3)
    np.testing.assert_allclose(outputs["v_out"], values.astype(np.float32))
    assert outputs["mean"][0] == pytest.approx(values[:3].mean(), rel=1e-5)
    assert outputs["max"][0] == pytest.approx(values[:3].max())


def test_metrics_compute_on_every_stamp():
    network = kavo.Network("stamps")
    v = network_input(network, "v", [2])
    NetworkOutput(network, "sum", Sum(network, v).get_metric(), F32)
    placed = network.place(batch_size=3, forced_devices=[0, 1])
    for stamp in range(2):
        values = rng(stamp).standard_normal((3, 2))
        outputs = kavo._kavo._testing.evaluate(placed, {"v": cpu_tensor(values)}, 2, stamp)
        assert outputs["sum"].numpy()[0] == pytest.approx(values[:2].sum(), rel=1e-5)


def test_a_metric_consumed_by_nothing_leaves_inference_unchanged():
    network = kavo.Network("unused")
    v = network_input(network, "v", [2])
    NetworkOutput(network, "v_out", v, F32)
    Mean(network, v)
    BinaryAccuracy(network, network_input(network, "p", [1]), network_input(network, "y", [1]))
    for inference_only in (False, True):
        placed = network.place(batch_size=2, inference_only=inference_only)
        values = np.array([[1.0, 2.0], [3.0, 4.0]])
        result = placed.infer(physical_batch({"v": values, "p": np.zeros((2, 1)), "y": np.zeros((2, 1))}))
        np.testing.assert_allclose(result["v_out"].numpy(), values)


def test_binary_accuracy_placed_for_inference_still_reports():
    network = kavo.Network("inference")
    metric = BinaryAccuracy(network, network_input(network, "p", [1]), network_input(network, "y", [1]))
    NetworkOutput(network, "accuracy", metric.get_metric(), F32)
    placed = network.place(batch_size=2, inference_only=True)
    result = placed.infer(physical_batch({"p": np.array([[0.7], [0.1]]), "y": np.array([[1.0], [1.0]])}))
    assert result["accuracy"].numpy()[0] == 0.5


def test_metrics_report_in_a_training_pass_and_send_no_error_back():
    from kavo.initializers import UniformRandom
    from kavo.layers import FullyConnected
    from kavo.losses import BinaryCrossEntropy
    from network_helpers import parameter_gradient, parameter_value, train_step

    def model(with_metrics):
        network = kavo.Network("train")
        x = network_input(network, "x", [3])
        labels = network_input(network, "labels", [1])
        kavo._kavo._testing.set_parameter_initialization_seed(network, 11)
        layer = FullyConnected(network, x, 1, activation=None, weights_initializer=UniformRandom(-0.5, 0.5))
        logits = layer.get_feature_output()
        BinaryCrossEntropy(network, logits, labels)
        if with_metrics:
            NetworkOutput(network, "accuracy", BinaryAccuracy(network, logits, labels).get_metric(), F32)
            NetworkOutput(network, "mean_logit", Mean(network, logits).get_metric(), F32)
        return layer, network.place(batch_size=4)

    x = rng(10).standard_normal((4, 3))
    labels = np.array([[1.0], [0.0], [1.0], [0.0]])
    gradients = []
    for with_metrics in (False, True):
        layer, placed = model(with_metrics)
        logits = x @ parameter_value(layer, placed, "weights") + parameter_value(layer, placed, "biases")
        outputs = train_step(placed, {"x": x, "labels": labels}, num_valid_examples=3)
        gradients.append(parameter_gradient(layer, placed, "weights"))
    np.testing.assert_allclose(gradients[1], gradients[0], rtol=1e-6)
    assert outputs["accuracy"][0] == pytest.approx(binary_accuracy(logits, labels, 3))
    assert outputs["mean_logit"][0] == pytest.approx(logits[:3].mean(), rel=1e-5)


def test_reductions_placed_for_inference_skip_their_physical_checks():
    network = kavo.Network("host")
    v = network_input(network, "v", [2])
    NetworkOutput(network, "v_out", v, F32)
    NetworkOutput(network, "sum", Sum(network, v).get_feature_output(), F32)
    placed = network.place(batch_size=2, inference_only=True, forced_devices=[-1])
    values = np.array([[1.0, 2.0], [3.0, 4.0]])
    result = placed.infer(physical_batch({"v": values}))
    np.testing.assert_allclose(result["v_out"].numpy(), values)
    # A reduction placed for inference makes no value, so its network output reports none.
    assert list(result) == ["v_out"]
    with pytest.raises(RuntimeError, match=r"^Kavo check failed: featureInput.value\(\).getPlacement\(\).getMemDevice\(\) == "
                                           r"TensorPlacement::MemDevices::GPU at "):
        network.place(batch_size=2, forced_devices=[-1])
