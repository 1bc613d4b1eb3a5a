"""Training-data recipes, batch policies, device storage choices, fit options and the trainer's
construction: defaults, accepted values and the exact refusals."""

import gc
import re

import numpy as np
import pytest

import kavo
from kavo.data import (BatchPolicy, BatchSession, DatasetAccessPolicy, DatasetSplitManifest, DeviceDatasetStorage,
                       ExampleIndexSet, NumpyDataset, TrainingData, WindowedDeviceCache)
from kavo.training import (DeviceDatasetStorageReport, Trainer, TrainerFitOptions, TrainingEventPhase, TrainingProgram,
                           TrainingRunCompletionReason, TrainingRunResult, TrainingRunStatus, TrainingStatsSnapshot,
                           WindowedDeviceCacheReport)
from training_helpers import Classifier, blobs, recipe, trainer

STORAGE_TEXT = " must be a kavo.data.DeviceDatasetStorage value or one of: 'best_effort', 'strict', 'strict_windowed_only', 'off'."
CACHE_TEXT = " must be a kavo.data.WindowedDeviceCache value or one of: 'off', 'auto', 'required'."


@pytest.fixture(scope="module")
def dataset():
    x, labels = blobs(40)
    return NumpyDataset({"x": x, "labels": labels})


@pytest.fixture(scope="module")
def manifest(dataset):
    return DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 30), validate_indices=ExampleIndexSet.contiguous(30, 10))


# ---------------------------------------------------------------- BatchPolicy and TrainingData

def test_batch_policy():
    policy = BatchPolicy(16)
    assert (policy.batch_size, policy.randomize_train, policy.random_seed) == (16, True, None)
    seeded = BatchPolicy(8, False, 2**64 - 1)
    assert (seeded.randomize_train, seeded.random_seed) == (False, 2**64 - 1)
    assert BatchPolicy(8, random_seed=None).random_seed is None
    for bad in ({"batch_size": -1}, {"batch_size": 8, "randomize_train": 1}, {"batch_size": 8, "random_seed": -1},
                {"batch_size": 8, "random_seed": 2**64}, {"batch_size": None}):
        with pytest.raises(TypeError):
            BatchPolicy(**bad)
    with pytest.raises(ValueError, match="batch_size must be >= 1"):
        BatchPolicy(0)


def test_recipe_defaults_and_views(dataset, manifest):
    data = TrainingData(dataset, manifest, BatchPolicy(8))
    assert (data.dataset_name, data.device_storage, data.windowed_device_cache) == (
        "dataset", DeviceDatasetStorage.OFF, WindowedDeviceCache.AUTO)
    assert data.dataset is dataset
    batching = data.batching
    assert batching.batch_size == 8 and data.splits == manifest
    del data
    gc.collect()
    assert batching.batch_size == 8  # the view keeps the recipe alive


@pytest.mark.parametrize("storage", ["strict", DeviceDatasetStorage.STRICT, "STRICT"])
def test_storage_names_and_members(dataset, manifest, storage):
    assert TrainingData(dataset, manifest, BatchPolicy(8), device_storage=storage).device_storage == DeviceDatasetStorage.STRICT


@pytest.mark.parametrize("arguments, message", [
    ({"device_storage": 2}, "device_storage" + STORAGE_TEXT),
    ({"device_storage": WindowedDeviceCache.OFF}, "device_storage" + STORAGE_TEXT),
    ({"windowed_device_cache": 1.0}, "windowed_device_cache" + CACHE_TEXT),
    ({"device_storage": 2, "windowed_device_cache": 3}, "device_storage" + STORAGE_TEXT),
])
def test_storage_argument_refusals(dataset, manifest, arguments, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        TrainingData(dataset, manifest, BatchPolicy(8), **arguments)


def test_storage_names_the_parser_does_not_know(dataset, manifest):
    with pytest.raises(ValueError, match="Unknown device dataset storage 'fast'"):
        TrainingData(dataset, manifest, BatchPolicy(8), device_storage="fast")
    with pytest.raises(ValueError, match="Unknown windowed device cache 'always'"):
        TrainingData(dataset, manifest, BatchPolicy(8), windowed_device_cache="always")


@pytest.mark.parametrize("argument", ["dataset", "splits", "batching", "dataset_name", "device_storage", "windowed_device_cache"])
def test_recipe_refuses_none(dataset, manifest, argument):
    arguments = {"dataset": dataset, "splits": manifest, "batching": BatchPolicy(8)}
    arguments[argument] = None
    with pytest.raises(TypeError, match="incompatible function arguments"):
        TrainingData(**arguments)


def test_recipe_checks_its_manifest(dataset, manifest):
    other = NumpyDataset({"x": np.zeros((40, 4), np.float32)})
    with pytest.raises(ValueError):
        TrainingData(other, manifest, BatchPolicy(8))


def test_recipe_sessions(dataset):
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 20),
                                    validation_indices={"a": ExampleIndexSet.contiguous(20, 15), "b": ExampleIndexSet.contiguous(35, 5)},
                                    default_validation="a")
    data = TrainingData(dataset, manifest, BatchPolicy(8))
    session = data.open_session()
    assert isinstance(session, BatchSession)
    assert (session.get_num_train_batches(), session.get_num_validate_examples(), session.get_batch_size()) == (3, 15, 8)
    other = data.open_validation_session("b", 4)
    assert (other.get_num_validate_examples(), other.get_num_train_examples()) == (5, 20)
    with pytest.raises(ValueError, match="no validation population named 'c'"):
        data.open_validation_session("c")


def test_access_policy():
    policy = DatasetAccessPolicy()
    assert (policy.device_storage, policy.windowed_device_cache) == (DeviceDatasetStorage.BEST_EFFORT, WindowedDeviceCache.AUTO)
    policy.windowed_device_cache = "required"
    assert policy.windowed_device_cache == WindowedDeviceCache.REQUIRED
    policy.windowed_device_cache = WindowedDeviceCache.OFF
    with pytest.raises(TypeError, match="^" + re.escape("device_storage" + STORAGE_TEXT) + "$"):
        policy.device_storage = 1
    assert policy.device_storage == DeviceDatasetStorage.BEST_EFFORT
    assert [member.value for member in DeviceDatasetStorage] == [0, 1, 2, 3]
    assert [member.value for member in WindowedDeviceCache] == [0, 1, 2]


@pytest.mark.parametrize("cls", [DeviceDatasetStorageReport, WindowedDeviceCacheReport, TrainingStatsSnapshot,
                                 TrainingRunResult, BatchSession])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_fit_reports_the_storage_choice():
    result = trainer(Classifier("storage"), recipe(device_storage="off")).fit(1)
    report = result.final_training_stats.device_dataset_storage
    assert (report.requested, report.attempted, report.used, report.examples) == (DeviceDatasetStorage.OFF, False, False, 240)
    assert report.windowed_device_cache.requested == WindowedDeviceCache.AUTO
    assert isinstance(report.reason, str) and isinstance(report.windowed_device_cache.hit_ratio, float)


# ---------------------------------------------------------------- fit options, enumerations

def test_fit_options():
    options = TrainerFitOptions()
    assert (options.epochs, options.check_best_model_every_epochs, options.first_model_selection_epoch,
            options.max_training_batches_per_epoch) == (1, 0, 0, None)
    options.epochs = 2**32 - 1
    assert options.epochs == 2**32 - 1
    with pytest.raises(TypeError):
        options.epochs = 2**32
    with pytest.raises(TypeError):
        options.epochs = None
    options.max_training_batches_per_epoch = 10
    assert options.max_training_batches_per_epoch == 10
    options.max_training_batches_per_epoch = None
    assert options.max_training_batches_per_epoch is None
    with pytest.raises(TypeError):
        options.first_model_selection_epoch = -1


def test_enumerations():
    assert [(m.name, m.value) for m in TrainingRunStatus] == [
        ("not_started", 0), ("starting", 7), ("waiting_to_start", 8), ("waiting_for_memory", 9), ("running", 1),
        ("completed", 2), ("failed", 3), ("cancelled", 4), ("interrupted", 5), ("oom", 6)]
    assert [(m.name, m.value) for m in TrainingRunCompletionReason] == [("completed", 0), ("early_completed", 1)]
    assert [(m.name, m.value) for m in TrainingEventPhase] == [("unknown", 0), ("train", 1), ("validate", 2), ("test", 3)]
    assert TrainingEventPhase.validate.value == 2
    for cls in (Trainer, TrainingRunStatus, kavo.training.DatasetInputBindings):
        assert cls.__module__ == "kavo.training"
    for cls in (TrainingData, BatchPolicy, DeviceDatasetStorage, DatasetAccessPolicy):
        assert cls.__module__ == "kavo.data"


def test_snapshot_dicts_are_new_objects():
    stats = trainer(Classifier("snapshots"), recipe()).fit(1).final_validation_stats
    assert stats.metrics is not stats.metrics and stats.losses == stats.losses
    # Adam(0.05) trains every parameter: its rate is reported, and it has no momentum setting.
    assert stats.loss is not None and stats.learning_rate == pytest.approx(0.05) and stats.momentum is None


# ---------------------------------------------------------------- trainer construction

@pytest.fixture(scope="module")
def data():
    return recipe()


def test_trainer_defaults(data):
    model = Classifier("defaults")
    fitter = Trainer(network=model.network, data=data, optimizer=kavo.optimizers.Adam(0.01))
    assert fitter.completed_training_epochs == 0 and fitter.completed_training_elapsed_seconds == 0.0


@pytest.mark.parametrize("arguments, kind, message", [
    ({}, ValueError, "^Trainer requires data$"),
    ({"model_selection_score": 5}, ValueError, "^Trainer requires data$"),
    ({"data": True, "model_selection_score": 5}, TypeError, "model_selection_score must be callable"),
    ({"data": True, "stats_color": "Always"}, ValueError, re.escape("stats_color must be one of: 'always', 'auto', 'never'")),
    ({"data": True, "save_model_dir": 5}, TypeError, "^save_model_dir must be str, bytes, os.PathLike, or None$"),
    ({"data": True, "save_model_dir": ""}, ValueError, "^save_model_dir must not be empty$"),
    ({"data": True, "training_program": 5}, TypeError, re.escape(
        "Trainer.__new__() argument 'training_program': expected kavo.training.TrainingProgram or None, got int")),
    ({"data": True, "stats_interval_s": -1.0}, ValueError, "stats_interval_s must be >= 0"),
    ({"data": True, "max_in_flight_batches": 0}, ValueError, "max_in_flight_batches must be >= 1"),
])
def test_trainer_refusals(data, arguments, kind, message):
    arguments = dict(arguments)
    if arguments.get("data") is True:
        arguments["data"] = data
    with pytest.raises(kind, match=message):
        Trainer(network=Classifier("refused").network, **arguments)


@pytest.mark.parametrize("arguments", [{"stats_color": None}, {"debug_synchronous": 1}, {"scalar_tensors_to_report": "loss"},
                                       {"network": 5}, {"data": 5}])
def test_trainer_incompatible_arguments(data, arguments):
    arguments = {"data": data, **arguments}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Trainer(**arguments)


def test_trainer_accepts_paths_and_empty_reports(data, tmp_path):
    # Each form of a directory names where the fitted model is saved.
    for index, form in enumerate((str, bytes, lambda path: path)):
        directory = tmp_path / f"m{index}"
        fitter = Trainer(network=Classifier("paths").network, data=data, optimizer=kavo.optimizers.Adam(0.01),
                         save_model_dir=form(directory), scalar_tensors_to_report=[])
        assert fitter.fit(1).saved_model_dir == str(directory)
    # Repeated report names are accepted, and the program given is the one fit runs.
    fitter = Trainer(network=Classifier("paths").network, data=data, scalar_tensors_to_report=("loss", "logits", "loss"),
                     training_program=TrainingProgram())
    with pytest.raises(ValueError, match="the training program has no enabled step"):
        fitter.fit(1)


def test_trainer_without_a_network(data):
    with pytest.raises(ValueError, match="Trainer requires a network"):
        Trainer(data=data)


@pytest.mark.parametrize("storage", ["best_effort", "strict"])
def test_device_storage_serves_the_same_batches(storage):
    """A resident copy on the model's device feeds exactly what the dataset itself feeds."""
    plain = trainer(Classifier("resident"), recipe(device_storage="off")).fit(2)
    resident = trainer(Classifier("resident"), recipe(device_storage=storage)).fit(2)
    assert (resident.final_training_loss, resident.final_validation_loss) == (plain.final_training_loss, plain.final_validation_loss)
    report = resident.final_validation_stats.device_dataset_storage
    assert (report.attempted, report.used, report.resident_construction_started, report.resident_cache_hit) == (True, True, True, False)
    assert report.resident_bytes == report.required_bytes == 240 * 4 * 4 + 240 * 4
    assert report.available_bytes_after_model_placement >= report.required_bytes
    assert report.materialization_seconds >= 0.0 and "device memory" in report.reason
    assert report.windowed_device_cache.reason == "the dataset has no windowed fields"


def test_strict_windowed_only_reads_a_dataset_without_windows_itself():
    report = trainer(Classifier("windowless"), recipe(device_storage="strict_windowed_only")).fit(1) \
        .final_training_stats.device_dataset_storage
    assert (report.requested, report.attempted, report.used) == (DeviceDatasetStorage.STRICT_WINDOWED_ONLY, False, False)
    assert "no windowed fields" in report.reason


def test_sessions_keep_buffers_only_for_the_batches_an_epoch_has():
    import resource
    # 32 KiB batches: buffers for 65536 of them per population would take 2 GiB each.
    wide = NumpyDataset({"x": np.ones((10, 1024), np.float32)})
    split = DatasetSplitManifest(wide, ExampleIndexSet.contiguous(0, 8), validate_indices=ExampleIndexSet.contiguous(8, 2))
    data = TrainingData(wide, split, BatchPolicy(4))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    session = data.open_session(max_in_flight_batches=65536)
    assert session.get_num_train_batches() == 2
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 256 * 1024  # KiB
    for depth in (65537, 10**7, 2**64 - 1):
        with pytest.raises(ValueError, match=f"max_in_flight_batches is {depth}; at most 65536 batches of a population"):
            data.open_session(max_in_flight_batches=depth)
        with pytest.raises(ValueError, match="at most 65536 batches"):
            data.open_validation_session("validate", depth)
