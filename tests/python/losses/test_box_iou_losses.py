"""kavo.losses.detection: construction checks, reported values and gradients against numpy."""

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import LossShape
from kavo.losses.detection import CIoULoss, DIoULoss, GIoULoss, IoULoss
from loss_harness import BATCH, LossInput, check_gradients, check_reports, check_saved_network, layer_count

CLASSES = [IoULoss, GIoULoss, DIoULoss, CIoULoss]


@pytest.fixture
def net():
    return kavo.Network("detection")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def describe(data_type, dimensions):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_classes_and_docstrings():
    assert kavo.losses.detection.__doc__ == "Kavo object detection losses"
    assert [n for n in vars(kavo.losses.detection) if not n.startswith("_")] == ["IoULoss", "GIoULoss", "DIoULoss", "CIoULoss"]
    docs = {IoULoss: "Construct an IoU box regression loss for xyxy boxes.",
            GIoULoss: "Construct a Generalized IoU box regression loss for xyxy boxes.",
            DIoULoss: "Construct a Distance IoU box regression loss for xyxy boxes.",
            CIoULoss: "Construct a Complete IoU box regression loss for xyxy boxes."}
    for cls, doc in docs.items():
        assert cls.__module__ == "kavo.losses.detection" and cls.__init__.__doc__.endswith(doc)
        assert "box_format: str = 'xyxy', eps: float = 1.0000000116860974e-07" in cls.__init__.__doc__


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("dimensions", [[4], [1, 4], [100, 4]])
def test_accepted_boxes_and_properties(net, cls, dimensions):
    loss = cls(net, tensor(net, dimensions), tensor(net, dimensions, DataType.fp16))
    assert (loss.eps, loss.box_format, loss.loss_weight) == (1.0000000116860974e-07, "xyxy", None)
    assert loss.get_loss().get_dimensions() == [1]
    assert cls(net, tensor(net, dimensions), tensor(net, dimensions), eps=0.5,
               reported_loss_shape=LossShape.raw).get_loss().get_dimensions() == [dimensions[0] if len(dimensions) == 2 else 1]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("predictions, labels, options, message", [
    ([5], [5], {}, ": predictions must have dimensions [4] or [boxes, 4] but got " + describe("fp32", [5])),
    ([4, 1], [4], {}, ": predictions must have dimensions [4] or [boxes, 4] but got " + describe("fp32", [4, 1])),
    ([2, 2, 4], [4], {}, ": predictions must have dimensions [4] or [boxes, 4] but got " + describe("fp32", [2, 2, 4])),
    ([4], [8], {}, ": labels must have dimensions [4] or [boxes, 4] but got " + describe("fp32", [8])),
    ([10, 4], [12, 4], {}, ": labels dimensions " + describe("fp32", [12, 4]) + " must match predictions dimensions " +
     describe("fp32", [10, 4])),
    (([4], DataType.bf16), [4], {}, ": predictions must use fp16 or fp32 dtype"),
    ([4], ([4], DataType.fp64), {}, ": labels must use fp16 or fp32 dtype"),
    ([4], [4], {"box_format": "XYXY"}, ": box_format must be 'xyxy'"),
    ([4], [4], {"box_format": "xywh"}, ": box_format must be 'xyxy'"),
    ([4], [4], {"box_format": "xyxy "}, ": box_format must be 'xyxy'"),
    ([4], [4], {"eps": 0.0}, ": eps must be greater than zero"),
    ([4], [4], {"eps": -1e-9}, ": eps must be greater than zero"),
    ([4], [4], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_checks(net, cls, predictions, labels, options, message):
    p, y = (tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (predictions, labels))
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, p, y, **options)
    assert str(error.value) == cls.__name__ + " instance" + message and layer_count(net) == before


def test_same_tensor_nan_eps_box_format_type_and_none_report(net, raises_check):
    boxes = tensor(net, [4])
    with pytest.raises(ValueError, match="^GIoULoss instance: predictions and labels must be distinct tensors$"):
        GIoULoss(net, boxes, boxes)
    with raises_check("eps > 0.0f", "eps"):
        IoULoss(net, boxes, tensor(net, [4]), eps=float("nan"))
    with pytest.raises(TypeError):
        IoULoss(net, boxes, tensor(net, [4]), box_format=None)
    loss = CIoULoss(net, boxes, tensor(net, [4]), reported_loss_shape=LossShape.none)
    with pytest.raises(RuntimeError, match="^CIoULoss was configured with LossShape::NONE"):
        loss.get_loss()


def box_losses(p, t, kind, eps):
    """Reference losses of [batch, boxes, 4] xyxy boxes, corners in either order."""
    def ordered(b):
        return (np.minimum(b[..., 0], b[..., 2]), np.minimum(b[..., 1], b[..., 3]), np.maximum(b[..., 0], b[..., 2]),
                np.maximum(b[..., 1], b[..., 3]))
    pl, pt, pr, pb = ordered(p)
    tl, tt, tr, tb = ordered(t)
    intersection = np.maximum(np.minimum(pr, tr) - np.maximum(pl, tl), 0) * np.maximum(np.minimum(pb, tb) - np.maximum(pt, tt), 0)
    union = (pr - pl) * (pb - pt) + (tr - tl) * (tb - tt) - intersection
    iou = intersection / (union + eps)
    cw, ch = np.maximum(pr, tr) - np.minimum(pl, tl), np.maximum(pb, tb) - np.minimum(pt, tt)
    loss = 1 - iou
    if kind == "giou":
        return loss + (cw * ch - union) / (cw * ch + eps)
    if kind in ("diou", "ciou"):
        rho = ((pl + pr - tl - tr) / 2) ** 2 + ((pt + pb - tt - tb) / 2) ** 2
        loss = loss + rho / (cw ** 2 + ch ** 2 + eps)
    if kind == "ciou":
        v = 4 / np.pi ** 2 * (np.arctan((tr - tl) / (tb - tt + eps)) - np.arctan((pr - pl) / (pb - pt + eps))) ** 2
        loss = loss + v / (1 - iou + v + eps) * v
    return loss


KINDS = {IoULoss: "iou", GIoULoss: "giou", DIoULoss: "diou", CIoULoss: "ciou"}
RNG = np.random.default_rng(61)


def random_boxes(shape):
    corner = RNG.random(shape + [2]) * 4
    size = RNG.random(shape + [2]) * 3 + 0.5
    boxes = np.concatenate([corner, corner + size], axis=-1)
    boxes[..., 0, :] = boxes[..., 0, [2, 1, 0, 3]]  # corners in the other order
    return boxes


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 5e-3)])
@pytest.mark.parametrize("dimensions", [[4], [3, 4]])
@pytest.mark.parametrize("cls", CLASSES)
def test_values(cls, dimensions, data_type, tolerance):
    boxes = [3] if len(dimensions) == 2 else [1]
    data = {"p": random_boxes([BATCH] + boxes).reshape([BATCH] + dimensions),
            "t": random_boxes([BATCH] + boxes).reshape([BATCH] + dimensions)}
    data["t"][0] = data["p"][0] + 10  # no overlap
    eps = 1e-4

    def reference(d):
        p, t = d["p"].reshape(BATCH, -1, 4), d["t"].reshape(BATCH, -1, 4)
        return box_losses(p, t, KINDS[cls], eps)
    loss_inputs = [LossInput("p", dimensions, data_type), LossInput("t", dimensions, data_type)]
    check_reports(loss_inputs, lambda net, t, shape: cls(net, t["p"], t["t"], eps=eps, loss_data_type=data_type, reported_loss_shape=shape),
                  data, reference, tolerance, raw_shape=boxes)


@pytest.mark.parametrize("cls", CLASSES)
def test_gradients(cls):
    loss_inputs = [LossInput("p", [3, 4], differentiable=True), LossInput("t", [3, 4])]
    data = {"t": random_boxes([BATCH, 3])}

    def reference(d):
        return box_losses(d["p"], d["t"], KINDS[cls], 1e-4)
    check_gradients(loss_inputs, lambda net, t, shape: cls(net, t["p"], t["t"], eps=1e-4, reported_loss_shape=shape), data, reference,
                    rtol=2e-4, atol=1e-5)


def test_saved_network(tmp_path):
    loss_inputs = [LossInput("p", [3, 4]), LossInput("t", [3, 4])]

    def add_losses(net, t):
        return {cls.__name__: cls(net, t["p"], t["t"], eps=1e-3 * (i + 1), reported_loss_shape=shape, loss_weight=0.5 + i).get_loss()
                for i, (cls, shape) in enumerate(zip(CLASSES, [LossShape.batch, LossShape.raw, LossShape.per_output,
                                                              LossShape.per_example]))}
    check_saved_network(tmp_path, loss_inputs, add_losses, {"p": random_boxes([BATCH, 3]), "t": random_boxes([BATCH, 3])})
