"""Dynamic expressions: Python builders, preparation checks, prepared stamping with overrides and
execution variants, backward compilation, and dynamic expressions made from expression definitions."""

import gc

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy
from physical_helpers import CPU, empty, gpu

import kavo
from kavo import DataType
from kavo.physical import DynamicExpression, DynamicExpressionBuild, DynamicExpressionVariant
from kavo.physical import Expression as E
from kavo.physical import ExpressionDefinition, PreparedDynamicExpression, Stream, TensorScalarBinding

F32 = DataType.fp32


def compiled(outputs, device_num=0):
    return kavo.physical.outputs(outputs).compile(device_num)


def scale_equation(device_num=0):
    return compiled({"y": E.input("x") * 2.0 + 1.0}, device_num)


def pass_through(equation_factory=scale_equation, **extra):
    """A builder that compiles on the stream's GPU and binds the caller's tensors unchanged."""
    calls = []

    def build(inputs, outputs, stream):
        calls.append((dict(inputs), dict(outputs), stream))
        return DynamicExpressionBuild(equation_factory(stream.get_gpu_num()), inputs, preallocated_outputs=outputs, **extra)

    return build, calls


@pytest.fixture
def stream():
    return Stream(0)


@pytest.fixture
def x(stream):
    return on_gpu(np.arange(6, dtype=np.float32).reshape(2, 3), F32, stream)


def gpu_tensor(shape, number=0, data_type=F32):
    return empty(data_type, shape, gpu(number))


# ---------------------------------------------------------------- records and the builder bridge


def test_a_python_builder_prepares_stamps_and_runs(stream, x):
    build, calls = pass_through()
    dynamic = DynamicExpression(build)
    prepared = dynamic.prepare({"x": x}, {}, stream)
    assert isinstance(prepared, PreparedDynamicExpression) and len(calls) == 1
    inputs, outputs, builder_stream = calls[0]
    assert list(inputs) == ["x"] and outputs == {} and builder_stream.get_gpu_num() == 0
    plan = prepared.stamp()
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("y"), stream), np.arange(6).reshape(2, 3) * 2 + 1)
    dynamic.stamp({"x": x}, {}, stream)
    assert len(calls) == 2  # every preparation runs the builder again


@pytest.mark.parametrize("builder", [42, None, "build"])
def test_a_dynamic_expression_needs_a_callable(builder):
    with pytest.raises(TypeError):
        DynamicExpression(builder)


def test_a_builder_returning_the_wrong_kind_raises_type_error(stream, x):
    dynamic = DynamicExpression(lambda inputs, outputs, stream: None)
    with pytest.raises(TypeError, match="^DynamicExpression builder return value: expected kavo.physical.DynamicExpressionBuild, got NoneType$"):
        dynamic.prepare({"x": x}, {}, stream)
    assert dynamic.serialized_definition is None


def test_a_builder_exception_reaches_the_caller_unchanged(stream, x):
    class Refused(Exception):
        pass

    def build(inputs, outputs, stream):
        raise Refused("no")

    with pytest.raises(Refused, match="^no$"):
        DynamicExpression(build).prepare({"x": x}, {}, stream)


def test_build_defaults_and_argument_kinds(x):
    equation = scale_equation()
    build = DynamicExpressionBuild(equation, {})
    assert build.stamp_inputs == {} and build.tensor_scalar_inputs == {} and build.preallocated_outputs == {}
    assert build.requested_output_shapes == {} and build.execution_variants == {}
    assert build.serialized_definition is None and build.evaluation_variant_id is None
    with pytest.raises(TypeError):
        DynamicExpressionBuild(None, {})
    for bad in (-1, 4294967296):
        with pytest.raises(TypeError):
            DynamicExpressionBuild(equation, {}, evaluation_variant_id=bad)
    assert DynamicExpressionBuild(equation, {}, evaluation_variant_id=0).evaluation_variant_id == 0
    build.evaluation_variant_id = 5
    build.evaluation_variant_id = None
    assert build.evaluation_variant_id is None
    build.requested_output_shapes = {"y": (2, 3)}
    assert build.requested_output_shapes == {"y": [2, 3]}


def test_variant_supports_backward_takes_only_booleans():
    equation = scale_equation()
    for bad in (1, 0):
        with pytest.raises(TypeError):
            DynamicExpressionVariant(equation, supports_backward=bad)
    variant = DynamicExpressionVariant(equation, supports_backward=True)
    assert variant.supports_backward is True and variant.tensor_scalar_inputs == {}
    with pytest.raises(TypeError):
        variant.supports_backward = 1
    variant.supports_backward = False
    assert variant.supports_backward is False


def test_prepared_records_have_no_python_constructor():
    with pytest.raises(TypeError):
        PreparedDynamicExpression()


def test_changing_the_returned_build_after_preparation_changes_nothing(stream, x):
    returned = []

    def build(inputs, outputs, stream):
        returned.append(DynamicExpressionBuild(scale_equation(), inputs))
        return returned[-1]

    prepared = DynamicExpression(build).prepare({"x": x}, {}, stream)
    returned[0].stamp_inputs = {"other": x}
    assert list(prepared.stamp_inputs) == ["x"]


def test_a_python_builder_is_collected_with_its_dynamic_expression():
    class Marker:
        pass

    marker = Marker()

    def build(inputs, outputs, stream):
        return marker

    dynamic = DynamicExpression(build)
    build.cycle = dynamic  # the callable refers back to the expression that holds it
    import weakref

    reference = weakref.ref(marker)
    del dynamic, build, marker
    gc.collect()
    assert reference() is None


# ---------------------------------------------------------------- preparation checks


def test_input_name_checks_come_before_the_empty_input_check(stream):
    definition = ExpressionDefinition.from_outputs(kavo.physical.outputs({"z": E.input("x") + E.input("y")}))
    dynamic = DynamicExpression.from_expression_definition(definition)
    with pytest.raises(ValueError, match=r"^DynamicExpression input name mismatch\. Expected \{x, y\}, got \{<none>\}\.$"):
        dynamic.prepare({}, {}, stream)
    with pytest.raises(ValueError, match=r"^DynamicExpression requires at least one input tensor\.$"):
        DynamicExpression(pass_through()[0]).prepare({}, {}, stream)


def test_output_names_are_checked_only_when_outputs_are_passed(stream, x):
    definition = ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": E.input("x") * 3.0}))
    dynamic = DynamicExpression.from_expression_definition(definition)
    dynamic.prepare({"x": x}, {}, stream)
    with pytest.raises(ValueError, match=r"^DynamicExpression output name mismatch\. Expected \{y\}, got \{z\}\.$"):
        dynamic.prepare({"x": x}, {"z": gpu_tensor([2, 3])}, stream)


@pytest.mark.parametrize(
    "inputs,outputs,stream_gpu,error,message",
    [
        (lambda: {"x": empty(F32, [2, 3])}, {}, 0, ValueError, "DynamicExpression currently requires GPU input tensors."),
        (lambda: {"x": gpu_tensor([2, 3], 0)}, {}, 1, RuntimeError, "DynamicExpression stream GPU does not match input tensor GPU."),
        (lambda: {"a": gpu_tensor([2], 0), "b": gpu_tensor([2], 1)}, {}, 0, ValueError,
         "is on a different GPU than the other inputs."),
        (lambda: {"x": gpu_tensor([2, 3])}, {"y": empty(F32, [2, 3])}, 0, ValueError,
         "DynamicExpression output tensor 'y' is not on GPU."),
        (lambda: {"x": gpu_tensor([2, 3])}, {"y": gpu_tensor([2, 3], 1)}, 0, ValueError,
         "DynamicExpression output tensor 'y' is on a different GPU than the stream."),
    ],
)
def test_tensor_and_stream_checks(inputs, outputs, stream_gpu, error, message):
    build, calls = pass_through()
    with pytest.raises(error) as raised:
        DynamicExpression(build).prepare(inputs(), outputs, Stream(stream_gpu))
    assert str(raised.value).endswith(message)
    assert calls == []  # nothing reaches the builder


def test_a_cpu_input_among_gpu_inputs_is_named():
    inputs = {"a": gpu_tensor([2]), "b": empty(F32, [2])}
    with pytest.raises(ValueError) as raised:
        DynamicExpression(pass_through()[0]).prepare(inputs, {}, Stream(0))
    assert str(raised.value) in ("DynamicExpression input tensor 'b' is not on GPU.", "DynamicExpression currently requires GPU input tensors.")


def builder_returning(**fields):
    def build(inputs, outputs, stream):
        values = {"equation": scale_equation(), "stamp_inputs": inputs}
        values.update({key: (value(inputs, outputs) if callable(value) else value) for key, value in fields.items()})
        return DynamicExpressionBuild(**values)

    return build


two_outputs = lambda: compiled({"y": E.input("x") * 2.0, "z": E.input("x") + 1.0})


@pytest.mark.parametrize(
    "fields,outputs,message",
    [
        (dict(equation=lambda i, o: two_outputs()), {"y": ()},
         "DynamicExpression builder returned equation outputs {y, z} but caller requested outputs {y}. Prune the equation "
         "outputs in the builder or provide matching outputs."),
        (dict(preallocated_outputs=lambda i, o: {"y": gpu_tensor([2, 3])}), {"y": ()},
         "DynamicExpression builder returned a different tensor for caller-requested output 'y'. Reuse the caller-provided "
         "tensor or prune the output in the builder."),
        (dict(preallocated_outputs={}), {"y": ()},
         "DynamicExpression builder must return preallocated outputs exactly matching the caller-requested outputs. "
         "Requested outputs: {y} Builder returned preallocated outputs: {<none>}."),
        (dict(preallocated_outputs=lambda i, o: {"w": gpu_tensor([2, 3])}), {},
         "DynamicExpression builder returned preallocated outputs {w} but the equation only produces {y}. Unknown "
         "preallocated outputs: {w}."),
        (dict(requested_output_shapes={"q": [6], "y": [6]}), {},
         "DynamicExpression builder returned requested output shapes for names {q, y} but the equation only produces {y}. "
         "Unknown requested output shape names: {q}."),
        (dict(execution_variants=lambda i, o: {0: DynamicExpressionVariant(scale_equation())}), {},
         "DynamicExpression execution variant zero is reserved for the primary equation."),
        (dict(equation=lambda i, o: two_outputs(),
              execution_variants=lambda i, o: {4000000000: DynamicExpressionVariant(compiled({"y": E.input("x")}))}), {},
         "DynamicExpression execution variant 4000000000 outputs {y} do not match primary equation outputs {y, z}."),
        (dict(execution_variants=lambda i, o: {3: DynamicExpressionVariant(scale_equation())}, evaluation_variant_id=7), {},
         "DynamicExpression evaluation variant 7 is not defined."),
        (dict(evaluation_variant_id=0), {}, "DynamicExpression evaluation variant 0 is not defined."),
        (dict(stamp_inputs={}), {}, "PreparedDynamicExpression requires at least one stamp input."),
        (dict(stamp_inputs=lambda i, o: {"w": gpu_tensor([2, 3], 1)}), {},
         "PreparedDynamicExpression stamp input 'w' is on a different GPU than the stream."),
        (dict(tensor_scalar_inputs=lambda i, o: {"s": TensorScalarBinding(empty(F32, [1]), 0, F32)}), {},
         "PreparedDynamicExpression tensor scalar input 's' buffer is not on GPU."),
        (dict(execution_variants=lambda i, o: {2: DynamicExpressionVariant(
            scale_equation(), {"s": TensorScalarBinding(gpu_tensor([1], 2), 0, F32)})}), {},
         "PreparedDynamicExpression execution variant 2 tensor scalar input 's' buffer is on a different GPU than the stream."),
    ],
)
def test_checks_of_what_the_builder_returns(stream, x, fields, outputs, message):
    outputs = {name: gpu_tensor([2, 3]) for name in outputs}
    if "preallocated_outputs" not in fields:
        fields = dict(fields, preallocated_outputs=lambda i, o: o)
    dynamic = DynamicExpression(builder_returning(**fields))
    with pytest.raises(ValueError) as raised:
        dynamic.prepare({"x": x}, outputs, stream)
    assert str(raised.value) == message


def test_empty_outputs_let_the_builder_choose_any_subset(stream, x):
    y = gpu_tensor([2, 3])
    dynamic = DynamicExpression(builder_returning(equation=lambda i, o: two_outputs(), preallocated_outputs={"y": y}))
    plan = dynamic.prepare({"x": x}, {}, stream).stamp()
    plan.run()
    assert sorted(plan.output_names()) == ["y", "z"]
    np.testing.assert_allclose(to_numpy(y, stream), np.arange(6).reshape(2, 3) * 2)


def test_the_first_serialized_definition_is_kept(stream, x):
    first = ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": E.input("x") * 2.0 + 1.0}))
    second = ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": E.input("x") * 5.0}))
    definitions = [None, first, second]

    def build(inputs, outputs, stream):
        return DynamicExpressionBuild(scale_equation(), inputs, serialized_definition=definitions.pop(0))

    dynamic = DynamicExpression(build)
    dynamic.prepare({"x": x}, {}, stream)
    assert dynamic.serialized_definition is None
    dynamic.prepare({"x": x}, {}, stream)
    assert dynamic.serialized_definition.canonical_hash == first.canonical_hash
    dynamic.prepare({"x": x}, {}, stream)
    assert dynamic.serialized_definition.canonical_hash == first.canonical_hash


# ---------------------------------------------------------------- prepared stamping and variants


def variant_build(inputs, outputs, stream):
    variants = {9: DynamicExpressionVariant(compiled({"y": E.input("x") * 10.0})),
                2: DynamicExpressionVariant(compiled({"y": E.input("x") - 1.0}), supports_backward=True),
                5: DynamicExpressionVariant(compiled({"y": E.input("x") + E.tensor_runtime_scalar("s")}),
                                            {"s": TensorScalarBinding(on_gpu(np.array([100.0]), F32, stream), 0, F32)})}
    return DynamicExpressionBuild(scale_equation(), inputs, execution_variants=variants, evaluation_variant_id=9)


def test_execution_variants_are_listed_queried_and_stamped(stream, x):
    prepared = DynamicExpression(variant_build).prepare({"x": x}, {}, stream)
    assert prepared.execution_variant_ids() == [0, 2, 5, 9]
    assert prepared.evaluation_variant_id() == 9
    assert prepared.has_execution_variant(0) and prepared.has_execution_variant(5) and not prepared.has_execution_variant(3)
    assert prepared.execution_variant_supports_backward(0) and prepared.execution_variant_supports_backward(2)
    assert not prepared.execution_variant_supports_backward(9)
    with pytest.raises(RuntimeError, match=r"^PreparedDynamicExpression has no execution variant 3\.$"):
        prepared.execution_variant_supports_backward(3)
    with pytest.raises(RuntimeError, match=r"^PreparedDynamicExpression has no execution variant 3\.$"):
        prepared.stamp_execution_variant(3)
    base = np.arange(6).reshape(2, 3)
    for variant, expected in [(0, base * 2 + 1), (9, base * 10), (2, base - 1), (5, base + 100)]:
        plan = prepared.stamp_execution_variant(variant)
        plan.run()
        np.testing.assert_allclose(to_numpy(plan.output("y"), stream), expected)


def test_a_record_without_variants_has_only_the_primary(stream, x):
    prepared = DynamicExpression(pass_through()[0]).prepare({"x": x}, {}, stream)
    assert prepared.execution_variant_ids() == [0] and prepared.evaluation_variant_id() is None
    for bad in (-1, 2**32):
        with pytest.raises(TypeError):
            prepared.has_execution_variant(bad)


def test_output_overrides_apply_to_one_stamp_only(stream, x):
    default = gpu_tensor([2, 3])
    dynamic = DynamicExpression(builder_returning(preallocated_outputs={"y": default}))
    prepared = dynamic.prepare({"x": x}, {}, stream)
    override = gpu_tensor([2, 3])
    plan = prepared.stamp({"y": override})
    assert plan.output("y") is not None
    plan.run()
    np.testing.assert_allclose(to_numpy(override, stream), np.arange(6).reshape(2, 3) * 2 + 1)
    again = prepared.stamp()
    again.run()
    np.testing.assert_allclose(to_numpy(default, stream), np.arange(6).reshape(2, 3) * 2 + 1)
    assert list(prepared.preallocated_outputs) == ["y"]
    shaped = prepared.stamp({"y": gpu_tensor([3, 2])}, {"y": [3, 2]})
    assert shaped.output("y").get_dimensions() == [3, 2]
    with pytest.raises(RuntimeError, match="the preallocated output 'y' is fp32 \\[2, 3\\]; the output is fp32 \\[3, 2\\]"):
        prepared.stamp({}, {"y": [3, 2]})
    with pytest.raises(TypeError):
        prepared.stamp(requested_output_shapes_override={"y": [6]})


@pytest.mark.parametrize(
    "call,label",
    [
        (lambda p, t: p.stamp({"y": t}), "PreparedDynamicExpression preallocated output override 'y'"),
        (lambda p, t: p.stamp_execution_variant(0, {"y": t}),
         "PreparedDynamicExpression execution variant 0 preallocated output override 'y'"),
    ],
)
@pytest.mark.parametrize("placement,ending", [(CPU, " is not on GPU."), (gpu(1), " is on a different GPU than the stream.")])
def test_override_tensors_are_validated(stream, x, call, label, placement, ending):
    prepared = DynamicExpression(pass_through()[0]).prepare({"x": x}, {}, stream)
    with pytest.raises(ValueError) as raised:
        call(prepared, empty(F32, [2, 3], placement))
    assert str(raised.value) == label + ending


def test_dynamic_expression_stamp_with_overrides(stream, x):
    y = gpu_tensor([3, 2])
    plan = DynamicExpression(pass_through()[0]).stamp({"x": x}, {}, stream, {"y": y}, {"y": [3, 2]})
    plan.run()
    np.testing.assert_allclose(to_numpy(y, stream), (np.arange(6) * 2 + 1).reshape(3, 2))


def test_the_equation_property_keeps_its_record_alive(stream, x):
    prepared = DynamicExpression(pass_through()[0]).prepare({"x": x}, {}, stream)
    equation = prepared.equation
    del prepared
    gc.collect()
    assert equation.output_names() == ["y"]


# ---------------------------------------------------------------- backward


def mlp_build(inputs, outputs, stream):
    y = E.tanh(E.matmul(E.input("x"), E.input("w")))
    return DynamicExpressionBuild(compiled({"y": y}, stream.get_gpu_num()), inputs, preallocated_outputs=outputs)


@pytest.fixture
def mlp(stream):
    rng = np.random.default_rng(3)
    x, w, dy = rng.standard_normal((4, 3)), rng.standard_normal((3, 2)), rng.standard_normal((4, 2))
    tensors = {"x": on_gpu(x, DataType.fp64, stream), "w": on_gpu(w, DataType.fp64, stream)}
    return x, w, dy, tensors, on_gpu(dy, DataType.fp64, stream)


def test_backward_of_a_prepared_record_matches_the_analytic_gradient(stream, mlp):
    x, w, dy, tensors, dy_tensor = mlp
    prepared = DynamicExpression(mlp_build).prepare(tensors, {}, stream)
    backward = prepared.compile_backward(["x", "w"], "dy", additional_inputs={"dy": dy_tensor})
    assert isinstance(backward, PreparedDynamicExpression) and backward.execution_variant_ids() == [0]
    plan = backward.stamp()
    plan.run()
    g = dy * (1 - np.tanh(x @ w) ** 2)
    np.testing.assert_allclose(to_numpy(plan.output("x_grad"), stream), g @ w.T, rtol=1e-12)
    np.testing.assert_allclose(to_numpy(plan.output("w_grad"), stream), x.T @ g, rtol=1e-12)
    # Multi-output form and the one-call forms agree.
    multi = prepared.stamp_backward(["w"], {"y": "dy"}, additional_inputs={"dy": dy_tensor})
    multi.run()
    np.testing.assert_allclose(to_numpy(multi.output("w_grad"), stream), x.T @ g, rtol=1e-12)
    one_call = DynamicExpression(mlp_build).stamp_backward(tensors, {}, stream, ["x"], "dy", additional_inputs={"dy": dy_tensor})
    one_call.run()
    np.testing.assert_allclose(to_numpy(one_call.output("x_grad"), stream), g @ w.T, rtol=1e-12)


def test_backward_default_arguments_and_gradient_outputs(stream, mlp):
    x, w, dy, tensors, dy_tensor = mlp
    prepared = DynamicExpression(variant_build).prepare({"x": tensors["x"]}, {}, stream)
    grad = gpu_tensor([4, 3], data_type=DataType.fp64)
    backward = prepared.compile_backward(additional_inputs={"y_grad": on_gpu(np.ones((4, 3)), DataType.fp64, stream)},
                                         preallocated_grad_outputs={"x_grad": grad})
    assert backward.execution_variant_ids() == [0]  # the forward's variants are not carried
    assert list(backward.preallocated_outputs) == ["x_grad"]
    backward.stamp().run()
    np.testing.assert_allclose(to_numpy(grad, stream), np.full((4, 3), 2.0))


@pytest.mark.parametrize(
    "kwargs,message",
    [
        (lambda t, dy: dict(additional_inputs={"x": dy}),
         "PreparedDynamicExpression duplicate name 'x' in backward additional input."),
        (lambda t, dy: dict(additional_inputs={"dy": dy}, additional_tensor_scalar_inputs={
            "s": TensorScalarBinding(dy, 0, DataType.fp64)}),
         "PreparedDynamicExpression duplicate name 's' in backward additional tensor scalar input."),
        (lambda t, dy: dict(additional_inputs={"dy": empty(DataType.fp64, [4, 2])}),
         "PreparedDynamicExpression stamp input 'dy' is not on GPU."),
    ],
)
def test_backward_merge_and_validation_errors(stream, mlp, kwargs, message):
    x, w, dy, tensors, dy_tensor = mlp
    scalar = TensorScalarBinding(on_gpu(np.array([1.0]), DataType.fp64, stream), 0, DataType.fp64)

    def build(inputs, outputs, stream):
        y = E.tanh(E.matmul(E.input("x"), E.input("w"))) * E.tensor_runtime_scalar("s")
        return DynamicExpressionBuild(compiled({"y": y}), inputs, tensor_scalar_inputs={"s": scalar})

    prepared = DynamicExpression(build).prepare(tensors, {}, stream)
    with pytest.raises(ValueError) as raised:
        prepared.compile_backward(["w"], "dy", **kwargs(tensors, dy_tensor))
    assert str(raised.value) == message


def test_accumulate_grad_outputs_takes_only_booleans(stream, mlp):
    x, w, dy, tensors, dy_tensor = mlp
    prepared = DynamicExpression(mlp_build).prepare(tensors, {}, stream)
    with pytest.raises(TypeError):
        prepared.compile_backward(["w"], "dy", 1)


def test_parameter_fan_overrides(stream):
    def build(inputs, outputs, stream):
        return DynamicExpressionBuild(compiled({"y": E.matmul(E.input("x"), E.input("w"))}), inputs)

    tensors = {"x": gpu_tensor([8, 64]), "w": gpu_tensor([64, 128])}
    prepared = DynamicExpression(build).prepare(tensors, {}, stream)
    assert prepared.get_parameter_fan_overrides(["w", "w"]) == {"w": {"fan_in": 64, "fan_out": 128}}
    assert prepared.get_parameter_fan_overrides([]) == {}


# ---------------------------------------------------------------- from an expression definition


def test_definition_with_a_runtime_scalar_input_is_refused():
    y = E.input("x") * E.tensor_runtime_scalar("s") + E.input("z")
    definition = ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": y}))
    with pytest.raises(ValueError, match=r"^DynamicExpression::fromExpressionDefinition currently supports tensor inputs only\. "
                                         r"Unsupported input 's'\.$"):
        DynamicExpression.from_expression_definition(definition)


def test_definition_dynamic_expression_runs_on_the_streams_gpu():
    definition = ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": E.input("b") - E.input("a")}))
    dynamic = DynamicExpression.from_expression_definition(definition)
    assert dynamic.serialized_definition.canonical_hash == definition.canonical_hash
    for number in (0, 2):
        stream = Stream(number)
        a = on_gpu(np.array([1.0, 2.0]), F32, stream) if number == 0 else None
        tensors = {name: empty(F32, [2], gpu(number)) for name in ("a", "b")}
        for name, values in (("a", [1.0, 2.0]), ("b", [5.0, 7.0])):
            host = empty(F32, [2])
            host.numpy()[...] = values
            tensors[name].copy_from_async(host, stream)
        plan = dynamic.stamp(tensors, {}, stream)
        plan.run()
        assert plan.output("y").get_placement() == gpu(number)
        np.testing.assert_allclose(to_numpy(plan.output("y"), stream), [4.0, 5.0])
        del a
