"""A trainer's holds on its network, optimizer and recipe are seen by the garbage collector: a cycle
through them is collected, and a program ending with such a trainer alive leaks nothing."""

import gc
import subprocess
import sys
import textwrap
import weakref

import numpy as np

import kavo
from kavo import DataType, physical
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
from kavo.layers import FullyConnected, NetworkInput
from kavo.losses import CustomLoss
from kavo.physical import DynamicExpression
from kavo.physical import Expression as E
from kavo.training import Trainer

PROGRAM = textwrap.dedent('''
    import numpy as np
    import kavo
    from kavo import DataType, physical
    from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, TrainingData
    from kavo.layers import FullyConnected, NetworkInput
    from kavo.losses import CustomLoss
    from kavo.physical import DynamicExpression, Expression as E
    from kavo.training import Trainer

    def builder(output, make):
        def build(inputs, outputs, stream):
            named = physical.outputs({output: make(E.input("predictions"), E.input("labels"))})
            return physical.DynamicExpressionBuild(named.compile(stream.get_gpu_num()), inputs, preallocated_outputs=outputs)
        return DynamicExpression(build)

    network = kavo.Network("kept")
    x = NetworkInput(network, "x", [3], DataType.fp32).get_feature_output()
    layer = FullyConnected(network, x, 2, activation=None)
    y = NetworkInput(network, "labels", [2], DataType.fp32).get_feature_output()
    CustomLoss(network, builder("loss", lambda p, t: (p - t) * (p - t)), builder("predictions_grad", lambda p, t: (p - t) * 2.0),
               layer.get_feature_output(), y)
    rng = np.random.default_rng(0)
    dataset = NumpyDataset({"x": rng.standard_normal((40, 3)).astype(np.float32),
                            "labels": rng.standard_normal((40, 2)).astype(np.float32)})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 32), validate_indices=ExampleIndexSet.contiguous(32, 8))
    trainer = Trainer(network=network, optimizer=kavo.optimizers.Adam(0.01), data=TrainingData(dataset, manifest, BatchPolicy(8)),
                      stats_interval_s=1e9)
    trainer.fit(1)
    del network, x, layer, y, dataset, manifest
''')


def test_a_program_ending_with_a_trainer_alive_leaks_nothing():
    done = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "leaked" not in done.stderr, done.stderr


class TrainerOwner:
    """A model whose loss is built by a method of the model, and which keeps its trainer."""

    def __init__(self, fit):
        network = kavo.Network("owned trainer")
        x = NetworkInput(network, "x", [3], DataType.fp32).get_feature_output()
        layer = FullyConnected(network, x, 2, activation=None)
        y = NetworkInput(network, "labels", [2], DataType.fp32).get_feature_output()
        CustomLoss(network, DynamicExpression(self.loss), DynamicExpression(self.gradient), layer.get_feature_output(), y)
        rng = np.random.default_rng(1)
        dataset = NumpyDataset({"x": rng.standard_normal((16, 3)).astype(np.float32),
                                "labels": rng.standard_normal((16, 2)).astype(np.float32)})
        manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 12), validate_indices=ExampleIndexSet.contiguous(12, 4))
        self.trainer = Trainer(network=network, optimizer=kavo.optimizers.Adam(0.01),
                               data=TrainingData(dataset, manifest, BatchPolicy(8)), stats_interval_s=1e9)
        if fit:
            self.trainer.fit(1)

    @staticmethod
    def compiled(output, expression, inputs, outputs, stream):
        named = physical.outputs({output: expression})
        return physical.DynamicExpressionBuild(named.compile(stream.get_gpu_num()), inputs, preallocated_outputs=outputs)

    def loss(self, inputs, outputs, stream):
        p, t = E.input("predictions"), E.input("labels")
        return self.compiled("loss", (p - t) * (p - t), inputs, outputs, stream)

    def gradient(self, inputs, outputs, stream):
        p, t = E.input("predictions"), E.input("labels")
        return self.compiled("predictions_grad", (p - t) * 2.0, inputs, outputs, stream)


def test_a_cycle_through_the_trainer_is_collected():
    for fit in (False, True):
        reference = weakref.ref(TrainerOwner(fit))
        gc.collect()
        assert reference() is None, f"fit={fit}"


def test_a_trainer_whose_network_is_also_held_elsewhere_keeps_working_after_a_collection():
    owner = TrainerOwner(fit=True)
    first, second = owner.trainer, TrainerOwner(fit=False).trainer
    del owner
    gc.collect()
    # Each trainer's hold is its own reference: both still train.
    assert first.fit(1).completed() and second.fit(1).completed()
