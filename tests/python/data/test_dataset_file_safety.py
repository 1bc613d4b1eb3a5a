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
