import json

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.constraints import (MaxParameterConstraint, MinMaxParameterConstraint, MinParameterConstraint,
                              NonNegativeParameterConstraint, NonPositiveParameterConstraint, ParameterConstraint)
from kavo.parameters import ParameterReference, ParameterSpecification
from network_helpers import CPU, cpu_tensor

StorageContext = ParameterSpecification.StorageContext


def test_public_paths():
    assert kavo.parameters.ParameterSpecification is kavo.ParameterSpecification
    assert kavo.constraints.MinParameterConstraint is kavo.MinParameterConstraint
    assert ParameterSpecification.__module__ == ParameterReference.__module__ == ParameterConstraint.__module__ == "kavo"
    assert StorageContext.__module__ == "kavo.parameters"
    assert StorageContext.__qualname__ == "ParameterSpecification.StorageContext"


def test_fixed_parameter_defaults():
    declared = ParameterSpecification("w", [3, 4])
    assert declared.name == "w" and declared.trainable and declared.is_trainable()
    assert declared.is_training_initially_enabled()
    assert not declared.has_optimizer() and not declared.has_constraints()
    description = json.loads(declared.get_architecture_json())
    assert description["shape"] == [3, 4] and description["data_type"] == "fp32"
    assert description["initializer"] == {"initializer_type": "glorot", "mode": "uniform"}


@pytest.mark.parametrize("trainable, initially, expected", [(False, None, False), (False, True, True), (True, False, False)])
def test_training_initially_enabled_follows_trainable(trainable, initially, expected):
    declared = ParameterSpecification("w", [2], trainable=trainable, training_initially_enabled=initially)
    assert declared.trainable is trainable and declared.is_training_initially_enabled() is expected


def test_initializer_and_optimizer_are_kept():
    declared = ParameterSpecification("w", [2], DataType.fp16, kavo.initializers.UniformRandom(-1, 1),
                                           optimizer=kavo.optimizers.Sgd())
    assert declared.has_optimizer()
    description = json.loads(declared.get_architecture_json())
    assert description["data_type"] == "fp16" and description["initializer"]["initializer_type"] == "uniform_random"


@pytest.mark.parametrize("constraints", [None, [], ()])
def test_no_constraints(constraints):
    assert not ParameterSpecification("w", [2], constraints=constraints).has_constraints()


def test_constraints_are_copied_in_order():
    given = [MinMaxParameterConstraint(-1.5, 2.0), NonNegativeParameterConstraint()]
    kept = ParameterSpecification("w", [2], constraints=given).get_constraints()
    assert [type(c) for c in kept] == [MinMaxParameterConstraint, NonNegativeParameterConstraint]
    assert kept[0] is not given[0] and (kept[0].min_value, kept[0].max_value) == (-1.5, 2.0)
    single = ParameterSpecification("w", [2], constraints=MaxParameterConstraint(3)).get_constraints()
    assert len(single) == 1 and single[0].max_value == 3.0


@pytest.mark.parametrize("constraints, kind, message", [
    ("abc", TypeError, "constraints must be a kavo.constraints.ParameterConstraint, a sequence of constraints, or None"),
    (5, TypeError, "constraints must be a kavo.constraints.ParameterConstraint, a sequence of constraints, or None"),
    ([NonNegativeParameterConstraint(), None], ValueError, "parameter constraints may not contain None"),
    ([3], TypeError, "parameter constraints must be kavo.constraints.ParameterConstraint instances"),
])
def test_constraint_argument_errors(constraints, kind, message):
    with pytest.raises(kind) as error:
        ParameterSpecification("w", [2], constraints=constraints)
    assert str(error.value) == message


def test_deferred_form_needs_a_callable():
    declared = ParameterSpecification("w", lambda context: None)
    assert declared.name == "w" and declared.trainable
    assert json.loads(declared.get_architecture_json())["storage"] == "deferred"
    for not_callable, type_name in [(5, "int"), ("abc", "str")]:
        with pytest.raises(TypeError) as error:
            ParameterSpecification("w", not_callable)
        assert str(error.value) == f"ParameterSpecification() argument 'create_storage_from_context': expected callable, got {type_name}"
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ParameterSpecification("w", None)


@pytest.mark.parametrize("kwargs", [{"initializer": 3}, {"optimizer": 3}, {"trainable": 1}, {"dtype": 11}])
def test_arguments_of_the_wrong_kind_match_no_overload(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ParameterSpecification("w", [2], **kwargs)


def test_allocate_storage_on_the_input_placement():
    source = cpu_tensor(np.zeros((2, 3), np.float32))
    storage = ParameterSpecification.allocate_storage(source, [4, 5], DataType.fp16)
    assert storage.get_placement() == CPU
    assert storage.get_descriptor().get_dimensions() == [4, 5] and storage.get_descriptor().get_data_type() is DataType.fp16


def test_storage_context():
    empty = StorageContext()
    assert empty.input_names() == [] and empty.input_names_string() == "<None>" and empty.inputs == {}
    with pytest.raises(RuntimeError) as error:
        empty.get_feature_input()
    assert str(error.value) == ("Parameter::StorageContext::getFeatureInput: There is not exactly 1 input available; use "
                                "Parameter::StorageContext::getInput(name) instead. Available inputs: <None>")
    x, w = cpu_tensor(np.ones((1, 2), np.float32)), cpu_tensor(np.zeros((3,), np.float32))
    assert StorageContext(x).input_names() == ["feature_input"]
    named = StorageContext({"x": x, "w": w})
    assert named.input_names() == ["w", "x"] and named.input_names_string() == '["w", "x"]'
    assert named.has_input("x") and not named.has_input("y")
    assert named.get_input("w").get_descriptor().get_dimensions() == [3]
    with pytest.raises(RuntimeError) as error:
        named.get_input("y")
    assert str(error.value) == 'Parameter::StorageContext: No input named "y". Available inputs: ["w", "x"]'
    with pytest.raises(RuntimeError, match=r'Available inputs: \["w", "x"\]$'):
        named.get_feature_input()
    np.testing.assert_array_equal(StorageContext({"only": x}).get_feature_input().numpy(), [[1, 1]])
    with pytest.raises(TypeError):
        StorageContext({1: x})


def test_parameter_reference():
    reference = ParameterReference(7, "weights")
    assert (reference.parameterizable_id, reference.parameter_name, reference.is_initialized()) == (7, "weights", True)
    assert reference == ParameterReference(7, "weights") and not reference == ParameterReference(8, "weights")
    assert json.loads(reference.get_architecture_json()) == {"parameterizable_id": 7, "parameter_name": "weights"}
    with pytest.raises(TypeError):
        ParameterReference(-1, "weights")


@pytest.mark.parametrize("constraint, kind, values", [
    (NonNegativeParameterConstraint(), "non_negative", {"min_value": 0.0}),
    (NonPositiveParameterConstraint(), "non_positive", {"max_value": 0.0}),
    (MinParameterConstraint(1), "min", {"min_value": 1.0}),
    (MaxParameterConstraint(2.5), "max", {"max_value": 2.5}),
    (MinMaxParameterConstraint(2.0, 1.0), "min_max", {"min_value": 2.0, "max_value": 1.0}),
])
def test_constraint_classes(constraint, kind, values):
    assert isinstance(constraint, ParameterConstraint) and constraint.constraint_type == kind
    assert json.loads(constraint.get_architecture_json()) == {"constraint_type": kind, **values}
    for name, value in values.items():
        if hasattr(type(constraint), name):
            assert getattr(constraint, name) == value and isinstance(getattr(constraint, name), float)
    assert type(constraint).__doc__.startswith("\nPost-update parameter constraint that clips parameter values ")


def test_constraint_construction_errors():
    with pytest.raises(TypeError):
        ParameterConstraint()
    with pytest.raises(TypeError):
        MinParameterConstraint(None)
    with pytest.raises(TypeError):
        MinMaxParameterConstraint(1.0)
