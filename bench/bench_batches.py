"""Batch assembly from a NumpyDataset and from a FileDataset against numpy fancy indexing.

For one epoch of shuffled batches, numpy gathers x[indices] for each batch; the sessions gather the
same examples into their queued host buffers (and hand each batch back). Prints examples per second
of each and the ratio to numpy (goal: at least 0.5 for the in-memory dataset, whose rows are copied
one block per example).
"""

import tempfile
import time

import numpy as np

from kavo import DataType
from kavo import data
from kavo._kavo import _testing

N, FEATURES, BATCH = 20000, 256, 256


def epoch_seconds(run, repeats=3):
    run()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def session_epoch(dataset):
    manifest = data.DatasetSplitManifest(dataset, data.ExampleIndexSet.contiguous(0, N), validate_indices=[0])
    session = _testing.open_data_session(dataset, manifest, BATCH, randomize_train=True, random_seed=1, dense=["x"])

    def run():
        for _ in range(session.get_num_train_batches()):
            _testing.acquire_batch(session, "train").recycle()

    return run


def main():
    x = np.random.default_rng(0).normal(size=(N, FEATURES)).astype(np.float32)
    order = np.random.default_rng(1).permutation(N)

    def numpy_epoch():
        for start in range(0, N, BATCH):
            x[order[start:start + BATCH]]

    in_memory = data.NumpyDataset({"x": x.copy()})
    with tempfile.TemporaryDirectory() as directory:
        layout = data.DatasetLayout({"x": data.TensorLayout([FEATURES], DataType.fp32)})
        with data.DatasetWriter(directory + "/d", layout, examples_per_shard=4096) as writer:
            writer.write_indexed_examples({"x": x})
        files = data.FileDataset.open(directory + "/d")
        reference = epoch_seconds(numpy_epoch)
        for name, dataset in (("NumpyDataset", in_memory), ("FileDataset", files)):
            seconds = epoch_seconds(session_epoch(dataset))
            print(f"{name:13s} {N / seconds:12.0f} examples/s   numpy {N / reference:12.0f} examples/s   "
                  f"ratio {reference / seconds:5.2f}")


if __name__ == "__main__":
    main()
