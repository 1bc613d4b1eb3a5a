"""Early-completion conditions, restart policies and model-selection scores: what the callables
receive, what they may return, how their failures surface, and what the trainer does with them."""

import gc
import math
import re
import warnings
import weakref

import numpy as np
import pytest

from kavo.training import (EarlyCompletionPolicy, EarlyCompletionRule, RestartCondition, RestartPolicy,
                           TrainingEarlyCompletionPolicy, TrainingRestartCondition, TrainingRestartPolicy,
                           TrainingRunsEarlyCompletionPolicy, TrainingRunsEarlyCompletionRule,
                           TrainingRunsRestartCondition, TrainingRunsRestartPolicy)
from training_helpers import Classifier, blobs, cross_entropy, predict, recipe, trainer

X, LABELS = blobs(240)


@pytest.fixture
def fitter():
    return trainer(Classifier("policies"), recipe())


# ---------------------------------------------------------------- early completion

def test_condition_receives_the_epoch_figures_and_ends_the_fit(fitter):
    calls = []

    def condition(validation_loss, training_loss, epoch, since_improvement):
        calls.append((validation_loss, training_loss, epoch, since_improvement))
        return epoch == 3

    result = fitter.fit(10, early_completion_policies=[EarlyCompletionPolicy(condition)])
    assert [call[2] for call in calls] == [1, 2, 3]
    validation_loss, training_loss, epoch, since = calls[-1]
    assert type(validation_loss) is float and type(epoch) is int
    assert validation_loss == pytest.approx(result.final_validation_loss)
    assert training_loss == pytest.approx(result.final_training_loss)
    assert since == 0  # the loss keeps falling on this problem
    assert (result.completed_epoch, result.early_completed, result.result, result.completion_reason) == (
        3, True, "early_completed", "early_completed")
    assert result.completed() and fitter.completed_training_epochs == 3


def test_condition_without_validation_population_gets_nan():
    x, labels = blobs(100)
    from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
    dataset = NumpyDataset({"x": x, "labels": labels})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 100), validate_indices=ExampleIndexSet.contiguous(0, 0))
    seen = []
    fit = trainer(Classifier("novalidation"), TrainingData(dataset, manifest, BatchPolicy(25)))
    fit.fit(1, early_completion_policies=[EarlyCompletionPolicy(lambda *args: seen.append(args) or False)])
    assert math.isnan(seen[0][0]) and seen[0][1] > 0


@pytest.mark.parametrize("returned, name", [(1, "int"), (None, "NoneType"), (np.bool_(True), "numpy.bool")])
def test_condition_must_return_a_bool(fitter, returned, name):
    policy = EarlyCompletionPolicy(lambda *args: returned)
    with pytest.raises(TypeError, match=re.escape(f"completion_condition return value: expected bool, got {name}")):
        fitter.fit(2, early_completion_policies=[policy])


def test_exception_of_a_condition_ends_the_fit_unchanged(fitter):
    class Stop(Exception):
        pass

    def condition(*args):
        raise Stop("from the condition")

    with pytest.raises(Stop, match="from the condition"):
        fitter.fit(3, early_completion_policies=(EarlyCompletionPolicy(condition),))
    assert fitter.completed_training_epochs == 1


def test_policy_holds_its_condition_through_a_holder(fitter):
    def condition(*args):
        return False

    first, second = EarlyCompletionPolicy(condition), EarlyCompletionPolicy(condition)
    refs = first._kavo_callback_refs
    assert isinstance(refs, list) and len(refs) == 1
    assert type(refs[0]).__name__ == "_KavoCallbackHolder" and refs[0].callback is condition
    assert type(refs[0]) is not type(second._kavo_callback_refs[0])
    del first._kavo_callback_refs, refs
    with pytest.raises(RuntimeError, match=r"^Python early-completion callback is no longer alive\. This is an internal "
                                           r"binding lifetime error: the owning Trainer/TrainingRuns object should retain"):
        fitter.fit(2, early_completion_policies=[first])


def test_callback_references_must_be_iterable(fitter):
    policy = EarlyCompletionPolicy(lambda *args: False)
    policy._kavo_callback_refs = 5
    with pytest.raises(TypeError, match=re.escape("_kavo_callback_refs: expected iterable callback-reference list, got int")):
        fitter.fit(1, early_completion_policies=[policy])
    policy._kavo_callback_refs = None  # the holder is gone with the list: the condition cannot be reached
    with pytest.raises(RuntimeError, match="no longer alive"):
        fitter.fit(1, early_completion_policies=[policy])


def test_policy_construction_errors():
    with pytest.raises(TypeError, match="^completion_condition must be callable$"):
        EarlyCompletionPolicy(5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        EarlyCompletionPolicy(None)
    rule = EarlyCompletionRule(lambda *args: False)
    assert (rule.run_name, rule.ensemble_group) == (None, None)
    named = TrainingRunsEarlyCompletionRule(lambda *args: False, run_name="a", ensemble_group="g")
    assert (named.run_name, named.ensemble_group) == ("a", "g")
    assert isinstance(named, TrainingEarlyCompletionPolicy)
    assert EarlyCompletionPolicy is TrainingEarlyCompletionPolicy
    assert EarlyCompletionRule is TrainingRunsEarlyCompletionPolicy is TrainingRunsEarlyCompletionRule
    assert TrainingEarlyCompletionPolicy.__new__.__doc__.startswith(
        "__new__(cls, completion_condition: object) -> kavo.training.TrainingEarlyCompletionPolicy")


@pytest.mark.parametrize("policies, message", [
    (5, "early_completion_policies: expected iterable of EarlyCompletionPolicy objects or None, got int"),
    ([None], "Trainer early_completion_policies[0] must be an EarlyCompletionPolicy object."),
    ("ab", "Trainer early_completion_policies[0] must be an EarlyCompletionPolicy object."),
])
def test_early_completion_policies_argument(fitter, policies, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        fitter.fit(1, early_completion_policies=policies)
    assert fitter.completed_training_epochs == 0


def test_a_runs_rule_works_as_a_trainer_policy(fitter):
    rule = TrainingRunsEarlyCompletionRule(lambda v, t, epoch, since: epoch == 2, run_name="elsewhere")
    assert fitter.fit(5, early_completion_policies=[rule]).completed_epoch == 2


@pytest.mark.parametrize("cap, name", [(True, "bool"), (1.0, "float"), (-1, "int")])
def test_batch_cap_must_be_an_int_or_none(fitter, cap, name):
    with pytest.raises(TypeError, match=re.escape(f"max_training_batches_per_epoch: expected int or None, got {name}")):
        fitter.fit(1, max_training_batches_per_epoch=cap, restart_conditions=5)


# ---------------------------------------------------------------- restarts

def test_restart_policy_values_and_aliases():
    policy = TrainingRestartPolicy()
    assert (policy.run_name, policy.ensemble_group, policy.progress_check_epochs,
            policy.progress_improvement_min_percentage, policy.max_restarts) == (None, None, 3, 5.0, 5)
    custom = RestartPolicy("a", "g", 0, -1.5, 7)
    assert (custom.run_name, custom.ensemble_group, custom.progress_check_epochs,
            custom.progress_improvement_min_percentage, custom.max_restarts) == ("a", "g", 0, -1.5, 7)
    for alias in (RestartPolicy, TrainingRestartCondition, RestartCondition, TrainingRunsRestartPolicy,
                  TrainingRunsRestartCondition):
        assert alias is TrainingRestartPolicy
    with pytest.raises(TypeError):
        TrainingRestartPolicy(progress_check_epochs=-1)


def test_restarts_start_the_epochs_again_from_fresh_values(fitter):
    """An improvement no run can reach: every window restarts, twice, then the fit runs out."""
    policy = TrainingRestartPolicy(progress_check_epochs=1, progress_improvement_min_percentage=1e9, max_restarts=2)
    result = fitter.fit(3, restart_conditions=[policy])
    # Attempt 1 and 2 restart after their second epoch; attempt 3 runs all three epochs.
    assert result.final_training_stats.step == (2 + 2 + 3) * 5
    assert result.completed_epoch == 3 and fitter.completed_training_epochs == 3


def test_enough_progress_never_restarts(fitter):
    policy = TrainingRestartPolicy(progress_check_epochs=1, progress_improvement_min_percentage=-1e9)
    assert fitter.fit(3, restart_conditions=[policy]).final_training_stats.step == 15


@pytest.mark.parametrize("conditions, message", [
    (5, "restart_conditions must be an iterable of RestartPolicy objects."),
    ([TrainingRestartPolicy(), "x"], "restart_conditions[1] must be a RestartPolicy object."),
])
def test_restart_conditions_argument(fitter, conditions, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        fitter.fit(1, restart_conditions=conditions)


@pytest.mark.parametrize("names, targets", [
    ({"ensemble_group": "g"}, "ensemble_group"),
    ({"run_name": "a"}, "run_name"),
    ({"run_name": "a", "ensemble_group": "g"}, "run_name and ensemble_group"),
])
def test_targeted_restart_policies_warn_in_a_trainer(fitter, names, targets):
    text = (f"Trainer restart_conditions ignore RestartPolicy {targets}; targeting is only meaningful when the policy is "
            "passed to TrainingRuns.")
    with pytest.warns(RuntimeWarning, match=re.escape(text)):
        assert fitter.fit(1, restart_conditions=[TrainingRestartPolicy(**names)]).completed()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=re.escape(text)):
            fitter.fit(1, restart_conditions=[TrainingRestartPolicy(**names)])
    assert fitter.completed_training_epochs == 1


# ---------------------------------------------------------------- model selection

CONTEXT_KEYS = ["epoch", "training_loss", "train_loss", "validation_loss", "validate_loss", "train", "validate",
                "validation", "validations", "default_validation_population", "test"]


def test_score_receives_the_context_dict():
    contexts = []

    def score(context):
        contexts.append(context)
        return None

    fit = trainer(Classifier("context"), recipe(), model_selection_score=score)
    result = fit.fit(2)
    assert [c["epoch"] for c in contexts] == [1, 2]
    last = contexts[-1]
    assert list(last) == CONTEXT_KEYS
    assert last["validation"] is last["validate"]
    assert last["training_loss"] == last["train_loss"] == pytest.approx(result.final_training_loss)
    assert last["validation_loss"] == last["validate_loss"] == pytest.approx(result.final_validation_loss)
    assert list(last["validate"]) == ["loss", "losses", "metrics"]
    assert last["validations"] == {"validate": last["validate"]}
    assert last["default_validation_population"] == "validate"
    assert last["test"] == {"loss": None, "losses": {}, "metrics": {}}
    # None is no score: nothing is selected.
    assert (result.best_epoch, result.best_score, result.latest_score, result.selected_score) == (None, None, None, None)
    assert result.selected_epoch == 2 and result.best_model_selection is None


def test_three_argument_scores_are_called_after_the_dict():
    calls = []

    def score(validation_loss, training_loss, epoch):
        calls.append((validation_loss, training_loss, epoch))
        return -validation_loss

    result = trainer(Classifier("fallback"), recipe(), model_selection_score=score).fit(2)
    assert [call[2] for call in calls] == [1, 2]
    assert result.latest_score == pytest.approx(-calls[-1][0])


def test_the_best_epoch_is_selected_and_its_model_restored():
    scores = iter([0.1, 0.9, 0.3])
    fit = trainer(Classifier("selection"), recipe(), model_selection_score=lambda context: next(scores))
    result = fit.fit(3)
    assert (result.best_epoch, result.selected_epoch, result.best_score, result.latest_score, result.selected_score) == (
        2, 2, 0.9, 0.3, 0.9)
    best = result.best_model_selection
    assert best["epoch"] == 2
    # The restored parameters are those of epoch 2: their validation loss is the one recorded then.
    assert cross_entropy(predict(fit, X[160:]), LABELS[160:]) == pytest.approx(best["validation_loss"], rel=1e-5)
    assert result.final_validation_loss != pytest.approx(best["validation_loss"], rel=1e-5)


def test_the_best_model_of_an_attempt_before_a_restart_is_restored():
    scores = iter([0.9, 0.1, 0.2, 0.3])
    fit = trainer(Classifier("restored"), recipe(), model_selection_score=lambda context: next(scores))
    policy = TrainingRestartPolicy(progress_check_epochs=1, progress_improvement_min_percentage=1e9, max_restarts=1)
    result = fit.fit(2, restart_conditions=[policy])
    assert (result.best_epoch, result.selected_epoch, result.best_score, result.latest_score) == (1, 1, 0.9, 0.3)
    assert cross_entropy(predict(fit, X[160:]), LABELS[160:]) == pytest.approx(
        result.best_model_selection["validation_loss"], rel=1e-5)


def test_without_a_score_the_interval_selects_by_validation_loss():
    result = trainer(Classifier("interval"), recipe()).fit(4, check_best_model_every_epochs=2)
    assert result.best_epoch in (2, 4) and result.best_score == pytest.approx(-result.best_model_selection["validation_loss"])
    later = trainer(Classifier("late"), recipe()).fit(3, check_best_model_every_epochs=1, first_model_selection_epoch=3)
    assert later.best_epoch == 3


@pytest.mark.parametrize("returned, name", [(1, "int"), (True, "bool"), (np.float64(0.5), "numpy.float64")])
def test_score_must_return_a_float_or_none(returned, name):
    fit = trainer(Classifier("bad score"), recipe(), model_selection_score=lambda context: returned)
    with pytest.raises(TypeError, match=re.escape(f"model_selection_score return value: expected float or None, got {name}")):
        fit.fit(1)


def test_a_raising_score_ends_the_fit_with_its_exception():
    def score(context):
        raise KeyError("missing")

    with pytest.raises(KeyError, match="missing"):
        trainer(Classifier("raising"), recipe(), model_selection_score=score).fit(2)


def test_trainer_cycles_through_the_score_are_collected():
    holder = {}

    def score(context):
        return holder["trainer"].completed_training_epochs * 1.0

    fit = trainer(Classifier("cycle"), recipe(), model_selection_score=score)
    holder["trainer"] = fit
    assert fit.fit(1).best_score == 1.0
    alive = weakref.ref(score)
    del fit, holder, score
    gc.collect()
    assert alive() is None
