"""Reductions, softmax, scans and shape operations against numpy, in fp32 and fp16."""

import numpy as np
import pytest
from expression_helpers import evaluate, evaluate_one, rounded

from kavo import DataType
from kavo.physical import COPY_DIM, INFER_DIM, ScanOp
from kavo.physical import Expression as E

X = E.input("x")


@pytest.fixture
def x():
    return np.random.default_rng(5).standard_normal((3, 4, 5))


REDUCTIONS = [
    ("reduce_sum", E.reduce_sum, lambda a, axis: a.sum(axis=axis, keepdims=True)),
    ("reduce_prod", E.reduce_prod, lambda a, axis: a.prod(axis=axis, keepdims=True)),
    ("reduce_min", E.reduce_min, lambda a, axis: a.min(axis=axis, keepdims=True)),
    ("reduce_max", E.reduce_max, lambda a, axis: a.max(axis=axis, keepdims=True)),
    ("reduce_mean", E.reduce_mean, lambda a, axis: a.mean(axis=axis, keepdims=True)),
    ("reduce_norm1", E.reduce_norm1, lambda a, axis: np.abs(a).sum(axis=axis, keepdims=True)),
    ("reduce_norm2", E.reduce_norm2, lambda a, axis: np.sqrt((a * a).sum(axis=axis, keepdims=True))),
]


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16])
@pytest.mark.parametrize("axis", [None, 0, 2, [0, 2], [1, 2]])
@pytest.mark.parametrize("name,build,reference", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_reductions_match_numpy(x, data_type, axis, name, build, reference):
    stored = rounded(x, data_type)
    actual = evaluate_one(build(X, axis=axis), {"x": x}, {"x": data_type})
    numpy_axis = None if axis is None else tuple(axis) if isinstance(axis, list) else axis
    expected = reference(stored, numpy_axis)
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16])
@pytest.mark.parametrize("axis", [0, 1, [0, 1]])
@pytest.mark.parametrize("name,build,reference", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_reductions_over_outer_axes_of_wide_rows(data_type, axis, name, build, reference):
    """Rows wide enough that the outputs of a reduction over outer axes lie side by side."""
    x = np.random.default_rng(6).uniform(0.5, 1.5, (9, 3, 1100)) * np.random.default_rng(7).choice([-1, 1], (9, 3, 1100))
    stored = rounded(x, data_type)
    actual = evaluate_one(build(X, axis=axis), {"x": x}, {"x": data_type})
    expected = reference(stored, tuple(axis) if isinstance(axis, list) else axis)
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize(
    "axis,squeeze,expected_shape",
    [(None, False, (1, 1, 1)), (None, True, (1,)), (1, True, (3, 5)), (1, 1, (3, 5)), ([0, 2], [0, 2], (4,)), (0, None, (1, 4, 5))],
)
def test_reduction_squeeze_forms(x, axis, squeeze, expected_shape):
    assert evaluate_one(E.reduce_sum(X, axis=axis, squeeze=squeeze), {"x": x}).shape == expected_shape


@pytest.mark.parametrize("output_dtype", [DataType.fp16, DataType.bf16, DataType.fp64])
def test_reduction_output_dtype_is_the_storage_type(x, output_dtype):
    actual = evaluate_one(E.reduce_sum(X, axis=2, output_dtype=output_dtype), {"x": x})
    np.testing.assert_allclose(actual.astype(np.float64), rounded(x.astype(np.float32).sum(axis=2, keepdims=True), output_dtype), rtol=1e-6)


@pytest.mark.parametrize("name,build,reference", [("argmin", E.argmin, np.argmin), ("argmax", E.argmax, np.argmax)])
def test_arg_reductions_give_flattened_uint32_indices(x, name, build, reference):
    assert evaluate_one(build(X), {"x": x}).tolist() == [[[reference(x)]]]
    per_row = evaluate_one(build(X, axis=2, squeeze=True), {"x": x})
    assert per_row.dtype == np.uint32
    np.testing.assert_array_equal(per_row, reference(x, axis=2))
    # Over two axes the index is flattened over the reduced axes in row-major order.
    two = evaluate_one(build(X, axis=[0, 2], squeeze=True), {"x": x})
    np.testing.assert_array_equal(two, reference(np.moveaxis(x, 1, 0).reshape(4, 15), axis=1))


def test_reduction_axis_out_of_range_is_refused(x):
    with pytest.raises(RuntimeError, match=r"^reduce_sum: axis 3 is out of range for rank 3\.$"):
        evaluate_one(E.reduce_sum(X, axis=3), {"x": x})
    with pytest.raises(RuntimeError, match=r"^reduce_sum: cannot squeeze axis 1 of extent 4 \(shape \[3, 4, 1\]\)\.$"):
        evaluate_one(E.reduce_sum(X, axis=2, squeeze=1), {"x": x})


def numpy_softmax(a, axis):
    e = np.exp(a - a.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16])
@pytest.mark.parametrize(
    "build,reference",
    [
        (lambda e: E.softmax(e), lambda a: numpy_softmax(a, -1)),
        (lambda e: E.softmax(e, "fast"), lambda a: numpy_softmax(a, -1)),
        (lambda e: E.softmax(e, mode="instance"), lambda a: numpy_softmax(a, (1, 2))),
        (lambda e: E.log_softmax(e), lambda a: np.log(numpy_softmax(a, -1))),
        (lambda e: E.log_softmax(e, "instance"), lambda a: np.log(numpy_softmax(a, (1, 2)))),
    ],
    ids=["channel", "fast", "instance", "log_channel", "log_instance"],
)
def test_softmax_family(x, data_type, build, reference):
    actual = evaluate_one(build(X), {"x": x * 3}, {"x": data_type})
    expected = rounded(reference(rounded(x * 3, data_type)), data_type)
    tol = 1e-6 if data_type == DataType.fp32 else 2e-3
    np.testing.assert_allclose(actual.astype(np.float64), expected, rtol=tol, atol=tol)


def ieee_softmax(a, logarithmic):
    """Shifted by the row's maximum (NaN where the row holds one), a row of -inf only by 0."""
    with np.errstate(invalid="ignore", divide="ignore"):
        peak = a.max(axis=-1, keepdims=True)
        peak = np.where(peak == -np.inf, 0.0, peak)
        e = np.exp(a - peak)
        total = e.sum(axis=-1, keepdims=True)
        return a - peak - np.log(total) if logarithmic else e / total


# Rows holding +inf, -inf and NaN at the first, a middle and the last position, and rows of -inf
# only, at lengths below, at and past the vector widths; the finite rows beside them stay right.
@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp64], ids=["fp32", "fp64"])
@pytest.mark.parametrize("logarithmic", [False, True], ids=["softmax", "log_softmax"])
@pytest.mark.parametrize("n", [1, 3, 7, 8, 9, 16, 17, 33])
def test_softmax_rows_with_infinities_and_nan_follow_ieee(data_type, logarithmic, n):
    rows = np.random.default_rng(n).standard_normal((11, n))
    for r, (value, column) in enumerate([(np.inf, 0), (np.inf, n // 2), (np.inf, n - 1), (-np.inf, 0), (-np.inf, n - 1),
                                         (np.nan, 0), (np.nan, n - 1)]):
        rows[r, column] = value
    rows[7] = -np.inf
    rows[8, : (n + 1) // 2] = np.inf
    build = E.log_softmax if logarithmic else E.softmax
    actual = evaluate_one(build(X), {"x": rows}, {"x": data_type}).astype(np.float64)
    expected = ieee_softmax(rows, logarithmic)
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    np.testing.assert_allclose(actual, expected, rtol=1e-6, atol=1e-6)


def test_softmax_composition_of_the_documentation(x):
    actual = evaluate_one(E.softmax(E.relu(X) * 2.0 - 1.0), {"x": x})
    np.testing.assert_allclose(actual, numpy_softmax(np.maximum(x, 0) * 2 - 1, -1), rtol=1e-6)


def exclusive(values, identity):
    return np.concatenate([np.full(values.shape[:-1] + (1,), identity), values[..., :-1]], axis=-1)


SCANS = [
    (ScanOp.sum, np.cumsum, 0.0),
    (ScanOp.product, np.cumprod, 1.0),
    (ScanOp.min, np.minimum.accumulate, np.inf),
    (ScanOp.max, np.maximum.accumulate, -np.inf),
]


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16])
@pytest.mark.parametrize("inclusive", [True, False])
@pytest.mark.parametrize("op,reference,identity", SCANS, ids=[str(s[0]) for s in SCANS])
def test_value_scans(x, data_type, inclusive, op, reference, identity):
    values = x * 0.5 + 1
    stored = rounded(values, data_type)
    actual = evaluate_one(X.scan(op, -1, inclusive), {"x": values}, {"x": data_type})
    expected = reference(stored, axis=-1)
    if not inclusive:
        expected = exclusive(expected, identity)
    tol = 1e-6 if data_type == DataType.fp32 else 2e-3
    np.testing.assert_allclose(actual.astype(np.float64), rounded(expected, data_type), rtol=tol, atol=tol)


def test_scan_defaults_and_exclusive_sum(x):
    out = evaluate({"a": X.scan(), "b": X.exclusive_scan_sum(), "c": X.inclusive_scan_sum()}, {"x": x})
    np.testing.assert_allclose(out["a"], np.cumsum(x, -1), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(out["b"], exclusive(np.cumsum(x, -1), 0), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(out["c"], out["a"])


def test_integer_scans_are_exact():
    big = np.array([[2**40, 1, 2**40, 3]], dtype=np.int64)
    np.testing.assert_array_equal(evaluate_one(X.scan(), {"x": big}, {"x": DataType.int64}), np.cumsum(big, -1))
    mask = np.array([[True, False, True, True, False]])
    counts = evaluate_one(X.prefix_count(), {"x": mask}, {"x": DataType.bool})
    assert counts.dtype == np.uint32 and counts.tolist() == [[1, 1, 2, 3, 3]]
    assert evaluate_one(X.prefix_count(False), {"x": mask}, {"x": DataType.bool}).tolist() == [[0, 1, 1, 2, 3]]


@pytest.mark.parametrize("op,numpy_op", [(ScanOp.min, np.minimum), (ScanOp.max, np.maximum)])
def test_scans_with_indices_and_arg_scans(op, numpy_op):
    values = np.array([[3.0, 1.0, 2.0, 0.5, 4.0], [1.0, 1.0, 5.0, 0.0, 0.0]])
    pair = X.scan_with_indices(op)
    assert isinstance(pair, tuple) and len(pair) == 2
    out = evaluate({"v": pair[0], "i": pair[1], "arg": X.scan(ScanOp.arg_min if op == ScanOp.min else ScanOp.arg_max)}, {"x": values})
    np.testing.assert_array_equal(out["v"], numpy_op.accumulate(values, axis=-1))
    # Flattened input indices of the first winner (ties keep the earlier element).
    expected = []
    for r, row in enumerate(values):
        best = 0
        for j in range(len(row)):
            if (row[j] < row[best]) if op == ScanOp.min else (row[j] > row[best]):
                best = j
            expected.append(r * len(row) + best)
    assert out["i"].dtype == np.uint32
    assert out["i"].ravel().tolist() == expected
    assert out["arg"].ravel().tolist() == expected


def test_segmented_scans():
    values = np.arange(1, 9, dtype=np.float64)
    offsets = np.array([0, 3, 3, 8], dtype=np.uint32)
    O = E.input("offsets")
    sums, mins = X.segmented_scan(O), X.segmented_scan_with_indices(O, ScanOp.max)
    out = evaluate({"s": sums, "m": mins[0], "mi": mins[1], "e": X.segmented_scan(O, ScanOp.sum, False)},
                   {"x": values, "offsets": offsets}, {"offsets": DataType.uint32})
    assert out["s"].tolist() == [1, 3, 6, 4, 9, 15, 22, 30]
    assert out["e"].tolist() == [0, 1, 3, 0, 4, 9, 15, 22]
    assert out["m"].tolist() == values.tolist()
    assert out["mi"].tolist() == list(range(8))


def test_segmented_scan_refuses_bad_offsets_when_it_runs():
    from expression_helpers import on_gpu
    import kavo
    from kavo.physical import Stream

    stream = Stream(0)
    O = E.input("offsets")
    equation = kavo.physical.compile(kavo.physical.outputs({"s": X.segmented_scan(O)}))
    plan = equation.stamp(
        {"x": on_gpu(np.ones(4), DataType.fp32, stream), "offsets": on_gpu(np.array([0, 3, 9]), DataType.uint32, stream)}, stream
    )
    plan.run()
    with pytest.raises(RuntimeError, match=r"^segmented_scan: offsets\[2\] = 9 is past the 4 input elements\.$"):
        stream.synchronize()


def test_scan_refusals(x):
    with pytest.raises(RuntimeError, match=r"^scan: only the last axis can be scanned \(axis 0 of shape \[3, 4, 5\]\)\.$"):
        evaluate_one(X.scan(ScanOp.sum, 0), {"x": x})
    with pytest.raises(RuntimeError, match=r"cannot scan a BOOLEAN input"):
        evaluate_one(X.scan(), {"x": x > 0}, {"x": DataType.bool})
    with pytest.raises(RuntimeError, match=r"product scans need a floating-point input, got int32"):
        evaluate_one(X.scan(ScanOp.product), {"x": np.ones(3)}, {"x": DataType.int32})


@pytest.mark.parametrize("data_type", [DataType.fp32, DataType.fp16])
def test_shape_and_layout_ops(x, data_type):
    stored = rounded(x, data_type)
    I = E.input("i")
    indices = np.random.default_rng(2).integers(0, 5, size=(3, 4, 2))
    out = evaluate(
        {
            "reshape": X.reshape([12, INFER_DIM]),
            "copy_dim": X.reshape([COPY_DIM, 20]),
            "broadcast": E.reduce_sum(X, axis=1).broadcast_to([2, 3, 4, 5]),
            "transpose": X.transpose() * 1.0,
            "T": X.T,
            "squeeze": E.squeeze(E.reduce_sum(X, axis=1)),
            "unsqueeze": E.unsqueeze(X, [0, 4]),
            "view": X.strided_view([3, 2], [20, 2], 1),
            "gather": X.take_along_axis(I),
            "outer": E.outer_product(X.reshape([60]).strided_view([3], [1]), X.reshape([60]).strided_view([4], [1], 10)),
        },
        {"x": x, "i": indices},
        {"x": data_type, "i": DataType.uint32},
    )
    flat = stored.ravel()
    np.testing.assert_array_equal(out["reshape"].astype(np.float64), stored.reshape(12, 5))
    np.testing.assert_array_equal(out["copy_dim"].astype(np.float64), stored.reshape(3, 20))
    summed = rounded(stored.sum(axis=1, keepdims=True), DataType.fp32)
    np.testing.assert_allclose(out["broadcast"], np.broadcast_to(summed, (2, 3, 4, 5)), rtol=1e-6)
    np.testing.assert_array_equal(out["transpose"].astype(np.float64), np.swapaxes(stored, -1, -2))
    np.testing.assert_array_equal(out["T"].astype(np.float64), np.swapaxes(stored, -1, -2))
    assert out["squeeze"].shape == (3, 5)
    assert out["unsqueeze"].shape == (1, 3, 4, 5, 1)
    np.testing.assert_array_equal(out["view"].astype(np.float64), np.lib.stride_tricks.as_strided(flat[1:], (3, 2), (160, 16)))
    np.testing.assert_array_equal(out["gather"].astype(np.float64), np.take_along_axis(stored, indices, -1))
    np.testing.assert_allclose(out["outer"].astype(np.float64), rounded(np.outer(flat[:3], flat[10:14]), data_type), rtol=2e-3)


@pytest.mark.parametrize(
    "build,message",
    [
        (lambda: X.reshape([7, INFER_DIM]), r"^reshape: cannot infer a dimension reshaping \[3, 4, 5\] to the given shape\.$"),
        (lambda: X.reshape([2, 2]), r"^reshape: cannot reshape \[3, 4, 5\] \(60 elements\) to \[2, 2\] \(4 elements\)\.$"),
        (lambda: X.broadcast_to([4, 5]), r"^broadcast_to: cannot broadcast \[3, 4, 5\] to \[4, 5\]\.$"),
        (lambda: E.squeeze(X, 1), r"^squeeze: cannot squeeze axis 1 of extent 4 \(shape \[3, 4, 5\]\)\.$"),
        (lambda: X.strided_view([2], [100], 0), r"^strided_view: the view reaches element 100 of a source holding 60 elements\.$"),
        (lambda: E.outer_product(X, X), r"^outer_product requires rank-1 operands, got an operand of shape \[3, 4, 5\]\.$"),
        (lambda: E.dot_product(X, X).transpose(), r"^transpose requires rank >= 2, got shape \[1\]\.$"),
    ],
)
def test_shape_errors_name_the_shapes(x, build, message):
    with pytest.raises(RuntimeError, match=message):
        evaluate_one(build(), {"x": x})


def test_take_along_axis_refuses_out_of_range_indices_before_reading():
    from expression_helpers import on_gpu
    import kavo
    from kavo.physical import Stream

    stream = Stream(0)
    I = E.input("i")
    equation = kavo.physical.compile(kavo.physical.outputs({"y": X.take_along_axis(I)}))
    plan = equation.stamp({"x": on_gpu(np.ones((2, 3)), DataType.fp32, stream), "i": on_gpu(np.array([[0], [3]]), DataType.uint64, stream)}, stream)
    plan.run()
    with pytest.raises(RuntimeError, match=r"^take_along_axis: index 3 at position 1 is out of range for axis 1 of extent 3\.$"):
        stream.synchronize()


def test_dot_product_has_shape_one(x):
    y = evaluate_one(E.dot_product(X, X), {"x": x})
    assert y.shape == (1,)
    np.testing.assert_allclose(y, [(x * x).sum()], rtol=1e-6)


U = E.input("u")


# A value read both by an elementwise stage and, afterwards, by a reduction that needs it as a
# dense buffer (a broadcast, a transpose or a scalar): the elementwise stage planned first still
# reads the value itself, not the copy a later stage makes.
@pytest.mark.parametrize(
    "name,build,reference",
    [
        ("broadcast", lambda: X * U.broadcast_to([3, 4, 5]) + E.reduce_sum(U.broadcast_to([3, 4, 5]), axis=0),
         lambda x, u: x * u + 3 * u),
        ("negated_broadcast", lambda: -U.broadcast_to([3, 4, 5]) + E.reduce_sum(U.broadcast_to([3, 4, 5]), axis=1),
         lambda x, u: np.broadcast_to(-u + u.sum(axis=1, keepdims=True), (3, 4, 5))),
        ("transpose", lambda: X.transpose() * 2.0 + E.reduce_sum(X.transpose(), axis=0),
         lambda x, u: np.swapaxes(x, -1, -2) * 2 + np.swapaxes(x, -1, -2).sum(axis=0, keepdims=True)),
        ("scalar", lambda: X * E.constant_scalar(2.0).broadcast_to([3, 4, 5]) + E.reduce_sum(E.constant_scalar(2.0).broadcast_to([3, 4, 5]), axis=2),
         lambda x, u: x * 2 + 10),
    ],
)
def test_values_read_before_a_reduction_copies_them(x, name, build, reference):
    u = np.random.default_rng(8).standard_normal((1, 4, 1))
    actual = evaluate_one(build(), {"x": x, "u": u})
    expected = reference(x.astype(np.float32).astype(np.float64), u.astype(np.float32).astype(np.float64))
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=2e-6, atol=1e-6)
