"""The public face as a user meets it: every class reports a public module, argument errors name
public paths, names given as dict keys convert like any str argument, enumeration arguments take
ints only where documented, and signatures, docstrings and property errors read right."""

import sys

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.layers import CustomLayer, Einsum, FullyConnected, NetworkInput, NetworkOutput, TypeConverter
from kavo.physical import Expression as E
from kavo.physical import ScanOp

CPU = kavo.physical.Placement(kavo.physical.DeviceType.cpu)


def public_modules():
    kavo_modules = {name: module for name, module in sys.modules.items() if name == "kavo" or name.startswith("kavo.")}
    return {name: module for name, module in kavo_modules.items() if "_kavo" not in name}


def public_classes():
    found = {}
    for module_name, module in public_modules().items():
        for attribute, value in vars(module).items():
            if attribute.startswith("_") or not isinstance(value, type):
                continue
            found.setdefault(id(value), (f"{module_name}.{attribute}", value))
            for nested_name, nested in vars(value).items():
                if isinstance(nested, type) and not nested_name.startswith("_"):
                    found.setdefault(id(nested), (f"{module_name}.{attribute}.{nested_name}", nested))
    return list(found.values())


def test_every_public_class_reports_a_public_module():
    classes = public_classes()
    assert len(classes) > 100
    private = [(path, cls.__module__) for path, cls in classes if "_kavo" in cls.__module__]
    assert private == []
    importable = set(public_modules())
    assert [(path, cls.__module__) for path, cls in classes if cls.__module__ not in importable] == []


@pytest.fixture
def network():
    net = kavo.Network("surface")
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    NetworkOutput(net, "y", FullyConnected(net, x, 3).get_feature_output(), DataType.fp32)
    return net, x


def physical_tensor(shape=(2, 4)):
    return kavo.physical.PhysicalTensor(CPU, kavo.physical.PhysicalTensor.Descriptor(DataType.fp32, list(shape)))


@pytest.mark.parametrize("call", [
    lambda net, x: TypeConverter(net, 3, DataType.fp16),
    lambda net, x: E.scan(E.input("a"), 3),
    lambda net, x: kavo.physical.TensorScalarBinding(3, 0, DataType.fp32),
    lambda net, x: kavo.metrics.LossMetric(net, x, x, formula=3),
])
def test_argument_errors_name_public_paths(network, call):
    with pytest.raises(TypeError) as raised:
        call(*network)
    assert "_kavo" not in str(raised.value)


BAD_NAMES = [1, b"x", None, "\ud800"]


@pytest.mark.parametrize("key", BAD_NAMES, ids=repr)
@pytest.mark.parametrize("call,context", [
    (lambda net, x, key: net.place(2, inference_only=True).infer({key: physical_tensor()}),
     "PlacedNetwork.infer() argument 'batch_inputs' key[0]"),
    (lambda net, x, key: kavo.physical.outputs({key: E.input("a") * 2.0}), "Expression.outputs key"),
    (lambda net, x, key: CustomLayer(net, {key: x}, output_names=["o"], build=lambda c: {"o": c.input("x")}), "CustomLayer inputs key"),
    (lambda net, x, key: CustomLayer(net, x, output_names=[key], build=lambda c: {}), "CustomLayer output_names item"),
    (lambda net, x, key: FullyConnected(net, x, 3, epilogue=FullyConnected.epilogue_input(), epilogue_inputs={key: x}),
     "FullyConnected() argument 'epilogue_inputs' key[0]"),
    (lambda net, x, key: kavo.data.NumpyDataset({key: np.zeros((4, 2), np.float32)}), "NumpyDataset tensor name"),
])
def test_names_that_are_not_str_are_the_str_conversion_type_error(network, call, context, key):
    with pytest.raises(TypeError) as raised:
        call(*network, key)
    assert str(raised.value) == f"{context}: expected str, got {type(key).__name__}"


def test_a_later_bad_key_is_named_by_its_position(network):
    net, _ = network
    with pytest.raises(TypeError, match=r"'batch_inputs' key\[1\]: expected str, got int"):
        net.place(2, inference_only=True).infer({"x": physical_tensor(), 7: physical_tensor()})


FP16 = int(DataType.fp16.value)


@pytest.mark.parametrize("call", [
    lambda: E.input("a").with_output_dtype(FP16),
    lambda: E.input("a").with_compute_dtype(int(DataType.fp32.value)),
    lambda: E.input("a").cast(FP16),
    lambda: E.reduce_sum(E.input("a"), compute_dtype=int(DataType.fp32.value)),
    lambda: E.reduce_max(E.input("a"), output_dtype=FP16),
    lambda: E.argmax(E.input("a"), output_dtype=int(DataType.uint32.value)),
])
def test_dtype_arguments_that_document_it_take_a_members_value(call):
    assert isinstance(call(), E)


@pytest.mark.parametrize("call", [
    lambda: E.input("a").with_output_dtype(999),
    lambda: E.input("a").cast(0),
    lambda: E.reduce_sum(E.input("a"), output_dtype=999),
    lambda: E.input("a").scan(int(ScanOp.max.value)),
    lambda: E.input("a").scan_with_indices(int(ScanOp.arg_min.value)),
    lambda: kavo.Tensor([2], int(DataType.fp32.value)),
])
def test_other_enumeration_arguments_refuse_ints(call):
    with pytest.raises(TypeError):
        call()


def test_an_int_value_is_the_member_it_names():
    """with_output_dtype(int) is with_output_dtype(member): same node, so the same definition."""
    by_member = kavo.physical.outputs({"y": (E.input("a") * 2.0).with_output_dtype(DataType.fp16)})
    by_value = kavo.physical.outputs({"y": (E.input("a") * 2.0).with_output_dtype(FP16)})
    as_json = [kavo.physical.ExpressionDefinition.from_outputs(o).canonical_hash for o in (by_member, by_value)]
    assert as_json[0] == as_json[1]


def test_fully_connected_shows_the_types_of_its_initializers_and_optimizers():
    signature = FullyConnected.__init__.__doc__.splitlines()[0]
    for name, shown in [("weights_initializer", "kavo.initializers.Initializer"), ("biases_initializer", "kavo.initializers.Initializer"),
                        ("weights_optimizer", "kavo.optimizers.Optimizer"), ("biases_optimizer", "kavo.optimizers.Optimizer")]:
        assert f"{name}: {shown} | None = None" in signature


def test_fully_connected_refuses_a_wrong_initializer_or_optimizer(network):
    net, x = network
    for argument in ("weights_initializer", "biases_initializer", "weights_optimizer", "biases_optimizer"):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            FullyConnected(net, x, 3, **{argument: "glorot"})


def test_einsum_class_documents_itself():
    assert Einsum.__doc__.startswith("\nCreate and attach a symbolic Einsum layer to a Network.\n")


def test_assigning_a_read_only_property_names_it(network):
    net, x = network
    layer = CustomLayer(net, x, build=lambda c: {"feature_output": c.input("feature_input") * 2.0})
    for name in ("use_ragged", "uses_batch_validity", "outputs"):
        with pytest.raises(AttributeError, match=f"property '{name}' of 'CustomLayer' object has no setter"):
            setattr(layer, name, 1)


def test_every_bound_property_has_its_name():
    unnamed = [f"{path}.{attribute}" for path, cls in public_classes() for attribute, member in vars(cls).items()
               if isinstance(member, property) and not getattr(member, "__name__", attribute)]
    assert unnamed == []


def test_classes_without_a_constructor_name_their_public_path():
    for cls, path in [(kavo.PlacedNetwork, "kavo.PlacedNetwork"), (kavo.StampedNetwork, "kavo.StampedNetwork"),
                      (kavo.physical.PreparedDynamicExpression, "kavo.physical.PreparedDynamicExpression"),
                      (kavo.data.NamedDataset, "kavo.data.NamedDataset"),
                      (kavo.training.TrainingStatsSnapshot, "kavo.training.TrainingStatsSnapshot")]:
        with pytest.raises(TypeError) as raised:
            cls()
        assert str(raised.value) == f"{path}: no constructor defined!"


def test_attribute_errors_name_public_paths(network):
    net, x = network
    for instance, path in [(net, "kavo.Network"), (x, "kavo.Tensor"), (E.input("a"), "kavo.physical.Expression")]:
        with pytest.raises(AttributeError) as raised:
            instance.no_such_attribute
        assert f"'{path}' object has no attribute 'no_such_attribute'" in str(raised.value)
