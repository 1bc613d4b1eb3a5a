"""Constructing custom layers: the classes, the normalisation of what the user gives, every refusal
with its exact message, and that a refused construction leaves the network as it was."""

import gc
import json
import re
import weakref

import pytest
from custom_layer_helpers import definition_expression, dense_input, layer_types

import kavo
from kavo import DataType
from kavo.activations import Relu
from kavo.layers import (
    CustomLayer,
    CustomLayerBuildContext,
    CustomLayerSpecContext,
    RaggedNetworkInput,
    TensorSpec,
)
from kavo.parameters import ParameterSpecification
from kavo.physical import DynamicExpressionBuild
from kavo.physical import Expression as E

SUBCLASS_BUILD_MESSAGE = "CustomLayer subclasses must override build(context), or pass build=... to the constructor."


@pytest.fixture
def net():
    return kavo.Network("custom")


@pytest.fixture
def x(net):
    return dense_input(net, "x", [4])


def relu(context):
    return {"feature_output": E.relu(context.input("feature_input"))}


def declared_parameter(name="w", shape=(4,)):
    return ParameterSpecification(name, list(shape))


# ---------------------------------------------------------------- classes


def test_classes_and_docstring():
    for cls in (TensorSpec, CustomLayerSpecContext, CustomLayerBuildContext, CustomLayer):
        assert cls.__module__ == "kavo.layers"
    assert CustomLayer.__mro__[1:4] == (kavo.layers.TrainableLayer, kavo.layers.MultiConnectionLayer, kavo.layers.Layer)
    lines = CustomLayer.__doc__.split("\n")
    assert lines[:3] == ["", "Python-facing CustomLayer.", ""]
    assert lines[8] == "The build argument may be either a Python callable or a kavo.physical.DynamicExpression."
    assert lines[-2].startswith("- requires_full_batch=True rejects partial-tail submissions")
    assert lines[-1] == " " * 8


def test_tensor_spec_is_a_plain_value():
    spec_ = TensorSpec((3, 0), DataType.tf32)  # nothing is checked until a layer uses it
    assert spec_.shape == [3, 0] and spec_.dtype is DataType.tf32
    spec_.shape = [5]
    spec_.dtype = DataType.fp16
    assert spec_.shape == [5] and spec_.dtype is DataType.fp16
    with pytest.raises(TypeError):
        TensorSpec([-1], DataType.fp32)
    with pytest.raises(TypeError):
        TensorSpec([1], 11)  # enumerations only


def test_single_tensor_convenience_form(net, x):
    calls = []

    class Layer(CustomLayer):
        def output_specs(self, context):
            calls.append("output_specs")
            assert isinstance(context, CustomLayerSpecContext)
            assert context.input_spec("feature_input").shape == [4]
            return None

        def build(self, context):
            calls.append("build")
            return relu(context)

    layer = Layer(net, x)
    assert calls[0] == "output_specs" and set(calls[1:]) == {"build"}  # the builder is probed
    assert layer.get_input_names() == ["feature_input"] and layer.get_output_names() == ["feature_output"]
    assert layer["feature_output"].get_dimensions() == [4]
    assert layer.outputs["feature_output"] == layer.get_output("feature_output", 0)
    assert layer.get_input_interface()["feature_input"] == x
    assert not layer.uses_batch_validity and not layer.requires_full_batch and not layer.use_ragged
    assert layer.get_parameters() == [] and layer_types(net) == ["network_input", "custom_layer"]
    assert weakref.ref(layer)() is layer


def test_named_inputs_keep_their_order_and_outputs_follow_the_specs(net):
    b, a = dense_input(net, "b", [2]), dense_input(net, "a", [3])
    layer = CustomLayer(net, {"b": b, "a": a}, output_names=("y", "z"), build=lambda c: {
        "y": c.input("a") * 2.0, "z": E.reduce_sum(c.input("b"), axis=1, squeeze=True)},
        output_specs=lambda context: {"y": TensorSpec(context.input_spec("a").shape, DataType.fp32), "z": TensorSpec([], DataType.fp32)})
    assert layer.get_input_names() == ["b", "a"] and list(layer.get_input_interface()) == ["b", "a"]
    assert list(layer.outputs) == ["y", "z"] and layer["y"].get_dimensions() == [3] and layer["z"].get_dimensions() == []
    assert list(layer.get_output_interface({"a": a, "b": b})) == ["y", "z"]


def test_outputs_are_inferred_with_their_types(net):
    x16 = dense_input(net, "x16", [2, 3], DataType.fp16)
    layer = CustomLayer(net, x16, build=lambda c: {"feature_output": E.cast(E.reduce_sum(c.input("feature_input"), axis=2), DataType.fp32)})
    output = layer["feature_output"]
    assert output.get_dimensions() == [2, 1] and output.get_data_type() is DataType.fp32


def test_a_ragged_output_spec_keeps_the_partition(net):
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [3], max_total_values=12, batch_size=4)
    layer = CustomLayer(net, tokens, build=lambda c: {"feature_output": E.matmul(c.input("feature_input"), c.param("w"))},
                        parameters=[declared_parameter("w", (3, 16))],
                        output_specs={"feature_output": TensorSpec([16], DataType.fp32)})
    output = layer["feature_output"]
    assert isinstance(output, kavo.RaggedTensor) and layer.use_ragged and layer.get_use_ragged()
    assert output.values.get_dimensions() == [12, 16] and output.offsets == tokens.offsets
    assert layer.get_input_interface()["feature_input"] == tokens


def test_parameters_come_from_the_argument_or_the_subclass(net, x):
    given = CustomLayer(net, x, build=lambda c: {"feature_output": c.input("feature_input") * c.param("w")}, parameters=[declared_parameter()])
    assert [p.name for p in given.get_parameters()] == ["w"]

    class Layer(CustomLayer):
        def parameters(self):
            return [declared_parameter("scale", [1]), declared_parameter("shift", [4])]

        def build(self, context):
            return {"feature_output": context.input("feature_input") * context.param("scale") + context.param("shift")}

    owned = Layer(net, x)
    assert [p.name for p in owned.get_parameters()] == ["scale", "shift"]
    assert [r.parameter_name for r in net.get_trainable_parameter_references()] == ["w", "scale", "shift"]


def test_the_builder_keeps_its_own_copy_of_a_declared_parameter(net, x):
    declared = declared_parameter()
    layer = CustomLayer(net, x, build=lambda c: {"feature_output": c.input("feature_input") * c.param("w")}, parameters=[declared])
    assert layer.get_parameters()[0] is not declared and layer.get_parameters()[0].name == "w"


def test_flags_and_batch_validity_input(net, x):
    seen = []

    def build(context):
        seen.append(sorted(context.inputs))
        return {"feature_output": context.input("feature_input") * context.input(kavo.BATCH_VALIDITY_MASK_NAME)}

    layer = CustomLayer(net, x, build=build, uses_batch_validity=True)
    assert layer.uses_batch_validity and layer.get_input_names() == ["feature_input"]
    assert seen[0] == ["__kavo_batch_validity_mask", "feature_input"]
    assert CustomLayer(net, x, build=relu, requires_full_batch=True).requires_full_batch


@pytest.mark.parametrize("flags", [dict(uses_batch_validity=1), dict(requires_full_batch=None)])
def test_flags_are_exactly_true_or_false(net, x, flags):
    with pytest.raises(TypeError):
        CustomLayer(net, x, build=relu, **flags)


def test_context_lookups_and_expression_inputs(net, x):
    checks = []

    def build(context):
        assert isinstance(context, CustomLayerBuildContext)
        assert context.has_input("feature_input") and not context.has_input("w")
        assert context.has_param("w") and context.has_parameter("w") and context.has_output("feature_output")
        assert context.input_tensors.keys() == context.inputs.keys()
        assert context.param_tensors.keys() == context.parameter_tensors.keys() == context.parameters.keys() == {"w"}
        assert context.output_tensors.keys() == {"feature_output"}
        assert context.param_tensor("w").get_descriptor().get_dimensions() == [4]
        assert context.output_tensor("feature_output").get_descriptor().get_dimensions()[1:] == [4]
        assert context.device_num == context.stream.get_gpu_num() == 0
        checks.append(context)
        return {"feature_output": context.input("feature_input", DataType.fp32) * context.param("w", compute_dtype=DataType.fp32)}

    CustomLayer(net, x, build=build, parameters=[ParameterSpecification("w", [4], DataType.fp16)],
                output_specs={"feature_output": TensorSpec([4], DataType.fp32)})
    kept = checks[-1]  # a context kept after its build still answers
    assert kept.device_num == 0 and sorted(kept.inputs) == ["feature_input"]


def test_input_and_param_nodes_carry_the_requested_types(net, x):
    seen = {}

    def build(context):
        seen["input"] = context.input("feature_input")
        seen["param"] = context.param("w")
        return {"feature_output": seen["input"] * seen["param"]}

    CustomLayer(net, x, build=build, parameters=[ParameterSpecification("w", [4], DataType.fp16)])
    definition = kavo.physical.ExpressionDefinition.from_outputs(kavo.physical.outputs({"a": seen["input"], "b": seen["param"]}))
    nodes = {node["attributes"]["name"]: node for node in json.loads(definition.to_json())["expression"]["nodes"]}
    assert "compute_dtype" not in nodes["feature_input"] and "output_dtype" not in nodes["feature_input"]
    assert nodes["w"]["compute_dtype"] == nodes["w"]["output_dtype"] == "fp16"


def test_dynamic_expression_builds(net, x):
    p = definition_expression({"feature_output": E.input("feature_input") * E.input("w")})
    layer = CustomLayer(net, x, build=p, parameters=[declared_parameter()])
    assert layer["feature_output"].get_dimensions() == [4]

    def returns_build(context):
        named = kavo.physical.outputs({"feature_output": E.input("feature_input") + 1.0})
        return DynamicExpressionBuild(named.compile(context.device_num), context.inputs, preallocated_outputs=context.outputs)

    assert CustomLayer(net, x, build=returns_build)["feature_output"].get_dimensions() == [4]


def test_an_expression_that_depends_on_the_batch_size_is_refused(net, x):
    def build(context):
        batch = context.input_tensor("feature_input").get_descriptor().get_dimensions()[0]
        return {"feature_output": E.reshape(context.input("feature_input"), [batch, 2, 2])}

    with pytest.raises(ValueError, match="changes with the batch size"):
        CustomLayer(net, x, build=build)
    assert layer_types(net) == ["network_input"]


# ---------------------------------------------------------------- refusals

class StrKey(str):
    """A str that hashes by identity, so that a dict may hold two keys with the same text."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


def refusals(x, tokens):
    unused = definition_expression({"feature_output": E.input("feature_input") * 2.0})
    return [
        # inputs
        (dict(inputs=3), TypeError, "CustomLayer inputs: expected kavo.Tensor, kavo.RaggedTensor, or "
                                    "dict[str, kavo.Tensor | kavo.RaggedTensor], got int"),
        (dict(inputs={1: x}), TypeError, "CustomLayer inputs key: expected str, got int"),
        (dict(inputs={"a": 1.5}), TypeError, "CustomLayer inputs value: expected kavo.Tensor or kavo.RaggedTensor, got float"),
        (dict(inputs={"a": x, "b": tokens}), TypeError,
         "CustomLayer inputs may not mix kavo.Tensor and kavo.RaggedTensor values in one interface."),
        (dict(inputs={"a": tokens, "b": x}), TypeError,
         "CustomLayer inputs may not mix kavo.Tensor and kavo.RaggedTensor values in one interface."),
        (dict(inputs={StrKey("a"): x, StrKey("a"): x}), RuntimeError, "CustomLayer inputs contains duplicate name 'a'."),
        (dict(inputs={}), RuntimeError, "CustomLayer requires at least one inputs."),
        # output names
        (dict(inputs={"a": x}), ValueError, "CustomLayer with named inputs requires output_names. Omit output_names only "
                                            "when using the single-tensor convenience form."),
        (dict(output_names=3), TypeError, "CustomLayer output_names: expected str or sequence[str], got int"),
        (dict(output_names=["y", 3]), TypeError, "CustomLayer output_names item: expected str, got int"),
        (dict(output_names=[]), ValueError, "CustomLayer requires at least one output name."),
        # output_specs
        (dict(output_specs=lambda context: 5), TypeError,
         "CustomLayer output_specs return value: expected dict[str, kavo.layers.TensorSpec] or None, got int"),
        (dict(output_specs=[1]), TypeError,
         "CustomLayer output_specs return value: expected dict[str, kavo.layers.TensorSpec] or None, got list"),
        (dict(output_specs={1: TensorSpec([4], DataType.fp32)}), TypeError, "CustomLayer output_specs key: expected str, got int"),
        (dict(output_specs={"feature_output": None}), TypeError,
         "CustomLayer output_specs value: expected kavo.layers.TensorSpec, got NoneType"),
        (dict(output_specs={"feature_output": TensorSpec([4], DataType.tf32)}), ValueError, "CustomLayer TensorSpec.dtype is invalid."),
        (dict(output_specs={"feature_output": TensorSpec([4, 0], DataType.fp32)}), ValueError,
         "CustomLayer TensorSpec.shape dimensions must be greater than zero."),
        (dict(output_specs={"y": TensorSpec([4], DataType.fp32)}), RuntimeError,
         "CustomLayer output_specs names must exactly match output_names."),
        # parameters
        (dict(parameters={"w": declared_parameter()}), TypeError,
         "CustomLayer parameters() must return list[kavo.parameters.ParameterSpecification], not "
         "dict[str, kavo.parameters.ParameterSpecification]. Parameter names are owned by the Parameter objects themselves."),
        (dict(parameters=(declared_parameter(),)), TypeError,
         "CustomLayer parameters() return value: expected list[kavo.parameters.ParameterSpecification], got tuple"),
        (dict(parameters=[declared_parameter(), None]), ValueError, "CustomLayer parameters()[1] may not be None."),
        (dict(parameters=[declared_parameter(), 7]), TypeError,
         "CustomLayer parameters()[1]: expected kavo.parameters.ParameterSpecification, got int"),
        (dict(parameters=[declared_parameter(), declared_parameter()]), RuntimeError, "CustomLayer received duplicate Parameter name 'w'."),
        (dict(parameters=[declared_parameter("feature_input")]), RuntimeError,
         "CustomLayer Parameter name 'feature_input' conflicts with a feature input name."),
        (dict(inputs={kavo.BATCH_VALIDITY_MASK_NAME: x}, output_names="y", uses_batch_validity=True), RuntimeError,
         "CustomLayer duplicate input name '__kavo_batch_validity_mask'."),
        # build
        (dict(build=1), TypeError, "CustomLayer build: expected callable, got int"),
        (dict(build=kavo.physical.DynamicExpression.__new__(kavo.physical.DynamicExpression)), TypeError,
         "CustomLayer build: expected kavo.physical.DynamicExpression, got kavo.physical.DynamicExpression"),
        (dict(build=unused, activation=Relu()), RuntimeError,
         "CustomLayer activation can only be stitched when build is a Python callable returning dict[str, kavo.physical.Expression]."),
        (dict(build=definition_expression({"feature_output": E.input("feature_input") * E.input("missing")})), RuntimeError,
         "CustomLayer expression used undeclared inputs. Declared inputs: feature_input  Actual inputs used by prepared "
         "expression: feature_input missing  Unknown inputs: missing "),
        (dict(build=definition_expression({"y": E.input("feature_input")})), RuntimeError,
         "CustomLayer forward output mismatch. Expected outputs: feature_output  Actual outputs returned by build(context): y "),
        (dict(build=kavo.physical.DynamicExpression(lambda inputs, outputs, stream: None)), RuntimeError,
         "CustomLayer forward output mismatch. Expected outputs: feature_output  Actual outputs returned by build(context): "),
        (dict(build=lambda c: 5), TypeError, "CustomLayer build(context) return value: expected dict[str, kavo.physical.Expression] "
                                             "or kavo.physical.DynamicExpressionBuild, got int"),
        (dict(build=lambda c: {1: c.input("feature_input")}), TypeError,
         "CustomLayer build(context) return dict key: expected str, got int"),
        (dict(build=lambda c: {"feature_output": None}), TypeError,
         "CustomLayer build(context) return dict value: expected kavo.physical.Expression, got NoneType"),
        (dict(build=lambda c: {"feature_output": c.input("feature_input") * E.input("missing")}), RuntimeError,
         "CustomLayer expression used undeclared inputs. Declared inputs: feature_input  Actual inputs used by prepared "
         "expression: feature_input missing  Unknown inputs: missing "),
        (dict(build=lambda c: {"feature_output": c.input("feature_input")}, parameters=[declared_parameter()]), RuntimeError,
         "Unexpected input sent to fused equation: w"),
        (dict(output_names=["feature_output", "aux"], build=lambda c: {"feature_output": c.input("feature_input")}), RuntimeError,
         "CustomLayer forward output mismatch. Expected outputs: aux feature_output  Actual outputs returned by build(context): "
         "feature_output "),
        (dict(build=lambda c: DynamicExpressionBuild(kavo.physical.outputs({"feature_output": E.input("feature_input")}).compile(0),
                                                     c.inputs, preallocated_outputs=c.outputs), activation=Relu()), RuntimeError,
         "CustomLayer activation can only be stitched when build(context) returns dict[str, kavo.physical.Expression]."),
        (dict(build=lambda c: {"feature_output": c.input(kavo.BATCH_VALIDITY_MASK_NAME)}), RuntimeError,
         "CustomLayerBuildContext has no feature input named '__kavo_batch_validity_mask'."),
        (dict(build=lambda c: {"feature_output": c.param("feature_input")}), RuntimeError,
         "CustomLayerBuildContext has no parameter named 'feature_input'."),
        (dict(build=lambda c: c.input_tensor("missing")), RuntimeError, "CustomLayerBuildContext has no feature input named 'missing'."),
        (dict(build=lambda c: c.param_tensor("missing")), RuntimeError, "CustomLayerBuildContext has no parameter named 'missing'."),
        (dict(build=lambda c: c.output_tensor("missing")), RuntimeError, "CustomLayerBuildContext has no output named 'missing'."),
        (dict(build=lambda c: {"feature_output": c.input("feature_input", 11)}), TypeError,
         "CustomLayerBuildContext.input/param() argument 'output_dtype': expected kavo.DataType or None, got int"),
        (dict(build=lambda c: {"feature_output": c.param("w", compute_dtype="fp32")}, parameters=[declared_parameter()]), TypeError,
         "CustomLayerBuildContext.input/param() argument 'compute_dtype': expected kavo.DataType or None, got str"),
        (dict(build=relu, uses_batch_validity=True, requires_full_batch=True), RuntimeError,
         r"Kavo check failed: !_usesBatchValidity at \S+CustomLayer.h:\d+ in requiresFullBatch\(\)"),
    ]

REFUSAL_COUNT = len(refusals(None, None))


@pytest.mark.parametrize("index", range(REFUSAL_COUNT))
def test_refused_constructions_leave_the_network_untouched(net, x, index):
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [4], max_total_values=6, batch_size=2)
    arguments, exception, message = refusals(x, tokens)[index]
    arguments = {"inputs": x, "build": relu, **arguments}
    before = layer_types(net)
    pattern = message if message.startswith("Kavo check failed") else "^" + re.escape(message) + "$"
    with pytest.raises(exception, match=pattern):
        CustomLayer(net, **arguments)
    assert layer_types(net) == before
    assert net.get_num_trainable_layers() == 0


def test_a_subclass_that_overrides_nothing_fails_at_the_probe(net, x):
    class Plain(CustomLayer):
        pass

    with pytest.raises(RuntimeError, match="^" + re.escape(SUBCLASS_BUILD_MESSAGE) + "$"):
        Plain(net, x)
    assert layer_types(net) == ["network_input"]


def test_a_build_attribute_that_is_not_callable(net, x):
    class Broken(CustomLayer):
        build = 5

    with pytest.raises(TypeError, match="^CustomLayer build attribute: expected callable, got int$"):
        Broken(net, x)


def test_exceptions_of_python_code_surface_unchanged(net, x):
    class Boom(Exception):
        pass

    raised = Boom("from build")

    def build(context):
        raise raised

    with pytest.raises(Boom) as info:
        CustomLayer(net, x, build=build)
    assert info.value is raised

    class RaisingOutputSpecs(CustomLayer):
        def output_specs(self, context):
            raise KeyError("no output")

    with pytest.raises(KeyError, match="no output"):
        RaisingOutputSpecs(net, x, build=relu)
    with pytest.raises(ZeroDivisionError):
        CustomLayer(net, x, build=relu, parameters=None, output_specs=lambda context: 1 / 0)
    assert layer_types(net) == ["network_input"]


def test_interface_lookups(net, x):
    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [4], max_total_values=6, batch_size=2)
    dense = CustomLayer(net, x, build=relu)
    ragged = CustomLayer(net, tokens, build=relu)
    with pytest.raises(TypeError, match="^Dense CustomLayer get_output_interface requires Tensor inputs.$"):
        dense.get_output_interface(tokens)
    with pytest.raises(TypeError, match="^Ragged CustomLayer get_output_interface requires RaggedTensor inputs.$"):
        ragged.get_output_interface(x)
    assert ragged.get_output_interface(tokens)["feature_output"] == ragged["feature_output"]
    with pytest.raises(IndexError, match="interface index 1 is out of range"):
        dense.get_output("feature_output", 1)
    with pytest.raises(ValueError, match="has no output named 'y'"):
        dense["y"]
    with pytest.raises(TypeError):
        dense.get_input_interface(-1)


def test_init_runs_once(net, x):
    layer = CustomLayer(net, x, build=relu)
    with pytest.raises(TypeError, match="may be called only once"):
        layer.__init__(net, x, build=relu)
    assert layer_types(net) == ["network_input", "custom_layer"]


def test_the_network_keeps_a_subclass_instance_alive(net, x):
    class Layer(CustomLayer):
        def build(self, context):
            return relu(context)

    layer = Layer(net, x)
    instance = weakref.ref(layer)
    output = layer["feature_output"]
    del layer
    gc.collect()
    assert instance() is not None, "the network let its subclass instance go"
    kavo.layers.NetworkOutput(net, "y", output, DataType.fp32)
    assert net.place(2) is not None  # the builder still finds the instance through its weak reference
    assert instance() is not None


def test_get_feature_output_is_the_declared_feature_output(net, x):
    dense = CustomLayer(net, x, build=lambda c: {"feature_output": c.input("feature_input") * 2.0})
    assert dense.get_feature_output() == dense["feature_output"] and dense.get_feature_output().get_dimensions() == [4]

    tokens = RaggedNetworkInput(net, "tokens", DataType.fp32, [3], max_total_values=12, batch_size=4)
    ragged = CustomLayer(net, tokens, build=lambda c: {"feature_output": c.input("feature_input") * 2.0})
    output = ragged.get_feature_output()
    assert isinstance(output, kavo.RaggedTensor) and output.offsets == tokens.offsets

    single = CustomLayer(net, {"a": x}, output_names=["y"], build=lambda c: {"y": c.input("a") + 1.0})
    assert single.get_feature_output() == single["y"]

    several = CustomLayer(net, {"a": x}, output_names=["y", "z"], build=lambda c: {"y": c.input("a"), "z": c.input("a") * 3.0})
    with pytest.raises(ValueError, match="has no output named 'feature_output'; its outputs are"):
        several.get_feature_output()
