"""kavo.losses.metric_learning: construction checks, reported values and gradients against numpy."""

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import LossShape
from kavo.losses.metric_learning import ContrastiveLoss, CosineEmbeddingLoss, InfoNCELoss, TripletLoss
from loss_harness import BATCH, LossInput, check_gradients, check_reports, check_saved_network, layer_count


@pytest.fixture
def net():
    return kavo.Network("metric_learning")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def describe(data_type, dimensions):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def test_classes_signatures_and_docstrings():
    assert kavo.losses.metric_learning.__doc__ == "Kavo metric learning losses"
    assert [n for n in vars(kavo.losses.metric_learning) if not n.startswith("_")] == [
        "ContrastiveLoss", "InfoNCELoss", "TripletLoss", "CosineEmbeddingLoss"]
    summaries = {ContrastiveLoss: "Distance-based contrastive loss.",
                 InfoNCELoss: "InfoNCE loss from similarity logits and dense target distributions.",
                 TripletLoss: "Triplet margin loss over anchor, positive, and negative embedding tensors.",
                 CosineEmbeddingLoss: "Cosine embedding loss over two embedding tensors and one target label per example."}
    for cls, summary in summaries.items():
        assert cls.__module__ == "kavo.losses.metric_learning" and cls.__doc__.startswith("\n" + summary + "\n\n")
    assert ContrastiveLoss.__doc__.rstrip().endswith("The predictions tensor is expected to contain non-negative distances; "
                                                     "Kavo does not clamp it.")
    assert "margin: float = 1.0, loss_data_type: kavo.DataType | None = None" in ContrastiveLoss.__init__.__doc__
    assert "margin: float = 0.0, eps: float = 9.99999993922529e-09" in CosineEmbeddingLoss.__init__.__doc__
    assert TripletLoss.__init__.__doc__.endswith("Construct a Triplet margin loss over anchor, positive, and negative embeddings.")


def test_defaults_and_getters(net):
    anchor, positive, negative = tensor(net, [4]), tensor(net, [4]), tensor(net, [4])
    triplet = TripletLoss(net, anchor, positive, negative)
    assert (triplet.margin, triplet.eps) == (1.0, 9.999999974752427e-07)
    assert [t.get_id() for t in (triplet.get_anchor(), triplet.get_positive(), triplet.get_negative())] == [
        anchor.get_id(), positive.get_id(), negative.get_id()]
    assert triplet.get_loss().get_dimensions() == [1]
    with pytest.raises(RuntimeError, match=r"^TripletLoss takes anchor, positive, and negative tensors instead of predictions and "
                                           r"labels: use get_anchor\(\), get_positive\(\), and get_negative\(\).$"):
        triplet.get_predictions()
    target = tensor(net, [1], DataType.int32)
    cosine = CosineEmbeddingLoss(net, anchor, positive, target)
    assert (cosine.margin, cosine.eps) == (0.0, 9.99999993922529e-09) and cosine.get_target().get_id() == target.get_id()
    assert ContrastiveLoss(net, anchor, tensor(net, [4], DataType.bool), 2.0).margin == 2.0
    assert InfoNCELoss(net, tensor(net, [2]), tensor(net, [2]), temperature=0.1).temperature == 0.10000000149011612
    with pytest.raises(TypeError):
        ContrastiveLoss(net, anchor, positive, 2.0, None, LossShape.batch, 1.0)


P4 = describe("fp32", [4])


@pytest.mark.parametrize("predictions, labels, options, message", [
    ([4], ([4], DataType.int32), {}, ": labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype"),
    ([4], [4, 1], {}, ": labels dimensions " + describe("fp32", [4, 1]) + " must match predictions dimensions " + P4),
    (([4], DataType.bf16), [4], {}, ": predictions must use fp16 or fp32 dtype"),
    ([4], [4], {"margin": 0.0}, ": margin must be greater than zero"),
    ([4], [4], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_contrastive_checks(net, predictions, labels, options, message):
    p, y = (tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (predictions, labels))
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        ContrastiveLoss(net, p, y, **options)
    assert str(error.value) == "ContrastiveLoss instance" + message and layer_count(net) == before


@pytest.mark.parametrize("predictions, labels, options, message", [
    ([1], [1], {}, ": predictions must be a 1 dimensional logits tensor with more than one candidate but predictions is " +
     describe("fp32", [1])),
    ([2, 3], [2, 3], {}, ": predictions must be a 1 dimensional logits tensor with more than one candidate but predictions is " +
     describe("fp32", [2, 3])),
    ([2], ([2], DataType.uint8), {}, ": labels must use fp16 or fp32 dtype"),
    ([2], [2], {"temperature": -1.0}, ": temperature must be greater than zero"),
])
def test_info_nce_checks(net, predictions, labels, options, message):
    p, y = (tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (predictions, labels))
    with pytest.raises(ValueError) as error:
        InfoNCELoss(net, p, y, **options)
    assert str(error.value) == "InfoNCELoss instance" + message


@pytest.mark.parametrize("cls", [ContrastiveLoss, InfoNCELoss])
def test_pair_losses_refuse_one_tensor_twice_at_build(net, raises_check, cls):
    scores = tensor(net, [3])
    before = layer_count(net)
    with raises_check("_predictions.value() != _labels.value()", "build"):
        cls(net, scores, scores)
    assert layer_count(net) == before


@pytest.mark.parametrize("cls, parameter, check", [(ContrastiveLoss, "margin", "_margin > 0.0f"),
                                                   (InfoNCELoss, "temperature", "_temperature > 0.0f"),
                                                   (TripletLoss, "eps", "_eps > 0.0f"),
                                                   (CosineEmbeddingLoss, "margin", "_margin >= -1.0f && _margin <= 1.0f")])
def test_nan_parameters_fail_the_builder(net, raises_check, cls, parameter, check):
    a, b = tensor(net, [3]), tensor(net, [3])
    arguments = (net, a, b, tensor(net, [3] if cls is TripletLoss else [1])) if cls in (TripletLoss, CosineEmbeddingLoss) else (net, a, b)
    with raises_check(check):
        cls(*arguments, **{parameter: float("nan")})


A = describe("fp32", [4])


@pytest.mark.parametrize("anchor, positive, negative, options, message", [
    ([2, 4], [2, 4], [2, 4], {}, ": anchor must be a 1 dimensional embedding tensor but anchor is " + describe("fp32", [2, 4])),
    ([4], [3], [4], {}, ": positive dimensions " + describe("fp32", [3]) + " must match anchor dimensions " + A),
    ([4], [4], [5], {}, ": negative dimensions " + describe("fp32", [5]) + " must match anchor dimensions " + A),
    (([4], DataType.int32), ([4], DataType.int32), ([4], DataType.int32), {}, ": anchor must use fp16 or fp32 dtype"),
    (([4], DataType.fp16), ([4], DataType.fp16), [4], {}, ": anchor, positive, and negative must use the same fp16 or fp32 dtype"),
    ([4], [4], [4], {"margin": -1.0}, ": margin must be greater than zero"),
    ([4], [4], [4], {"eps": 0.0}, ": eps must be greater than zero"),
    ([4], [4], [4], {"loss_data_type": DataType.fp64}, ": loss_data_type must be fp16 or fp32"),
])
def test_triplet_checks(net, anchor, positive, negative, options, message):
    tensors = [tensor(net, *(s if isinstance(s, tuple) else (s,))) for s in (anchor, positive, negative)]
    with pytest.raises(ValueError) as error:
        TripletLoss(net, *tensors, **options)
    assert str(error.value) == "TripletLoss instance" + message


def test_triplet_distinct_tensors_before_data_types(net):
    anchor = tensor(net, [4], DataType.int32)
    with pytest.raises(ValueError, match="^TripletLoss instance: anchor, positive, and negative must be distinct tensors$"):
        TripletLoss(net, anchor, anchor, tensor(net, [4]))


@pytest.mark.parametrize("target, options, message", [
    ([2], {}, ": target must be a 1 dimensional tensor with exactly one label per example but target is " + describe("fp32", [2])),
    (([1], DataType.uint8), {}, ": target must use int8, int16, int32, int64, fp16, or fp32 dtype"),
    (([1], DataType.bool), {}, ": target must use int8, int16, int32, int64, fp16, or fp32 dtype"),
    ([1], {"margin": 1.5}, ": margin must be between -1 and 1"),
    ([1], {"eps": 0.0}, ": eps must be greater than zero"),
])
def test_cosine_embedding_checks(net, target, options, message):
    with pytest.raises(ValueError) as error:
        CosineEmbeddingLoss(net, tensor(net, [4]), tensor(net, [4]), tensor(net, *(target if isinstance(target, tuple) else (target,))),
                            **options)
    assert str(error.value) == "CosineEmbeddingLoss instance" + message


@pytest.mark.parametrize("margin", [-1.0, 1.0])
@pytest.mark.parametrize("target_type", [DataType.int64, DataType.fp32, DataType.int8])
def test_cosine_embedding_accepts(net, margin, target_type):
    assert CosineEmbeddingLoss(net, tensor(net, [4]), tensor(net, [4]), tensor(net, [1], target_type), margin).margin == margin


def log_softmax(z):
    shifted = z - z.max(axis=-1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))


def contrastive(d, margin=0.75):
    return np.where(d["labels"] > 0.5, d["predictions"] ** 2, np.maximum(margin - d["predictions"], 0) ** 2)


def info_nce(d, temperature=0.5):
    return -d["labels"] * log_softmax(d["predictions"] / temperature)


def distance(a, b, eps):
    return np.sqrt(((a - b) ** 2).sum(axis=-1, keepdims=True) + eps * eps)


def triplet(d, margin=0.5, eps=1e-3):
    return np.maximum(distance(d["anchor"], d["positive"], eps) - distance(d["anchor"], d["negative"], eps) + margin, 0)


def cosine_embedding(d, margin=0.2, eps=1e-8):
    a, b = d["input1"], d["input2"]
    cosine = (a * b).sum(-1, keepdims=True) / np.sqrt(((a * a).sum(-1, keepdims=True) + eps) * ((b * b).sum(-1, keepdims=True) + eps))
    return np.where(d["target"] > 0, 1 - cosine, np.maximum(cosine - margin, 0))


RNG = np.random.default_rng(21)


def data_for(label_type=DataType.fp32):
    labels = RNG.integers(0, 2, [BATCH, 2, 3])
    soft = RNG.random([BATCH, 5])
    return {"predictions": RNG.random([BATCH, 2, 3]) * 1.5, "labels": labels,
            "logits": RNG.standard_normal([BATCH, 5]), "soft": soft / soft.sum(-1, keepdims=True),
            "anchor": RNG.standard_normal([BATCH, 4]), "positive": RNG.standard_normal([BATCH, 4]),
            "negative": RNG.standard_normal([BATCH, 4]), "target": np.array([[1], [-1], [1], [-1]])}


DATA = data_for()
CASES = {
    "contrastive": ([LossInput("predictions", [2, 3]), LossInput("labels", [2, 3], DataType.uint8)],
                    lambda net, t, shape, dt: ContrastiveLoss(net, t["predictions"], t["labels"], 0.75, dt, shape),
                    lambda d: contrastive(d), lambda: {"predictions": DATA["predictions"], "labels": DATA["labels"]}),
    "info_nce": ([LossInput("predictions", [5]), LossInput("labels", [5])],
                 lambda net, t, shape, dt: InfoNCELoss(net, t["predictions"], t["labels"], 0.5, dt, shape),
                 info_nce, lambda: {"predictions": DATA["logits"], "labels": DATA["soft"]}),
    "triplet": ([LossInput("anchor", [4]), LossInput("positive", [4]), LossInput("negative", [4])],
                lambda net, t, shape, dt: TripletLoss(net, t["anchor"], t["positive"], t["negative"], 0.5, 1e-3, dt, shape),
                triplet, lambda: {k: DATA[k] for k in ("anchor", "positive", "negative")}),
    "cosine": ([LossInput("input1", [4]), LossInput("input2", [4]), LossInput("target", [1], DataType.int32)],
               lambda net, t, shape, dt: CosineEmbeddingLoss(net, t["input1"], t["input2"], t["target"], 0.2, 1e-8, dt, shape),
               cosine_embedding, lambda: {"input1": DATA["anchor"], "input2": DATA["positive"], "target": DATA["target"]}),
}


def with_type(loss_inputs, data_type):
    return [LossInput(s.name, s.dimensions, data_type if s.data_type == DataType.fp32 else s.data_type) for s in loss_inputs]


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 5e-3)])
@pytest.mark.parametrize("case", CASES)
def test_values(case, data_type, tolerance):
    loss_inputs, add, reference, data = CASES[case]
    check_reports(with_type(loss_inputs, data_type), lambda net, t, shape: add(net, t, shape, data_type), data(), reference, tolerance)


@pytest.mark.parametrize("case", CASES)
def test_gradients(case):
    loss_inputs, add, reference, data = CASES[case]
    differentiable = {"contrastive": {"predictions"}, "info_nce": {"predictions"}, "triplet": {"anchor", "positive", "negative"},
                      "cosine": {"input1", "input2"}}[case]
    loss_inputs = [LossInput(s.name, s.dimensions, s.data_type, s.name in differentiable) for s in loss_inputs]
    check_gradients(loss_inputs, lambda net, t, shape: add(net, t, shape, None), data(), reference)


def test_saved_network(tmp_path):
    loss_inputs = [LossInput("predictions", [2, 3]), LossInput("labels", [2, 3], DataType.uint8), LossInput("anchor", [4]), LossInput("positive", [4]),
             LossInput("negative", [4]), LossInput("target", [1], DataType.int32)]
    data = {**CASES["contrastive"][3](), **CASES["triplet"][3](), "target": DATA["target"]}

    def add_losses(net, t):
        return {"contrastive": ContrastiveLoss(net, t["predictions"], t["labels"], 0.75, loss_weight=2.0).get_loss(),
                "info_nce": InfoNCELoss(net, t["anchor"], t["positive"], 0.5, reported_loss_shape=LossShape.raw).get_loss(),
                "triplet": TripletLoss(net, t["anchor"], t["positive"], t["negative"], 0.5, 1e-3, DataType.fp16).get_loss(),
                "cosine": CosineEmbeddingLoss(net, t["anchor"], t["negative"], t["target"], -0.5,
                                              reported_loss_shape=LossShape.per_example).get_loss()}
    check_saved_network(tmp_path, loss_inputs, add_losses, data)
