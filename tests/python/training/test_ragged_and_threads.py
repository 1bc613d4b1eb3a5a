"""Ragged dataset fields feeding ragged network inputs through a fit, and fits that leave the
interpreter to other threads."""

import _thread
import signal
import threading
import time

import numpy as np
import pytest

import kavo
from kavo import DataType
from kavo.data import BatchPolicy, DatasetSplitManifest, ExampleIndexSet, NumpyDataset, RaggedBatch, TrainingData
from kavo.layers import FullyConnected, RaggedNetworkInput, SegmentedReduction
from kavo.losses import SparseCategoricalCrossEntropy
from kavo.training import EarlyCompletionPolicy
from network_helpers import parameter_value
from training_helpers import Classifier, cross_entropy, recipe, trainer

BATCH = 8


def ragged_problem(count=120, seed=4):
    """Rows of 1 to 4 two-dimensional values; the class says whether the first components sum above 0."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 5, count)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)
    values = rng.standard_normal((offsets[-1], 2)).astype(np.float32)
    sums = np.add.reduceat(values, offsets[:-1], axis=0).astype(np.float64)
    labels = (sums[:, 0] > 0).astype(np.uint32).reshape(count, 1)
    return values, offsets, sums, labels


def test_a_ragged_field_trains_a_ragged_input():
    values, offsets, sums, labels = ragged_problem()
    dataset = NumpyDataset({"labels": labels}, {"tokens": RaggedBatch(values, offsets)})
    manifest = DatasetSplitManifest(dataset, ExampleIndexSet.contiguous(0, 100), validate_indices=ExampleIndexSet.contiguous(100, 20))
    network = kavo.Network("ragged")
    tokens = RaggedNetworkInput(network, "tokens", DataType.fp32, [2], max_total_values=4 * BATCH, batch_size=BATCH)
    summed = SegmentedReduction(network, tokens, SegmentedReduction.Type.sum).get_feature_output()
    classes = kavo.layers.NetworkInput(network, "labels", [1], DataType.uint32).get_feature_output()
    output = FullyConnected(network, summed, 2, activation=None)
    SparseCategoricalCrossEntropy(network, output.get_feature_output(), classes, 2)
    fitter = kavo.training.Trainer(network=network, optimizer=kavo.optimizers.Adam(0.05),
                                   data=TrainingData(dataset, manifest, BatchPolicy(BATCH, random_seed=2)), stats_interval_s=1e9)
    first = fitter.fit(1)
    result = fitter.fit(8)
    assert result.final_training_loss < 0.6 * first.final_training_loss
    placed = kavo._kavo._testing.trainer_placed_network(fitter)
    weights, biases = parameter_value(output, placed, "weights"), parameter_value(output, placed, "biases")
    logits = sums[100:] @ weights + biases
    assert result.final_validation_loss == pytest.approx(cross_entropy(logits, labels[100:]), rel=1e-4)


def test_other_threads_run_while_fits_run():
    """Two fits on two threads meet at a barrier inside their callbacks: neither holds the lock."""
    barrier = threading.Barrier(2, timeout=30)
    met = []

    def condition(*args):
        barrier.wait()
        met.append(threading.get_ident())
        return True

    fitters = [trainer(Classifier(f"thread{i}"), recipe()) for i in range(2)]
    results = [None, None]

    def run(i):
        results[i] = fitters[i].fit(3, early_completion_policies=[EarlyCompletionPolicy(condition)])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(set(met)) == 2 and all(result.early_completed for result in results)


# A missed interrupt lets the fit end by itself within this many seconds, and the test fails.
MISSED_INTERRUPT_S = 15


@pytest.fixture
def ctrl_c():
    """Ctrl-C handled as in an interactive interpreter, however the tests were started (a
    background job starts with SIGINT ignored, and then interrupt_main does nothing)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_soon():
    """Ctrl-C, as if pressed while the fit runs with the interpreter lock released."""
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    return timer


def out_of_time(*args):
    return time.monotonic() > out_of_time.deadline


def test_a_keyboard_interrupt_ends_a_fit(ctrl_c):
    fitter = trainer(Classifier("interrupted"), recipe())
    out_of_time.deadline = time.monotonic() + MISSED_INTERRUPT_S
    timer = interrupt_soon()
    with pytest.raises(KeyboardInterrupt):
        fitter.fit(1_000_000, early_completion_policies=[EarlyCompletionPolicy(out_of_time)])
    timer.join()
    assert 0 < fitter.completed_training_epochs < 1_000_000


def test_a_keyboard_interrupt_stops_every_run(ctrl_c):
    from kavo.training import TrainingRuns, TrainingRunsEarlyCompletionRule
    runs = TrainingRuns([("a", trainer(Classifier("ra"), recipe())), ("b", trainer(Classifier("rb"), recipe()))],
                        failure_policy="continue", max_parallel_runs=2)
    out_of_time.deadline = time.monotonic() + MISSED_INTERRUPT_S
    timer = interrupt_soon()
    result = runs.fit(1_000_000, early_completion_rules=[TrainingRunsEarlyCompletionRule(out_of_time)])
    timer.join()
    # The run on the calling thread sees the interrupt; the other is cancelled.
    assert sorted(run.status for run in result.runs) == ["cancelled", "interrupted"]
    interrupted = [run for run in result.runs if run.status == "interrupted"][0]
    assert interrupted.exception_type == "KeyboardInterrupt" and interrupted.failed()
