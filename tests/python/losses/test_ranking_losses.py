"""kavo.losses.ranking: construction checks, reported values and gradients against numpy."""

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import LossShape
from kavo.losses.ranking import ListNetLoss, ListwiseSoftmaxCrossEntropyLoss, MarginRankingLoss
from loss_harness import BATCH, LossInput, check_gradients, check_reports, check_saved_network, layer_count

LISTWISE = [ListNetLoss, ListwiseSoftmaxCrossEntropyLoss]


@pytest.fixture
def net():
    return kavo.Network("ranking")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def describe(data_type, dimensions):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_classes_signatures_and_docstrings():
    assert kavo.losses.ranking.__doc__ == "Kavo ranking losses"
    assert [n for n in vars(kavo.losses.ranking) if not n.startswith("_")] == [
        "ListNetLoss", "ListwiseSoftmaxCrossEntropyLoss", "MarginRankingLoss"]
    summaries = {ListNetLoss: "ListNet loss over fixed-size query/document lists.",
                 ListwiseSoftmaxCrossEntropyLoss: "Listwise softmax cross entropy over fixed-size query/document lists.",
                 MarginRankingLoss: "Margin ranking loss over two score tensors and one target tensor."}
    for cls, summary in summaries.items():
        assert cls.__module__ == "kavo.losses.ranking" and cls.__doc__.startswith("\n" + summary + "\n\n")
    assert ("score_temperature: float = 1.0, label_temperature: float = 1.0, loss_data_type: kavo.DataType | None = None, "
            "reported_loss_shape: kavo.losses.LossShape = LossShape.batch, mask: kavo.Tensor | None = None, *, "
            "loss_weight: float | None = None") in ListNetLoss.__init__.__doc__
    assert MarginRankingLoss.__init__.__doc__.endswith("Construct a MarginRankingLoss over two score tensors and a target tensor.")


def test_defaults_positional_mask_and_getters(net):
    p, y, mask = tensor(net, [5]), tensor(net, [5]), tensor(net, [5], DataType.uint8)
    loss = ListNetLoss(net, p, y, 1.0, 1.0, None, LossShape.batch, mask)
    assert (loss.score_temperature, loss.label_temperature) == (1.0, 1.0)
    assert loss.get_predictions().get_id() == p.get_id() and loss.get_loss().get_dimensions() == [1]
    assert ListwiseSoftmaxCrossEntropyLoss(net, p, y, 1.0, None, LossShape.batch, mask).temperature == 1.0
    with pytest.raises(TypeError):
        ListwiseSoftmaxCrossEntropyLoss(net, p, y, 1.0, None, LossShape.batch, mask, 2.0)
    x1, x2, target = tensor(net, [3, 4]), tensor(net, [3, 4]), tensor(net, [3, 4], DataType.int32)
    margin = MarginRankingLoss(net, x1, x2, target)
    assert margin.margin == 0.0 and margin.get_target().get_id() == target.get_id()
    assert [t.get_id() for t in (margin.get_input1(), margin.get_input2())] == [x1.get_id(), x2.get_id()]
    assert margin.get_loss().get_dimensions() == [1]
    with pytest.raises(RuntimeError, match=r"^MarginRankingLoss takes input1, input2, and target tensors instead of predictions and "
                                           r"labels: use get_input1\(\), get_input2\(\), and get_target\(\).$"):
        margin.get_labels()


P5 = describe("fp32", [5])


@pytest.mark.parametrize("cls", LISTWISE)
@pytest.mark.parametrize("predictions, labels, mask, options, message", [
    ([1], [1], None, {}, ": predictions must be a 1 dimensional fixed-size list score tensor with more than one document but "
                         "predictions is " + describe("fp32", [1])),
    ([5, 2], [5, 2], None, {}, ": predictions must be a 1 dimensional fixed-size list score tensor with more than one document but "
                               "predictions is " + describe("fp32", [5, 2])),
    ([5], [4], None, {}, ": labels dimensions " + describe("fp32", [4]) + " must match predictions dimensions " + P5),
    ([5], [5], [4], {}, ": mask dimensions " + describe("fp32", [4]) + " must match predictions dimensions " + P5),
    (([5], DataType.bf16), [5], None, {}, ": predictions must use fp16 or fp32 dtype"),
    ([5], ([5], DataType.uint8), None, {}, ": labels must use fp16 or fp32 dtype"),
    ([5], [5], ([5], DataType.int32), {}, ": mask must use bool, uint8, fp16, or fp32 dtype"),
    ([5], [5], None, {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_listwise_checks(net, cls, predictions, labels, mask, options, message):
    p, y = (tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (predictions, labels))
    m = None if mask is None else tensor(net, *(mask if isinstance(mask, tuple) else (mask,)))
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, p, y, mask=m, **options)
    assert str(error.value) == cls.__name__ + " instance" + message and layer_count(net) == before


@pytest.mark.parametrize("cls, options, message", [
    (ListNetLoss, {"score_temperature": 0.0}, "ListNetLoss instance: score_temperature must be greater than zero"),
    (ListNetLoss, {"label_temperature": -1.0}, "ListNetLoss instance: label_temperature must be greater than zero"),
    (ListwiseSoftmaxCrossEntropyLoss, {"temperature": 0.0},
     "ListwiseSoftmaxCrossEntropyLoss instance: temperature must be greater than zero"),
])
def test_temperatures(net, cls, options, message):
    with pytest.raises(ValueError) as error:
        cls(net, tensor(net, [2]), tensor(net, [2]), **options)
    assert str(error.value) == message


@pytest.mark.parametrize("cls, parameter, check", [(ListNetLoss, "score_temperature", "_scoreTemperature > 0.0f"),
                                                   (ListNetLoss, "label_temperature", "_labelTemperature > 0.0f"),
                                                   (ListwiseSoftmaxCrossEntropyLoss, "temperature", "_temperature > 0.0f")])
def test_nan_temperatures(net, raises_check, cls, parameter, check):
    with raises_check(check):
        cls(net, tensor(net, [2]), tensor(net, [2]), **{parameter: float("nan")})


@pytest.mark.parametrize("cls", LISTWISE)
def test_identical_tensors_fail_at_build(net, raises_check, cls):
    p, y = tensor(net, [3]), tensor(net, [3])
    before = layer_count(net)
    with raises_check("_mask.value() != _predictions.value()", "build"):
        cls(net, p, y, mask=p)
    with raises_check("_predictions.value() != _labels.value()", "build"):
        cls(net, p, p)
    assert layer_count(net) == before


@pytest.mark.parametrize("mask_type", [DataType.bool, DataType.uint8, DataType.fp16, DataType.fp32])
def test_mask_types(net, mask_type):
    p, y = tensor(net, [5]), tensor(net, [5])
    before = layer_count(net)
    loss = ListNetLoss(net, p, y, mask=tensor(net, [5], mask_type))
    assert loss.get_predictions() == p and loss.get_labels() == y
    assert layer_count(net) > before + 1  # the mask's input, then the loss


I34 = describe("fp32", [3, 4])


@pytest.mark.parametrize("input1, input2, target, options, message", [
    ([3, 4], [3, 3], [3, 4], {}, ": input2 dimensions " + describe("fp32", [3, 3]) + " must match input1 dimensions " + I34),
    ([3, 4], [3, 4], [3], {}, ": target dimensions " + describe("fp32", [3]) + " must match input1 dimensions " + I34),
    (([3, 4], DataType.bf16), ([3, 4], DataType.bf16), [3, 4], {}, ": input1 must use fp16 or fp32 dtype"),
    ([3, 4], ([3, 4], DataType.fp16), [3, 4], {}, ": input1 and input2 must use the same fp16 or fp32 dtype"),
    ([3, 4], [3, 4], ([3, 4], DataType.uint8), {}, ": target must use int8, int16, int32, int64, fp16, or fp32 dtype"),
    ([3, 4], [3, 4], ([3, 4], DataType.bool), {}, ": target must use int8, int16, int32, int64, fp16, or fp32 dtype"),
    ([3, 4], [3, 4], [3, 4], {"margin": -0.5}, ": margin must be non-negative"),
    ([3, 4], [3, 4], [3, 4], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_margin_ranking_checks(net, input1, input2, target, options, message):
    tensors = [tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (input1, input2, target)]
    with pytest.raises(ValueError) as error:
        MarginRankingLoss(net, *tensors, **options)
    assert str(error.value) == "MarginRankingLoss instance" + message


def test_margin_ranking_distinct_and_nan(net, raises_check):
    x1, x2 = tensor(net, [3]), tensor(net, [3])
    with pytest.raises(ValueError, match="^MarginRankingLoss instance: input1, input2, and target must be distinct tensors$"):
        MarginRankingLoss(net, x1, x2, x1)
    with raises_check("_margin >= 0.0f"):
        MarginRankingLoss(net, x1, x2, tensor(net, [3]), float("nan"))


def log_softmax(z):
    shifted = z - z.max(axis=-1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))


def masked_log_softmax(z, valid):
    """log_softmax over the valid entries of each row; 0 at the others."""
    top = np.where(valid, z, -np.inf).max(-1, keepdims=True)
    top = np.where(np.isfinite(top), top, 0)
    total = np.where(valid, np.exp(z - top), 0).sum(-1, keepdims=True)
    return np.where(valid, z - top - np.log(np.maximum(total, 1e-300)), 0)


def list_net(d, score_temperature=0.5, label_temperature=2.0):
    valid = d["mask"] > 0.5 if "mask" in d else np.ones(d["predictions"].shape, bool)
    target = np.where(valid, np.exp(masked_log_softmax(d["labels"] / label_temperature, valid)), 0)
    terms = np.where(valid, target * masked_log_softmax(d["predictions"] / score_temperature, valid), 0)
    return -terms.sum(-1, keepdims=True)


def listwise_softmax(d, temperature=0.7):
    valid = d["mask"] > 0.5 if "mask" in d else np.ones(d["predictions"].shape, bool)
    terms = np.where(valid, d["labels"] * masked_log_softmax(d["predictions"] / temperature, valid), 0)
    return -terms.sum(-1, keepdims=True)


def margin_ranking(d, margin=0.3):
    return np.maximum(margin - d["target"] * (d["input1"] - d["input2"]), 0)


RNG = np.random.default_rng(31)
MASK = np.array([[1, 1, 0, 1, 0], [0, 0, 0, 0, 0], [1, 1, 1, 1, 1], [0, 1, 0, 0, 1]])  # row 1: every document masked
DATA = {"predictions": RNG.standard_normal([BATCH, 5]) * 2, "labels": RNG.random([BATCH, 5]) * 3, "mask": MASK,
        "input1": RNG.standard_normal([BATCH, 2, 3]), "input2": RNG.standard_normal([BATCH, 2, 3]),
        "target": RNG.choice([-1, 1], [BATCH, 2, 3])}


def list_case(cls, masked, mask_type=DataType.uint8):
    loss_inputs = [LossInput("predictions", [5]), LossInput("labels", [5])] + ([LossInput("mask", [5], mask_type)] if masked else [])
    options = {"score_temperature": 0.5, "label_temperature": 2.0} if cls is ListNetLoss else {"temperature": 0.7}

    def add(net, t, shape, data_type):
        return cls(net, t["predictions"], t["labels"], loss_data_type=data_type, reported_loss_shape=shape, mask=t.get("mask"),
                   **options)
    return loss_inputs, add, list_net if cls is ListNetLoss else listwise_softmax


CASES = {
    "list_net": list_case(ListNetLoss, False), "list_net_masked": list_case(ListNetLoss, True, DataType.bool),
    "listwise": list_case(ListwiseSoftmaxCrossEntropyLoss, False),
    "listwise_masked": list_case(ListwiseSoftmaxCrossEntropyLoss, True, DataType.fp32),
    "margin": ([LossInput("input1", [2, 3]), LossInput("input2", [2, 3]), LossInput("target", [2, 3], DataType.int8)],
               lambda net, t, shape, dt: MarginRankingLoss(net, t["input1"], t["input2"], t["target"], 0.3, dt, shape), margin_ranking),
}


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 1e-2)])
@pytest.mark.parametrize("case", CASES)
def test_values(case, data_type, tolerance):
    loss_inputs, add, reference = CASES[case]
    loss_inputs = [LossInput(s.name, s.dimensions, data_type if s.name not in ("mask", "target") else s.data_type) for s in loss_inputs]
    check_reports(loss_inputs, lambda net, t, shape: add(net, t, shape, data_type), DATA, reference, tolerance)


@pytest.mark.parametrize("case", CASES)
def test_gradients(case):
    loss_inputs, add, reference = CASES[case]
    loss_inputs = [LossInput(s.name, s.dimensions, s.data_type, s.name in ("predictions", "input1", "input2")) for s in loss_inputs]
    check_gradients(loss_inputs, lambda net, t, shape: add(net, t, shape, None), DATA, reference)


def test_fully_masked_list_sends_no_gradient():
    """Gradients of a list whose documents are all masked are exactly zero."""
    loss_inputs, add, reference = CASES["list_net_masked"]
    loss_inputs = [LossInput(s.name, s.dimensions, s.data_type, s.name == "predictions") for s in loss_inputs]
    data = {**DATA, "mask": np.zeros([BATCH, 5])}
    check_gradients(loss_inputs, lambda net, t, shape: add(net, t, shape, None), data, reference, atol=0, rtol=0)


def test_saved_network(tmp_path):
    loss_inputs = [LossInput("predictions", [5]), LossInput("labels", [5]), LossInput("mask", [5], DataType.uint8), LossInput("input1", [2, 3]),
             LossInput("input2", [2, 3]), LossInput("target", [2, 3], DataType.int8)]

    def add_losses(net, t):
        return {"list_net": ListNetLoss(net, t["predictions"], t["labels"], 0.5, 2.0, mask=t["mask"], loss_weight=3.0).get_loss(),
                "listwise": ListwiseSoftmaxCrossEntropyLoss(net, t["predictions"], t["labels"], 0.7,
                                                            reported_loss_shape=LossShape.per_example).get_loss(),
                "margin": MarginRankingLoss(net, t["input1"], t["input2"], t["target"], 0.3, DataType.fp16,
                                            LossShape.per_output).get_loss()}
    check_saved_network(tmp_path, loss_inputs, add_losses, DATA)
