"""Saved networks of fully connected layers and losses rebuild the same computation."""

import json

import numpy as np

import kavo
from kavo import DataType
from kavo.constraints import MaxParameterConstraint, MinParameterConstraint
from kavo.initializers import Glorot, UniformRandom
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.losses import BinaryCrossEntropy, LossShape, SparseCategoricalCrossEntropy
from network_helpers import infer

SEED = 1234


def build(network):
    x = NetworkInput(network, "x", [2, 4], DataType.fp32).get_feature_output()
    scale = NetworkInput(network, "scale", [2, 6], DataType.fp32).get_feature_output()
    ids = NetworkInput(network, "ids", [2], DataType.uint8).get_feature_output()
    hidden = FullyConnected(network, x, 6, activation=kavo.activations.Elu(0.5), preserve_prefix_dimensions=True,
                            weights_initializer=Glorot(Glorot.Mode.NORMAL), biases_initializer=UniformRandom(0.1, 0.2),
                            weights_constraints=[MaxParameterConstraint(0.5), MinParameterConstraint(-0.5)],
                            epilogue=FullyConnected.epilogue_input() * FullyConnected.epilogue_aux_input("scale"),
                            epilogue_inputs={"scale": scale}, output_dropout_probability=0.1)
    logits = FullyConnected(network, hidden.get_feature_output(), 3, activation=None, preserve_prefix_dimensions=True,
                            residual_input=None).get_feature_output()
    sparse = SparseCategoricalCrossEntropy(network, logits, ids, 3, reported_loss_shape=LossShape.per_example, ignore_index=2,
                                           loss_weight=0.5)
    binary = BinaryCrossEntropy(network, hidden.get_feature_output(), scale, reported_loss_shape=LossShape.raw)
    NetworkOutput(network, "logits", logits, DataType.fp32)
    NetworkOutput(network, "sparse", sparse.get_loss(), DataType.fp32)
    NetworkOutput(network, "binary", binary.get_loss(), DataType.fp32)


def test_saved_layers_and_losses_load_with_the_same_behaviour(tmp_path):
    network = kavo.Network("trainable")
    build(network)
    directory = str(tmp_path / "model")
    network.save(directory)
    loaded = kavo.Network._load_from_path(directory, "restored")

    def strip_ids(description):
        return json.loads(json.dumps(description, sort_keys=True).replace('"id"', '"_"').replace('"original_id"', '"__"'))

    types = [layer["layer_type"] for layer in json.loads(loaded.get_architecture_json())["layers"]]
    assert types == [layer["layer_type"] for layer in json.loads(network.get_architecture_json())["layers"]]
    assert "loss_shaper" in types and types.count("fully_connected") == 2
    original_fc = [l for l in json.loads(network.get_architecture_json())["layers"] if l["layer_type"] == "fully_connected"]
    loaded_fc = [l for l in json.loads(loaded.get_architecture_json())["layers"] if l["layer_type"] == "fully_connected"]
    for before, after in zip(original_fc, loaded_fc):
        for field in ("parameters", "num_output_features", "output_dropout_seed", "output_dropout_probability"):
            assert strip_ids(before[field]) == strip_ids(after[field])

    rng = np.random.default_rng(12)
    inputs = {"x": rng.standard_normal((3, 2, 4)), "scale": rng.random((3, 2, 6)), "ids": (np.array([[0, 1], [2, 2], [1, 0]]), DataType.uint8)}
    results = []
    for candidate in (network, loaded):
        kavo._kavo._testing.set_parameter_initialization_seed(candidate, SEED)
        results.append(infer(candidate.place(3), inputs))
    for name in ("logits", "sparse", "binary"):
        np.testing.assert_allclose(results[0][name], results[1][name], rtol=1e-6, err_msg=name)
