"""Transpose, Slice, Concatenate, Pooling, Einsum, DropOut and ScaleGradient placed in networks,
against numpy references; and a save -> load -> infer round trip of every utility layer."""

import json

import numpy as np
import pytest
from layer_helpers import cpu_tensor, ragged_value

import kavo
from kavo import DataType, physical
from kavo.layers import (Concatenate, DropOut, Einsum, FiniteCheck, Flatten, NetworkInput, NetworkOutput, Pooling,
                         RaggedNetworkInput, RaggedNetworkOutput, Reshape, ScaleGradient, Slice, StopGradient, Stub,
                         Transpose, TypeConverter)

RNG = np.random.default_rng(3)
BATCH = 3


def run(build, shapes, batch=BATCH, dtype=DataType.fp32, arrays=None):
    """Inputs x0, x1, ... of the given per-example shapes; build(net, inputs) gives the output tensor."""
    net = kavo.Network("computation")
    inputs = [NetworkInput(net, "x%d" % i, shape, dtype).get_feature_output() for i, shape in enumerate(shapes)]
    output = build(net, inputs)
    NetworkOutput(net, "y", output, output.get_data_type())
    if arrays is None:
        arrays = [RNG.standard_normal([batch] + shape).astype(np.float32) for shape in shapes]
    result = net.place(batch_size=batch).infer({"x%d" % i: cpu_tensor(a, dtype) for i, a in enumerate(arrays)})
    return arrays, result["y"].numpy()


@pytest.mark.parametrize("shape, output_dtype", [([4, 5], None), ([2, 3, 4], DataType.fp16), ([3, 2], DataType.fp64)])
def test_transpose(shape, output_dtype):
    arrays, output = run(lambda net, x: Transpose(net, x[0], output_dtype).get_feature_output(), [shape])
    expected = np.swapaxes(arrays[0], -1, -2)
    if output_dtype is DataType.fp16:
        expected = expected.astype(np.float16)
    elif output_dtype is DataType.fp64:
        expected = expected.astype(np.float64)
    assert output.dtype == expected.dtype
    np.testing.assert_array_equal(output, expected)


def test_transpose_epilogue_input_expression():
    node = json.loads(physical.outputs({"y": Transpose.epilogue_input()}).to_json())["expression"]["nodes"][0]
    assert node == {"attributes": {"name": "__transpose_epilogue_input"}, "op": "input"}
    typed = json.loads(physical.outputs({"y": Transpose.epilogue_input(DataType.fp16, DataType.fp32)}).to_json())
    assert typed["expression"]["nodes"][0]["output_dtype"] == "fp16" and typed["expression"]["nodes"][0]["compute_dtype"] == "fp32"


def test_transpose_epilogue_follows_the_cast():
    epilogue = Transpose.epilogue_input() * 2.0 + 1.0
    arrays, output = run(lambda net, x: Transpose(net, x[0], DataType.fp64, epilogue).get_feature_output(), [[2, 3]])
    assert output.dtype == np.float64
    np.testing.assert_allclose(output, np.swapaxes(arrays[0], 1, 2).astype(np.float64) * 2 + 1)
    assert Transpose.epilogue_input().__class__ is physical.Expression
    net = kavo.Network("bad epilogue")
    x = NetworkInput(net, "x", [2, 3], DataType.fp32).get_feature_output()
    with pytest.raises(ValueError, match="^Transpose epilogue expression must include tensor input named __transpose_epilogue_input"):
        Transpose(net, x, epilogue=physical.Expression.input("other") * 2.0)
    with pytest.raises(TypeError, match=r"^Transpose.epilogue_input\(\) argument 'output_dtype': expected kavo.DataType or None, got str$"):
        Transpose.epilogue_input("fp16")


@pytest.mark.parametrize("axis, start, length", [(0, 1, 2), (1, -3, 3), (2, 0, 1)])
def test_slice(axis, start, length):
    arrays, output = run(lambda net, x: Slice(net, x[0], axis, start, length).get_feature_output(), [[3, 4, 2]])
    begin = start % [3, 4, 2][axis]
    expected = np.take(arrays[0], range(begin, begin + length), axis=axis + 1)
    np.testing.assert_array_equal(output, expected)


def test_concatenate_dense():
    shapes = [[2, 1, 3], [2, 4, 3], [2, 2, 3]]
    arrays, output = run(lambda net, x: Concatenate(net, x, 1).get_feature_output(), shapes)
    np.testing.assert_array_equal(output, np.concatenate(arrays, axis=2))


def pool_reference(x, max_pool, window, stride, padding):
    (kh, kw), (sh, sw), (ph, pw) = window, stride, padding
    fill = -np.inf if max_pool else 0.0
    padded = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (ph, ph), (pw, pw)), constant_values=fill)
    out_h = (x.shape[2] + 2 * ph - kh) // sh + 1
    out_w = (x.shape[3] + 2 * pw - kw) // sw + 1
    out = np.empty(x.shape[:2] + (out_h, out_w))
    for i in range(out_h):
        for j in range(out_w):
            cells = padded[:, :, i * sh:i * sh + kh, j * sw:j * sw + kw]
            out[:, :, i, j] = cells.max(axis=(2, 3)) if max_pool else cells.sum(axis=(2, 3)) / (kh * kw)
    return out


@pytest.mark.parametrize("pool_type", [Pooling.Type.max, Pooling.Type.average])
@pytest.mark.parametrize("window, stride, padding", [((2, 2), (2, 2), (0, 0)), ((3, 3), (1, 1), (1, 1)), ((3, 2), (2, 1), (1, 0))])
def test_pooling(pool_type, window, stride, padding):
    arrays, output = run(lambda net, x: Pooling(net, x[0], pool_type, *window, *stride, *padding).get_feature_output(),
                         [[2, 6, 5]])
    expected = pool_reference(arrays[0], pool_type is Pooling.Type.max, window, stride, padding)
    np.testing.assert_allclose(output, expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("window, stride, padding", [((2, 2), (2, 2), (0, 0)), ((3, 3), (2, 2), (1, 1))])
def test_max_pooling_keeps_nan_along_long_rows(window, stride, padding):
    x = RNG.integers(0, 4, (2, 2, 5, 141)).astype(np.float32)
    x[RNG.random(x.shape) < 0.05] = np.nan
    _, output = run(lambda net, inputs: Pooling(net, inputs[0], Pooling.Type.max, *window, *stride, *padding).get_feature_output(),
                    [[2, 5, 141]], batch=2, arrays=[x])
    (kh, kw), (sh, sw), (ph, pw) = window, stride, padding
    padded = np.pad(x, ((0, 0), (0, 0), (ph, ph), (pw, pw)), constant_values=-np.inf)
    expected = np.empty(output.shape, np.float32)
    for n, c, i, j in np.ndindex(*output.shape):
        cells = padded[n, c, i * sh:i * sh + kh, j * sw:j * sw + kw]
        expected[n, c, i, j] = np.nan if np.isnan(cells).any() else cells.max()
    np.testing.assert_array_equal(output, expected)


def test_max_pooling_keeps_nan_and_rounds_fp16():
    x = np.array([[[[1.0, np.nan], [3.0, 2.0]]]], np.float32)
    _, output = run(lambda net, inputs: Pooling(net, inputs[0], Pooling.Type.max, 2, 1).get_feature_output(), [[1, 2, 2]],
                    batch=1, arrays=[x])
    np.testing.assert_array_equal(output, [[[[3.0, np.nan]]]])
    arrays, half = run(lambda net, inputs: Pooling(net, inputs[0], Pooling.Type.average, 2, 2).get_feature_output(),
                       [[1, 4, 4]], dtype=DataType.fp16)
    expected = pool_reference(arrays[0].astype(np.float16), False, (2, 2), (1, 1), (0, 0)).astype(np.float16)
    np.testing.assert_array_equal(half, expected)


@pytest.mark.parametrize("equation, shapes, repeats", [
    ("ik,kj->ij", [[2, 3], [3, 4]], None),
    ("bij,bjk->bik", [[2, 3, 4], [2, 4, 5]], None),
    ("ij,jk,kl->li", [[2, 3], [3, 2], [2, 4]], None),
    ("ijk->kj", [[2, 3, 4]], None),
    ("i,i->", [[5]], [0, 0]),
    ("ab,ab->a", [[3, 4]], [0, 0]),
])
def test_einsum(equation, shapes, repeats):
    def build(net, inputs):
        operands = [inputs[i] for i in repeats] if repeats else inputs
        return Einsum(net, equation, operands).get_feature_output()

    arrays, output = run(build, shapes)
    operands = [arrays[i] for i in repeats] if repeats else arrays
    left, right = equation.split("->")
    expected = np.einsum(",".join("Z" + term for term in left.split(",")) + "->Z" + right, *operands)
    if expected.ndim == 1:
        expected = expected[:, None]
    np.testing.assert_allclose(output, expected, rtol=1e-5, atol=1e-5)


def test_dropout_and_scale_gradient_pass_values_through_at_inference():
    def build(net, x):
        dropped = DropOut(net, x[0], 0.5).get_feature_output()
        return ScaleGradient(net, dropped, -1.0).get_feature_output()

    arrays, output = run(build, [[64]])
    np.testing.assert_array_equal(output, arrays[0])


def test_ragged_concatenate_transpose_and_slice_keep_the_partition():
    net = kavo.Network("ragged")
    a = RaggedNetworkInput(net, "a", DataType.fp32, [2, 3], max_total_values=5, batch_size=2)
    b = RaggedNetworkInput(net, "b", DataType.fp32, [2, 1], partition=a)
    joined = Concatenate(net, [a, b], 1).get_feature_output()
    flipped = Transpose(net, joined).get_feature_output()
    window = Slice(net, flipped, 0, 1, 2).get_feature_output()
    RaggedNetworkOutput(net, "y", window)
    va = RNG.standard_normal([5, 2, 3]).astype(np.float32)
    vb = RNG.standard_normal([5, 2, 1]).astype(np.float32)
    offsets = np.array([0, 2, 3], np.uint32)
    result = net.place(batch_size=2).infer({"a": ragged_value(va, offsets), "b": cpu_tensor(vb)})["y"]
    np.testing.assert_array_equal(result.offsets.numpy(), offsets)
    expected = np.swapaxes(np.concatenate([va, vb], axis=2), 1, 2)[:, 1:3]
    np.testing.assert_array_equal(result.values.numpy(), expected)


def build_every_layer(net):
    x = NetworkInput(net, "x", [2, 4, 4], DataType.fp32).get_feature_output()
    pooled = Pooling(net, x, Pooling.Type.max, 2, 2, 1, 1, 1, 0).get_feature_output()
    flat = Flatten(net, pooled, 2).get_feature_output()
    shaped = Reshape(net, flat, [5, 2, 3]).get_feature_output()
    cut = Slice(net, shaped, 0, -4, 3).get_feature_output()
    turned = Transpose(net, cut, epilogue=Transpose.epilogue_input() - 1.0).get_feature_output()
    half = TypeConverter(net, turned, DataType.fp16).get_feature_output()
    back = TypeConverter(net, half, DataType.fp32).get_feature_output()
    both = Concatenate(net, [back, StopGradient(net, back).get_feature_output()], 2).get_feature_output()
    checked = FiniteCheck(net, both, "both", enabled=False).get_feature_output()
    dropped = DropOut(net, ScaleGradient(net, checked, 0.5).get_feature_output(), 0.25).get_feature_output()
    product = Einsum(net, "aij,ajk->aik", [dropped, Transpose(net, dropped).get_feature_output()]).get_feature_output()
    NetworkOutput(net, "y", product, DataType.fp32)
    Stub(net, NetworkInput(net, "unused", [1], DataType.fp32).get_feature_output())


def test_every_layer_survives_saving_and_loading(tmp_path):
    net = kavo.Network("every")
    build_every_layer(net)
    net.save(str(tmp_path / "model"))
    loaded = kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")
    x = RNG.standard_normal([2, 2, 4, 4]).astype(np.float32)
    feeds = {"x": cpu_tensor(x), "unused": cpu_tensor(np.zeros((2, 1), np.float32))}
    before = net.place(batch_size=2).infer(feeds)["y"].numpy()
    after = loaded.place(batch_size=2).infer(feeds)["y"].numpy()
    np.testing.assert_array_equal(before, after)
    assert before.shape == (2, 3, 3, 3)
