"""A ragged input declared with another batch size than the placement's: allowed while its rows
stay ragged, and named with both batch sizes when they meet the batch's dense tensors."""

import re

import pytest

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput, RaggedNetworkInput, SegmentedReduction
from kavo.losses import SparseCategoricalCrossEntropy


def pooled_tokens(network, rows):
    tokens = RaggedNetworkInput(network, "tokens", DataType.fp32, [2], max_total_values=4 * rows, batch_size=rows)
    return SegmentedReduction(network, tokens, SegmentedReduction.Type.sum).get_feature_output()


@pytest.mark.parametrize("inference_only", [False, True])
def test_rows_that_meet_dense_labels_name_the_input_and_both_batch_sizes(inference_only):
    network = kavo.Network("mismatch")
    logits = FullyConnected(network, pooled_tokens(network, 64), 3, activation=None).get_feature_output()
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, labels, 3)
    pattern = (r"^Network\.place: placing with batch_size=4 failed: .+ RaggedNetworkInput 'tokens' was declared with "
               r"batch_size=64\. A ragged input's rows meet the batch's dense tensors \(labels, losses, metrics\) only when "
               r"the two batch sizes agree: declare the ragged input with the batch size given to place, or place with its "
               r"batch size\.$")
    with pytest.raises(RuntimeError, match=pattern):
        network.place(batch_size=4, inference_only=inference_only)
    network.place(batch_size=64, inference_only=inference_only)


def test_rows_that_stay_apart_from_the_batch_place_at_any_batch_size():
    network = kavo.Network("apart")
    NetworkOutput(network, "sums", pooled_tokens(network, 8), DataType.fp32)
    network.place(batch_size=4, inference_only=True)
