"""A fit resumed from a saved model continues from the saved optimizer state."""

import numpy as np
import pytest

import kavo
from training_helpers import Classifier, blobs, predict, recipe, trainer

X, _ = blobs(200)


def full_batch_recipe():
    # One batch of the whole training population per epoch: every step sees the same examples.
    return recipe(count=200, train=160, batch_size=160)


def one_step(fitter):
    fitter.fit(1, max_training_batches_per_epoch=1)


@pytest.fixture
def trained(tmp_path):
    """A trainer after three Adam steps, its model saved with and without optimizer state."""
    fitter = trainer(Classifier("resumed"), full_batch_recipe(), optimizer=kavo.optimizers.Adam(0.05))
    for _ in range(3):
        one_step(fitter)
    fitter.save_model(tmp_path / "with_state")
    fitter.save_model(tmp_path / "values_only", save_optimizer_state=False)
    return fitter, tmp_path


def resumed(directory, optimizer):
    network = kavo.Network._load_from_path(str(directory), "resumed")
    fitter = kavo.training.Trainer(network=network, optimizer=optimizer, data=full_batch_recipe(), stats_interval_s=1e9)
    one_step(fitter)
    return fitter


def test_the_next_step_continues_from_the_saved_moments(trained):
    original, directory = trained
    probe = X[:40]
    one_step(original)
    expected = predict(original, probe)
    with_state = predict(resumed(directory / "with_state", kavo.optimizers.Adam(0.05)), probe)
    values_only = predict(resumed(directory / "values_only", kavo.optimizers.Adam(0.05)), probe)
    np.testing.assert_allclose(with_state, expected, rtol=1e-5, atol=1e-6)
    # A fresh Adam's first step moves every weight by about alpha: far from the continued step.
    assert np.abs(values_only - expected).max() > 1e-3


def test_a_saved_state_of_another_optimizer_is_refused(trained):
    _, directory = trained
    with pytest.raises(ValueError, match="The saved optimizer state of parameter '\\w+' belongs to Adam, not to this parameter's"):
        resumed(directory / "with_state", kavo.optimizers.Sgd(0.1))
