"""Outputs and expression definitions: canonical JSON, hashes, loading checks, conditional outputs,
and the argument checks of the expression bindings."""

import json

import numpy as np
import pytest
from expression_helpers import evaluate, on_gpu, to_numpy

import kavo
from kavo import DataType
from kavo.physical import Expression as E
from kavo.physical import ExpressionDefinition, Outputs, Stream, TensorScalarBinding

X = E.input("x")


def documented_outputs():
    return kavo.physical.outputs({"y": E.softmax(E.relu(X) * 2.0 - 1.0)})


def test_json_round_trip_keeps_the_canonical_hash():
    text = documented_outputs().to_json()
    document = json.loads(text)
    assert text == json.dumps(document, separators=(",", ":"), sort_keys=True)
    definition = ExpressionDefinition.from_json(text)
    assert definition.canonical_hash == ExpressionDefinition.from_outputs(documented_outputs()).canonical_hash
    assert len(definition.canonical_hash) == 64
    assert definition.expected_input_names == ["x"] and definition.expected_output_names == ["y"]
    assert Outputs.from_json(text).to_json() == text
    assert definition.to_json() == text
    # The hash is the SHA-256 of the compact document without its hash.
    import hashlib

    del document["canonical_hash"]
    compact = json.dumps(document, separators=(",", ":"), sort_keys=True)
    assert hashlib.sha256(compact.encode()).hexdigest() == definition.canonical_hash


def test_loaded_outputs_compute_the_same_values():
    x = np.random.default_rng(1).standard_normal((2, 6)).astype(np.float32)
    loaded = Outputs.from_json(documented_outputs().to_json())
    stream = Stream(0)
    plan = loaded.compile().stamp({"x": on_gpu(x, DataType.fp32, stream)}, stream)
    plan.run()
    r = np.maximum(x, 0) * 2 - 1
    expected = np.exp(r - r.max(-1, keepdims=True))
    np.testing.assert_allclose(to_numpy(plan.output(), stream), expected / expected.sum(-1, keepdims=True), rtol=1e-6)


def test_different_graphs_have_different_hashes_and_names_keep_their_order():
    a = kavo.physical.outputs({"b": X + 1, "a": X * 2})
    b = kavo.physical.outputs({"b": X + 2, "a": X * 2})
    assert ExpressionDefinition.from_outputs(a).canonical_hash != ExpressionDefinition.from_outputs(b).canonical_hash
    assert a.output_names() == ["b", "a"]
    assert ExpressionDefinition.from_outputs(a).expected_output_names == ["b", "a"]


def test_constants_that_json_cannot_hold_survive_the_round_trip():
    text = kavo.physical.outputs({"y": E.where(X > 0, float("inf"), float("nan")) + float("-inf")}).to_json()
    assert ExpressionDefinition.from_json(text).to_json() == text


def tampered(change):
    document = json.loads(documented_outputs().to_json())
    change(document)
    return json.dumps(document)


@pytest.mark.parametrize(
    "payload,message",
    [
        ("{", r"parse error"),
        ("[]", r"^ExpressionDefinition::deserialize: the document must be a JSON object\.$"),
        (tampered(lambda d: d.pop("canonical_hash")), r'is missing the key "canonical_hash"\.$'),
        (tampered(lambda d: d.update(extra=1)), r'has an unknown key "extra"\.$'),
        (tampered(lambda d: d.update(format_version=2)), r"unsupported format_version 2"),
        (tampered(lambda d: d.update(canonical_hash="0" * 64)), r'"canonical_hash" does not match the expression'),
        (tampered(lambda d: d["expression"]["nodes"][1].update(op="frobnicate")), r'^expression JSON: node 1 has an unknown op "frobnicate"\.$'),
        (tampered(lambda d: d["expression"]["nodes"][1].update(inputs=[[5, 0]])), r"node 1 \(relu\): an input refers to node 5, which does not come before it$"),
        (tampered(lambda d: d["expression"]["nodes"][1].update(inputs=[])), r"^expression JSON: node 1 \(relu\): expected 1 inputs, got 0$"),
        (tampered(lambda d: d["expression"]["nodes"][6]["attributes"].update(mode="rows")), r'attribute "mode" has an invalid value "rows"$'),
        (tampered(lambda d: d["expression"]["nodes"][2]["attributes"].pop("value")), r'node 2 \(constant\): missing attribute "value"$'),
        (tampered(lambda d: d["expression"]["outputs"][0].update(node=40)), r"^Outputs: output 'y' refers to a result that is not in the graph\.$"),
        (tampered(lambda d: d.update(expected_input_names=["x", "z"])), r'"expected_input_names" do not match'),
        (tampered(lambda d: d["expression"]["nodes"][0].update(output_dtype="fp17")), r'"output_dtype" is not a data type name: "fp17"$'),
    ],
)
def test_malformed_or_inconsistent_json_is_refused(payload, message):
    with pytest.raises(RuntimeError, match=message):
        ExpressionDefinition.from_json(payload)


def test_from_json_flags_accept_only_bools():
    with pytest.raises(TypeError):
        ExpressionDefinition.from_json(documented_outputs().to_json(), 1)


def test_graphs_without_kernels_report_empty_kernel_records():
    definition = ExpressionDefinition.from_outputs(documented_outputs())
    assert definition.has_cuda_kernel_expressions is False
    assert definition.cuda_kernel_source_info() == []
    assert definition.cuda_kernel_sources() == []
    assert definition.cuda_kernel_signing_public_keys() == []
    assert definition.cuda_kernel_out_of_band_keys() == []
    assert definition.cuda_kernel_source_info_json() == '{\n  "cuda_kernel_sources": []\n}'


# ------------------------------------------------------------------ conditional outputs

P = E.input("p")


@pytest.mark.parametrize("flag,expected", [(True, [2.0, 4.0]), (False, [11.0, 12.0])])
def test_if_else_runs_the_chosen_branch(flag, expected):
    outputs = kavo.physical.if_else(P, kavo.physical.outputs({"y": X * 2}), kavo.physical.outputs({"y": X + 10}))
    assert outputs.output_names() == ["y"]
    stream = Stream(0)
    plan = outputs.compile().stamp(
        {"x": on_gpu(np.array([1.0, 2.0]), DataType.fp32, stream), "p": on_gpu(np.array([flag]), DataType.bool, stream)}, stream
    )
    plan.run()
    assert to_numpy(plan.output("y"), stream).tolist() == expected
    assert plan._debug_stage_kinds() == ["Conditional"]


@pytest.mark.parametrize("value,expected", [(-5.0, 100.0), (0.5, 200.0), (7.0, 300.0)])
def test_if_elif_else_takes_the_first_true_branch(value, expected):
    branch = lambda c: kavo.physical.outputs({"y": X * 0 + c})  # noqa: E731
    outputs = kavo.physical.if_elif_else(X.reduce_sum(X) < 0, branch(100.0), [(E.reduce_sum(X) < 1.0, branch(200.0))], branch(300.0))
    stream = Stream(0)
    plan = outputs.compile().stamp({"x": on_gpu(np.array([value]), DataType.fp32, stream)}, stream)
    plan.run()
    assert to_numpy(plan.output(), stream).tolist() == [expected]
    # A round trip through JSON keeps the branches.
    again = Outputs.from_json(outputs.to_json()).compile().stamp({"x": on_gpu(np.array([value]), DataType.fp32, stream)}, stream)
    again.run()
    assert to_numpy(again.output(), stream).tolist() == [expected]


def test_conditional_checks():
    with pytest.raises(ValueError, match=r"all branches must expose identical output names; got \{y\} and \{z\}"):
        Outputs.conditional(P, kavo.physical.outputs({"y": X}), kavo.physical.outputs({"z": X}))
    outputs = kavo.physical.if_else(X, kavo.physical.outputs({"y": X * 2}), kavo.physical.outputs({"y": X + 10}))
    stream = Stream(0)
    with pytest.raises(RuntimeError, match=r"^Outputs\.conditional: a predicate must evaluate to a single BOOLEAN element, got fp32 of shape \[2\]\.$"):
        outputs.compile().stamp({"x": on_gpu(np.array([1.0, 2.0]), DataType.fp32, stream)}, stream)
    with pytest.raises(TypeError):
        Outputs.if_elif_else(P, kavo.physical.outputs({"y": X}), [(P,)], kavo.physical.outputs({"y": X}))


# ------------------------------------------------------------------ argument checks


@pytest.mark.parametrize(
    "call,error,message",
    [
        (lambda: kavo.physical.outputs({1: X}), TypeError, "Expression.outputs key: expected str, got int"),
        (lambda: kavo.physical.outputs({"y": 1.5}), TypeError, "Expression.outputs value: expected kavo.physical.Expression, got float"),
        (lambda: kavo.physical.outputs({}), ValueError, "Expression::outputs requires at least one named output."),
        (lambda: E.input("x", "fp16"), TypeError, "output_dtype argument: expected kavo.DataType or None, got str"),
        (lambda: E.input("x", None, 3), TypeError, "compute_dtype argument: expected kavo.DataType or None, got int"),
        (lambda: X.with_dtypes("a"), TypeError, "output_dtype argument: expected kavo.DataType or None, got str"),
        (lambda: E.dot_product(X, X, "fp32"), TypeError, "dtype argument: expected kavo.DataType or None, got str"),
        (lambda: E.squeeze(X, -1), TypeError, "Expression reduction() argument 'axis': expected non-negative int, got int"),
        (lambda: E.squeeze(X, "a"), TypeError, "Expression reduction() argument 'axis': expected sequence of non-negative ints, got str"),
        (lambda: E.reduce_prod(X, -1), TypeError, "Expression reduction() argument 'axis': expected non-negative int, got int"),
        (lambda: E.reduce_prod(X, squeeze=-1), TypeError, "Expression.reshape_like() argument 'squeeze': expected non-negative int, got int"),
        (lambda: E.reduce_max(X, output_dtype=DataType.int32), RuntimeError, "reduce_max: output_dtype must be a supported floating-point reduction storage dtype"),
        (lambda: E.reduce_sum(X, compute_dtype="fp32"), TypeError, None),
        (lambda: E.softmax(X, "log", "Channel"), RuntimeError, "softmax mode must be 'channel' or 'instance'."),
        (lambda: E.softmax(X, "log"), RuntimeError, "softmax algorithm must be 'accurate' or 'fast'. Use log_softmax for CUDNN_SOFTMAX_LOG."),
        (lambda: E.conv2d(X, X, padding=1), TypeError, "Expression.conv2d() argument 'padding': expected a length-4 sequence[int] ordered as (top, bottom, left, right)."),
        (lambda: E.conv2d(X, X, padding="abcd"), TypeError, "Expression.conv2d() argument 'padding': expected a length-4 sequence[int] ordered as (top, bottom, left, right)."),
        (lambda: E.conv2d(X, X, padding=[1, 1, 1]), ValueError, "Expression.conv2d(): padding must contain exactly four values ordered as (top, bottom, left, right)."),
        (lambda: E.conv2d(X, X, padding=[-1, 0, 0, 0]), ValueError, "Expression.conv2d(): padding values must be non-negative."),
        (lambda: E.conv2d(X, X, padding=[1.0, 0, 0, 0]), TypeError, "Expression.conv2d() argument 'padding': expected non-negative int, got float"),
        (lambda: E.conv2d(X, X, output_dtype=5, padding=1), TypeError, "output_dtype argument: expected kavo.DataType or None, got int"),
        (lambda: E.embedding_lookup(X, X, -1), TypeError, "Expression.embedding_lookup() argument 'padding_index': expected non-negative int, got int"),
        (lambda: E.embedding_lookup(X, X, output_dtype="x"), TypeError, "dtype argument: expected kavo.DataType or None, got str"),
        (lambda: E.matmul(X, X, 1), TypeError, None),
        (lambda: X.scan(inclusive=0), TypeError, None),
        (lambda: X.scan(0), TypeError, None),
        (lambda: X.scan_with_indices(), TypeError, None),
        (lambda: X.reshape([-1]), TypeError, None),
        (lambda: X.strided_view([1], [1], -1), TypeError, None),
        (lambda: X == None, TypeError, None),  # noqa: E711
        (lambda: X < "a", TypeError, None),
        (lambda: X.__pow__(other=2), TypeError, None),
        (lambda: E("2"), TypeError, None),
        (lambda: E(), TypeError, None),
        (lambda: X.with_output_dtype(None), TypeError, None),
        (lambda: TensorScalarBinding(None, -1, DataType.fp16), TypeError, None),
        (lambda: kavo.physical.compile(X, -1), RuntimeError, "FusedEquation::compile: GPU -1 does not exist; this machine has 4 GPUs."),
    ],
)
def test_argument_checks_raise_their_messages(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_numbers_become_constants_on_either_side():
    out = evaluate({"a": 1 - X, "b": X - 1, "c": 2 < X, "d": E.clamp(X, 0, 1), "e": E.clamp(X, 0.0, X * 0 + 0.5)}, {"x": np.array([0.25, 3.0])})
    assert out["a"].tolist() == [0.75, -2.0]
    assert out["b"].tolist() == [-0.75, 2.0]
    assert out["c"].tolist() == [False, True]
    assert out["d"].tolist() == [0.25, 1.0]
    assert out["e"].tolist() == [0.25, 0.5]


def test_constructor_and_binding_records():
    assert evaluate({"y": E(2) + E(True) + E.constant_scalar(0.5) + X * 0}, {"x": np.zeros(1)})["y"].tolist() == [3.5]
    binding = TensorScalarBinding()
    assert binding.byte_offset == 0 and binding.source_dtype == DataType.fp32
    from physical_helpers import cpu_tensor

    tensor = cpu_tensor(DataType.fp16, [1.0, 2.0])
    assert TensorScalarBinding(tensor, source_dtype=DataType.fp16).byte_offset == 0
    positional = TensorScalarBinding(tensor, 16, DataType.fp16)
    assert positional.byte_offset == 16 and positional.source_dtype == DataType.fp16


def test_deeply_nested_conditional_json_is_refused_without_exhausting_the_stack():
    leaf = json.loads(kavo.physical.outputs({"y": X}).to_json())["expression"]
    nested = leaf
    for _ in range(200):
        nested = {"conditional": {"branches": [{"predicate": leaf, "outputs": nested}], "else": leaf}, "output_names": ["y"]}
    document = json.loads(kavo.physical.outputs({"y": X}).to_json())
    document["expression"] = nested
    with pytest.raises(RuntimeError, match=r"nested more than 64 levels deep"):
        ExpressionDefinition.from_json(json.dumps(document))


def test_values_of_rank_above_sixteen_are_refused():
    deep = E.unsqueeze(X, list(range(16)))
    with pytest.raises(RuntimeError, match=r"^unsqueeze: values of rank above 16 are not supported"):
        evaluate({"y": deep}, {"x": np.ones(2)})
