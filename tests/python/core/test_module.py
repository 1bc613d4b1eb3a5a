import importlib
import sys

import kavo
from kavo import _kavo

DECLARED_DATA_TYPES = [
    ("bool", 21), ("int8", 13), ("uint8", 17), ("int16", 14), ("uint16", 18), ("int32", 15), ("uint32", 19),
    ("int64", 16), ("uint64", 20), ("fp16", 10), ("fp32", 11), ("fp64", 12), ("bf16", 24), ("tf32", 25),
    ("fp8_e4m3", 22), ("fp8_e5m2", 23),
]


def test_version_and_build_identifier():
    assert kavo.__version__ == "0.0.35"
    assert _kavo.version() == kavo.__version__
    assert _kavo.git_version() == kavo.__git_version__
    assert isinstance(kavo.__git_version__, str) and kavo.__git_version__
    assert _kavo.__doc__ == "Kavo Python bindings"


def test_reserved_names():
    assert kavo.BATCH_VALIDITY_MASK_NAME == "__kavo_batch_validity_mask"
    assert kavo.METRIC_AGGREGATION_NUMERATOR_NAME == "__kavo_metric_aggregation_numerator"
    assert kavo.METRIC_AGGREGATION_DENOMINATOR_NAME == "__kavo_metric_aggregation_denominator"


def test_data_type_is_a_plain_enumeration_in_declaration_order():
    assert [(member.name, member.value) for member in kavo.DataType] == DECLARED_DATA_TYPES
    assert kavo.DataType(11) is kavo.DataType.fp32
    assert kavo.DataType.fp32 != 11
    assert kavo.DataType.__module__ == "kavo"
    assert kavo.DataType.__doc__ is None


def test_metric_aggregation():
    assert [(m.name, m.value) for m in kavo.MetricAggregation] == [
        ("MEAN_BY_EXAMPLE", 0), ("SUM", 1), ("MIN", 2), ("MAX", 3), ("RATIO", 4)]
    assert kavo.MetricAggregation.__module__ == "kavo"
    assert kavo.MetricAggregation.SUM != 1


def test_submodules_exist_with_their_docstrings():
    expected = {
        "activations": "Kavo activations",
        "initializers": "Kavo initializers",
        "layers": "Kavo layers",
        "losses": "Kavo losses",
        "metrics": "Kavo metrics",
        "optimizers": "Kavo optimizers",
        "training": "Kavo training program scaffolding",
        "physical": "Kavo physical layer",
        "random": "Kavo random utilities",
    }
    for name, doc in expected.items():
        extension_module = getattr(_kavo, name)
        assert extension_module.__doc__ == doc
        assert extension_module.__name__ == f"{_kavo.__name__}.{name}"
        assert sys.modules[extension_module.__name__] is extension_module
        assert importlib.import_module(f"kavo.{name}") is getattr(kavo, name)
    assert importlib.import_module("kavo.physical") is _kavo.physical


def test_loss_family_submodules():
    families = {
        "classification": "Kavo classification losses",
        "detection": "Kavo object detection losses",
        "distribution": "Kavo distributional likelihood and deviance losses",
        "gan": "Kavo GAN losses",
        "metric_learning": "Kavo metric learning losses",
        "ranking": "Kavo ranking losses",
        "segmentation": "Kavo segmentation losses",
    }
    for name, doc in families.items():
        module = importlib.import_module(f"kavo.losses.{name}")
        assert module is getattr(_kavo.losses, name)
        assert module.__doc__ == doc


def test_importing_again_returns_the_same_module_without_rerunning_the_body():
    tensor_class = _kavo.Tensor
    again = importlib.import_module("kavo._kavo")
    assert again is _kavo
    assert again.Tensor is tensor_class
    assert importlib.import_module("kavo") is kavo
