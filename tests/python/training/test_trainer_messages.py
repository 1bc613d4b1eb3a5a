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


@pytest.mark.parametrize("bad, randomize, split, row", [
    (57, True, "training", None),  # shuffled: the row the example lands in is the order's
    (98, False, "training", 2),  # the partial last batch, rows 96 to 99
    (117, True, "validation", 1),  # validation is in order: the second batch, rows 116 to 119
])
def test_a_class_id_out_of_range_names_the_dataset_example_that_holds_it(bad, randomize, split, row):
    x, labels = blobs(120)
    labels[bad] = 7
    dataset = NumpyDataset({"x": x, "labels": labels})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 100),
                                    validate_indices=ExampleIndexSet.contiguous(100, 20))
    fitter = trainer(Classifier("bad_label"), TrainingData(dataset, manifest, BatchPolicy(16, randomize, random_seed=3)))
    in_batch = r"\d+" if row is None else str(row)
    message = (r"SparseCategoricalCrossEntropy: class id 7 of dataset example " + str(bad) + r" \(example " + in_batch +
               " of a " + split + r" batch\) is not below num_classes 3\.")
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        fitter.fit(2)
    assert fitter.completed_training_epochs == (1 if split == "validation" else 0)
