"""Dataset files after a killed writer, and damaged manifests whose text is not plain ASCII."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kavo import data


def layout():
    return data.DatasetLayout({"x": data.TensorLayout([2])})


def hidden_siblings(path):
    return sorted(name for name in os.listdir(path.parent) if name.startswith("." + path.name + "."))


KILLED_WRITER = textwrap.dedent("""
    import sys, time
    import numpy as np
    from kavo import data
    writer = data.DatasetWriter(sys.argv[1], data.DatasetLayout({"x": data.TensorLayout([2])}), examples_per_shard=4)
    writer.write_indexed_examples({"x": np.ones((10, 2), np.float32)})
    print("written", flush=True)
    time.sleep(60)
""")


@pytest.mark.parametrize("occupied", [False, True])
def test_a_killed_writer_leaves_nothing_at_its_path_and_the_next_writer_cleans_up(tmp_path, occupied):
    path = tmp_path / "dataset"
    if occupied:
        path.mkdir()  # an empty directory the writer may take
    process = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "written\n"
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
        process.stdout.close()
    assert (os.listdir(path) == []) if occupied else not path.exists()
    assert len(hidden_siblings(path)) == 1
    with pytest.raises(RuntimeError, match="has no manifest.json"):
        data.FileDataset.open(path)

    with data.DatasetWriter(path, layout()) as writer:
        writer.write_indexed_examples({"x": np.arange(6, dtype=np.float32).reshape(3, 2)})
    assert hidden_siblings(path) == []
    assert data.FileDataset.open(path).num_examples == 3


def kill_writers_of(*paths):
    """Writers of the given paths, all alive at once (each removes what gone writers left), then killed."""
    processes = [subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], stdout=subprocess.PIPE, text=True)
                 for path in paths]
    try:
        for process in processes:
            assert process.stdout.readline() == "written\n"
    finally:
        for process in processes:
            process.send_signal(signal.SIGKILL)
            process.wait()
            process.stdout.close()


def staging_left(parent):
    return sorted(name for name in os.listdir(parent) if ".writing-" in name)


def test_writers_and_opens_remove_what_killed_writers_of_any_name_left_beside_them(tmp_path):
    live = data.DatasetWriter(tmp_path / "live", layout())
    kill_writers_of(tmp_path / "a", tmp_path / "b", tmp_path / "c")
    assert len(staging_left(tmp_path)) == 4
    with data.DatasetWriter(tmp_path / "other", layout()) as writer:
        writer.write_indexed_examples({"x": np.ones((2, 2), np.float32)})
        assert [name for name in staging_left(tmp_path) if not name.startswith((".live.", ".other."))] == []
    kill_writers_of(tmp_path / "d", tmp_path / "e")
    assert data.FileDataset.open(tmp_path / "other").num_examples == 2
    # The live writer's directory is kept: its lock shows that it is in use.
    assert [name.split(".")[1] for name in staging_left(tmp_path)] == ["live"]
    live.write_indexed_examples({"x": np.ones((1, 2), np.float32)})
    live.close()
    assert staging_left(tmp_path) == [] and data.FileDataset.open(tmp_path / "live").num_examples == 1


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "dataset"
    with data.DatasetWriter(path, layout()) as writer:
        writer.write_indexed_examples({"x": np.ones((3, 2), np.float32)})
    split = tmp_path / "split.json"
    data.DatasetSplitManifest(data.FileDataset.open(path), [0, 1], validate_indices=[2]).save(str(split))
    return path, split


@pytest.mark.parametrize("damage, message", [
    (lambda text: b'{"format": "\xc3', "is not valid JSON: .*parse error"),
    (lambda text: "é".encode(), "is not valid JSON: .*parse error"),
    (lambda text: text.replace(b'"format"', "\"formé\u20ac".encode()[:-1], 1), "is not valid JSON: .*parse error"),
    (lambda text: text + b"\0ignored", "is not valid JSON: a NUL byte at offset"),
])
def test_damaged_manifest_texts_are_reported_in_valid_text(saved, damage, message):
    path, split = saved
    readers = {path / "manifest.json": lambda: data.FileDataset.open(path),
               split: lambda: data.DatasetSplitManifest.load(str(split))}
    for file, read in readers.items():
        file.write_bytes(damage(file.read_bytes()))
        with pytest.raises(RuntimeError, match=message):
            read()


# A dataset with a shard, a ragged values file and a window source; after it is opened, one file is
# cut short (as another process could) and the examples are read through a batch session or a
# snapshot. Each outcome is printed, so that a signal that ends the process shows as a missing line.
SHRUNK_FILE_READS = textwrap.dedent("""
    import os, sys
    import numpy as np
    import kavo
    from kavo import DataType, data
    from kavo._kavo import _testing
    from kavo.layers import FullyConnected, NetworkInput
    from kavo.losses import SparseCategoricalCrossEntropy
    from kavo.training import Trainer
    path, shrunk, read = sys.argv[1], sys.argv[2], sys.argv[3]
    layout = data.DatasetLayout({"x": data.TensorLayout([512]), "labels": data.TensorLayout([1], DataType.uint32)},
                                window_sources={"s": data.WindowedTensorSourceLayout([512])},
                                windowed_tensors={"w": data.WindowedTensorLayout([2, 512], "s")},
                                ragged_tensors={"r": data.RaggedTensorLayout([512])})
    with data.DatasetWriter(path, layout, examples_per_shard=64) as writer:
        writer.write_window_source("s", 1, 0, np.ones((40, 512), np.float32))
        for e in range(40):
            writer.write_indexed_example({"x": np.full(512, e, np.float32), "labels": np.array([e % 3], np.uint32),
                                          "w": data.WindowedTensorChunk(1, e % 30)},
                                         {"r": np.ones((2, 512), np.float32)})
    dataset = data.FileDataset.open(path)
    if read == "faulthandler":
        # A fault handler installed after the dataset was read once, as a program may do.
        _testing.materialize_snapshot(dataset, 1)
        import faulthandler
        faulthandler.enable()
    os.truncate(os.path.join(path, shrunk), 0)
    try:
        if read in ("snapshot", "faulthandler"):
            _testing.materialize_snapshot(dataset, 1)
        elif read == "fit":
            net = kavo.Network("n")
            x = NetworkInput(net, "x", [512], DataType.fp32).get_feature_output()
            labels = NetworkInput(net, "labels", [1], DataType.uint32).get_feature_output()
            logits = FullyConnected(net, x, 3, activation=None).get_feature_output()
            SparseCategoricalCrossEntropy(net, logits, labels, 3)
            kavo.optimizers.Sgd(network=net)
            manifest = data.DatasetSplitManifest(dataset, list(range(32)), validate_indices=list(range(32, 40)))
            Trainer(network=net, data=data.TrainingData(dataset, manifest, data.BatchPolicy(8)), stats_interval_s=1e9).fit(1)
        else:
            manifest = data.DatasetSplitManifest(dataset, list(range(40)), validate_indices=[0])
            session = _testing.open_data_session(dataset, manifest, 40, dense=["x", "w"],
                                                 ragged={"r": (128, 128, None, DataType.uint32)})
            _testing.acquire_batch(session, "train", 2**64 - 1)
        print("READ")
    except RuntimeError as error:
        print("ERROR", error)
""")


@pytest.mark.parametrize("shrunk, read", [
    (shrunk, read) for shrunk in ("records-000000.bin", "ragged-0.bin", "source-0.bin") for read in ("session", "snapshot")
] + [("records-000000.bin", "fit"), ("records-000000.bin", "faulthandler")])
def test_a_file_cut_short_after_open_is_an_error_naming_it(tmp_path, shrunk, read):
    result = subprocess.run([sys.executable, "-c", SHRUNK_FILE_READS, str(tmp_path / "d"), shrunk, read],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (result.returncode, result.stderr[-2000:])
    assert result.stdout.startswith("ERROR"), result.stdout
    assert f"the dataset file '{tmp_path / 'd' / shrunk}' shrank after it was opened" in result.stdout
