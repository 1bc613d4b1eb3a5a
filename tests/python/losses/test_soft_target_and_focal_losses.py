"""KLDivLoss, SoftTargetCrossEntropy and kavo.losses.classification's focal losses: construction
checks, reported values and gradients against numpy."""

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import KLDivLoss, LossShape, SoftTargetCrossEntropy
from kavo.losses.classification import BinaryFocalLoss, CategoricalFocalLoss
from loss_harness import BATCH, REPORTED, LossInput, check_gradients, check_reports, check_saved_network, layer_count

DENSE = [KLDivLoss, SoftTargetCrossEntropy]


@pytest.fixture
def net():
    return kavo.Network("classification")


def tensor(net, dimensions, data_type=DataType.fp32):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, f"t{tensor.count}", dimensions, data_type).get_feature_output()


def describe(data_type, dimensions):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


def spec_tensor(net, loss_input):
    return tensor(net, *(loss_input if isinstance(loss_input, tuple) else (loss_input,)))


def test_modules_and_docstrings():
    assert kavo.losses.classification.__doc__ == "Kavo classification losses"
    assert [n for n in vars(kavo.losses.classification) if not n.startswith("_")] == ["BinaryFocalLoss", "CategoricalFocalLoss"]
    assert KLDivLoss.__module__ == SoftTargetCrossEntropy.__module__ == "kavo.losses"
    assert BinaryFocalLoss.__module__ == CategoricalFocalLoss.__module__ == "kavo.losses.classification"
    assert KLDivLoss.__doc__.startswith("\nKL divergence from target distribution to model distribution.\n")
    assert SoftTargetCrossEntropy.__doc__.startswith("\nSoft-target categorical cross entropy from logits.\n")
    assert BinaryFocalLoss.__doc__.startswith("\nBinary focal loss from logits.\n")
    assert CategoricalFocalLoss.__doc__.startswith("\nCategorical focal loss from logits and dense target distributions.\n")
    assert KLDivLoss.__init__.__doc__.endswith("Construct a KL divergence loss.")
    assert BinaryFocalLoss.__init__.__doc__.endswith("Construct a binary focal loss from logits.")
    names = list(vars(kavo.losses))
    assert names.index("SparseCategoricalCrossEntropy") < names.index("SoftTargetCrossEntropy") < names.index("KLDivLoss")


@pytest.mark.parametrize("cls", DENSE)
@pytest.mark.parametrize("predictions, labels, options, message", [
    ([2, 10], [2, 10], {}, ": predictions must be a 1 dimensional logits tensor but predictions is " + describe("fp32", [2, 10])),
    ([10], [9], {}, ": labels dimensions " + describe("fp32", [9]) + " must match predictions dimensions " + describe("fp32", [10])),
    (([10], DataType.bf16), ([10], DataType.bf16), {}, ": predictions must use fp16 or fp32 dtype"),
    ([10], ([10], DataType.uint8), {}, ": labels must use fp16 or fp32 dtype"),
    ([10], [10], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
])
def test_dense_target_checks(net, cls, predictions, labels, options, message):
    p, y = spec_tensor(net, predictions), spec_tensor(net, labels)
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        cls(net, p, y, **options)
    assert str(error.value) == cls.__name__ + " instance" + message and layer_count(net) == before


@pytest.mark.parametrize("cls", DENSE)
def test_dense_target_accepts_and_refuses_one_tensor_twice(net, raises_check, cls):
    p = tensor(net, [10])
    loss = cls(net, p, tensor(net, [10], DataType.fp16), DataType.fp16, LossShape.none)
    assert loss.get_predictions().get_id() == p.get_id()
    with pytest.raises(RuntimeError, match="was configured with LossShape::NONE"):
        loss.get_loss()
    with raises_check("_predictions.value() != _labels.value()", "build"):
        cls(net, p, p)


P3 = describe("fp32", [3])


@pytest.mark.parametrize("predictions, labels, options, message", [
    ([3], [3, 1], {}, ": predictions and labels dimensions must match. predictions tensor is " + P3 + " and labels tensor is " +
     describe("fp32", [3, 1])),
    (([3], DataType.fp64), [3], {}, ": predictions must use fp16 or fp32 dtype"),
    ([3], ([3], DataType.int32), {}, ": labels must use bool, uint8, uint16, uint32, fp16, or fp32 dtype"),
    ([3], [3], {"gamma": -1.0}, ": gamma must be non-negative"),
    ([3], [3], {"alpha": 1.5}, ": alpha must be in the range [0, 1]"),
    ([3], [3], {"loss_data_type": DataType.bf16}, ": loss_data_type must be fp16 or fp32"),
    ([3], [3], {"reported_loss_shape": LossShape.per_output},
     "Invalid value 3 passed for enum reported_loss_shape to BinaryFocalLoss instance."),
])
def test_binary_focal_checks(net, predictions, labels, options, message):
    with pytest.raises(ValueError) as error:
        BinaryFocalLoss(net, spec_tensor(net, predictions), spec_tensor(net, labels), **options)
    expected = message if message.startswith("Invalid") else "BinaryFocalLoss instance" + message
    assert str(error.value) == expected


@pytest.mark.parametrize("predictions, labels, options, message", [
    ([2, 5], [2, 5], {}, ": predictions must be a 1 dimensional logits tensor but predictions is " + describe("fp32", [2, 5])),
    ([5], [6], {}, ": labels dimensions " + describe("fp32", [6]) + " must match predictions dimensions " + describe("fp32", [5])),
    ([5], ([5], DataType.uint8), {}, ": labels must use fp16 or fp32 dtype"),
    ([5], [5], {"gamma": -1.0}, ": gamma must be non-negative"),
    ([5], [5], {"alpha": -0.1}, ": alpha must be non-negative"),
])
def test_categorical_focal_checks(net, predictions, labels, options, message):
    with pytest.raises(ValueError) as error:
        CategoricalFocalLoss(net, spec_tensor(net, predictions), spec_tensor(net, labels), **options)
    assert str(error.value) == "CategoricalFocalLoss instance" + message


def test_focal_defaults_and_accepted_values(net, raises_check):
    binary = BinaryFocalLoss(net, tensor(net, [1]), tensor(net, [1], DataType.uint8))
    assert (binary.gamma, binary.alpha) == (2.0, 0.25)
    categorical = CategoricalFocalLoss(net, tensor(net, [5]), tensor(net, [5]), reported_loss_shape=LossShape.per_output)
    assert (categorical.gamma, categorical.alpha) == (2.0, 1.0) and categorical.get_loss().get_dimensions() == [5]
    for alpha in (0.0, 1.0):
        assert BinaryFocalLoss(net, tensor(net, [2]), tensor(net, [2], DataType.bool), 0.0, alpha).alpha == alpha
    assert CategoricalFocalLoss(net, tensor(net, [5]), tensor(net, [5]), 0.0, 1.5).alpha == 1.5
    with raises_check("_gamma >= 0.0f"):
        BinaryFocalLoss(net, tensor(net, [2]), tensor(net, [2]), float("nan"))
    with raises_check("_alpha >= 0.0f"):
        CategoricalFocalLoss(net, tensor(net, [2]), tensor(net, [2]), alpha=float("nan"))


def log_softmax(z):
    shifted = z - z.max(axis=-1, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))


def kl_div(d):
    y = d["labels"]
    return np.where(y > 0, y * (np.log(np.where(y > 0, y, 1)) - log_softmax(d["predictions"])), 0)


def soft_target(d):
    return -d["labels"] * log_softmax(d["predictions"])


def binary_focal(d, gamma=1.5, alpha=0.3):
    z, y = d["predictions"], d["labels"]
    p = 1 / (1 + np.exp(-z))
    p_t = p * y + (1 - p) * (1 - y)
    alpha_t = alpha * y + (1 - alpha) * (1 - y)
    return alpha_t * (1 - p_t) ** gamma * (np.maximum(z, 0) - z * y + np.log1p(np.exp(-np.abs(z))))


def categorical_focal(d, gamma=2.0, alpha=0.5):
    ls = log_softmax(d["predictions"])
    return -alpha * d["labels"] * (1 - np.exp(ls)) ** gamma * ls


RNG = np.random.default_rng(51)
SOFT = RNG.random([BATCH, 6]) * np.array([1, 0, 1, 1, 0, 1])  # zero targets too
DATA = {"predictions": RNG.standard_normal([BATCH, 6]) * 2, "labels": SOFT / SOFT.sum(-1, keepdims=True)}
BINARY = {"predictions": RNG.standard_normal([BATCH, 2, 3]) * 2, "labels": RNG.integers(0, 2, [BATCH, 2, 3])}

CASES = {
    "kl_div": ([LossInput("predictions", [6]), LossInput("labels", [6])],
               lambda net, t, shape, dt: KLDivLoss(net, t["predictions"], t["labels"], dt, shape), kl_div, DATA),
    "soft_target": ([LossInput("predictions", [6]), LossInput("labels", [6])],
                    lambda net, t, shape, dt: SoftTargetCrossEntropy(net, t["predictions"], t["labels"], dt, shape), soft_target, DATA),
    "binary_focal": ([LossInput("predictions", [2, 3]), LossInput("labels", [2, 3], DataType.uint8)],
                     lambda net, t, shape, dt: BinaryFocalLoss(net, t["predictions"], t["labels"], 1.5, 0.3, dt, shape),
                     binary_focal, BINARY),
    "binary_focal_soft": ([LossInput("predictions", [4]), LossInput("labels", [4])],
                          lambda net, t, shape, dt: BinaryFocalLoss(net, t["predictions"], t["labels"], 1.5, 0.3, dt, shape),
                          binary_focal, {"predictions": DATA["predictions"][:, :4], "labels": RNG.random([BATCH, 4])}),
    "categorical_focal": ([LossInput("predictions", [6]), LossInput("labels", [6])],
                          lambda net, t, shape, dt: CategoricalFocalLoss(net, t["predictions"], t["labels"], 2.0, 0.5, dt, shape),
                          categorical_focal, DATA),
}


@pytest.mark.parametrize("data_type, tolerance", [(DataType.fp32, 1e-5), (DataType.fp16, 4e-3)])
@pytest.mark.parametrize("case", CASES)
def test_values(case, data_type, tolerance):
    loss_inputs, add, reference, data = CASES[case]
    loss_inputs = [LossInput(s.name, s.dimensions, data_type if s.data_type == DataType.fp32 else s.data_type) for s in loss_inputs]
    # The binary focal loss has no per-output report.
    shapes = [s for s in REPORTED if not (case.startswith("binary") and s is LossShape.per_output)]
    check_reports(loss_inputs, lambda net, t, shape: add(net, t, shape, data_type), data, reference, tolerance, shapes=shapes)


@pytest.mark.parametrize("case", CASES)
def test_gradients(case):
    loss_inputs, add, reference, data = CASES[case]
    loss_inputs = [LossInput(s.name, s.dimensions, s.data_type, s.name == "predictions") for s in loss_inputs]
    check_gradients(loss_inputs, lambda net, t, shape: add(net, t, shape, None), data, reference)


def test_saved_network(tmp_path):
    loss_inputs = [LossInput("predictions", [6]), LossInput("labels", [6]), LossInput("bits", [6], DataType.bool)]

    def add_losses(net, t):
        return {"kl": KLDivLoss(net, t["predictions"], t["labels"], loss_weight=0.5).get_loss(),
                "soft": SoftTargetCrossEntropy(net, t["predictions"], t["labels"], DataType.fp16, LossShape.raw).get_loss(),
                "binary": BinaryFocalLoss(net, t["predictions"], t["bits"], 1.5, 0.3, reported_loss_shape=LossShape.per_example).get_loss(),
                "categorical": CategoricalFocalLoss(net, t["predictions"], t["labels"], 2.0, 0.5).get_loss()}
    check_saved_network(tmp_path, loss_inputs, add_losses, {**DATA, "bits": RNG.integers(0, 2, [BATCH, 6])})
