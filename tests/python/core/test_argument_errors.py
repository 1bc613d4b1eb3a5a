import gc
import re
import weakref

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo._kavo import _testing

CONTEXT = "Layer() argument 'x'"


@pytest.mark.parametrize("loader, value, expected, convert, result", [
    ("int32", 7, "int", False, 7),
    ("int32", -2**31, "int", False, -2**31),
    ("int64", 2**63 - 1, "int", False, 2**63 - 1),
    ("uint64", 2**64 - 1, "non-negative int", False, 2**64 - 1),
    ("double", 1.5, "float", False, 1.5),
    ("double", 3, "float", True, 3.0),
    ("bool", True, "bool", False, True),
    ("bool", False, "bool", False, False),
    ("data_type", DataType.fp16, "kavo.DataType", False, DataType.fp16),
    ("string", "héllo", "str", False, "héllo"),
    ("sequence", "text", "sequence", False, "text"),
    ("sequence", (1, 2), "sequence", False, (1, 2)),
    ("dict", {"a": 1}, "dict", False, {"a": 1}),
    ("list", [1], "list", False, [1]),
])
def test_loaders_accept_their_kind(loader, value, expected, convert, result):
    assert _testing.load(loader, value, CONTEXT, expected, convert) == result


@pytest.mark.parametrize("loader, value, expected, convert, type_name", [
    ("int32", 2**31, "int", False, "int"),
    ("int32", 1.0, "int", False, "float"),
    ("int64", 2**63, "int", True, "int"),
    ("uint64", -1, "non-negative int", False, "int"),
    ("uint64", None, "non-negative int", False, "NoneType"),
    ("double", 3, "float", False, "int"),
    ("double", "3", "float", True, "str"),
    ("bool", 1, "bool", False, "int"),
    ("bool", 0, "bool", False, "int"),
    ("bool", None, "bool", False, "NoneType"),
    ("data_type", 11, "kavo.DataType", False, "int"),
    ("string", b"bytes", "str", False, "bytes"),
    ("string", "\ud800", "str", False, "str"),
    ("sequence", 5, "sequence", False, "int"),
    ("dict", [("a", 1)], "dict", False, "list"),
    ("list", (1, 2), "list", False, "tuple"),
    ("tensor", np.zeros(3), "kavo.Tensor", False, "numpy.ndarray"),
    ("tensor", kavo.RaggedTensor(DataType.fp32, [], 1, 1), "kavo.Tensor", False, "kavo.RaggedTensor"),
    ("ragged_tensor", kavo.Tensor([1], DataType.fp32), "kavo.RaggedTensor", False, "kavo.Tensor"),
])
def test_loaders_refuse_other_kinds_with_the_argument_message(loader, value, expected, convert, type_name):
    with pytest.raises(TypeError) as error:
        _testing.load(loader, value, CONTEXT, expected, convert)
    assert str(error.value) == f"{CONTEXT}: expected {expected}, got {type_name}"


def test_tensor_loaders_return_copies_with_the_same_identity():
    tensor = kavo.Tensor([2], DataType.fp32)
    assert _testing.load("tensor", tensor, CONTEXT, "kavo.Tensor", False) == tensor
    ragged = kavo.RaggedTensor(DataType.fp32, [], 1, 1)
    assert _testing.load("ragged_tensor", ragged, CONTEXT, "kavo.RaggedTensor", False) == ragged


@pytest.mark.parametrize("loader, value, expected, message", [
    ("optional_data_type", 3, None,
     "Convolution1d() argument 'compute_dtype': expected kavo.DataType or None, got int"),
    ("unsigned", -4, "non-negative int", "Convolution1d() argument 'compute_dtype': expected non-negative int, got int"),
    ("list", (1,), "list[int]", "Convolution1d() argument 'compute_dtype': expected list[int], got tuple"),
    ("uint64_sequence", [1, -1], "sequence[int]",
     "Convolution1d() argument 'compute_dtype': expected sequence[int], got list"),
    ("uint64_sequence", "12", "sequence[int]", "Convolution1d() argument 'compute_dtype': expected sequence[int], got str"),
    ("data_type", None, "kavo.DataType", "Convolution1d() argument 'compute_dtype': expected kavo.DataType, got NoneType"),
])
def test_keyword_loaders_name_the_call_and_argument(loader, value, expected, message):
    with pytest.raises(TypeError) as error:
        _testing.load_keyword(loader, value, "Convolution1d", "compute_dtype", expected or "")
    assert str(error.value) == message


@pytest.mark.parametrize("loader, value, result", [
    ("optional_data_type", None, None),
    ("optional_data_type", DataType.bf16, DataType.bf16),
    ("unsigned", 12, 12),
    ("uint64_sequence", (1, 2, 3), [1, 2, 3]),
    ("uint64_sequence", range(3), [0, 1, 2]),
])
def test_keyword_loaders_accept_their_kind(loader, value, result):
    assert _testing.load_keyword(loader, value, "Call", "arg", "x") == result


def test_python_type_names():
    assert _testing.python_type_name(3) == "int"
    assert _testing.python_type_name(np.zeros(1)) == "numpy.ndarray"
    assert _testing.python_type_name(kavo.Tensor([1], DataType.fp32)) == "kavo.Tensor"
    assert _testing.python_type_name(None) == "NoneType"


def test_framework_failure_texts(build_id):
    with pytest.raises(RuntimeError) as error:
        _testing.fail_check(305)
    text = str(error.value)
    assert re.fullmatch(r"Kavo check failed: !dimensions\.empty\(\) at (\S+):305 in construct\(\)\. Kavo version 0\.0\.35 \((.*)\)", text)
    assert text.endswith(f"(). Kavo version 0.0.35 ({build_id})")
    assert "/work/" not in text and not text.split(" at ")[1].startswith("../")

    with pytest.raises(RuntimeError, match=r"^Kavo reached code that should be unreachable at \S+:\d+ in operator\(\)\(\)\. Kavo version 0\.0\.35 \("):
        _testing.fail_unreachable()

    with pytest.raises(RuntimeError) as error:
        _testing.fail_error("")
    assert str(error.value).startswith("Kavo error:  at ")
    with pytest.raises(RuntimeError) as error:
        _testing.fail_error("the sizes differ")
    assert str(error.value).startswith("Kavo error: the sizes differ at ")


def test_holder_released_on_another_thread_frees_the_python_object():
    class Payload:
        pass

    payload = Payload()
    alive = weakref.ref(payload)
    _testing.release_on_thread(payload)
    del payload
    gc.collect()
    assert alive() is None
