"""The examples of examples/ run, at small sizes, and reach what they show."""

import importlib.util
import pathlib

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples"


def example(name):
    module_location = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(module_location)
    module_location.loader.exec_module(module)
    return module


def test_the_cnn_predicts_from_its_saved_network_as_the_trainer_measured(tmp_path):
    outcome = example("digits_cnn").main(count=600, epochs=4, directory=tmp_path, verbose=False)
    # The loaded network's predictions of the test images, a short last batch among them, give the
    # accuracy the trainer measured for the kept epoch.
    assert outcome["test_count"] % 32 != 0
    assert outcome["test_accuracy"] == pytest.approx(outcome["trainer_test_accuracy"], abs=1e-6)
    assert outcome["test_accuracy"] > 0.5
    assert (tmp_path / "digits_cnn" / "model.json").is_file()


def test_the_attention_classifier_learns_in_both_forms():
    accuracies = example("attention_text").main(count=480, epochs=6, verbose=False)
    assert accuracies["padded"] > 0.75 and accuracies["ragged"] > 0.75


def test_the_dataset_files_train_and_the_resumed_fit_goes_on(tmp_path):
    outcome = example("dataset_files").main(count=600, epochs=2, resumed_epochs=2, directory=tmp_path, verbose=False)
    assert outcome["num_examples"] == 600
    assert sorted(path.name for path in tmp_path.iterdir()) == ["model", "points", "splits.json"]
    assert outcome["after"].final_validation_loss < outcome["before"].final_validation_loss


def test_the_demo_runs(capsys):
    pytest.importorskip("sklearn")
    example("demo").main()
    assert "test:" in capsys.readouterr().out
