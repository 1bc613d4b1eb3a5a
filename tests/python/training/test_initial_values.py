"""Initial values follow the network's name: ensemble members of different names start apart,
members built alike under one name start together, and a fit set up the same is bit-identical."""

import numpy as np

import kavo
from kavo.training import TrainingRuns
from network_helpers import parameter_value
from training_helpers import Classifier, recipe, trainer


def initial_values(members):
    """Each member's output weights as placed by an ensemble fit that trains no batch."""
    runs = TrainingRuns([(f"run{i}", fitter, "ensemble", 1.0) for i, (fitter, _) in enumerate(members)])
    runs.fit(1, max_training_batches_per_epoch=0)
    return [parameter_value(model.output, kavo._kavo._testing.trainer_placed_network(fitter), "weights")
            for fitter, model in members]


def member(name, seed=0):
    model = Classifier(name, hidden=6)
    return trainer(model, recipe(seed=seed)), model


def test_ensemble_members_of_different_names_start_from_different_values():
    values = initial_values([member(f"member_{i}") for i in range(3)])
    for i in range(3):
        for j in range(i):
            assert not np.allclose(values[i], values[j])


def test_members_built_alike_under_one_name_start_from_the_same_values():
    first, second = initial_values([member("same"), member("same", seed=1)])
    np.testing.assert_array_equal(first, second)


def test_a_fit_set_up_the_same_is_bit_identical():
    def fitted():
        fitter, model = member("repeat")
        result = fitter.fit(3)
        placed = kavo._kavo._testing.trainer_placed_network(fitter)
        return result.final_training_loss, parameter_value(model.output, placed, "weights")

    (loss, weights), (again_loss, again_weights) = fitted(), fitted()
    assert loss == again_loss
    np.testing.assert_array_equal(weights, again_weights)
