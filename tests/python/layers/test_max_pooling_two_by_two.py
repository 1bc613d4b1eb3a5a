"""2x2 max pooling at stride 2 without padding (the vectorised kernel) against numpy: output rows
shorter than a vector of every target, ending inside one, and odd input sizes (the last row and
column left out); NaN winning over numbers and +-Inf in the forward pass, and the error sent to
the first of equal cells in the backward pass."""

import numpy as np
import pytest
from network_helpers import infer
from test_pooling_training import check_pooling

import kavo
from kavo import DataType
from kavo.layers import NetworkInput, NetworkOutput, Pooling

# Output widths around the vectors of 4, 8 and 16 lanes: 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33;
# odd heights and widths drop their last row or column.
WIDTHS = [2, 7, 8, 11, 14, 16, 19, 30, 32, 35, 66]


@pytest.mark.parametrize("width", WIDTHS)
def test_forward_with_nan_and_inf_against_numpy(width):
    shape = (3, 5, width)
    net = kavo.Network("pool2x2")
    x = NetworkInput(net, "x", list(shape), DataType.fp32).get_feature_output()
    pooled = Pooling(net, x, Pooling.Type.max, 2, 2, 2, 2).get_feature_output()
    NetworkOutput(net, "y", pooled, DataType.fp32)
    placed = net.place(2, inference_only=True)
    rng = np.random.default_rng(width)
    xv = rng.standard_normal((2,) + shape).astype(np.float32)
    flat = xv.reshape(-1)
    cells = rng.choice(flat.size, 6, replace=False)
    flat[cells] = [np.nan, np.inf, -np.inf, np.nan, np.inf, -np.inf]
    xv[0, 0, 0, :2] = [np.nan, np.inf]  # a NaN before an Inf in one window, and after a number in another
    xv[1, 2, 1, -2:] = [1.0, np.nan]
    out_h, out_w = shape[1] // 2, width // 2
    windows = xv[:, :, :2 * out_h, :2 * out_w].reshape(2, 3, out_h, 2, out_w, 2)
    expected = windows.max(axis=(3, 5))  # numpy's max: any NaN in the window wins
    y = infer(placed, {"x": xv})["y"]
    np.testing.assert_array_equal(y, expected)


@pytest.mark.parametrize("width", [14, 19, 35, 66])
def test_backward_sends_the_error_to_the_first_of_equal_cells(width):
    check_pooling(True, (2, 5, width), (2, 2), (2, 2), (0, 0), 2, ties=True)


@pytest.mark.parametrize("width", [8, 32, 35])
def test_backward_with_distinct_cells(width):
    check_pooling(True, (3, 6, width), (2, 2), (2, 2), (0, 0), 2, ties=False)
