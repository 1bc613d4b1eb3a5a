"""A text classifier with attention, in the padded form (with a padding mask) and in the ragged form.

Sentences are sequences of token ids of different lengths; the class says whether token 3 occurs
after token 2 somewhere in the sentence, which no bag of words can tell. Both forms embed the
tokens, let every token attend to the others, pool and classify:

- padded: every sentence is padded to MAX_LENGTH and its real length is an int32 input; the
  lengths given to Attention as `query_sequence_lengths` and `key_value_sequence_lengths` mask the
  padding, and the prediction is read from the first position (a class token).
- ragged: the sentences are packed into one RaggedTensor (values and row offsets); attention runs
  within each row and SegmentedReduction averages each row, so nothing is padded or masked.

Shapes omit the batch axis throughout: the padded tokens are [MAX_LENGTH], the ragged tokens have
no trailing dimensions ([]), the embeddings are [MAX_LENGTH, DIM] or ragged [DIM].
"""

import numpy as np

import kavo
from kavo import DataType
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, RaggedBatch, TrainingData
from kavo.layers import (Attention, Embedding, Flatten, FullyConnected, NetworkInput, RaggedNetworkInput, SegmentedReduction,
                         Slice)
from kavo.losses import LabelType, SparseCategoricalCrossEntropy
from kavo.metrics import CategoricalAccuracy
from kavo.training import Trainer

VOCABULARY = 8  # 0 pads, 1 is the class token, 2 .. 7 are words
CLASS_TOKEN = 1
MAX_LENGTH = 10
DIM = 16


def sentences(count, seed=0):
    """Token lists (class token first) of 4 to MAX_LENGTH tokens and their uint32 labels [count, 1]."""
    rng = np.random.default_rng(seed)
    rows, labels = [], []
    for _ in range(count):
        words = list(rng.integers(2, VOCABULARY, rng.integers(3, MAX_LENGTH)))
        label = int(rng.integers(0, 2))
        twos = [i for i, w in enumerate(words) if w == 2]
        has = any(3 in words[i + 1:] for i in twos)
        if has != bool(label):
            # Make the sentence agree with its label: add "2 ... 3", or remove every 3 after the first 2.
            if label:
                words[0], words[-1] = 2, 3
            else:
                first = twos[0]
                words = words[:first + 1] + [w if w != 3 else 4 for w in words[first + 1:]]
        rows.append([CLASS_TOKEN] + words)
        labels.append(label)
    return rows, np.array(labels, np.uint32).reshape(-1, 1)


def padded_network(batch_size):
    network = kavo.Network("text_padded")
    tokens = NetworkInput(network, "tokens", [MAX_LENGTH], DataType.uint32).get_feature_output()
    lengths = NetworkInput(network, "lengths", [1], DataType.int32).get_feature_output()
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    embedded = Embedding(network, tokens, VOCABULARY, DIM).get_feature_output()  # [MAX_LENGTH, DIM]
    attended = Attention(network, embedded, embedded, embedded, num_heads=2, head_dim=8, output_features=DIM,
                         query_sequence_lengths=lengths, key_value_sequence_lengths=lengths).get_feature_output()
    first = Slice(network, attended, 0, 0, 1).get_feature_output()  # the class token's position: [1, DIM]
    logits = FullyConnected(network, Flatten(network, first, 1).get_feature_output(), 2, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, labels, 2)
    CategoricalAccuracy(network, logits, labels, LabelType.index, 2)
    return network


def ragged_network(batch_size):
    network = kavo.Network("text_ragged")
    # batch_size here is the number of rows of one batch: the batch size the trainer places with.
    tokens = RaggedNetworkInput(network, "tokens", DataType.uint32, [], max_total_values=MAX_LENGTH * batch_size,
                                batch_size=batch_size, max_values_per_row=MAX_LENGTH)
    labels = NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    embedded = Embedding(network, tokens, VOCABULARY, DIM).get_feature_output()  # ragged, [DIM] per token
    attended = Attention(network, embedded, embedded, embedded, num_heads=2, head_dim=8, output_features=DIM).get_feature_output()
    pooled = SegmentedReduction(network, attended, SegmentedReduction.Type.mean).get_feature_output()  # [DIM] per row
    logits = FullyConnected(network, pooled, 2, activation=None).get_feature_output()
    SparseCategoricalCrossEntropy(network, logits, labels, 2)
    CategoricalAccuracy(network, logits, labels, LabelType.index, 2)
    return network


def padded_dataset(rows, labels):
    tokens = np.zeros((len(rows), MAX_LENGTH), np.uint32)
    for i, row in enumerate(rows):
        tokens[i, :len(row)] = row
    lengths = np.array([[len(row)] for row in rows], np.int32)
    return NumpyDataset({"tokens": tokens, "lengths": lengths, "labels": labels})


def ragged_dataset(rows, labels):
    offsets = np.concatenate([[0], np.cumsum([len(row) for row in rows])]).astype(np.uint32)
    values = np.concatenate(rows).astype(np.uint32)
    return NumpyDataset({"labels": labels}, {"tokens": RaggedBatch(values, offsets)})


def train(network, dataset, train_count, validate_count, batch_size, epochs, verbose):
    splits = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, train_count),
                                  validate_indices=ExampleIndexSet.contiguous(train_count, validate_count))
    data = TrainingData(dataset, splits, BatchPolicy(batch_size, random_seed=3))
    trainer = Trainer(network=network, optimizer=kavo.optimizers.Adam(0.01), data=data,
                      stats_interval_s=5.0 if verbose else 1e9)
    return trainer.fit(epochs)


def main(count=1200, epochs=12, batch_size=32, verbose=True):
    rows, labels = sentences(count)
    train_count = int(count * 0.8)
    results = {}
    for form, network, dataset in (("padded", padded_network(batch_size), padded_dataset(rows, labels)),
                                   ("ragged", ragged_network(batch_size), ragged_dataset(rows, labels))):
        result = train(network, dataset, train_count, count - train_count, batch_size, epochs, verbose)
        accuracy = result.final_validation_stats.metrics["categorical_accuracy"]
        results[form] = accuracy
        if verbose:
            print(f"{form}: validation accuracy {accuracy:.4f} after {result.completed_epoch} epochs")
    return results


if __name__ == "__main__":
    main()
