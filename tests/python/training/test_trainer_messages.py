"""Refusals of a fit say what to change: the argument to pass, the fields there are."""

import re

import pytest

from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from training_helpers import Classifier, blobs, recipe, trainer


def test_a_second_fit_into_the_same_save_directory_names_the_trainer_argument_before_training(tmp_path):
    directory = tmp_path / "auto"
    fitter = trainer(Classifier("autosave"), recipe(), save_model_dir=directory)
    fitter.fit(1)
    message = (f"Trainer: save_model_dir {directory} already exists (every fit saves the trained network there); pass "
               "save_model_overwrite=True to the Trainer to replace it, or choose another save_model_dir.")
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        fitter.fit(1)
    assert fitter.completed_training_epochs == 1
    overwriting = trainer(Classifier("autosave"), recipe(), save_model_dir=directory, save_model_overwrite=True)
    assert overwriting.fit(1).saved_model_dir == str(directory)


def test_a_missing_field_is_named_with_the_fields_the_dataset_has():
    x, labels = blobs(40)
    dataset = NumpyDataset({"x": x, "classes": labels, "weights": labels})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 30), validate_indices=ExampleIndexSet.contiguous(30, 10))
    fitter = trainer(Classifier("fields"), TrainingData(dataset, manifest, BatchPolicy(10)))
    message = ("Trainer: network input 'labels' is fed by dataset field 'labels', which the dataset does not have; its fields "
               "are 'x', 'classes', 'weights'. Name the input after a field, or bind it to one with input_bindings.")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        fitter.fit(1)
