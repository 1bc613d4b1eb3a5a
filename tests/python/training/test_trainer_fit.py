"""Trainer.fit end to end: learning, the statistics it reports against numpy, populations, input
bindings, repeated fits, new recipes and the statistics lines."""

import re

import numpy as np
import pytest

import kavo
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import NetworkInput
from kavo.training import DatasetInputBindings, Trainer, TrainingEventPhase
from network_helpers import cpu_tensor, parameter_value
from training_helpers import Classifier, accuracy, blobs, cross_entropy, predict, recipe, trainer

X, LABELS = blobs(240)


@pytest.fixture(scope="module")
def fitted():
    """A classifier fitted for six epochs, with the result of its first epoch kept apart."""
    model = Classifier(accuracy=True)
    fitter = trainer(model, recipe(validate=70))  # 70 validation examples: the last batch is partial
    first = fitter.fit(1)
    rest = fitter.fit(5)
    return fitter, first, rest


def test_learns_a_separable_problem(fitted):
    fitter, first, rest = fitted
    assert rest.final_training_loss < 0.5 * first.final_training_loss
    measured = accuracy(predict(fitter, X[160:230]), LABELS[160:230])
    assert measured >= 0.97
    # The metric's epoch value counts the 70 valid examples only (the last batch is partial).
    assert rest.final_validation_stats.metrics == {"categorical_accuracy": pytest.approx(measured, abs=1e-6)}
    assert rest.final_validation_stats.accuracy == pytest.approx(measured, abs=1e-6)
    assert first.final_training_stats.accuracy < rest.final_training_stats.accuracy
    assert rest.completed() and rest.status == "completed" and rest.result == "completed"


def test_validation_loss_is_the_cross_entropy_of_the_valid_examples(fitted):
    fitter, _, rest = fitted
    expected = cross_entropy(predict(fitter, X[160:230]), LABELS[160:230])
    assert rest.final_validation_loss == pytest.approx(expected, rel=1e-5)
    stats = rest.final_validation_stats
    assert stats.losses == {"sparse_categorical_cross_entropy": pytest.approx(expected, rel=1e-5)}
    assert (stats.phase, stats.validation_population, stats.is_default_validation_population) == (
        TrainingEventPhase.validate, "validate", True)
    assert (stats.samples_processed_in_epoch, stats.steps_per_epoch, stats.batch_size) == (70, 3, 32)


def test_statistics_count_epochs_and_steps(fitted):
    fitter, first, rest = fitted
    assert (first.completed_epoch, rest.completed_epoch, fitter.completed_training_epochs) == (1, 6, 6)
    train = rest.final_training_stats
    assert (train.phase, train.epoch, train.epochs, train.steps_per_epoch, train.step) == (TrainingEventPhase.train, 6, 6, 5, 25)
    assert (train.samples_processed_in_epoch, train.samples_processed, train.network_name, train.dataset_name) == (
        160, 800, "classifier", "dataset")
    assert rest.final_test_stats is None and rest.final_test_loss is None and rest.final_test_step is None
    assert rest.run_name == "classifier" and rest.ensemble_weight == 1.0 and rest.ensemble_group is None
    assert fitter.completed_training_elapsed_seconds > 0
    assert rest.exception_type == "" and rest.exception_message == ""


def test_partial_training_batches_weigh_their_valid_examples():
    """One epoch of batches 32+32+10 of a frozen model: the epoch figures are per-example means."""
    model = Classifier("frozen", accuracy=True)
    model.output.freeze_training()
    fitter = trainer(model, recipe(count=120, train=74, batch_size=32))
    result = fitter.fit(1)
    x, labels = blobs(120)
    logits = predict(fitter, x[:74])
    assert result.final_training_loss == pytest.approx(cross_entropy(logits, labels[:74]), rel=1e-5)
    measured = accuracy(logits, labels[:74])
    assert 0.05 < measured < 0.95
    assert result.final_training_stats.accuracy == pytest.approx(measured, abs=1e-6)


def test_loss_weight_scales_the_objective_but_not_the_named_loss():
    model = Classifier("weighted", loss_weight=2.5)
    model.output.freeze_training()
    fitter = trainer(model, recipe())
    stats = fitter.fit(1).final_validation_stats
    plain = cross_entropy(predict(fitter, X[160:]), LABELS[160:])
    assert stats.loss == pytest.approx(2.5 * plain, rel=1e-5)
    assert stats.losses["sparse_categorical_cross_entropy"] == pytest.approx(plain, rel=1e-5)


def test_explicit_test_population_and_several_validation_populations():
    x, labels = blobs(240)
    dataset = NumpyDataset({"x": x, "labels": labels})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 160),
                                    validation_indices={"near": ExampleIndexSet.contiguous(160, 30),
                                                        "far": ExampleIndexSet.contiguous(190, 20)},
                                    default_validation="near", test_indices=ExampleIndexSet.contiguous(210, 30))
    fitter = trainer(Classifier("populations"), TrainingData(dataset, manifest, BatchPolicy(16, random_seed=3)))
    result = fitter.fit(2)
    by_population = result.final_validation_stats_by_population
    assert list(by_population) == ["far", "near"]
    for name, (start, count) in {"near": (160, 30), "far": (190, 20)}.items():
        expected = cross_entropy(predict(fitter, x[start:start + count]), labels[start:start + count])
        assert by_population[name].loss == pytest.approx(expected, rel=1e-5)
        assert by_population[name].is_default_validation_population == (name == "near")
    assert result.final_validation_loss == pytest.approx(by_population["near"].loss)
    assert result.final_test_loss == pytest.approx(cross_entropy(predict(fitter, x[210:]), labels[210:]), rel=1e-5)
    assert result.final_test_stats.phase == TrainingEventPhase.test
    assert result.final_loss("validation") == result.final_loss("validate") == result.final_validation_loss


def test_prefetching_and_synchronous_fits_agree():
    """Same network name (same initial values), same seed: the worker thread changes nothing."""
    losses = []
    for synchronous in (False, True):
        fitter = trainer(Classifier("twin"), recipe(seed=5), debug_synchronous=synchronous, max_in_flight_batches=2)
        result = fitter.fit(3)
        losses.append((result.final_training_loss, result.final_validation_loss))
    assert losses[0] == losses[1]


def test_input_bindings_and_element_type_conversion():
    """Fields named differently and stored as fp64 feed the fp32 inputs of their bindings."""
    x, labels = blobs(240)
    dataset = NumpyDataset({"features": x.astype(np.float64), "classes": labels})
    model = Classifier("bound")
    bindings = DatasetInputBindings()
    assert len(bindings) == 0 and bindings.empty
    assert bindings.bind(model.x_input, dataset.field("features")) is bindings
    bindings.bind(model.labels_input, dataset.field("classes"))
    assert len(bindings) == 2 and not bindings.empty
    data = recipe(dataset=dataset)
    fitter = trainer(model, data, input_bindings=bindings)
    result = fitter.fit(3)
    assert result.final_validation_loss == pytest.approx(cross_entropy(predict(fitter, x[160:]), labels[160:]), rel=1e-5)
    with pytest.raises(ValueError, match="network input 'labels' is already bound to dataset field 'classes'"):
        bindings.bind(model.labels_input, dataset.field("features"))


def test_by_exact_name_and_missing_fields():
    model = Classifier("exact")
    x, labels = blobs(40)
    complete = NumpyDataset({"x": x, "labels": labels, "unused": x})
    assert len(DatasetInputBindings.by_exact_name(model.network, complete)) == 2
    partial = NumpyDataset({"x": x})
    with pytest.raises(ValueError, match=re.escape("network input 'labels' has no dataset field of the same name; the "
                                                   "dataset's fields are 'x'.")):
        DatasetInputBindings.by_exact_name(model.network, partial)
    data = recipe(count=40, train=30, dataset=partial)
    with pytest.raises(ValueError, match="network input 'labels' is fed by dataset field 'labels', which the dataset does "
                                         "not have"):
        trainer(model, data).fit(1)


def test_mismatched_field_shape_is_refused():
    model = Classifier("shapes")
    x, labels = blobs(40)
    dataset = NumpyDataset({"x": np.zeros((40, 5), np.float32), "labels": labels})
    with pytest.raises(ValueError, match=re.escape("dataset field 'x' holds fp32 [5] per example, but network input 'x' "
                                                   "takes fp32 [4]")):
        trainer(model, recipe(count=40, train=30, dataset=dataset)).fit(1)


def test_set_data_keeps_the_parameters_through_a_new_batch_size():
    model = Classifier("handoff")
    fitter = trainer(model, recipe(batch_size=32))
    fitter.fit(2)
    before = predict(fitter, X[160:])
    fitter.set_data(recipe(batch_size=20))
    result = fitter.fit(1, max_training_batches_per_epoch=0)
    after = predict(fitter, X[160:])
    np.testing.assert_allclose(after, before, rtol=1e-6, atol=1e-6)
    assert kavo._kavo._testing.trainer_placed_network(fitter).get_stamped_network(0).get_batch_size() == 20
    assert result.final_validation_loss == pytest.approx(cross_entropy(before, LABELS[160:]), rel=1e-5)
    with pytest.raises(TypeError):
        fitter.set_data(None)


def test_capped_epochs_train_that_many_batches():
    fitter = trainer(Classifier("capped"), recipe())
    result = fitter.fit(3, max_training_batches_per_epoch=2)
    assert (result.final_training_stats.steps_per_epoch, result.final_training_stats.step) == (2, 6)
    assert result.final_training_stats.samples_processed == 192


@pytest.mark.parametrize("color, escapes", [("never", False), ("always", True)])
def test_statistics_lines(capfd, color, escapes):
    fitter = trainer(Classifier("printing"), recipe(), stats_interval_s=0.0, stats_color=color)
    fitter.fit(1)
    out = capfd.readouterr().out
    plain = re.sub(r"\x1b\[[0-9;]*m", "", out)
    assert ("\x1b[" in out) == escapes
    lines = plain.strip().splitlines()
    assert re.fullmatch(r"\[printing\] train  epoch 1/1  batch 1/5  [0-9.]+ examples/s  loss [0-9.]+", lines[0])
    assert re.fullmatch(r"\[printing\] validate  epoch 1/1  [0-9.]+ examples/s  loss [0-9.]+", lines[-1])
    assert len(lines) == 6


def test_statistics_lines_wait_for_their_interval(capfd):
    fitter = trainer(Classifier("quiet"), recipe(), stats_interval_s=3600.0, stats_stderr_also=True, stats_color="never")
    fitter.fit(2)
    captured = capfd.readouterr()
    # Only the last epoch's summary: its train and validate lines, on both streams.
    assert [line.split("  ")[0] for line in captured.out.strip().splitlines()] == ["[quiet] train", "[quiet] validate"]
    assert captured.err == captured.out


def test_nothing_to_train_without_an_optimizer():
    model = Classifier("unoptimized")
    fitter = Trainer(network=model.network, data=recipe(), stats_interval_s=1e9)
    with pytest.raises(ValueError, match="no parameter of network 'unoptimized' has an optimizer"):
        fitter.fit(1)
    kavo.optimizers.Sgd(0.1, network=model.network)
    assert Trainer(network=model.network, data=recipe(), stats_interval_s=1e9).fit(1).completed()


def test_an_empty_training_population_is_refused():
    x, labels = blobs(20)
    dataset = NumpyDataset({"x": x, "labels": labels})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 0), validate_indices=ExampleIndexSet.contiguous(0, 20))
    fitter = trainer(Classifier("empty"), TrainingData(dataset, manifest, BatchPolicy(8)))
    with pytest.raises(ValueError, match="the training population of dataset 'dataset' is empty"):
        fitter.fit(1)


def test_save_model_without_a_fit():
    fitter = trainer(Classifier("unsaved"), recipe())
    with pytest.raises(RuntimeError, match="has not been fitted yet"):
        fitter.save_model("/tmp/never-written")


def test_saved_models_infer_as_the_trainer_does(tmp_path):
    directory = tmp_path / "saved"
    fitter = trainer(Classifier("saving"), recipe(), save_model_dir=directory)
    result = fitter.fit(2)
    assert (result.saved_model_dir, result.saved_model_network_name) == (str(directory), "saving")
    loaded = kavo.Network._load_from_path(str(directory), "restored")
    placed = loaded.place(32)
    probe = X[160:192]
    expected = predict(fitter, probe)
    outputs = placed.infer({"x": cpu_tensor(probe), "labels": cpu_tensor(np.zeros((32, 1)), kavo.DataType.uint32)})
    np.testing.assert_array_equal(outputs["logits"].numpy(), expected.astype(np.float32))
    # A second fit refuses to overwrite the directory; an explicit save may.
    with pytest.raises(RuntimeError, match="exists"):
        fitter.fit(1)
    fitter.save_model(bytes(directory), overwrite=True)
    with pytest.raises(ValueError, match="^directory must not be empty$"):
        fitter.save_model("")
    with pytest.raises(TypeError, match="^directory must be str, bytes, os.PathLike, or None$"):
        fitter.save_model(5)


def test_bindings_of_inputs_the_network_lacks_are_refused():
    x, labels = blobs(40)
    dataset = NumpyDataset({"x": x, "labels": labels})
    stranger = NetworkInput(kavo.Network("elsewhere"), "q", [4], kavo.DataType.fp32)
    bindings = DatasetInputBindings().bind(stranger, dataset.field("x"))
    fitter = trainer(Classifier("strict bindings"), recipe(count=40, train=30, dataset=dataset), input_bindings=bindings)
    with pytest.raises(ValueError, match="input_bindings bind network input 'q', which network 'strict bindings' does not have"):
        fitter.fit(1)


def test_reported_scalars_choose_what_lines_show(capfd):
    model = Classifier("scalars", accuracy=True)
    fitter = trainer(model, recipe(), stats_interval_s=3600.0, stats_color="never", scalar_tensors_to_report=["logits"])
    result = fitter.fit(1)
    lines = capfd.readouterr().out.strip().splitlines()
    assert all(" loss " not in line for line in lines)
    # The logits output is reported as a mean over the valid examples, next to the accuracy metric.
    logits = predict(fitter, X[160:])
    assert result.final_validation_stats.metrics["logits"] == pytest.approx(logits.mean(), rel=1e-4, abs=1e-6)
    assert "logits" in lines[-1] and "categorical_accuracy" in lines[-1]


def _step_sizes(fitter, model, fit):
    """What one fit of a single step moves each output weight by."""
    placed = kavo._kavo._testing.trainer_placed_network(fitter)
    before = parameter_value(model.output, placed, "weights")
    fit()
    return np.abs(parameter_value(model.output, placed, "weights") - before)


def test_reset_optimizers_gives_the_next_fit_fresh_adam_moments():
    """A fresh Adam's first step moves every weight by the learning rate (m/sqrt(v) = sign(g)); a
    warmed-up one does not. The request outlives a failed fit and is consumed by a completed one."""
    model = Classifier("reset optimizers")
    fitter = trainer(model, recipe(count=64, train=32, batch_size=32), optimizer=kavo.optimizers.Adam(0.05))
    fitter.fit(3)
    warm = _step_sizes(fitter, model, lambda: fitter.fit(1))
    assert not np.allclose(warm, 0.05, rtol=1e-3)

    model.network.reset_optimizers()

    def failing():
        with pytest.raises(ZeroDivisionError):
            fitter.fit(2, early_completion_policies=[kavo.training.EarlyCompletionPolicy(lambda *args: 1 / 0)])

    np.testing.assert_allclose(_step_sizes(fitter, model, failing), 0.05, rtol=1e-3)
    np.testing.assert_allclose(_step_sizes(fitter, model, lambda: fitter.fit(1)), 0.05, rtol=1e-3)
    assert not np.allclose(_step_sizes(fitter, model, lambda: fitter.fit(1)), 0.05, rtol=1e-3)


def test_full_batch_epochs_follow_gradient_descent():
    """One batch per epoch: each epoch is one Sgd step on the mean cross-entropy, replayed in numpy."""
    count, rate = 48, 0.2
    x, labels = blobs(64, seed=3)
    model = Classifier()
    fitter = trainer(model, recipe(count=64, train=count, batch_size=count, dataset=NumpyDataset({"x": x, "labels": labels})),
                     optimizer=kavo.optimizers.Sgd(rate))
    fitter.fit(1)
    placed = kavo._kavo._testing.trainer_placed_network(fitter)
    w, b = (parameter_value(model.output, placed, name) for name in ("weights", "biases"))
    xs, ys = x[:count].astype(np.float64), labels[:count, 0]
    for _ in range(4):
        logits = xs @ w + b
        p = np.exp(logits - logits.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        p[np.arange(count), ys] -= 1
        w, b = w - rate * xs.T @ p / count, b - rate * p.sum(axis=0) / count
    fitter.fit(4)
    np.testing.assert_allclose(parameter_value(model.output, placed, "weights"), w, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(parameter_value(model.output, placed, "biases"), b, rtol=1e-5, atol=1e-6)


class Mlp:
    """x [4] -> FullyConnected(hidden) -> FullyConnected(3) -> cross-entropy, without biases or activations."""

    def __init__(self, hidden, optimizers=(None, None)):
        from kavo.layers import FullyConnected, NetworkOutput
        from kavo.losses import SparseCategoricalCrossEntropy

        self.network = network = kavo.Network(f"mlp{hidden}")
        x = NetworkInput(network, "x", [4], kavo.DataType.fp32).get_feature_output()
        labels = NetworkInput(network, "labels", [1], kavo.DataType.uint32).get_feature_output()
        first = FullyConnected(network, x, hidden, has_bias=False, activation=None, weights_optimizer=optimizers[0])
        second = FullyConnected(network, first.get_feature_output(), 3, has_bias=False, activation=None,
                                weights_optimizer=optimizers[1])
        SparseCategoricalCrossEntropy(network, second.get_feature_output(), labels, 3)
        NetworkOutput(network, "logits", second.get_feature_output(), kavo.DataType.fp32)


def fit_statistics(hidden, batch_size=8, **trainer_options):
    result = trainer(Mlp(hidden, trainer_options.pop("optimizers", (None, None))),
                     recipe(count=64, train=48, batch_size=batch_size), **trainer_options).fit(1)
    return result.final_training_stats, result.final_validation_stats


def test_floating_point_operations_count_the_matrix_products_of_each_pass():
    """Matrix products count 2 FLOPs per multiply-accumulate. Widening the hidden layer by one unit
    adds, per example: forward 2*4 + 2*3 (x @ W1, h @ W2); backward 2*4 (dW1), 2*3 (dW2) and 2*3
    (the error reaching the hidden layer); the loss, which sees [batch, 3] either way, adds nothing."""
    batch = 8
    narrow_train, narrow_validate = fit_statistics(5, batch)
    wide_train, wide_validate = fit_statistics(7, batch)
    per_unit_forward, per_unit_backward = 2 * 4 + 2 * 3, 2 * 4 + 2 * 3 + 2 * 3
    assert wide_train.floating_point_operations_per_batch - narrow_train.floating_point_operations_per_batch == (
        2 * batch * (per_unit_forward + per_unit_backward))
    assert wide_validate.floating_point_operations_per_batch - narrow_validate.floating_point_operations_per_batch == (
        2 * batch * per_unit_forward)
    # A pass holds at least its matrix products: forward 2*8*(4*5 + 5*3), backward 2*8*(4*5 + 5*3 + 3*5).
    assert narrow_validate.floating_point_operations_per_batch >= 2 * batch * (4 * 5 + 5 * 3)
    assert narrow_train.floating_point_operations_per_batch >= 2 * batch * (2 * (4 * 5 + 5 * 3) + 3 * 5)
    for stats in (narrow_train, narrow_validate):
        assert stats.floating_point_operations_per_second == pytest.approx(
            stats.floating_point_operations_per_batch * stats.batches_per_second, rel=1e-9)
        assert stats.floating_point_operations_per_second > 0


@pytest.mark.parametrize("options,learning_rate,momentum", [
    ({"optimizer": kavo.optimizers.Sgd(0.2, momentum=0.9)}, 0.2, 0.9),
    ({"optimizer": kavo.optimizers.Adam(0.05)}, 0.05, None),
    ({"optimizers": (kavo.optimizers.Sgd(0.1), kavo.optimizers.Sgd(0.1))}, 0.1, 0.0),
    ({"optimizers": (kavo.optimizers.Sgd(0.1), kavo.optimizers.Sgd(0.3))}, None, None),
])
def test_learning_rate_and_momentum_are_those_every_trained_parameter_uses(options, learning_rate, momentum):
    for stats in fit_statistics(5, **options):
        assert stats.learning_rate == (None if learning_rate is None else pytest.approx(learning_rate, rel=1e-6))
        assert stats.momentum == (None if momentum is None else pytest.approx(momentum, rel=1e-6))


def test_the_default_optimizer_reports_its_decayed_learning_rate():
    model = Mlp(5)
    kavo.optimizers.Sgd(0.5, decay=0.1, network=model.network)
    fitter = kavo.training.Trainer(network=model.network, data=recipe(count=64, train=48, batch_size=8), stats_interval_s=1e9)
    assert fitter.fit(1).final_training_stats.learning_rate == pytest.approx(0.5, rel=1e-6)
    assert fitter.fit(2).final_training_stats.learning_rate == pytest.approx(0.5 * 0.9 ** 2, rel=1e-6)
