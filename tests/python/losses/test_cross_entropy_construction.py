import json

import pytest

import kavo
from kavo import DataType
from kavo.layers import NetworkInput
from kavo.losses import (BinaryCrossEntropy, CategoricalCrossEntropy, LabelType, Loss, LossShape,
                         SparseCategoricalCrossEntropy)


@pytest.fixture
def net():
    return kavo.Network("losses")


def tensor(net, dimensions, data_type=DataType.fp32, name=None):
    tensor.count = getattr(tensor, "count", 0) + 1
    return NetworkInput(net, name or f"t{tensor.count}", dimensions, data_type).get_feature_output()


def layer_count(network):
    return len(json.loads(network.get_architecture_json())["layers"])


def test_module_and_enumerations():
    assert kavo.losses.__doc__ == "Kavo losses"
    assert kavo.losses.classification.__doc__ == "Kavo classification losses"
    assert [(m.name, m.value) for m in LossShape] == [("none", 0), ("batch", 1), ("per_example", 2), ("per_output", 3), ("raw", 4)]
    assert LossShape.__doc__.startswith("\nControls only the reported loss tensor shape.")
    assert [(m.name, m.value) for m in LabelType] == [("index", 5), ("one_hot", 6)]
    assert Loss.LossShape is LossShape and Loss.LabelType is LabelType
    for cls in (BinaryCrossEntropy, CategoricalCrossEntropy, SparseCategoricalCrossEntropy):
        assert cls.__module__ == "kavo.losses" and issubclass(cls, Loss)
    assert BinaryCrossEntropy.__doc__.startswith("\nBinary cross-entropy loss.")
    assert CategoricalCrossEntropy.__doc__.startswith("\nDense categorical cross-entropy loss.")
    assert SparseCategoricalCrossEntropy.__doc__.startswith("\nSparse categorical cross-entropy loss.")
    assert BinaryCrossEntropy.__init__.__doc__.endswith("Construct a Binary Cross Entropy loss.")
    with pytest.raises(TypeError):
        Loss()


@pytest.mark.parametrize("weight, stored", [(None, None), (1.0, None), (1, None), (0.5, 0.5), (0.0, 0.0), (-2.0, -2.0)])
def test_loss_weight(net, weight, stored):
    loss = BinaryCrossEntropy(net, tensor(net, [3]), tensor(net, [3]), loss_weight=weight)
    assert loss.loss_weight == stored


@pytest.mark.parametrize("weight", [float("inf"), float("nan"), 1e39])
def test_loss_weight_must_be_finite(net, weight):
    predictions, labels = tensor(net, [3]), tensor(net, [3])
    before = layer_count(net)
    with pytest.raises(ValueError, match="^Loss weight must be finite.$"):
        BinaryCrossEntropy(net, predictions, labels, loss_weight=weight)
    assert layer_count(net) == before


def test_keyword_only_and_argument_kinds(net):
    predictions, labels = tensor(net, [3]), tensor(net, [3])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BinaryCrossEntropy(net, predictions, labels, DataType.fp32, LossShape.batch, 0.5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BinaryCrossEntropy(net, None, labels)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        BinaryCrossEntropy(net, predictions, labels, reported_loss_shape=1)
    logits, ids = tensor(net, [4, 5]), tensor(net, [4], DataType.uint8)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        SparseCategoricalCrossEntropy(net, logits, ids, 5, DataType.fp32, LossShape.batch, 0.5)


def test_accessors_and_reported_shapes(net):
    predictions, labels = tensor(net, [2, 3]), tensor(net, [2, 3])
    shapes = {shape: BinaryCrossEntropy(net, predictions, labels, reported_loss_shape=shape) for shape in LossShape}
    assert shapes[LossShape.batch].get_loss().get_dimensions() == [1]
    assert shapes[LossShape.per_example].get_loss().get_dimensions() == [1]
    assert shapes[LossShape.per_output].get_loss().get_dimensions() == [2, 3]
    assert shapes[LossShape.raw].get_loss().get_dimensions() == [2, 3]
    none = shapes[LossShape.none]
    with pytest.raises(RuntimeError) as error:
        none.get_loss()
    assert str(error.value) == "BinaryCrossEntropy was configured with LossShape::NONE and does not expose a reported loss tensor."
    assert none.get_predictions() == predictions and none.get_labels() == labels
    assert none.get_example_weights() is None and none.example_weights is None
    sparse = SparseCategoricalCrossEntropy(net, tensor(net, [4, 7]), tensor(net, [4, 1], DataType.uint16), 7,
                                           reported_loss_shape=LossShape.raw)
    assert sparse.get_loss().get_dimensions() == [4]
    with pytest.raises(RuntimeError, match="^SparseCategoricalCrossEntropy was configured with LossShape::NONE"):
        SparseCategoricalCrossEntropy(net, tensor(net, [7]), tensor(net, [1], DataType.uint8), 7,
                                      reported_loss_shape=LossShape.none).get_loss()


def describe(dimensions, data_type="fp32"):
    return f"DataType {data_type}\nDimensions [{' '.join(map(str, dimensions))}]\n"


CASES = [
    (BinaryCrossEntropy, [4], [5], {}, ValueError,
     "BinaryCrossEntropy instance: predictions and labels dimensions must match. predictions tensor is "
     + describe([4]) + "; labels tensor is " + describe([5]) + "."),
    (BinaryCrossEntropy, [4], [4], {"loss_data_type": DataType.bf16}, ValueError,
     "BinaryCrossEntropy instance: loss_data_type must be fp16 or fp32"),
    (CategoricalCrossEntropy, [1], [1], {}, ValueError,
     "CategoricalCrossEntropy instance: predictions must have at least one dimension and a final class dimension greater "
     "than one but predictions is " + describe([1])),
    (CategoricalCrossEntropy, [10], [5], {}, ValueError,
     "CategoricalCrossEntropy instance: dense labels dimensions [5] must match predictions dimensions [10]"),
    (CategoricalCrossEntropy, [2, 10], [2, 10], {"loss_data_type": DataType.fp64}, ValueError,
     "CategoricalCrossEntropy instance: loss_data_type must be fp16 or fp32"),
]
SPARSE_CASES = [
    ([3, 10], [3, 2], DataType.uint8, {}, "sparse labels dimensions [3, 2] must match predictions prefix dimensions [3] or that "
                                          "prefix with a trailing singleton"),
    ([3, 10], [10], DataType.uint8, {}, "sparse labels dimensions [10] must match predictions prefix dimensions [3] or that "
                                        "prefix with a trailing singleton"),
    ([10], [2], DataType.uint8, {}, "sparse labels dimensions [2] must match predictions prefix dimensions [] or that prefix with "
                                    "a trailing singleton"),
    ([3, 10], [3], DataType.int32, {}, "labels must use uint8, uint16, or uint32 dtype for sparse class ids"),
    ([3, 10], [3], DataType.fp32, {}, "labels must use uint8, uint16, or uint32 dtype for sparse class ids"),
    ([3, 10], [3], DataType.uint8, {"ignore_index": -1}, "ignore_index must be between 0 and UINT32_MAX"),
    ([3, 10], [3], DataType.uint8, {"ignore_index": 2**32}, "ignore_index must be between 0 and UINT32_MAX"),
    ([3, 10], [3], DataType.uint8, {"mask": ([3], DataType.uint16)}, "mask must use bool, uint8, fp16, or fp32 dtype"),
    ([3, 10], [3], DataType.uint8, {"mask": ([2], DataType.bool)},
     "mask dimensions [2] must match predictions prefix dimensions [3] or that prefix with a trailing singleton"),
    ([3, 10], [3], DataType.uint8, {"num_classes": 9},
     "mismatch between num_classes 9 and predictions final class dimension 10. Either set num_classes to match or fix your "
     "predictions tensor."),
] + [([3, 10], [3], DataType.uint8, {"num_classes": n},
      f"num_classes must be greater than one. You passed num_classes == {n}") for n in (1, 0, -3)]


@pytest.mark.parametrize("cls, predictions, labels, kwargs, kind, message", CASES)
def test_construction_errors(net, cls, predictions, labels, kwargs, kind, message):
    p, y = tensor(net, predictions), tensor(net, labels)
    before = layer_count(net)
    with pytest.raises(kind) as error:
        cls(net, p, y, **kwargs)
    assert str(error.value) == message
    assert layer_count(net) == before


@pytest.mark.parametrize("predictions, labels, label_type, kwargs, message", SPARSE_CASES)
def test_sparse_construction_errors(net, predictions, labels, label_type, kwargs, message):
    kwargs = dict(kwargs)
    num_classes = kwargs.pop("num_classes", predictions[-1])
    if "mask" in kwargs:
        kwargs["mask"] = tensor(net, *kwargs["mask"])
    p, y = tensor(net, predictions), tensor(net, labels, label_type)
    before = layer_count(net)
    with pytest.raises(ValueError) as error:
        SparseCategoricalCrossEntropy(net, p, y, num_classes, **kwargs)
    assert str(error.value) == "SparseCategoricalCrossEntropy instance: " + message
    assert layer_count(net) == before


@pytest.mark.parametrize("predictions, labels, kwargs", [
    ([3, 10], [3], {}), ([3, 10], [3, 1], {}), ([10], [1], {}), ([2, 3, 10], [2, 3], {}),
    ([3, 10], [3], {"ignore_index": 0}), ([3, 10], [3], {"ignore_index": 2**32 - 1}),
    ([3, 10], [3], {"mask": [3, 1]}), ([2, 3, 10], [2, 3, 1], {"mask": [2, 3]}),
])
def test_sparse_accepted_shapes(net, predictions, labels, kwargs):
    if "mask" in kwargs:
        kwargs["mask"] = tensor(net, kwargs["mask"], DataType.bool)
    loss = SparseCategoricalCrossEntropy(net, tensor(net, predictions), tensor(net, labels, DataType.uint32), predictions[-1],
                                         reported_loss_shape=LossShape.raw, **kwargs)
    assert loss.get_loss().get_dimensions() == (predictions[:-1] or [1])


def test_the_same_tensor_as_predictions_and_labels(net, raises_check):
    x = tensor(net, [4])
    with raises_check("_predictions.value() != _labels.value()", "build"):
        BinaryCrossEntropy(net, x, x)
