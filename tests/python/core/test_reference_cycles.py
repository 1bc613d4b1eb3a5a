"""Python callables held by networks and their parts: a cycle back to their owner is collected,
and programs that end with such networks alive leave nothing behind at exit."""

import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

import kavo
from kavo import DataType, MetricAggregation
from kavo.layers import CustomLayer, NetworkInput, NetworkOutput
from kavo.metrics import CustomMetric
from kavo.parameters import ParameterSpecification
from kavo.physical import DynamicExpression, DynamicExpressionBuild
from kavo.physical import Expression as E

PRELUDE = textwrap.dedent('''
    import kavo
    from kavo import DataType, MetricAggregation
    from kavo.layers import CustomLayer, NetworkInput, NetworkOutput
    from kavo.losses import CustomLoss
    from kavo.metrics import CustomMetric
    from kavo.parameters import ParameterSpecification
    from kavo.physical import DynamicExpression, DynamicExpressionBuild
    from kavo.physical import Expression as E

    net = kavo.Network("kept")
    x = NetworkInput(net, "x", [4], DataType.fp32).get_feature_output()
    t = NetworkInput(net, "t", [4], DataType.fp32).get_feature_output()

    def builder(inputs, outputs, stream):
        equation = kavo.physical.outputs({"metric": E.reduce_mean(E.input("predictions"))}).compile(stream.get_gpu_num())
        return DynamicExpressionBuild(equation, inputs, preallocated_outputs=outputs)
''')

KEPT_AT_EXIT = {
    "custom layer with a lambda": "layer = CustomLayer(net, x, build=lambda c: {'feature_output': c.input('feature_input') * 2.0})",
    "custom layer subclass": textwrap.dedent('''
        class Twice(CustomLayer):
            def build(self, context):
                return {"feature_output": context.input("feature_input") * 2.0}
        layer = Twice(net, x)
    '''),
    "custom layer placed": textwrap.dedent('''
        layer = CustomLayer(net, x, build=lambda c: {"feature_output": c.input("feature_input") * 2.0})
        NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
        NetworkOutput(net, "u", t, DataType.fp32)
        placed = net.place(2)
    '''),
    "custom metric with a Python builder": "metric = CustomMetric(net, DynamicExpression(builder), x, t, MetricAggregation.MEAN_BY_EXAMPLE)",
    "deferred parameter of a custom layer": textwrap.dedent('''
        def storage(context):
            return ParameterSpecification.allocate_storage(context.get_feature_input(), [4], DataType.fp32)
        declared = ParameterSpecification("w", create_storage_from_context=storage)
        layer = CustomLayer(net, x, build=lambda c: {"feature_output": c.input("feature_input") * c.param("w")}, parameters=[declared])
        NetworkOutput(net, "y", layer.get_feature_output(), DataType.fp32)
        NetworkOutput(net, "u", t, DataType.fp32)
        placed = net.place(2)
    '''),
    "deferred parameter": textwrap.dedent('''
        class Owner:
            def __init__(self):
                self.declared = ParameterSpecification("w", create_storage_from_context=self.storage)
            def storage(self, context):
                raise AssertionError("not called")
        owner = Owner()
    '''),
}


@pytest.mark.parametrize("body", KEPT_AT_EXIT.values(), ids=KEPT_AT_EXIT.keys())
def test_a_program_ending_with_the_object_alive_leaks_nothing(body):
    done = subprocess.run([sys.executable, "-c", PRELUDE + body], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "leaked" not in done.stderr, done.stderr


def collected(make):
    """Builds an owner whose callable refers back to it, drops it and reports whether it went."""
    reference = weakref.ref(make())
    gc.collect()
    return reference() is None


class MetricOwner:
    def __init__(self):
        self.network = kavo.Network("owned metric")
        x = NetworkInput(self.network, "x", [4], DataType.fp32).get_feature_output()
        t = NetworkInput(self.network, "t", [4], DataType.fp32).get_feature_output()
        CustomMetric(self.network, DynamicExpression(self.build), x, t, MetricAggregation.MEAN_BY_EXAMPLE)

    def build(self, inputs, outputs, stream):
        equation = kavo.physical.outputs({"metric": E.reduce_mean(E.input("predictions"))}).compile(stream.get_gpu_num())
        return DynamicExpressionBuild(equation, inputs, preallocated_outputs=outputs)


class LayerOwner:
    def __init__(self):
        self.network = kavo.Network("owned layer")
        x = NetworkInput(self.network, "x", [4], DataType.fp32).get_feature_output()
        self.layer = CustomLayer(self.network, x, build=self.build)

    def build(self, context):
        return {"feature_output": context.input("feature_input") * 2.0}


class SpecificationOwner:
    def __init__(self):
        self.declared = ParameterSpecification("w", create_storage_from_context=self.storage)

    def storage(self, context):
        raise AssertionError("not called")


class DeferredParameterOwner:
    """A model whose custom layer's parameter makes its storage with a method of the model."""

    def __init__(self):
        self.network = kavo.Network("owned deferred parameter")
        x = NetworkInput(self.network, "x", [4], DataType.fp32).get_feature_output()
        self.declared = ParameterSpecification("w", create_storage_from_context=self.storage)
        self.layer = CustomLayer(self.network, x, build=lambda c: {"feature_output": c.input("feature_input") * c.param("w")},
                                 parameters=[self.declared])
        NetworkOutput(self.network, "y", self.layer.get_feature_output(), DataType.fp32)
        self.placed = self.network.place(2)

    def storage(self, context):
        return ParameterSpecification.allocate_storage(context.get_feature_input(), [4], DataType.fp32)


@pytest.mark.parametrize("owner", [MetricOwner, LayerOwner, SpecificationOwner, DeferredParameterOwner])
def test_a_cycle_through_a_bound_method_is_collected(owner):
    assert collected(owner)


def test_a_collected_network_leaves_what_is_still_used_working():
    """The layer object outlives its network: its build callable is still there to call."""
    network = kavo.Network("short lived")
    x = NetworkInput(network, "x", [4], DataType.fp32).get_feature_output()
    layer = CustomLayer(network, x, build=lambda c: {"feature_output": c.input("feature_input") * 2.0})
    del network, x
    gc.collect()
    assert layer.get_feature_output().get_dimensions() == [4]
    assert layer.get_output_names() == ["feature_output"]


def test_a_layer_kept_only_by_its_network_still_builds():
    """The network keeps the layer object (and so its callable) for as long as it needs them."""
    network = kavo.Network("keeps")
    x = NetworkInput(network, "x", [4], DataType.fp32).get_feature_output()
    layer = CustomLayer(network, x, build=lambda c: {"feature_output": c.input("feature_input") * 2.0})
    NetworkOutput(network, "y", layer.get_feature_output(), DataType.fp32)
    layer_reference = weakref.ref(layer)
    del layer
    gc.collect()
    assert layer_reference() is not None
    network.place(2)  # builds through the callable
