"""Training programs: bindings, phases and steps with their JSON forms, compilation against a
placed network, and programs driving a trainer."""

import json
import re

import numpy as np
import pytest

import kavo
from kavo.training import (GradientClearPolicy, StepExecutable, TrainingInputBinding, TrainingPhase, TrainingProgram,
                           TrainingStep)
from network_helpers import parameter_value
from training_helpers import Classifier, blobs, recipe, trainer


@pytest.fixture
def model():
    return Classifier("programmed", hidden=5)


# ---------------------------------------------------------------- bindings, phases, steps

def test_input_binding():
    binding = TrainingInputBinding("x", "features")
    assert (binding.network_input_name, binding.batch_input_name, binding.is_initialized()) == ("x", "features", True)
    again = TrainingInputBinding.deserialize(binding.get_architecture_json())
    assert again == binding and not (again != binding) and again is not binding
    assert TrainingInputBinding("x", "other") != binding
    with pytest.raises(TypeError):
        binding == 5
    with pytest.raises(RuntimeError, match="parse error"):
        TrainingInputBinding.deserialize("{not json")
    with pytest.raises(TypeError):
        TrainingInputBinding.deserialize(5)
    with pytest.raises(ValueError, match="network_input_name must not be empty"):
        TrainingInputBinding("", "b")


def test_phase(model):
    phase = TrainingPhase("forward", model.network)
    assert (phase.name, phase.enabled, phase.is_enabled(), phase.is_initialized()) == ("forward", True, True, True)
    assert phase.get_network() is model.network
    outputs = phase.get_outputs()
    assert list(outputs) == ["logits"] and outputs["logits"].get_dimensions() == [3]
    phase.enabled = False
    assert not phase.is_enabled()
    phase.enable()
    phase.set_enabled(False)
    phase.disable()
    assert not phase.enabled
    restored = TrainingPhase.deserialize(phase.get_architecture_json())
    assert restored is not phase and restored.get_network() is None and restored.name == "forward"
    assert restored.get_architecture_json() == phase.get_architecture_json()
    for bad in ({"name": "p", "network": None}, {"name": "p", "network": model.network, "enabled": "yes"}):
        with pytest.raises(TypeError):
            TrainingPhase(**bad)


def test_step_defaults_and_views(model):
    phase = TrainingPhase("forward", model.network)
    step = TrainingStep("all", [phase])
    assert (step.name, step.repeat_count, step.gradient_clear_policy, step.enabled) == ("all", 1, GradientClearPolicy.clear_before_step, True)
    assert step.get_optimizer() is None and step.get_update_parameters() == [] and step.get_input_bindings() == []
    assert step.get_phases()[0] is phase and step.get_active_phase_names() == ["forward"]
    phase.disable()
    assert step.get_active_phase_names() == []
    assert GradientClearPolicy.clear_before_step.value == 0 and GradientClearPolicy.accumulate.value == 1


def test_step_arguments(model):
    phase = TrainingPhase("forward", model.network)
    optimizer = kavo.optimizers.Sgd(0.1)
    step = TrainingStep("s", (phase,), optimizer=optimizer, repeat_count=2, gradient_clear_policy=1,
                        input_bindings=[TrainingInputBinding("x", "features")], enabled=False)
    assert step.get_optimizer() is optimizer and step.repeat_count == 2
    assert step.gradient_clear_policy == GradientClearPolicy.accumulate and not step.is_enabled()
    assert step.get_input_bindings()[0].batch_input_name == "features"
    for bad in ({"repeat_count": -1}, {"repeat_count": 2**32}, {"gradient_clear_policy": 2}, {"enabled": 1},
                {"input_bindings": [None]}):
        with pytest.raises(TypeError):
            TrainingStep("s", [phase], **bad)
    with pytest.raises(TypeError):
        TrainingStep("s", "forward")
    with pytest.raises(ValueError, match="repeat_count must be >= 1"):
        TrainingStep("s", [phase], repeat_count=0)
    with pytest.raises(ValueError, match="lists phase 'forward' twice"):
        TrainingStep("s", [phase, phase])


def test_step_json_round_trip(model):
    references = model.network.get_trainable_parameter_references()
    step = TrainingStep("s", [TrainingPhase("forward", model.network)], optimizer=kavo.optimizers.Adam(0.01),
                        update_parameters=references[:2], input_bindings=[TrainingInputBinding("x", "features")])
    text = step.get_architecture_json()
    document = json.loads(text)
    assert document["format"] == "kavo.training_step" and document["optimizer"] == {"class": "Adam"}
    restored = TrainingStep.deserialize(text)
    assert restored is not step and restored.get_architecture_json() == text
    assert restored.get_optimizer() is None and restored.updates_parameter(references[0])
    assert not restored.updates_parameter(references[2])
    assert TrainingStep("all", []).updates_parameter(references[2])


# ---------------------------------------------------------------- programs

def test_program_construction(model):
    empty = TrainingProgram()
    assert (empty.get_num_steps(), empty.get_steps(), empty.is_initialized()) == (0, [], False)
    assert TrainingProgram(None).get_num_steps() == 0
    assert TrainingProgram([]).is_initialized()
    step = TrainingStep("s", [TrainingPhase("forward", model.network)])
    program = TrainingProgram((step,))
    assert program.get_steps()[0] is step and program.get_step(0) is step
    for steps, name in ((5, "int"), ([step, 3], "list"), ("s", "str")):
        with pytest.raises(TypeError, match=re.escape("TrainingProgram.__new__() argument 'steps': expected sequence of "
                                                      f"kavo.training.TrainingStep objects or None, got {name}")):
            TrainingProgram(steps)
    with pytest.raises(TypeError):
        program.add_step(None)
    with pytest.raises(TypeError):
        program.get_step(-1)
    with pytest.raises(IndexError, match="index 1 is out of range"):
        program.get_step(1)
    with pytest.raises(ValueError, match="already has a step named 's'"):
        program.add_step(TrainingStep("s", []))
    empty.add_step(step)
    assert empty.get_num_steps() == 1
    with pytest.raises(TypeError):
        StepExecutable()


def test_program_json_round_trip(model):
    program = TrainingProgram([TrainingStep("a", [TrainingPhase("forward", model.network)]), TrainingStep("b", [], repeat_count=3)])
    text = program.get_architecture_json()
    restored = TrainingProgram.deserialize(text)
    assert restored is not program and restored.get_architecture_json() == text
    assert [s.name for s in restored.get_steps()] == ["a", "b"] and restored.get_step(1).repeat_count == 3
    assert json.loads(text)["format_version"] == 1


def test_compile(model):
    placed = model.network.place(8)
    references = model.network.get_trainable_parameter_references()
    phase = TrainingPhase("forward", model.network)
    program = TrainingProgram([
        TrainingStep("hidden", [phase], update_parameters=references[:2], input_bindings=[TrainingInputBinding("x", "features")]),
        TrainingStep("everything", [phase], optimizer=kavo.optimizers.Sgd(0.1)),
        TrainingStep("off", [phase], enabled=False),
    ])
    executables = program.compile(placed)
    assert [e.name for e in executables] == ["hidden", "everything"]
    hidden, everything = executables
    assert [p.name for p in hidden.get_resolved_update_parameters()] == ["weights", "biases"]
    assert len(everything.get_resolved_update_parameters()) == 4
    assert [(b.network_input_name, b.batch_input_name) for b in hidden.get_resolved_input_bindings()] == [
        ("labels", "labels"), ("x", "features")]
    assert hidden.get_required_batch_input_names() == ["features", "labels"]
    assert hidden.get_active_phase_names() == ["forward"] and hidden.is_initialized()
    assert everything.get_optimizer() is not None and hidden.get_optimizer() is None
    assert program.compile(placed, False)[1].get_resolved_update_parameters() == []
    assert program.compile(placed)[0] is not hidden
    assert json.loads(hidden.get_architecture_json())["required_batch_input_names"] == ["features", "labels"]
    with pytest.raises(TypeError):
        program.compile(None)
    phase.disable()
    assert program.compile(placed) == []


def test_a_program_updates_only_the_parameters_of_its_steps(model):
    """A step over the output layer alone: the hidden layer keeps its initial values."""
    data = recipe()
    output_references = model.network.get_trainable_parameter_references()[2:]
    program = TrainingProgram([TrainingStep("output only", [TrainingPhase("forward", model.network)],
                                            update_parameters=output_references)])
    fitter = kavo.training.Trainer(training_program=program, optimizer=kavo.optimizers.Adam(0.05), data=data,
                                   stats_interval_s=1e9)
    placed_initial = model.network.place(32)
    initial_hidden = parameter_value(model.hidden, placed_initial, "weights")
    initial_output = parameter_value(model.output, placed_initial, "weights")
    result = fitter.fit(2)
    placed = kavo._kavo._testing.trainer_placed_network(fitter)
    np.testing.assert_array_equal(parameter_value(model.hidden, placed, "weights"), initial_hidden)
    assert not np.allclose(parameter_value(model.output, placed, "weights"), initial_output)
    assert result.completed() and result.run_name == "programmed"


def test_step_optimizers_and_repeats(model):
    """Two passes per batch with the step's own optimizer."""
    program = TrainingProgram([TrainingStep("twice", [TrainingPhase("forward", model.network)],
                                            optimizer=kavo.optimizers.Sgd(0.2), repeat_count=2)])
    fitter = kavo.training.Trainer(training_program=program, data=recipe(), stats_interval_s=1e9)
    first = fitter.fit(1)
    second = fitter.fit(1)
    assert second.final_training_loss < first.final_training_loss


def _softmax_cross_entropy_gradients(x, labels, weights, biases):
    """Gradients of the mean softmax cross-entropy of x @ weights + biases, in float64."""
    logits = x @ weights + biases
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    p[np.arange(len(x)), labels.reshape(-1)] -= 1.0
    p /= len(x)
    return x.T @ p, p.sum(axis=0)


def _accumulating_program(phase, kind):
    accumulate = GradientClearPolicy.accumulate
    if kind == "two steps":
        return TrainingProgram([TrainingStep("first", [phase]), TrainingStep("second", [phase], gradient_clear_policy=accumulate)])
    if kind == "one repeated step":  # nothing was kept before the first pass: it starts from zero
        return TrainingProgram([TrainingStep("twice", [phase], gradient_clear_policy=accumulate, repeat_count=2)])
    # A step that clears discards what earlier passes kept, also of the parameters it does not update.
    biases = phase.get_network().get_trainable_parameter_references()[1:]
    return TrainingProgram([TrainingStep("kept", [phase], gradient_clear_policy=accumulate),
                            TrainingStep("cleared", [phase], update_parameters=biases),
                            TrainingStep("summed", [phase], gradient_clear_policy=accumulate)])


@pytest.mark.parametrize("kind", ["two steps", "one repeated step", "cleared in between"])
def test_accumulating_steps_update_with_the_gradients_of_the_passes_before(kind):
    """Sgd without momentum on one batch: w1 = w0 - lr g(w0), then w2 = w1 - lr (g(w0) + g(w1)); two fits."""
    model = Classifier("accumulating")
    program = _accumulating_program(TrainingPhase("forward", model.network), kind)
    lr = 0.5
    fitter = kavo.training.Trainer(training_program=program, optimizer=kavo.optimizers.Sgd(lr),
                                   data=recipe(count=64, train=32, batch_size=32), stats_interval_s=1e9)
    initial = model.network.place(32)
    weights = parameter_value(model.output, initial, "weights")
    biases = parameter_value(model.output, initial, "biases")
    x, labels = blobs(64)
    x, labels = x[:32].astype(np.float64), labels[:32]
    passes = 3 if kind == "cleared in between" else 2
    for _fit in range(2):  # a second fit starts from zero again
        kept = None
        for index in range(passes):
            gradients = _softmax_cross_entropy_gradients(x, labels, weights, biases)
            if kind == "cleared in between" and index == 1:  # biases only, from a clean slate
                kept = (np.zeros_like(weights), gradients[1])
                biases = biases - lr * gradients[1]
                continue
            if kept is not None:
                gradients = (kept[0] + gradients[0], kept[1] + gradients[1])
            kept = gradients
            weights, biases = weights - lr * gradients[0], biases - lr * gradients[1]
    fitter.fit(1)
    fitter.fit(1)
    placed = kavo._kavo._testing.trainer_placed_network(fitter)
    np.testing.assert_allclose(parameter_value(model.output, placed, "weights"), weights, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(parameter_value(model.output, placed, "biases"), biases, rtol=1e-5, atol=1e-6)


def test_sparse_row_gradients_cannot_accumulate():
    network = kavo.Network("sparse accumulation")
    ids = kavo.layers.NetworkInput(network, "x", [1], kavo.DataType.uint32).get_feature_output()
    labels = kavo.layers.NetworkInput(network, "labels", [1], kavo.DataType.uint32).get_feature_output()
    table = kavo.layers.Embedding(network, ids, 4, 3, sparse_gradients=True)
    kavo.losses.SparseCategoricalCrossEntropy(network, table.get_feature_output(), labels, 3)
    program = TrainingProgram([TrainingStep("acc", [TrainingPhase("forward", network)],
                                            gradient_clear_policy=GradientClearPolicy.accumulate)])
    zeros = np.zeros((8, 1), np.uint32)
    data = recipe(count=8, train=6, batch_size=2, dataset=kavo.data.NumpyDataset({"x": zeros, "labels": zeros}))
    fitter = kavo.training.Trainer(training_program=program, optimizer=kavo.optimizers.Sgd(0.1), data=data)
    with pytest.raises(ValueError, match=re.escape("training step 'acc' accumulates gradients, but parameter 'weights' is "
                                                   "updated by sparse rows")):
        fitter.fit(1)


def test_programs_that_cannot_train(model):
    phase = TrainingPhase("forward", model.network)
    references = model.network.get_trainable_parameter_references()
    conflicting = TrainingProgram([
        TrainingStep("a", [phase], optimizer=kavo.optimizers.Sgd(0.1), update_parameters=references[:1]),
        TrainingStep("b", [phase], optimizer=kavo.optimizers.Sgd(0.2), update_parameters=references[:1]),
    ])
    with pytest.raises(ValueError, match="training steps 'a' and 'b' update parameter 'weights' with different optimizers"):
        trainer(model, recipe(), training_program=conflicting).fit(1)
    other = Classifier("other")
    with pytest.raises(ValueError, match="a trainer trains one network"):
        trainer(model, recipe(), training_program=TrainingProgram([TrainingStep("o", [TrainingPhase("p", other.network)])]))


@pytest.mark.parametrize("with_decoy", [False, True], ids=["bound field only", "decoy field of the input's name"])
def test_validation_and_test_batches_are_fed_through_the_step_bindings(with_decoy):
    """Field 'features' feeds input 'x' through the step's binding in every phase. A field named
    'x' holding other values is never read: the validation loss is that of 'features'."""
    from kavo.data import NumpyDataset
    from training_helpers import cross_entropy, predict

    x, labels = blobs(240, seed=5)
    fields = {"features": x, "labels": labels}
    if with_decoy:
        fields["x"] = -3.0 * x[:, ::-1].copy()
    model = Classifier("stepped")
    program = TrainingProgram([TrainingStep("train", [TrainingPhase("forward", model.network)],
                                            input_bindings=[TrainingInputBinding("x", "features")])])
    data = recipe(dataset=NumpyDataset(fields), test=(200, 40))
    fitter = kavo.training.Trainer(training_program=program, optimizer=kavo.optimizers.Adam(0.05), data=data,
                                   stats_interval_s=1e9)
    result = fitter.fit(2)
    logits = predict(fitter, x)
    assert result.final_validation_loss == pytest.approx(cross_entropy(logits[160:], labels[160:]), rel=1e-5)
    assert result.final_test_loss == pytest.approx(cross_entropy(logits[200:], labels[200:]), rel=1e-5)


def test_steps_binding_one_input_to_two_fields_are_refused_for_evaluation():
    from kavo.data import NumpyDataset

    x, labels = blobs(240)
    model = Classifier("two fields")
    phase = TrainingPhase("forward", model.network)
    program = TrainingProgram([
        TrainingStep("a", [phase], input_bindings=[TrainingInputBinding("x", "features")]),
        TrainingStep("b", [phase], input_bindings=[TrainingInputBinding("x", "others")]),
    ])
    data = recipe(dataset=NumpyDataset({"features": x, "others": x, "labels": labels}))
    fitter = kavo.training.Trainer(training_program=program, optimizer=kavo.optimizers.Adam(0.05), data=data,
                                   stats_interval_s=1e9)
    with pytest.raises(ValueError, match="training steps 'a' and 'b' bind network input 'x' to different dataset fields"):
        fitter.fit(1)
