"""TrainingRuns: construction and its argument checks, parallel fits under failure policies,
targeted rules and restarts, reports, ensembles and the results' views."""

import json
import os
import re

import pytest

from kavo.training import (TrainingEarlyCompletionPolicy, TrainingRestartPolicy, TrainingRuns,
                           TrainingRunsEarlyCompletionRule, TrainingRunsFailurePolicy, TrainingRunStatus)
from training_helpers import Classifier, recipe, trainer


def make(name):
    return trainer(Classifier(name), recipe(seed=len(name)))


def failing_rule(run_name):
    def condition(*args):
        raise ValueError(f"{run_name} gives up")

    return TrainingRunsEarlyCompletionRule(condition, run_name=run_name)


# ---------------------------------------------------------------- construction

def test_defaults():
    runs = TrainingRuns([("a", make("a"))])
    assert runs.max_parallel_runs == 3 and runs.effective_max_parallel_runs == 1
    assert runs.reports == {}
    assert TrainingRuns([("a", make("a"))], max_parallel_runs=None).max_parallel_runs is None


@pytest.mark.parametrize("entries, kind, message", [
    ([5], TypeError, "TrainingRuns runs entry: expected sequence (run_name, trainer[, ensemble_group[, ensemble_weight]]), got int"),
    ([("a",)], ValueError, "TrainingRuns entries must be (run_name, trainer), (run_name, trainer, ensemble_group), or "
                           "(run_name, trainer, ensemble_group, ensemble_weight)"),
    ([("a", None, None, None, None)], ValueError, "TrainingRuns entries must be"),
    ([(1, "t")], TypeError, "TrainingRuns runs entry[0]: expected str run_name, got int"),
    ([("a", "t")], TypeError, "TrainingRuns runs entry[1]: expected kavo.training.Trainer, got str"),
])
def test_run_entry_errors(entries, kind, message):
    with pytest.raises(kind, match=re.escape(message)):
        TrainingRuns(entries)


def test_entry_groups_and_weights():
    fitter = make("w")
    with pytest.raises(TypeError, match=re.escape("TrainingRuns runs entry[2]: expected str ensemble_group or None, got int")):
        TrainingRuns([("a", fitter, 3)])
    with pytest.raises(TypeError, match=re.escape("TrainingRuns runs entry[3]: expected float ensemble_weight or None, got int")):
        TrainingRuns([("a", fitter, "g", 2)])
    runs = TrainingRuns([("a", fitter, None, None)])
    result = runs.fit(1)
    assert (result[0].ensemble_group, result[0].ensemble_weight, result.has_ensembles) == (None, 1.0, False)


@pytest.mark.parametrize("minimums, kind, message", [
    ([1], TypeError, "TrainingRuns min_successful_models must be a dict mapping ensemble_group names to positive integers, or None."),
    ({1: 1}, TypeError, "TrainingRuns min_successful_models keys must be ensemble_group strings."),
    ({"g": True}, TypeError, 'TrainingRuns min_successful_models["g"]: expected positive int, got bool'),
    ({"g": 2.0}, TypeError, 'TrainingRuns min_successful_models["g"]: expected positive int, got float'),
    ({"g": 0}, ValueError, "TrainingRuns min_successful_models values must be >= 1."),
    ({"h": 1}, ValueError, "min_successful_models names ensemble group 'h', which no run belongs to"),
])
def test_min_successful_models_errors(minimums, kind, message):
    with pytest.raises(kind, match=re.escape(message)):
        TrainingRuns([("a", make("m"), "g", 0.5)], min_successful_models=minimums)


@pytest.mark.parametrize("policy", ["continue_", "Continue", "stop"])
def test_failure_policy_names(policy):
    with pytest.raises(ValueError, match=re.escape("failure_policy must be one of: 'cancel_siblings', 'continue'")):
        TrainingRuns([("a", make("f"))], failure_policy=policy)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        TrainingRuns([("a", make("f"))], failure_policy=TrainingRunsFailurePolicy.continue_)


def test_the_first_fault_is_reported():
    with pytest.raises(TypeError, match="runs entry"):
        TrainingRuns([5], failure_policy="bad", min_successful_models=[1])
    with pytest.raises(TypeError, match="min_successful_models must be a dict"):
        TrainingRuns([("a", make("x"))], failure_policy="bad", min_successful_models=[1])


def test_engine_refusals():
    shared = make("shared")
    with pytest.raises(ValueError, match="runs 'a' and 'b' share one Trainer"):
        TrainingRuns([("a", shared), ("b", shared)])
    with pytest.raises(ValueError, match="two runs named 'a'"):
        TrainingRuns([("a", make("p")), ("a", make("q"))])
    with pytest.raises(ValueError, match="max_parallel_runs must be >= 1"):
        TrainingRuns([("a", make("p"))], max_parallel_runs=0)


# ---------------------------------------------------------------- fitting

def test_parallel_runs_with_a_failure_and_continue():
    runs = TrainingRuns([("a", make("a")), ("b", make("bb")), ("c", make("ccc"))], failure_policy="continue",
                        max_parallel_runs=2)
    assert runs.effective_max_parallel_runs == 2
    result = runs.fit(2, early_completion_rules=[failing_rule("b")])
    assert [run.run_name for run in result.runs] == ["a", "b", "c"]
    assert [run.status for run in result.runs] == ["completed", "failed", "completed"]
    failed = result["b"]
    assert (failed.exception_type, failed.exception_message, failed.failed()) == ("ValueError", "b gives up", True)
    assert result.any_failed() and not result.all_completed() and not result.any_cancelled()
    assert result.status_counts == {"completed": 2, "failed": 1} == result.get_status_counts()
    assert result["a"].completed_epoch == 2


def test_a_failure_cancels_the_siblings():
    """One run at a time: once the first fails, the others never start."""
    runs = TrainingRuns([("a", make("a")), ("b", make("bb")), ("c", make("ccc"))], max_parallel_runs=1)
    result = runs.fit(1, early_completion_rules=[failing_rule("a")])
    assert [run.status_enum for run in result.runs] == [TrainingRunStatus.failed, TrainingRunStatus.cancelled,
                                                        TrainingRunStatus.cancelled]
    assert result.any_cancelled() and result[1].cancelled() and not result[1].failed()


def test_rules_and_restarts_reach_the_runs_they_target():
    runs = TrainingRuns([("a", make("a"), "g", 0.25), ("b", make("bb"), "g", 0.75), ("c", make("ccc"))])
    stop_group = TrainingRunsEarlyCompletionRule(lambda v, t, epoch, since: epoch == 1, ensemble_group="g")
    restart_c = TrainingRestartPolicy(run_name="c", progress_check_epochs=1, progress_improvement_min_percentage=1e9,
                                      max_restarts=1)
    result = runs.fit(3, early_completion_rules=[stop_group], restart_conditions=[restart_c])
    assert [run.completed_epoch for run in result.runs] == [1, 1, 3]
    assert [run.early_completed for run in result.runs] == [True, True, False]
    # c restarted once after its second epoch: 2 + 3 epochs of 5 batches.
    assert result["c"].final_training_stats.step == 25
    assert result["a"].final_training_stats.step == 5


@pytest.mark.parametrize("rules, message", [
    (5, "early_completion_rules: expected iterable of TrainingRunsEarlyCompletionRule objects or None, got int"),
    ([TrainingEarlyCompletionPolicy(lambda *args: False)],
     "early_completion_rules[0]: expected kavo.training.TrainingRunsEarlyCompletionRule, got "
     "kavo.training.TrainingEarlyCompletionPolicy"),
])
def test_early_completion_rules_argument(rules, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        TrainingRuns([("a", make("r"))]).fit(1, early_completion_rules=rules)


@pytest.mark.parametrize("reports, expected", [
    (["loss"], {"a": ["loss"], "b": ["loss"]}),
    ({"a": None, "b": ("loss", "loss")}, {"a": [], "b": ["loss", "loss"]}),
])
def test_reports_are_recorded(reports, expected):
    runs = TrainingRuns([("a", make("a")), ("b", make("bb"))])
    runs.fit(1, reports=reports)
    assert runs.reports == expected
    assert runs.reports is not runs.reports


def test_reports_given_as_a_list_go_to_the_groups():
    runs = TrainingRuns([("a", make("a"), "g"), ("b", make("bb"))])
    runs.fit(1, reports=["loss"])
    assert runs.reports == {"g": ["loss"]}


@pytest.mark.parametrize("reports, message", [
    ("loss", "TrainingRuns reports must be an iterable of report-name strings or None."),
    (5, "TrainingRuns reports must be an iterable of report-name strings or None."),
    ({"a": ["loss", 3]}, "TrainingRuns reports['a'][1] must be a string."),
    ({"a": "loss"}, "TrainingRuns reports['a'] must be an iterable of report-name strings or None."),
    ({1: []}, "TrainingRuns reports keys must be run_name or ensemble_group strings."),
])
def test_reports_argument(reports, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        TrainingRuns([("a", make("a"))]).fit(1, reports=reports)


def test_targeted_restarts_do_not_warn(recwarn):
    TrainingRuns([("a", make("a"))]).fit(1, restart_conditions=[TrainingRestartPolicy(run_name="a")])
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


# ---------------------------------------------------------------- ensembles and result views

@pytest.fixture(scope="module")
def ensemble_result():
    runs = TrainingRuns([("a", make("a"), "g", 0.25), ("b", make("bb"), "g", 0.75), ("c", make("ccc"))],
                        min_successful_models={"g": 2})
    return runs.fit(2, reports={"g": ["loss", "sparse_categorical_cross_entropy"]})


def test_ensemble_losses_are_weighted_means_of_the_members(ensemble_result):
    group = ensemble_result.ensemble("g")
    members = group.members
    assert [m.run_name for m in members] == ["a", "b"] and [m.weight for m in members] == [0.25, 0.75]
    expected = (0.25 * members[0].final_training_loss + 0.75 * members[1].final_training_loss) / 1.0
    assert group.ensemble_training_loss == pytest.approx(expected) == group.ensemble_train_loss
    assert group.ensemble_test_loss is None
    assert (len(group), bool(group), group.target_num_members, group.successful_models, group.actual_num_members) == (2, True, 2, 2, 2)
    assert group.required_successful_models == group.min_successful_models == 2
    assert group.total_weight == pytest.approx(1.0) and group.status_counts == {"completed": 2}
    assert group.all_completed() and not group.any_failed() and group.has_enough_successful_models()
    graph = group.graph_metrics
    assert [metric.name for metric in graph] == ["loss", "sparse_categorical_cross_entropy"]
    assert graph[0].train_value == pytest.approx(expected) and graph[0].test_value is None and graph[0].has_value()
    assert [(m.name, m.train_value) for m in group.reported_metrics] == [(m.name, m.train_value) for m in graph]
    assert group.has_graph_metric_values() and group.has_ensemble_evaluation_metrics()
    assert [s.input_name for s in group.input_signature] == ["x", "labels"]
    x_signature = group.input_signature[0]
    assert (x_signature.dimensions, x_signature.data_type, x_signature.dimensions_include_batch) == ([4], "fp32", False)
    assert [(s.output_name, s.dimensions, s.data_type) for s in group.output_signature] == [("logits", [3], "fp32")]


def test_evaluated_training_population_gives_the_final_training_loss(ensemble_result):
    """evaluate_training_population: the last training statistics are an evaluation of the trained model."""
    run = ensemble_result["c"]
    assert run.final_training_stats.samples_processed_in_epoch == 160
    assert run.final_training_stats.steps_per_epoch == 5


def test_result_views(ensemble_result):
    assert len(ensemble_result) == 3 and bool(ensemble_result)
    assert ensemble_result[-1].run_name == "c" and ensemble_result[-3].run_name == "a"
    with pytest.raises(IndexError, match="^TrainingRunsResult index is out of range$"):
        ensemble_result[-4]
    with pytest.raises(IndexError):
        ensemble_result[3]
    assert [run.run_name for run in ensemble_result] == ["a", "b", "c"]
    with pytest.raises(ValueError, match="no run named 'z'"):
        ensemble_result["z"]
    with pytest.raises(ValueError, match="no ensemble group named 'h'"):
        ensemble_result.ensemble("h")
    first, second = ensemble_result.ensemble("g").members, ensemble_result.ensemble("g").members
    assert first is not second and first[0] is not second[0] and first[0].final_training_loss == second[0].final_training_loss
    assert ensemble_result.runs[0] is not ensemble_result.runs[0]
    assert [e.ensemble_group for e in ensemble_result.ensembles] == ["g"] and ensemble_result.has_ensembles


def test_views_keep_the_result_alive():
    result = TrainingRuns([("a", make("a"), "g")]).fit(1)
    group, run = result.ensemble("g"), result[0]
    del result
    assert group.ensemble_group == "g" and run.run_name == "a"


def test_save_ensemble_arguments(ensemble_result, tmp_path):
    with pytest.raises(ValueError, match="^path must not be empty$"):
        ensemble_result.save_ensemble("g", "")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ensemble_result.save_ensemble("g", None)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ensemble_result.save_ensemble("g", str(tmp_path / "e"), overwrite=1)
    with pytest.raises(RuntimeError, match="run 'a' saved no model; give its Trainer a save_model_dir"):
        ensemble_result.save_ensemble("g", bytes(tmp_path / "e"))
    with pytest.raises(ValueError, match="unknown aggregation 'vote'"):
        ensemble_result.save_ensemble("g", str(tmp_path / "e"), aggregation="vote")


def test_saved_ensembles_name_their_members(tmp_path):
    members = [(name, trainer(Classifier(name), recipe(seed=i), save_model_dir=tmp_path / name), "g", weight)
               for i, (name, weight) in enumerate([("a", 0.5), ("b", 1.5)])]
    result = TrainingRuns(members).fit(1)
    written = result.save_ensemble("g", str(tmp_path / "ensemble"))
    assert written == str(tmp_path / "ensemble")
    description = json.loads((tmp_path / "ensemble" / "ensemble.json").read_text())
    assert description["aggregation"] == "weighted_mean" and description["ensemble_group"] == "g"
    assert [(m["run_name"], m["weight"], m["model_directory"]) for m in description["members"]] == [
        ("a", 0.5, str(tmp_path / "a")), ("b", 1.5, str(tmp_path / "b"))]
    with pytest.raises(RuntimeError, match="exists"):
        result.save_ensemble("g", str(tmp_path / "ensemble"), aggregation="mean")
    result.save_ensemble("g", str(tmp_path / "ensemble"), aggregation="mean", overwrite=True)
    assert json.loads((tmp_path / "ensemble" / "ensemble.json").read_text())["aggregation"] == "mean"
    # Overwriting takes only an ensemble: a member's saved network stays.
    member_files = sorted(os.listdir(tmp_path / "a"))
    with pytest.raises(RuntimeError, match=f"{tmp_path / 'a'} is not overwritten: it is not a saved Kavo ensemble"):
        result.save_ensemble("g", str(tmp_path / "a"), overwrite=True)
    assert sorted(os.listdir(tmp_path / "a")) == member_files and "model.json" in member_files


def test_test_data_is_every_run_s_test_population():
    from training_helpers import blobs, cross_entropy, predict
    x, labels = blobs(240)
    fitters = [make("a"), make("bb")]
    runs = TrainingRuns([("a", fitters[0], "g", 1.0), ("b", fitters[1], "g", 3.0)])
    result = runs.fit(1, test_data=recipe(test=(200, 40)), evaluate_training_population=False)
    losses = [cross_entropy(predict(fitter, x[200:]), labels[200:]) for fitter in fitters]
    assert [run.final_test_loss for run in result.runs] == pytest.approx(losses, rel=1e-5)
    assert result.ensemble("g").ensemble_test_loss == pytest.approx((losses[0] + 3 * losses[1]) / 4, rel=1e-5)
    assert [m.final_test_loss for m in result.ensemble("g").members] == pytest.approx(losses, rel=1e-5)
    # Without the evaluation the final training statistics are the running means of the epoch.
    assert result[0].final_training_stats.step == 5


def test_cycles_through_training_runs_are_collected():
    import gc
    import weakref
    holder = {}

    def score(context):
        return float(len(holder["runs"].reports))

    fitter = trainer(Classifier("runs cycle"), recipe(), model_selection_score=score)
    holder["runs"] = TrainingRuns([("a", fitter)])
    assert holder["runs"].fit(1)[0].best_score == 0.0
    alive = weakref.ref(score)
    del fitter, holder, score
    gc.collect()
    assert alive() is None
