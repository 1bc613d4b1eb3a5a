"""Kernel source in serialised expression definitions: encrypted and signed payloads, source
inspection without keys, out-of-band keys, and loading that is refused without the right keys or
without permission to compile."""

import json

import numpy as np
import pytest
from expression_helpers import on_gpu, to_numpy

import kavo
from kavo import DataType
from kavo.physical import CudaKernelExpression, CudaKernelLaunchConfig, ExpressionDefinition, Outputs, Stream
from kavo.physical import Expression as E

F32 = DataType.fp32
SOURCE = """
__global__ void cube(const float *x, float *y, unsigned n) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = x[i] * x[i] * x[i];  // CUBE-MARKER
}
"""
BACKWARD_SOURCE = """
__global__ void cube_grad(const float *x, const float *dy, float *dx, unsigned n) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) dx[i] = 3.0f * x[i] * x[i] * dy[i];
}
"""
SEVEN_KEYS = ["name", "entrypoint", "source", "compiled_source", "compiled_source_hash", "loaded_source_compilation_allowed",
              "source_encrypted"]
PROTECTION_KEYS = ["source_encryption_algorithm", "source_decryption_key_fingerprint", "signature_algorithm",
                   "signing_public_key_fingerprint", "signature"]


def cube_kernel(launch=None):
    backward = (
        CudaKernelExpression.builder("cube_backward").source(BACKWARD_SOURCE).entry("cube_grad")
        .input("x", F32).input("dy", F32).output_like("dx", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x"))
        .launch_grid_1d(CudaKernelExpression.numel("x"), 32).build()
    )
    builder = (
        CudaKernelExpression.builder("cube").source(SOURCE).entry("cube").input("x", F32).output_like("y", F32, "x")
        .scalar("n", DataType.uint32, CudaKernelExpression.numel("x")).backward("y", backward, "dy", {"dx": "x"})
    )
    if launch:
        return builder.launch(launch).build()
    return builder.launch_grid_1d(CudaKernelExpression.numel("x"), 32).build()


@pytest.fixture
def stream():
    return Stream(0)


@pytest.fixture
def definition():
    outputs = cube_kernel().apply({"x": E.input("x") + 1.0})
    return ExpressionDefinition.from_outputs(outputs)


@pytest.fixture
def payload(definition):
    return definition.to_json()


@pytest.fixture
def keys(definition):
    (key_set,) = definition.cuda_kernel_out_of_band_keys()
    return key_set["signing_public_key"], key_set["source_decryption_key"]


def run(outputs, stream, x):
    plan = kavo.physical.compile(outputs).stamp({"x": on_gpu(x, F32, stream)}, stream)
    plan.run()
    return to_numpy(plan.output("y"), stream)


def assert_no_secret(text, keys):
    for key in keys:
        assert key not in text


def other_key(key):
    """A key of the right form that is not the process's key."""
    prefix, body = key.split(":", 1)
    return prefix + ":" + ("B" if body[0] != "B" else "C") + body[1:]


# ---------------------------------------------------------------- in-process definitions


def test_a_definition_reports_its_kernels(definition):
    assert definition.has_cuda_kernel_expressions
    info = definition.cuda_kernel_source_info()
    assert [entry["name"] for entry in info] == ["cube", "cube_backward"]  # backward kernels are carried too
    assert list(info[0]) == SEVEN_KEYS and info[0]["source"] == SOURCE and info[0]["source_encrypted"] is False
    assert definition.cuda_kernel_sources() == [SOURCE, BACKWARD_SOURCE]
    text = definition.cuda_kernel_source_info_json()
    assert text.startswith('{\n  "cuda_kernel_sources": [\n    {')
    assert json.loads(text)["cuda_kernel_sources"][1]["entrypoint"] == "cube_grad"
    assert definition.cuda_kernel_signing_public_keys() == [definition.cuda_kernel_out_of_band_keys()[0]["signing_public_key"]]
    assert list(definition.cuda_kernel_out_of_band_keys()[0]) == ["signing_public_key", "source_decryption_key"]


def test_a_definition_without_kernels_reports_none():
    plain = ExpressionDefinition.from_outputs(kavo.physical.outputs({"y": E.input("x") * 2.0}))
    assert not plain.has_cuda_kernel_expressions
    assert plain.cuda_kernel_source_info() == [] and plain.cuda_kernel_out_of_band_keys() == []
    payload = plain.to_json()
    for function in (kavo.physical.cuda_kernel_source_info_from_json, kavo.physical.cuda_kernel_signing_public_keys_from_json,
                     kavo.physical.cuda_kernel_out_of_band_keys_from_json):
        assert function(payload) == []


def test_the_payload_holds_neither_source_nor_keys(payload, keys):
    assert "CUBE-MARKER" not in payload and "x[i] * x[i] * x[i]" not in payload
    assert_no_secret(payload, keys)
    records = json.loads(payload)["cuda_kernel_sources"]
    assert len(records) == 2 and all(record["source_encrypted"] for record in records)
    assert {record["source_encryption_algorithm"] for record in records} == {"AES-256-GCM"}
    assert {record["signature_algorithm"] for record in records} == {"Ed25519"}


def test_payloads_differ_but_the_canonical_hash_does_not(definition, payload):
    assert definition.to_json() != payload  # fresh nonces
    assert json.loads(definition.to_json())["canonical_hash"] == json.loads(payload)["canonical_hash"] == definition.canonical_hash


# ---------------------------------------------------------------- module functions


def test_source_info_from_json_shows_no_plaintext(payload, definition):
    (entry, backward) = kavo.physical.cuda_kernel_source_info_from_json(payload)
    assert list(entry) == SEVEN_KEYS + PROTECTION_KEYS
    assert entry["name"] == "cube" and entry["entrypoint"] == "cube" and entry["source"] == "" and entry["compiled_source"] == ""
    assert entry["source_encrypted"] is True and entry["loaded_source_compilation_allowed"] is False
    assert entry["compiled_source_hash"] == definition.cuda_kernel_source_info()[0]["compiled_source_hash"]
    assert backward["name"] == "cube_backward"


def test_out_of_band_keys_from_json(payload, definition, keys):
    assert kavo.physical.cuda_kernel_out_of_band_keys_from_json(payload) == definition.cuda_kernel_out_of_band_keys()
    assert kavo.physical.cuda_kernel_signing_public_keys_from_json(payload) == [keys[0]]


@pytest.mark.parametrize(
    "payload,error,message",
    [
        ("{not json", RuntimeError, None),
        ("{}", RuntimeError, 'The payload holds no CUDA kernel manifest (no "cuda_kernel_sources" list).'),
        (b"{}", TypeError, None),
        (None, TypeError, None),
    ],
)
@pytest.mark.parametrize("function", ["cuda_kernel_source_info_from_json", "cuda_kernel_out_of_band_keys_from_json",
                                      "cuda_kernel_signing_public_keys_from_json"])
def test_module_function_argument_errors(function, payload, error, message):
    with pytest.raises(error) as raised:
        getattr(kavo.physical, function)(payload)
    if message:
        assert str(raised.value) == message


def test_keys_of_another_process_are_not_known(payload):
    document = json.loads(payload)
    for record in document["cuda_kernel_sources"]:
        record["signing_public_key_fingerprint"] = "sha256:" + "0" * 64
    with pytest.raises(RuntimeError, match="were not generated by this process"):
        kavo.physical.cuda_kernel_out_of_band_keys_from_json(json.dumps(document))


# ---------------------------------------------------------------- loading


def test_loading_with_the_keys_round_trips_and_runs(stream, payload, keys, definition):
    loaded = ExpressionDefinition.from_json(payload, True, *keys)
    assert loaded.canonical_hash == definition.canonical_hash
    info = loaded.cuda_kernel_source_info()[0]
    assert info["source_encrypted"] is True and info["loaded_source_compilation_allowed"] is True
    assert all(key in info for key in PROTECTION_KEYS)
    x = np.linspace(-1, 1, 9, dtype=np.float32)
    np.testing.assert_allclose(run(Outputs.from_json(payload, True, *keys), stream, x), (x + 1) ** 3, rtol=1e-6)


def test_the_backward_kernel_survives_the_round_trip(stream, payload, keys):
    outputs = Outputs.from_json(payload, True, *keys)
    backward = kavo.physical.compile(outputs).compile_backward(["x"], "g")
    x = np.linspace(-1, 1, 5, dtype=np.float32)
    g = np.arange(5, dtype=np.float32)
    plan = backward.stamp({"x": on_gpu(x, F32, stream), "g": on_gpu(g, F32, stream)}, stream)
    plan.run()
    np.testing.assert_allclose(to_numpy(plan.output("x_grad"), stream), 3 * (x + 1) ** 2 * g, rtol=1e-6)


@pytest.mark.parametrize(
    "key_choice,message",
    [
        (lambda pk, dk: ("", ""), "requires the trusted public signing key"),
        (lambda pk, dk: (pk, ""), "requires the source decryption key"),
        (lambda pk, dk: ("not a key", dk), "the trusted public signing key is not a key of the form Kavo hands out."),
        (lambda pk, dk: (other_key(pk), dk), "was not signed with the trusted public signing key; its source is refused."),
        (lambda pk, dk: (pk, other_key(dk)), "the source decryption key is not the key CUDA kernel"),
        (lambda pk, dk: (dk, pk), "the trusted public signing key is not a key of the form Kavo hands out."),
    ],
)
@pytest.mark.parametrize("allow", [False, True])
def test_loading_without_the_right_keys_is_refused(payload, keys, key_choice, message, allow):
    public, decryption = key_choice(*keys)
    for load in (ExpressionDefinition.from_json, Outputs.from_json):
        with pytest.raises(RuntimeError) as raised:
            load(payload, allow, public, decryption)
        assert message in str(raised.value)
        assert_no_secret(str(raised.value), keys)


@pytest.mark.parametrize(
    "change",
    [
        lambda record: record.__setitem__("source_ciphertext", "AAAA" + record["source_ciphertext"][4:]),
        lambda record: record["declaration"]["launch"].__setitem__("block_size", 64),
        lambda record: record["declaration"]["outputs"][0].__setitem__("dtype", "fp64"),
        lambda record: record.__setitem__("name", "renamed"),
    ],
)
def test_a_changed_record_fails_its_signature(payload, keys, change):
    document = json.loads(payload)
    change(document["cuda_kernel_sources"][0])
    with pytest.raises(RuntimeError, match="does not verify against the trusted public signing key"):
        ExpressionDefinition.from_json(json.dumps(document), True, *keys)


def test_unsigned_records_are_refused(payload, keys):
    document = json.loads(payload)
    record = document["cuda_kernel_sources"][0]
    for key in ["signature", "signature_algorithm", "signing_public_key_fingerprint"]:
        del record[key]
    with pytest.raises(RuntimeError, match='is missing "signature"; only encrypted, signed kernel source is loaded'):
        ExpressionDefinition.from_json(json.dumps(document), True, *keys)


def test_loaded_source_compiles_only_when_allowed(stream, payload, keys):
    x = np.linspace(0, 1, 4, dtype=np.float32)
    earlier = Outputs.from_json(payload, False, *keys)
    loaded = ExpressionDefinition.from_json(payload, False, *keys)
    assert loaded.cuda_kernel_source_info()[0]["loaded_source_compilation_allowed"] is False
    with pytest.raises(RuntimeError, match=r"^CudaKernelExpression 'cube': its CUDA source was loaded from serialized JSON and may not be compiled"):
        run(earlier, stream, x)
    with pytest.raises(ValueError, match="requires a trusted public signing key"):
        loaded.allow_unsafe_loaded_cuda_kernel_source_compilation("")
    with pytest.raises(RuntimeError, match="was not signed with the trusted public signing key"):
        loaded.allow_unsafe_loaded_cuda_kernel_source_compilation(other_key(keys[0]))
    with pytest.raises(RuntimeError, match="the source decryption key is not the key"):
        loaded.allow_unsafe_loaded_cuda_kernel_source_compilation(keys[0], other_key(keys[1]))
    loaded.allow_unsafe_loaded_cuda_kernel_source_compilation(keys[0])
    assert [entry["loaded_source_compilation_allowed"] for entry in loaded.cuda_kernel_source_info()] == [True, True]
    dynamic = kavo.physical.DynamicExpression.from_expression_definition(loaded)
    out = on_gpu(np.zeros(4), F32, stream)
    dynamic.stamp({"x": on_gpu(x, F32, stream)}, {"y": out}, stream).run()
    np.testing.assert_allclose(to_numpy(out, stream), (x + 1) ** 3, rtol=1e-6)
    with pytest.raises(RuntimeError, match="may not be compiled"):
        run(earlier, stream, x)  # loaded before the permission: unchanged


def test_a_loaded_kernel_whose_launch_was_a_callable_cannot_launch(stream):
    kernel = cube_kernel(lambda context: CudaKernelLaunchConfig.grid_1d(context.numel("x"), 32))
    definition = ExpressionDefinition.from_outputs(kernel.apply({"x": E.input("x")}))
    (key_set,) = definition.cuda_kernel_out_of_band_keys()
    loaded = Outputs.from_json(definition.to_json(), True, key_set["signing_public_key"], key_set["source_decryption_key"])
    with pytest.raises(RuntimeError, match="its launch rule was a Python callable, which is not saved with the expression"):
        run(loaded, stream, np.ones(3, dtype=np.float32))
