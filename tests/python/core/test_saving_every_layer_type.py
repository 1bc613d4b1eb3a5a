"""Every layer, activation, loss and metric type survives saving and loading.

Each case builds a small network around one type (with settings away from their defaults, so that a
setting the description forgets shows), saves it as a network or as a placed network with its
parameter values, loads it and checks that the loaded network describes itself as the original
did and infers the same. A coverage check keeps the table in step with the registered classes.
"""

import inspect
import json

import numpy as np
import pytest
from network_helpers import NUMPY_TYPES, cpu_tensor

import kavo
from kavo import DataType, MetricAggregation, activations, layers, losses, metrics, physical
from kavo.activations import Activation
from kavo.constraints import MinMaxParameterConstraint
from kavo.initializers import UniformRandom
from kavo.layers import NetworkInput, NetworkOutput, RaggedNetworkInput, RaggedNetworkOutput
from kavo.losses import LabelType, LossShape
from kavo.losses import classification, detection, distribution, gan, metric_learning, ranking, segmentation
from kavo.optimizers import Sgd
from kavo.parameters import ParameterSpecification
from kavo.physical import DynamicExpression, ExpressionDefinition
from kavo.physical import Expression as E

BATCH = 3
SEED = 4321
F32 = DataType.fp32

# Rows of 2, 0 and 3 tokens in a capacity of 6: an empty row and one inactive token.
ROW_LENGTHS = [2, 0, 3]
CAPACITY = 6


class Inputs:
    """Network inputs made on first use, with the batch that feeds them.

    dense(name, shape) holds values drawn from `values` (uniform in [low, high) by default);
    ragged(name, trailing) holds rows of ROW_LENGTHS (its inactive token is NaN, never read)."""

    def __init__(self, net):
        self.net = net
        self.feeds = {}
        self._tensors = {}
        self._rng = np.random.default_rng(17)

    def dense(self, name, shape, data_type=F32, low=0.05, high=0.95, values=None):
        if name not in self._tensors:
            self._tensors[name] = NetworkInput(self.net, name, list(shape), data_type).get_feature_output()
            if values is None:
                values = self._rng.uniform(low, high, [BATCH, *shape])
            self.feeds[name] = cpu_tensor(np.asarray(values).astype(NUMPY_TYPES[data_type]), data_type)
        return self._tensors[name]

    def integers(self, name, shape, data_type, low, high):
        return self.dense(name, shape, data_type, values=self._rng.integers(low, high, [BATCH, *shape]))

    def ragged(self, name, trailing, data_type=F32, partition=None, values=None):
        if name not in self._tensors:
            if partition is None:
                tensor = RaggedNetworkInput(self.net, name, data_type, list(trailing), max_total_values=CAPACITY,
                                            batch_size=BATCH, max_values_per_row=4)
            else:
                tensor = RaggedNetworkInput(self.net, name, data_type, list(trailing), partition=self._tensors[partition])
            self._tensors[name] = tensor
            active = values
            if active is not None:
                values = np.zeros((CAPACITY, *trailing))
                values[:sum(ROW_LENGTHS)] = np.reshape(active, (sum(ROW_LENGTHS), *trailing))
            elif data_type in (DataType.fp32, DataType.fp16, DataType.bf16, DataType.fp64):
                values = np.full((CAPACITY, *trailing), np.nan)
                values[:sum(ROW_LENGTHS)] = self._rng.uniform(-1, 1, (sum(ROW_LENGTHS), *trailing))
            else:
                # Integers index within their row (0 <= index < row length); the inactive token is 0.
                values = np.zeros((CAPACITY, *trailing), np.int64)
                values[:sum(ROW_LENGTHS)] = np.concatenate(
                    [self._rng.integers(0, n, (n, *trailing)) for n in ROW_LENGTHS if n])
            values = cpu_tensor(values.astype(NUMPY_TYPES[data_type]), data_type)
            if partition is None:
                offsets = np.concatenate([[0], np.cumsum(ROW_LENGTHS)])
                values = physical.PhysicalRaggedTensor(values, cpu_tensor(offsets, DataType.uint32), 4)
            self.feeds[name] = values
        return self._tensors[name]


def boxes(rng, shape):
    """xyxy boxes with x1 < x2 and y1 < y2."""
    corner = rng.uniform(0, 4, (*shape, 2))
    return np.concatenate([corner, corner + rng.uniform(0.5, 3, (*shape, 2))], axis=-1)


RNG = np.random.default_rng(5)


def expression(outputs):
    return DynamicExpression.from_expression_definition(ExpressionDefinition.from_outputs(physical.outputs(outputs)))


def ratio_expression():
    p, y, m = E.input("predictions"), E.input("labels"), E.input(kavo.BATCH_VALIDITY_MASK_NAME)
    numerator = E.reduce_sum(E.abs(p - y) * m, squeeze=True)
    denominator = E.reduce_sum(E.abs(y) * m, squeeze=True)
    return expression({"relative_error": numerator / denominator, kavo.METRIC_AGGREGATION_NUMERATOR_NAME: numerator,
                       kavo.METRIC_AGGREGATION_DENOMINATOR_NAME: denominator})


def out(tensor_or_layer):
    """The output of a layer, loss or metric (or a tensor as it is)."""
    for getter in ("get_loss", "get_metric", "get_feature_output"):
        if hasattr(tensor_or_layer, getter):
            return getattr(tensor_or_layer, getter)()
    return tensor_or_layer


def activation_case(activation, features=4):
    return lambda net, t: {"y": activation.add_to_network(net, t.dense("x", [2, features], low=-2, high=2))}


# name: (the registered classes it covers, build(net, inputs) -> {output name: tensor, layer, loss or metric})
CASES = {
    # ---------------------------------------------------------------- utility layers
    "add": (["Add"], lambda net, t: {"y": layers.Add(net, t.dense("a", [3]), t.dense("b", [3]))}),
    "add_ragged": (["Add"], lambda net, t: {"y": layers.Add(net, t.ragged("r", [2]), t.ragged("s", [2], partition="r"))}),
    "concatenate": (["Concatenate"], lambda net, t: {
        "y": layers.Concatenate(net, [t.dense("a", [2, 3]), t.dense("b", [1, 3]), t.dense("c", [4, 3])], 0)}),
    "concatenate_ragged": (["Concatenate"], lambda net, t: {
        "y": layers.Concatenate(net, [t.ragged("r", [2]), t.ragged("s", [3], partition="r")], 0)}),
    "drop_out": (["DropOut"], lambda net, t: {"y": layers.DropOut(net, t.dense("x", [4]), 0.25)}),
    "drop_out_ragged": (["DropOut"], lambda net, t: {"y": layers.DropOut(net, t.ragged("r", [2]), 0.75)}),
    "einsum": (["Einsum"], lambda net, t: {"y": layers.Einsum(net, "ij,jk->ki", [t.dense("a", [2, 3]), t.dense("b", [3, 4])])}),
    "finite_check": (["FiniteCheck"], lambda net, t: {
        "y": layers.FiniteCheck(net, t.dense("x", [4]), "logits", check_forward=True, check_backward=False,
                                fail_on_non_finite=False, max_reported_indices=3, enabled=True)}),
    "finite_check_ragged": (["FiniteCheck"], lambda net, t: {"y": layers.FiniteCheck(net, t.ragged("r", [2]), "tokens")}),
    "flatten": (["Flatten"], lambda net, t: {"y": layers.Flatten(net, t.dense("x", [2, 3, 2]), 2)}),
    "flatten_ragged": (["Flatten"], lambda net, t: {"y": layers.Flatten(net, t.ragged("r", [2, 3]), 1)}),
    "network_input_and_output": (["NetworkInput", "NetworkOutput"], lambda net, t: {
        "y": layers.NetworkOutput(net, "inner", t.dense("x", [2]), DataType.fp16, external=False).get_feature_output(),
        "z": NetworkInput(net, "z", [3], F32, pass_through_source=t.dense("w", [3])).get_feature_output()}),
    "pooling_max": (["Pooling"], lambda net, t: {
        "y": layers.Pooling(net, t.dense("x", [2, 5, 4]), layers.Pooling.Type.max, 2, 3, 1, 2, 1, 0)}),
    "pooling_average": (["Pooling"], lambda net, t: {
        "y": layers.Pooling(net, t.dense("x", [1, 4, 4]), layers.Pooling.Type.average, 3, 3, 2, 2, 1, 1)}),
    "reshape": (["Reshape"], lambda net, t: {"y": layers.Reshape(net, t.dense("x", [2, 6]), [3, 4])}),
    "reshape_ragged": (["Reshape"], lambda net, t: {"y": layers.Reshape(net, t.ragged("r", [2, 3]), [3, 2])}),
    "scale_gradient": (["ScaleGradient"], lambda net, t: {"y": layers.ScaleGradient(net, t.dense("x", [3]), -0.5)}),
    "slice": (["Slice"], lambda net, t: {"y": layers.Slice(net, t.dense("x", [3, 5]), 1, -3, 2)}),
    "slice_ragged": (["Slice"], lambda net, t: {"y": layers.Slice(net, t.ragged("r", [4]), 0, 1, 2)}),
    "stop_gradient": (["StopGradient"], lambda net, t: {"y": layers.StopGradient(net, t.dense("x", [3]))}),
    "stop_gradient_ragged": (["StopGradient"], lambda net, t: {"y": layers.StopGradient(net, t.ragged("r", [2]))}),
    "stub": (["Stub"], lambda net, t: (layers.Stub(net, t.dense("unused", [2])), {"y": t.dense("x", [2])})[1]),
    "transpose": (["Transpose"], lambda net, t: {"y": layers.Transpose(net, t.dense("x", [2, 3]), DataType.fp16)}),
    "transpose_epilogue": (["Transpose"], lambda net, t: {
        "y": layers.Transpose(net, t.dense("x", [3, 2]), epilogue=layers.Transpose.epilogue_input() * 2.0 + 1.0)}),
    "type_converter": (["TypeConverter"], lambda net, t: {"y": layers.TypeConverter(net, t.dense("x", [3]), DataType.bf16)}),
    "type_converter_ragged": (["TypeConverter"], lambda net, t: {
        "y": layers.TypeConverter(net, t.ragged("r", [2]), DataType.fp64)}),
    # ---------------------------------------------------------------- ragged-tensor and segmented layers
    "ragged_output": (["RaggedNetworkOutput"], lambda net, t: {"y": t.ragged("r", [2])}),
    "segmented_softmax": (["SegmentedSoftmax"], lambda net, t: {"y": layers.SegmentedSoftmax(net, t.ragged("r", [2]))}),
    "segmented_log_softmax": (["SegmentedLogSoftmax"], lambda net, t: {
        "y": layers.SegmentedLogSoftmax(net, t.ragged("r", []))}),
    "segmented_reduction": (["SegmentedReduction"], lambda net, t: {
        "y": layers.SegmentedReduction(net, t.ragged("r", [2]), layers.SegmentedReduction.Type.max)}),
    "segmented_broadcast": (["SegmentedBroadcast"], lambda net, t: {
        "y": layers.SegmentedBroadcast(net, t.dense("x", [3]), t.ragged("r", [])), "r": t.ragged("r", [])}),
    "ragged_filter": (["RaggedFilter"], lambda net, t: {
        "y": layers.RaggedFilter(net, t.ragged("r", [2]), t.ragged("keep", [], DataType.bool, partition="r"))}),
    "ragged_gather": (["RaggedGather"], lambda net, t: {
        "y": layers.RaggedGather(net, t.ragged("r", [2]), t.ragged("i", [], DataType.uint32, partition="r"))}),
    "ragged_row_lengths": (["RaggedRowLengths"], lambda net, t: {
        "y": layers.RaggedRowLengths(net, t.ragged("r", [2])), "r": t.ragged("r", [2])}),
    "ragged_to_padded_dense": (["RaggedToPaddedDense"], lambda net, t: {
        "y": layers.RaggedToPaddedDense(net, t.ragged("r", [2]), -3.25)}),
    "padded_dense_to_ragged": (["PaddedDenseToRagged"], lambda net, t: {
        "y": layers.PaddedDenseToRagged(net, t.dense("x", [4, 2]), t.ragged("r", [])), "r": t.ragged("r", [])}),
    "ragged_sequence_slice": (["RaggedSequenceSlice"], lambda net, t: {
        "y": layers.RaggedSequenceSlice(net, t.ragged("r", [2]), 1, 1)}),
    "ragged_sequence_concatenate": (["RaggedSequenceConcatenate"], lambda net, t: {
        "y": layers.RaggedSequenceConcatenate(net, [t.ragged("r", [2]), t.ragged("s", [2])])}),
    # ---------------------------------------------------------------- trainable layers
    "fully_connected": (["FullyConnected"], lambda net, t: {
        "y": layers.FullyConnected(net, t.dense("x", [2, 4]), 3, activation=activations.HardTanh(-0.25, 0.5),
                                   preserve_prefix_dimensions=True, output_dropout_probability=0.1,
                                   epilogue=layers.FullyConnected.epilogue_input() - layers.FullyConnected.epilogue_aux_input("b"),
                                   epilogue_inputs={"b": t.dense("b", [2, 3])}, output_data_type=DataType.fp16)}),
    "fully_connected_ragged": (["FullyConnected"], lambda net, t: {
        "y": layers.FullyConnected(net, t.ragged("r", [4]), 2, has_bias=False, activation=activations.Swish())}),
    "custom_layer": (["CustomLayer"], lambda net, t: {
        "y": layers.CustomLayer(net, t.dense("x", [4], low=-1, high=1),
                                parameters=[ParameterSpecification("w", [4, 3], initializer=UniformRandom(-0.6, 0.6))],
                                build=lambda c: {"feature_output": E.tanh(E.matmul(c.input("feature_input"), c.param("w")))},
                                activation=activations.Elu(0.4))["feature_output"]}),
    "custom_layer_ragged_definition": (["CustomLayer"], lambda net, t: {
        "y": layers.CustomLayer(net, t.ragged("r", [2]), build=expression(
            {"feature_output": E.input("feature_input") * E.input("feature_input") - 0.5}))["feature_output"]}),
    "attention": (["Attention"], lambda net, t: {
        "y": layers.Attention(net, t.dense("q", [3, 4], low=-1, high=1), t.dense("kv", [5, 6], low=-1, high=1), t.dense("kv", [5, 6]),
                              4, num_key_value_heads=2, head_dim=2, value_dim=3, output_features=5, has_bias=True,
                              mask_kind="sliding_window_top_left", diagonal_left_bound=2, use_alibi_mask=True, attention_scale=0.4,
                              use_rope=True, rope_base=500.0, rope_position_offset=3, rope_interleaved=True, rope_scaling_kind="yarn",
                              rope_scaling_factor=2.0, rope_original_max_position_embeddings=8, rope_key_position_offset=1,
                              sdpa_dropout_probability=0.2, sdpa_dropout_seed=5, output_dropout_probability=0.1,
                              weights_initializer=UniformRandom(-0.7, 0.7), bias_initializer=UniformRandom(-0.2, 0.3),
                              epilogue=layers.Attention.epilogue_input() * layers.Attention.epilogue_aux_input("g"),
                              epilogue_inputs={"g": t.dense("g", [3, 5])}, residual_input=t.dense("res", [3, 5]),
                              score_bias_input=t.dense("bias", [1, 3, 5], low=-1, high=1))}),
    "attention_ragged": (["Attention"], lambda net, t: {
        "y": layers.Attention(net, t.ragged("r", [4]), t.ragged("s", [3], partition="r"), t.ragged("s", [3], partition="r"), 2,
                              mask_kind="causal_bottom_right", use_rope=True, rope_scaling_kind="llama3", rope_scaling_factor=4.0,
                              rope_original_max_position_embeddings=16, rope_query_position_offsets=t.integers("o", [1], DataType.int32, 0, 9),
                              weights_data_type=DataType.fp16, output_data_type=DataType.fp32,
                              residual_input=t.ragged("res", [4], partition="r"))}),
    "scaled_dot_product_attention": (["ScaledDotProductAttention"], lambda net, t: {
        "y": layers.ScaledDotProductAttention(net, t.dense("q", [4, 3, 2], low=-1, high=1), t.dense("k", [2, 5, 2], low=-1, high=1),
                                              t.dense("v", [2, 5, 3], low=-1, high=1), tensor_layout="bhsd", mask_kind="causal_top_left",
                                              diagonal_right_bound=1, attention_scale=1.5, output_data_type=DataType.fp16,
                                              sequence_lengths=t.integers("len", [1], DataType.int32, 1, 3),
                                              dropout_probability=0.3, dropout_seed=8, dropout_offset=2)}),
    "scaled_dot_product_attention_ragged": (["ScaledDotProductAttention"], lambda net, t: {
        "y": layers.ScaledDotProductAttention(net, t.ragged("r", [2, 2]), bias_input=t.dense("bias", [2, 1, 1], low=-1, high=1),
                                              mask_kind="sliding_window_top_left", diagonal_left_bound=1)}),
    "adaptive_layer_norm": (["AdaptiveLayerNorm"], lambda net, t: {
        "y": layers.AdaptiveLayerNorm(net, t.dense("x", [2, 2, 3], low=-2, high=2), t.dense("s", [2, 3]), t.dense("b", [2, 3]),
                                      normalized_shape=(2, 3), epsilon=0.25)}),
    "adaptive_layer_norm_ragged": (["AdaptiveLayerNorm"], lambda net, t: {
        "y": layers.AdaptiveLayerNorm(net, t.ragged("r", [4]), t.dense("s", [4]), t.dense("b", [4]), epsilon=1e-3)}),
    "convolution_1d": (["Convolution1d"], lambda net, t: {
        "y": layers.Convolution1d(net, t.dense("x", [4, 7], low=-1, high=1), 2, 3, padding=(2, 0), groups=2, has_bias=False,
                                  weights_initializer=UniformRandom(-0.5, 0.5))}),
    "convolution_1d_ragged_causal": (["Convolution1d"], lambda net, t: {
        "y": layers.Convolution1d(net, t.ragged("r", [3]), 2, 2, padding="causal", dilation=2, activation=activations.Tanh())}),
    "convolution_2d": (["Convolution2d"], lambda net, t: {
        "y": layers.Convolution2d(net, t.dense("x", [2, 5, 5], low=-1, high=1), 3, 3, 3, padding="same", dilation=(1, 2),
                                  activation=activations.Relu(),
                                  epilogue=layers.Convolution2d.epilogue_input() - layers.Convolution2d.epilogue_aux_input("aux"),
                                  epilogue_inputs={"aux": t.dense("aux", [3, 5, 5])},
                                  biases_initializer=UniformRandom(-0.2, 0.2))}),
    "convolution_3d": (["Convolution3d"], lambda net, t: {
        "y": layers.Convolution3d(net, t.dense("x", [2, 3, 4, 4], low=-1, high=1), 2, 2, 2, 2, vertical_padding=1,
                                  activation=None)}),
    "embedding": (["Embedding"], lambda net, t: {
        "y": layers.Embedding(net, t.integers("ids", [3], DataType.int32, 0, 6), 6, 4, DataType.fp16, 4, False)}),
    "embedding_ragged": (["Embedding"], lambda net, t: {
        "y": layers.Embedding(net, t.ragged("r", [], DataType.uint32), 6, 2, weights_initializer=UniformRandom(-0.6, 0.6))}),
    "layer_norm": (["LayerNorm"], lambda net, t: {
        "y": layers.LayerNorm(net, t.dense("x", [3, 4]), [4], 1e-3, biases_initializer=UniformRandom(-0.6, 0.6))}),
    "layer_norm_ragged": (["LayerNorm"], lambda net, t: {"y": layers.LayerNorm(net, t.ragged("r", [4]))}),
    "rms_norm": (["RMSNorm"], lambda net, t: {
        "y": layers.RMSNorm(net, t.dense("x", [3, 4]), [3, 4], 1e-2, weights_initializer=UniformRandom(0.5, 1.5),
                            epilogue=layers.RMSNorm.epilogue_input() * layers.RMSNorm.epilogue_aux_input("bias"),
                            epilogue_inputs={"bias": t.dense("bias", [3, 4])})}),
    "instance_norm": (["InstanceNorm"], lambda net, t: {
        "y": layers.InstanceNorm(net, t.dense("x", [2, 3, 4]), 1e-3, weights_initializer=UniformRandom(0.5, 1.5))}),
    "batch_normalization": (["BatchNormalization"], lambda net, t: {
        "y": layers.BatchNormalization(net, t.dense("x", [2, 3, 3]), 0.3, 1e-2)}),
    # ---------------------------------------------------------------- activations
    **{f"activation_{cls.__name__}": ([cls.__name__], activation_case(cls(), 4)) for cls in (
        activations.BilinearGlu, activations.Exponential, activations.Geglu, activations.Gelu, activations.Glu,
        activations.HardSigmoid, activations.HardSwish, activations.Mish, activations.Reglu, activations.Relu,
        activations.Relu6, activations.Selu, activations.Sigmoid, activations.SoftPlus, activations.SoftSign,
        activations.Softmax, activations.Swiglu, activations.Swish, activations.Tanh)},
    "activation_Elu": (["Elu"], activation_case(activations.Elu(0.3))),
    "activation_HardTanh": (["HardTanh"], activation_case(activations.HardTanh(-0.7, 0.4))),
    "activation_Threshold": (["Threshold"], activation_case(activations.Threshold(0.1, -2.5))),
    "activation_ragged_with_epilogue": (["Gelu"], lambda net, t: {
        "y": activations.Gelu().add_to_network(net, t.ragged("r", [4]), epilogue=Activation.epilogue_input() * 0.5)}),
    # ---------------------------------------------------------------- cross-entropy losses
    "binary_cross_entropy": (["BinaryCrossEntropy"], lambda net, t: {
        "y": losses.BinaryCrossEntropy(net, t.dense("p", [3]), t.integers("y", [3], F32, 0, 2), F32, LossShape.per_output,
                                       loss_weight=0.5)}),
    "categorical_cross_entropy": (["CategoricalCrossEntropy"], lambda net, t: {
        "y": losses.CategoricalCrossEntropy(net, t.dense("p", [4]), t.dense("y", [4], values=np.eye(4)[[0, 3, 1]]),
                                            F32, LossShape.raw)}),
    "sparse_categorical_cross_entropy": (["SparseCategoricalCrossEntropy"], lambda net, t: {
        "y": losses.SparseCategoricalCrossEntropy(net, t.dense("p", [2, 4]), t.integers("y", [2], DataType.uint8, 0, 4), 4,
                                                  reported_loss_shape=LossShape.per_example, ignore_index=2,
                                                  mask=t.integers("m", [2], DataType.bool, 0, 2))}),
    # ---------------------------------------------------------------- regression losses
    "mae": (["MAE"], lambda net, t: {"y": losses.MAE(net, t.dense("p", [3]), t.dense("y", [3]), None, LossShape.raw,
                                                     example_weights=t.dense("w", [1]))}),
    "mape": (["MAPE"], lambda net, t: {"y": losses.MAPE(net, t.dense("p", [3]), t.dense("y", [3]), DataType.fp16,
                                                        LossShape.per_example)}),
    "mse": (["MSE"], lambda net, t: {"y": losses.MSE(net, t.dense("p", [3]), t.dense("y", [3]), None, LossShape.per_output,
                                                     loss_weight=1.5)}),
    "mean_power_error": (["MeanPowerError"], lambda net, t: {
        "y": losses.MeanPowerError(net, t.dense("p", [3]), t.dense("y", [3]), 3.0, reported_loss_shape=LossShape.raw)}),
    "pinball_loss": (["PinballLoss"], lambda net, t: {
        "y": losses.PinballLoss(net, t.dense("p", [3]), t.dense("y", [3]), 0.2, reported_loss_shape=LossShape.raw)}),
    "quantile_loss": (["QuantileLoss"], lambda net, t: {
        "y": losses.QuantileLoss(net, t.dense("p", [3]), t.dense("y", [3]), 0.8, reported_loss_shape=LossShape.raw)}),
    "expectile_loss": (["ExpectileLoss"], lambda net, t: {
        "y": losses.ExpectileLoss(net, t.dense("p", [3]), t.dense("y", [3]), 0.3, reported_loss_shape=LossShape.raw)}),
    "asymmetric_power_loss": (["AsymmetricPowerLoss"], lambda net, t: {
        "y": losses.AsymmetricPowerLoss(net, t.dense("p", [3]), t.dense("y", [3]), 0.3, 1.5,
                                        reported_loss_shape=LossShape.raw)}),
    "huber_loss": (["HuberLoss"], lambda net, t: {
        "y": losses.HuberLoss(net, t.dense("p", [3]), t.dense("y", [3], low=-2, high=2), 0.4, reported_loss_shape=LossShape.raw)}),
    "smooth_l1_loss": (["SmoothL1Loss"], lambda net, t: {
        "y": losses.SmoothL1Loss(net, t.dense("p", [3]), t.dense("y", [3], low=-2, high=2), 0.3,
                                 reported_loss_shape=LossShape.raw)}),
    "kl_div_loss": (["KLDivLoss"], lambda net, t: {
        "y": losses.KLDivLoss(net, t.dense("p", [4]), t.dense("y", [4]), reported_loss_shape=LossShape.raw, loss_weight=0.5)}),
    "soft_target_cross_entropy": (["SoftTargetCrossEntropy"], lambda net, t: {
        "y": losses.SoftTargetCrossEntropy(net, t.dense("p", [4]), t.dense("y", [4]), DataType.fp16, LossShape.per_example)}),
    "ctc_loss": (["CtcLoss"], lambda net, t: {
        "y": losses.CtcLoss(net, t.dense("logits", [6, 4], low=-2, high=2), t.ragged("labels", [], DataType.int32,
                                                                                      values=[1, 2, 3, 3, 1]),
                            t.dense("lengths", [1], DataType.int32, values=[[6], [2], [5]]), LossShape.raw, loss_weight=0.5,
                            out_of_bounds_gradients="skip")}),
    "custom_loss": (["CustomLoss"], lambda net, t: {
        "y": losses.CustomLoss(net, expression({"loss": (E.input("predictions") - E.input("labels")) ** 2.0}),
                               expression({"predictions_grad": (E.input("predictions") - E.input("labels")) * 2.0}),
                               t.dense("p", [3]), t.dense("y", [3]), reported_loss_shape=LossShape.raw, loss_weight=2.0)}),
    # ---------------------------------------------------------------- distribution losses
    "poisson_nll_loss": (["PoissonNLLLoss"], lambda net, t: {
        "y": distribution.PoissonNLLLoss(net, t.dense("p", [3], low=0.5, high=3), t.integers("y", [3], F32, 0, 5), False, True,
                                         reported_loss_shape=LossShape.raw)}),
    "gaussian_nll_loss": (["GaussianNLLLoss"], lambda net, t: {
        "y": distribution.GaussianNLLLoss(net, t.dense("p", [3]), t.dense("y", [3]), t.dense("v", [3]), True, 1e-3,
                                          reported_loss_shape=LossShape.raw)}),
    "laplace_nll_loss": (["LaplaceNLLLoss"], lambda net, t: {
        "y": distribution.LaplaceNLLLoss(net, t.dense("loc", [3]), t.dense("scale", [3], low=-1, high=1), t.dense("y", [3]),
                                         True, reported_loss_shape=LossShape.raw)}),
    "negative_binomial_nll_loss": (["NegativeBinomialNLLLoss"], lambda net, t: {
        "y": distribution.NegativeBinomialNLLLoss(net, t.dense("mean", [3], low=0.5, high=3), t.dense("d", [3]),
                                                  t.integers("y", [3], F32, 0, 5), reported_loss_shape=LossShape.raw)}),
    "student_t_nll_loss": (["StudentTNLLLoss"], lambda net, t: {
        "y": distribution.StudentTNLLLoss(net, t.dense("loc", [3]), t.dense("log_scale", [3]), t.dense("y", [3]), 4.5,
                                          reported_loss_shape=LossShape.raw)}),
    "gamma_nll_loss": (["GammaNLLLoss"], lambda net, t: {
        "y": distribution.GammaNLLLoss(net, t.dense("p", [3], low=0.5, high=2), t.dense("y", [3], low=0.5, high=2),
                                       reported_loss_shape=LossShape.raw, dispersion=t.dense("d", [3]))}),
    "tweedie_loss": (["TweedieLoss"], lambda net, t: {
        "y": distribution.TweedieLoss(net, t.dense("p", [3], low=0.5, high=2), t.dense("y", [3], low=0, high=2), 1.3,
                                      reported_loss_shape=LossShape.raw)}),
    # ---------------------------------------------------------------- classification losses
    "binary_focal_loss": (["BinaryFocalLoss"], lambda net, t: {
        "y": classification.BinaryFocalLoss(net, t.dense("p", [4]), t.integers("y", [4], DataType.bool, 0, 2), 1.5, 0.3,
                                            reported_loss_shape=LossShape.per_example)}),
    "categorical_focal_loss": (["CategoricalFocalLoss"], lambda net, t: {
        "y": classification.CategoricalFocalLoss(net, t.dense("p", [4]), t.dense("y", [4], values=np.eye(4)[[2, 0, 1]]),
                                                 2.5, 0.4, reported_loss_shape=LossShape.raw)}),
    # ---------------------------------------------------------------- detection losses
    **{f"{cls.__name__}": ([cls.__name__], lambda net, t, cls=cls: {
        "y": cls(net, t.dense("p", [2, 4], values=boxes(RNG, [BATCH, 2])), t.dense("b", [2, 4], values=boxes(RNG, [BATCH, 2])),
                 eps=2e-3, reported_loss_shape=LossShape.raw, loss_weight=0.75)})
       for cls in (detection.IoULoss, detection.GIoULoss, detection.DIoULoss, detection.CIoULoss)},
    # ---------------------------------------------------------------- GAN losses
    "hinge_gan_discriminator_loss": (["HingeGANDiscriminatorLoss"], lambda net, t: {
        "y": gan.HingeGANDiscriminatorLoss(net, t.dense("real", [1], low=-1, high=1), t.dense("fake", [1], low=-1, high=1),
                                           reported_loss_shape=LossShape.raw)}),
    "hinge_gan_generator_loss": (["HingeGANGeneratorLoss"], lambda net, t: {
        "y": gan.HingeGANGeneratorLoss(net, t.dense("fake", [1], low=-1, high=1), DataType.fp16, LossShape.raw)}),
    "lsgan_discriminator_loss": (["LSGANDiscriminatorLoss"], lambda net, t: {
        "y": gan.LSGANDiscriminatorLoss(net, t.dense("real", [1]), t.dense("fake", [1]), None, LossShape.per_example,
                                        0.9, -0.1)}),
    "lsgan_generator_loss": (["LSGANGeneratorLoss"], lambda net, t: {
        "y": gan.LSGANGeneratorLoss(net, t.dense("fake", [1]), None, LossShape.raw, 0.3)}),
    "wasserstein_gan_critic_loss": (["WassersteinGANCriticLoss"], lambda net, t: {
        "y": gan.WassersteinGANCriticLoss(net, t.dense("real", [1]), t.dense("fake", [1]), reported_loss_shape=LossShape.raw)}),
    "wasserstein_gan_generator_loss": (["WassersteinGANGeneratorLoss"], lambda net, t: {
        "y": gan.WassersteinGANGeneratorLoss(net, t.dense("fake", [1]), reported_loss_shape=LossShape.per_output)}),
    "wasserstein_gan_critic_gradient_penalty_loss": (["WassersteinGANCriticGradientPenaltyLoss"], lambda net, t: {
        "y": gan.WassersteinGANCriticGradientPenaltyLoss(net, t.dense("real", [1]), t.dense("fake", [1]),
                                                         t.dense("grads", [3]), 3.0, 0.5, 1e-3,
                                                         reported_loss_shape=LossShape.raw)}),
    # ---------------------------------------------------------------- metric-learning losses
    "contrastive_loss": (["ContrastiveLoss"], lambda net, t: {
        "y": metric_learning.ContrastiveLoss(net, t.dense("d", [2, 3]), t.integers("y", [2, 3], DataType.uint8, 0, 2), 0.75,
                                             reported_loss_shape=LossShape.raw)}),
    "cosine_embedding_loss": (["CosineEmbeddingLoss"], lambda net, t: {
        "y": metric_learning.CosineEmbeddingLoss(net, t.dense("a", [4]), t.dense("b", [4], low=-1, high=1),
                                                 t.dense("y", [1], DataType.int32, values=[[1], [-1], [1]]), -0.5,
                                                 reported_loss_shape=LossShape.per_example)}),
    "info_nce_loss": (["InfoNCELoss"], lambda net, t: {
        "y": metric_learning.InfoNCELoss(net, t.dense("a", [4]), t.dense("b", [4]), 0.5, reported_loss_shape=LossShape.raw)}),
    "triplet_loss": (["TripletLoss"], lambda net, t: {
        "y": metric_learning.TripletLoss(net, t.dense("a", [4]), t.dense("p", [4]), t.dense("n", [4], low=-1, high=1), 0.5,
                                         1e-3, reported_loss_shape=LossShape.raw)}),
    # ---------------------------------------------------------------- ranking losses
    "list_net_loss": (["ListNetLoss"], lambda net, t: {
        "y": ranking.ListNetLoss(net, t.dense("p", [5]), t.dense("y", [5]), 0.5, 2.0, mask=t.integers("m", [5], DataType.uint8, 0, 2),
                                 reported_loss_shape=LossShape.per_example)}),
    "listwise_softmax_cross_entropy_loss": (["ListwiseSoftmaxCrossEntropyLoss"], lambda net, t: {
        "y": ranking.ListwiseSoftmaxCrossEntropyLoss(net, t.dense("p", [5]), t.dense("y", [5]), 0.7,
                                                     reported_loss_shape=LossShape.per_example)}),
    "margin_ranking_loss": (["MarginRankingLoss"], lambda net, t: {
        "y": ranking.MarginRankingLoss(net, t.dense("a", [2, 3]), t.dense("b", [2, 3]),
                                       t.dense("y", [2, 3], DataType.int8, values=RNG.choice([-1, 1], [BATCH, 2, 3])), 0.3,
                                       DataType.fp16, LossShape.per_output)}),
    # ---------------------------------------------------------------- segmentation losses
    "dice_loss": (["DiceLoss"], lambda net, t: {
        "y": segmentation.DiceLoss(net, t.dense("p", [2, 5]), t.integers("y", [2, 5], DataType.uint8, 0, 2), 0.5,
                                   reported_loss_shape=LossShape.per_example)}),
    "tversky_loss": (["TverskyLoss"], lambda net, t: {
        "y": segmentation.TverskyLoss(net, t.dense("p", [2, 5]), t.integers("y", [2, 5], DataType.uint8, 0, 2), 0.7, 0.2, 0.5,
                                      DataType.fp16, LossShape.raw)}),
    "focal_tversky_loss": (["FocalTverskyLoss"], lambda net, t: {
        "y": segmentation.FocalTverskyLoss(net, t.dense("p", [2, 5]), t.integers("y", [2, 5], DataType.uint8, 0, 2), 0.4, 0.6,
                                           1.5, 0.25, reported_loss_shape=LossShape.per_output)}),
    # ---------------------------------------------------------------- settings that JSON numbers cannot hold
    "activation_HardTanh_one_sided": (["HardTanh"], activation_case(activations.HardTanh(float("-inf"), 0.4))),
    "activation_Threshold_to_minus_infinity": (["Threshold"], activation_case(activations.Threshold(0.5, float("-inf")))),
    "huber_loss_without_a_linear_part": (["HuberLoss"], lambda net, t: {
        "y": losses.HuberLoss(net, t.dense("p", [3]), t.dense("y", [3]), float("inf"), reported_loss_shape=LossShape.raw)}),
    "loss_metric_unclipped": (["LossMetric"], lambda net, t: {
        "y": metrics.LossMetric(net, t.dense("p", [3]), t.dense("y", [3]), metrics.LossFormula.mean_absolute_percentage_error,
                                epsilon=0.25, max_magnitude=float("inf"))}),
    "fully_connected_one_sided_constraint": (["FullyConnected"], lambda net, t: {
        "y": layers.FullyConnected(net, t.dense("x", [4]), 2, weights_initializer=UniformRandom(-0.5, 0.5),
                                   weights_constraints=[MinMaxParameterConstraint(float("-inf"), 0.25)])}),
    "transpose_infinite_epilogue": (["Transpose"], lambda net, t: {
        "y": layers.Transpose(net, t.dense("x", [3, 2], low=-1, high=1),
                              epilogue=layers.Transpose.epilogue_input() * float("inf"))}),
    # ---------------------------------------------------------------- metrics
    "binary_accuracy": (["BinaryAccuracy"], lambda net, t: {
        "y": metrics.BinaryAccuracy(net, t.dense("p", [1]), t.integers("y", [1], F32, 0, 2))}),
    "categorical_accuracy_index": (["CategoricalAccuracy"], lambda net, t: {
        "y": metrics.CategoricalAccuracy(net, t.dense("p", [4]), t.integers("y", [1], DataType.uint8, 0, 4), LabelType.index, 4)}),
    "categorical_accuracy_one_hot": (["CategoricalAccuracy"], lambda net, t: {
        "y": metrics.CategoricalAccuracy(net, t.dense("p", [4]), t.dense("y", [4], values=np.eye(4)[[1, 2, 3]]),
                                         LabelType.one_hot)}),
    "mean": (["Mean"], lambda net, t: {"y": metrics.Mean(net, t.dense("v", [2, 3]))}),
    "sum": (["Sum"], lambda net, t: {"y": metrics.Sum(net, t.dense("v", [2, 3]))}),
    "min": (["Min"], lambda net, t: {"y": metrics.Min(net, t.dense("v", [2, 3]))}),
    "max": (["Max"], lambda net, t: {"y": metrics.Max(net, t.dense("v", [2, 3]))}),
    "weighted_mean": (["WeightedMean"], lambda net, t: {"y": metrics.WeightedMean(net, t.dense("v", [2]), t.dense("w", [2]))}),
    "loss_metric": (["LossMetric"], lambda net, t: {
        "y": metrics.LossMetric(net, t.dense("p", [3]), t.dense("y", [3]), metrics.LossFormula.mean_absolute_percentage_error,
                                epsilon=0.25, max_magnitude=80.0, display_name="MAPE")}),
    "custom_metric": (["CustomMetric"], lambda net, t: {
        "y": metrics.CustomMetric(net, ratio_expression(), t.dense("p", [3]), t.dense("y", [3]), MetricAggregation.RATIO,
                                  metric_name="relative_error", display_name="Relative", uses_batch_validity=True)}),
}


def build(name):
    net = kavo.Network(name)
    inputs = Inputs(net)
    for output_name, produced in CASES[name][1](net, inputs).items():
        tensor = out(produced)
        if isinstance(tensor, kavo.RaggedTensor):
            RaggedNetworkOutput(net, output_name, tensor)
            if tensor.max_values_per_row is not None:
                # The row bound reaches the loaded tensor too: padding needs it.
                padded = layers.RaggedToPaddedDense(net, tensor, -1.0).get_feature_output()
                NetworkOutput(net, output_name + "_padded", padded, padded.get_data_type())
        else:
            NetworkOutput(net, output_name, tensor, tensor.get_data_type())
    return net, inputs.feeds


def layer_types(net):
    return [layer["layer_type"] for layer in json.loads(net.get_architecture_json())["layers"]]


def without_ids(value):
    """A description with the layer and tensor ids left out, which a load renumbers."""
    if isinstance(value, dict):
        return {k: without_ids(v) for k, v in value.items() if k not in ("id", "original_id")}
    if isinstance(value, list):
        return [without_ids(v) for v in value]
    return value


def settings(net):
    return without_ids(json.loads(net.get_architecture_json())["layers"])


def saved_settings(directory):
    """The layers as the saved file holds them (where infinities and NaN keep their values)."""
    with open(f"{directory}/model.json") as model:
        return without_ids(json.load(model)["architecture"]["layers"])


def results(placed, feeds):
    outputs = {}
    for name, tensor in placed.infer(feeds).items():
        if isinstance(tensor, physical.PhysicalRaggedTensor):
            offsets = tensor.offsets.numpy().copy()
            outputs[name] = (offsets, tensor.values.numpy()[:int(offsets[-1])].copy())
        else:
            outputs[name] = (tensor.numpy().copy(),)
    return outputs


# Classes whose layers describe themselves under another type.
LAYER_TYPES = {"PinballLoss": "quantile_loss"}


def snake_case(name):
    return "".join(("_" if i and c.isupper() else "") + c.lower() for i, c in enumerate(name))


@pytest.mark.parametrize("saving", ["network", "placed"])
@pytest.mark.parametrize("name", list(CASES))
def test_saved_type_loads_and_infers_the_same(tmp_path, name, saving):
    net, feeds = build(name)
    for covered in CASES[name][0]:
        assert LAYER_TYPES.get(covered, snake_case(covered)) in layer_types(net), covered
    directory = str(tmp_path / "model")
    if saving == "network":
        net.save(directory)
        loaded = kavo.Network._load_from_path(directory, "loaded")
        for candidate in (net, loaded):
            kavo._kavo._testing.set_parameter_initialization_seed(candidate, SEED)
        original = results(net.place(batch_size=BATCH), feeds)
    else:
        placed = net.place(batch_size=BATCH)
        original = results(placed, feeds)
        placed.save(directory)
        loaded = kavo.Network._load_from_path(directory, "loaded")
    assert settings(loaded) == settings(net)
    restored = results(loaded.place(batch_size=BATCH), feeds)
    assert restored.keys() == original.keys()
    for output in original:
        for got, expected in zip(restored[output], original[output]):
            assert got.dtype == expected.dtype
            np.testing.assert_array_equal(got, expected, err_msg=output)
    # What was loaded saves again into the same description.
    loaded.save(str(tmp_path / "again"))
    assert saved_settings(tmp_path / "again") == saved_settings(directory)


BASES = (layers.Layer, Activation, losses.Loss, metrics.Metric)


def registered_classes():
    """Every layer, activation, loss and metric class (and RaggedNetworkOutput, which is none of them)."""
    modules = [layers, activations, losses, metrics, classification, detection, distribution, gan, metric_learning,
               ranking, segmentation]
    abstract = {layers.MultiConnectionLayer, layers.TrainableLayer}
    return {name for module in modules for name, value in vars(module).items()
            if inspect.isclass(value) and value not in BASES and value not in abstract
            and (issubclass(value, BASES) or value is layers.RaggedNetworkOutput)}


@pytest.mark.parametrize("make", [
    lambda net, x: layers.FullyConnected(net, x, 2, weights_optimizer=Sgd(0.5)).get_feature_output(),
    lambda net, x: layers.LayerNorm(net, x, weights_optimizer=Sgd(0.25), biases_optimizer=Sgd(0.125)).get_feature_output(),
    lambda net, x: layers.InstanceNorm(net, x, weights_optimizer=Sgd(0.25)).get_feature_output(),
    lambda net, x: layers.RMSNorm(net, x, weights_optimizer=Sgd(0.25)).get_feature_output(),
    lambda net, x: layers.Attention(net, x, x, x, 2, optimizer=Sgd(0.5)).get_feature_output(),
], ids=["fully_connected", "layer_norm", "instance_norm", "rms_norm", "attention"])
def test_a_parameters_own_optimizer_is_restored(tmp_path, make):
    net = kavo.Network("own_optimizer")
    x = NetworkInput(net, "x", [2, 4], F32).get_feature_output()
    NetworkOutput(net, "y", make(net, x), F32)
    net.save(str(tmp_path / "model"))
    assert settings(kavo.Network._load_from_path(str(tmp_path / "model"), "loaded")) == settings(net)
    assert '"optimizer"' in (tmp_path / "model" / "model.json").read_text()


def test_every_registered_type_has_a_case():
    covered = {name for classes, _ in CASES.values() for name in classes}
    missing = sorted(registered_classes() - covered)
    assert not missing, f"add a saving case for {missing}"
