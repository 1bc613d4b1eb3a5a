import hashlib
import json
import os
import pathlib

import ml_dtypes
import numpy as np
import pytest

from kavo import DataType
from kavo import data
from kavo._kavo import _testing

from data_helpers import acquire, open_session, to_numpy

N = 7
SOURCE = {5: (10, np.arange(12, dtype=np.float32).reshape(6, 2)), 9: (-2, -np.arange(8, dtype=np.float32).reshape(4, 2))}


def layout():
    return data.DatasetLayout(
        {"x": data.TensorLayout([3], DataType.bf16), "y": data.TensorLayout([1], DataType.int32)},
        window_sources={"s": data.WindowedTensorSourceLayout([2], DataType.fp32, DataType.uint64)},
        windowed_tensors={"w": data.WindowedTensorLayout([4, 2], "s", DataType.int64, data.ConstantPad(-1.5), "wm"),
                          "a": data.WindowedTensorLayout([2, 2], "s", reference_mode="affine")},
        ragged_tensors={"r": data.RaggedTensorLayout([2], DataType.int16), "q": data.RaggedWindowedTensorLayout("s")})


def expected_examples():
    """What every example holds, computed from the write arguments alone."""
    rng = np.random.default_rng(3)
    examples = []
    for e in range(N):
        key = 5 if e % 2 == 0 else 9
        start, steps = SOURCE[key]
        examples.append({
            "x": rng.normal(size=3).astype(ml_dtypes.bfloat16),
            "y": np.array([e * 11], np.int32),
            "w_key": 5 if e < 4 else 9, "w_start": 8 + e if e < 4 else -4 + (e - 4),
            "a_key": 5, "a_start": 100 + 3 * e + 1 if e < 4 else 9 + (e - 4),
            "r": rng.integers(-50, 50, size=(e % 3, 2)).astype(np.int16),
            "q_key": key, "q_start": start + e % 2, "q_length": e % 3,
        })
    return examples


def window(key, start, length, pad):
    """The window [start, start + length) over the source sequence of key, and its mask."""
    first, steps = SOURCE.get(key, (0, np.zeros((0, 2), np.float32)))
    values = np.full((length, 2), pad, np.float32)
    mask = np.zeros(length, np.float32)
    for p in range(length):
        step = start + p - first
        if 0 <= step < len(steps):
            values[p] = steps[step]
            mask[p] = 1
    return values, mask


def write_dataset(path, examples, examples_per_shard=3):
    with data.DatasetWriter(path, layout(), examples_per_shard=examples_per_shard, expected_num_examples=N,
                            preallocate=True) as writer:
        for key, (start, steps) in SOURCE.items():
            writer.write_window_source("s", key, start, steps)
        # Examples 0-3: one row segment (a starts at 100 + 3 * row + 1, outside the source: all pad;
        # w, an indexed field, gets the starts 8 + row); examples 4-6: a second segment.
        for first, count, base, stride, offset, w_key, w_base in ((0, 4, 100, 3, 1, 5, 8), (4, 3, 9, 1, 0, 9, -4)):
            rows = examples[first:first + count]
            lengths = [len(row["r"]) for row in rows]
            writer.write_affine_examples(
                count,
                {"x": np.stack([row["x"] for row in rows]), "y": np.stack([row["y"] for row in rows]),
                 "a": data.AffineWindowedTensorChunk(5, base, stride, offset),
                 "w": data.AffineWindowedTensorChunk(w_key, w_base)},
                {"r": data.RaggedBatch(np.concatenate([row["r"] for row in rows]).reshape(-1, 2),
                                       np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint64)),
                 "q": data.RaggedWindowedTensorChunk(np.array([row["q_key"] for row in rows], np.uint64),
                                                     np.array([row["q_start"] for row in rows], np.int64),
                                                     np.array([row["q_length"] for row in rows], np.uint64))})
    return path


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    examples = expected_examples()
    return write_dataset(tmp_path_factory.mktemp("files") / "dataset", examples), examples


def test_affine_layout_is_refused_for_indexed_writes(tmp_path):
    writer = data.DatasetWriter(tmp_path / "d", layout())
    row = expected_examples()[0]
    with pytest.raises(ValueError, match="windowed tensor 'a' uses affine references"):
        writer.write_indexed_example(
            {"x": row["x"], "y": row["y"], "w": data.WindowedTensorChunk(5, 0), "a": data.WindowedTensorChunk(5, 0)},
            {"r": row["r"], "q": data.RaggedWindowedTensorChunk(5, 10, 1)})


def test_schema_of_the_written_dataset(written):
    path, _ = written
    dataset = data.FileDataset.open(path)
    assert dataset.num_examples == N
    assert [(f.id, f.name, f.kind.name, f.dimensions, f.data_type) for f in dataset.schema.fields] == [
        (1, "x", "DENSE", [3], DataType.bf16), (2, "y", "DENSE", [1], DataType.int32),
        (3, "w", "WINDOWED", [4, 2], DataType.fp32), (4, "wm", "WINDOW_MASK", [4], DataType.fp32),
        (5, "a", "WINDOWED", [2, 2], DataType.fp32), (6, "r", "RAGGED", [2], DataType.int16),
        (7, "q", "RAGGED", [2], DataType.fp32)]
    assert dataset.dataset_path == str(path)
    dataset.assert_schema(dataset.schema)


def test_path_forms_open_the_same_dataset(written):
    path, _ = written
    first = data.FileDataset.open(str(path))
    assert data.FileDataset.open(pathlib.Path(path)).id == first.id
    assert data.FileDataset.open(os.fsencode(str(path))).id == first.id


def test_open_path_errors():
    with pytest.raises(ValueError) as error:
        data.FileDataset.open("")
    assert str(error.value) == "dataset_path must not be empty"
    with pytest.raises(TypeError) as error:
        data.FileDataset.open(3)
    assert str(error.value) == "dataset_path must be str, bytes, os.PathLike, or None"
    with pytest.raises(TypeError):
        data.FileDataset.open(None)


def test_batches_yield_exactly_what_was_written(written):
    path, examples = written
    dataset = data.FileDataset.open(path)
    manifest = data.DatasetSplitManifest(dataset, [6, 0, 3, 4, 1, 5, 2], validate_indices=[2])
    session = open_session(dataset, manifest, N, dense=["x", "y", "w", "wm", "a"],
                           ragged={"r": (32, 32, None, DataType.uint32), "q": (32, 32, 2, DataType.uint64)})
    batch = acquire(session, "train", 0)
    for i, e in enumerate([6, 0, 3, 4, 1, 5, 2]):
        row = examples[e]
        np.testing.assert_array_equal(batch.dense["x"][i], row["x"])
        np.testing.assert_array_equal(batch.dense["y"][i], row["y"])
        w, mask = window(row["w_key"], row["w_start"], 4, -1.5)
        np.testing.assert_array_equal(batch.dense["w"][i], w)
        np.testing.assert_array_equal(batch.dense["wm"][i], mask)
        np.testing.assert_array_equal(batch.dense["a"][i], window(row["a_key"], row["a_start"], 2, 0.0)[0])
        np.testing.assert_array_equal(batch.rows("r")[i], row["r"])
        q_steps = window(row["q_key"], row["q_start"], row["q_length"], 0.0)[0]
        np.testing.assert_array_equal(batch.rows("q")[i], q_steps)
    batch.recycle()


def test_snapshot_matches_the_batches(written):
    path, examples = written
    dataset = data.FileDataset.open(path)
    dense, ragged, count, _ = _testing.materialize_snapshot(dataset, 1)
    assert count == N
    np.testing.assert_array_equal(to_numpy(dense[2]), np.stack([row["y"] for row in examples]))
    values, offsets, total = ragged[6]
    lengths = [len(row["r"]) for row in examples]
    np.testing.assert_array_equal(to_numpy(offsets), np.concatenate([[0], np.cumsum(lengths)]))
    np.testing.assert_array_equal(to_numpy(values), np.concatenate([row["r"] for row in examples]).reshape(-1, 2))
    assert _testing.describe_dataset(dataset)["source_kind"] == 2


def test_layout_manifest_of_a_dataset_reports_its_files(written):
    path, _ = written
    read = data.DatasetLayout.read_manifest(path)
    read.validate_requested_layout_exact(layout())
    sources = read.get_window_source_specs()["s"]
    assert sources["source_filename"] == "source-0.bin" and sources["source_num_bytes"] == (6 + 4) * 8
    assert [(s["key_hex"], s["start_index"], s["end_index_exclusive"], s["num_steps"]) for s in
            sources["source_sequences"]] == [("0000000000000005", 10, 16, 6), ("0000000000000009", -2, 2, 4)]
    assert read.get_ragged_tensor_specs()["r"]["values_filename"] == "ragged-0.bin"


def test_assert_schema_names_the_difference(written):
    path, _ = written
    dataset = data.FileDataset.open(path)
    other = data.NumpyDataset({"x": np.zeros((2, 3), np.float32)})
    with pytest.raises(ValueError, match="schema does not match the expected schema: field 0 is 'x'"):
        dataset.assert_schema(other.schema)
    with pytest.raises(TypeError):
        dataset.assert_schema(None)


def test_round_trip_of_one_example_writes(tmp_path):
    dense = data.DatasetLayout({"v": data.TensorLayout([2, 2], DataType.uint8)},
                               ragged_tensors={"t": data.RaggedTensorLayout([], DataType.fp64)})
    rows = [np.arange(k, dtype=np.float64) for k in (0, 3, 1, 2)]
    with data.DatasetWriter(tmp_path / "d", dense, examples_per_shard=1) as writer:
        for k, row in enumerate(rows):
            writer.write_indexed_example({"v": np.full((2, 2), k, np.uint8)}, {"t": row})
    dataset = data.FileDataset.open(tmp_path / "d")
    manifest = data.DatasetSplitManifest(dataset, [0, 1, 2, 3], validate_indices=[3], test_indices=[1, 2])
    session = open_session(dataset, manifest, 3, dense=["v"], ragged={"t": (8, 8, None, DataType.uint32)})
    batch = acquire(session, "test")
    np.testing.assert_array_equal(batch.dense["v"][:2], [np.full((2, 2), 1), np.full((2, 2), 2)])
    assert batch.valid == 2
    assert [list(r) for r in batch.rows("t")] == [[0, 1, 2], [0], []]


def test_a_ragged_field_with_only_empty_rows_reads_back_empty(tmp_path):
    # No value of such a field is ever written, so the dataset holds no values file for it.
    layout = data.DatasetLayout({"v": data.TensorLayout([2], DataType.int32)},
                                ragged_tensors={"t": data.RaggedTensorLayout([3], DataType.int64),
                                                "u": data.RaggedTensorLayout([], DataType.fp32)})
    with data.DatasetWriter(tmp_path / "d", layout, examples_per_shard=2) as writer:
        for k in range(3):
            writer.write_indexed_example({"v": np.array([k, -k], np.int32)},
                                         {"t": np.zeros((0, 3), np.int64), "u": np.arange(k, dtype=np.float32)})
    dataset = data.FileDataset.open(tmp_path / "d")
    manifest = data.DatasetSplitManifest(dataset, [2, 0, 1], validate_indices=[0])
    session = open_session(dataset, manifest, 3, dense=["v"],
                           ragged={"t": (8, 8, None, DataType.uint32), "u": (8, 8, None, DataType.uint32)})
    batch = acquire(session, "train", 0)
    np.testing.assert_array_equal(batch.dense["v"], [[2, -2], [0, 0], [1, -1]])
    assert [len(row) for row in batch.rows("t")] == [0, 0, 0]
    assert [list(row) for row in batch.rows("u")] == [[0, 1], [], [0]]


# ---------------------------------------------------------------- damaged datasets

@pytest.fixture
def copy_of(written, tmp_path):
    import shutil

    path, _ = written
    target = tmp_path / "copy"
    shutil.copytree(path, target)
    return target


def edit_manifest(path, edit):
    manifest = json.loads((path / "manifest.json").read_text())
    edit(manifest)
    (path / "manifest.json").write_text(json.dumps(manifest))


def rehash(path, name):
    """Records the current size and checksum of one data file in the manifest."""
    content = (path / name).read_bytes()

    def edit(manifest):
        for entry in manifest["shards"] + manifest["files"]:
            if entry["file"] == name:
                entry["num_bytes"] = len(content)
                entry["sha256"] = hashlib.sha256(content).hexdigest()

    edit_manifest(path, edit)


def truncate(path, name, size):
    with open(path / name, "r+b") as file:
        file.truncate(size)


def flip_byte(path, name, offset=0):
    content = bytearray((path / name).read_bytes())
    content[offset] ^= 0xFF
    (path / name).write_bytes(bytes(content))


@pytest.mark.parametrize("damage, message", [
    (lambda p: truncate(p, "records-000000.bin", 10), "'records-000000.bin' holds 10 bytes but the manifest records"),
    (lambda p: truncate(p, "ragged-0.bin", 2), "'ragged-0.bin' holds 2 bytes"),
    (lambda p: flip_byte(p, "source-0.bin", 5), "'source-0.bin' does not match its SHA-256 checksum"),
    (lambda p: (p / "records-000001.bin").unlink(), "'records-000001.bin' cannot be read"),
    (lambda p: (p / "manifest.json").unlink(), "has no manifest.json"),
    (lambda p: (p / "manifest.json").write_text("{"), "is not valid JSON"),
    (lambda p: edit_manifest(p, lambda m: m.update(complete=False)), "complete is false"),
    (lambda p: edit_manifest(p, lambda m: m.update(version=3)), "version 3 is not supported"),
    (lambda p: edit_manifest(p, lambda m: m.update(num_examples=8)), "hold 7 examples, but the dataset has 8"),
    (lambda p: edit_manifest(p, lambda m: m["shards"][0].update(file="../escape.bin")),
     "must be a plain file name inside the dataset directory, got '../escape.bin'"),
    (lambda p: edit_manifest(p, lambda m: m["files"][0].update(file="/etc/passwd")),
     "must be a plain file name inside the dataset directory"),
    (lambda p: edit_manifest(p, lambda m: m["layout"]["window_sources"][0].update(source_num_bytes=8)),
     "reaches past the end of the source file"),
    (lambda p: edit_manifest(p, lambda m: m["affine_segments"][0].update(num_segments=1)),
     "does not match the 48 bytes the layout records"),
    (lambda p: edit_manifest(p, lambda m: m.pop("shards")), "shards is missing"),
    (lambda p: edit_manifest(p, lambda m: m["layout"]["tensors"][0].update(shape=[4])),
     "record_size_bytes does not match the layout"),
])
def test_damaged_datasets_fail_clearly(copy_of, damage, message):
    damage(copy_of)
    with pytest.raises(RuntimeError, match=message):
        data.FileDataset.open(copy_of)


def test_symbolic_links_are_refused(copy_of, tmp_path):
    outside = tmp_path / "outside.bin"
    (copy_of / "records-000002.bin").rename(outside)
    os.symlink(outside, copy_of / "records-000002.bin")
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        data.FileDataset.open(copy_of)


def test_indices_from_the_data_are_checked_when_read(copy_of):
    # The plain ragged reference of example 1 (bytes 12..28 of its record) made to point past the values.
    described = data.DatasetLayout.read_manifest(copy_of).get_ragged_tensor_specs()
    record = data.DatasetLayout.read_manifest(copy_of).get_record_size_bytes()
    content = bytearray((copy_of / "records-000000.bin").read_bytes())
    offset = record + described["r"]["reference_offset_bytes"]
    content[offset:offset + 16] = np.array([1000, 5], np.uint64).tobytes()
    (copy_of / "records-000000.bin").write_bytes(bytes(content))
    rehash(copy_of, "records-000000.bin")
    dataset = data.FileDataset.open(copy_of)
    manifest = data.DatasetSplitManifest(dataset, [0, 1], validate_indices=[0])
    session = open_session(dataset, manifest, 2, ragged={"r": (32, 32, None, DataType.uint32)})
    with pytest.raises(RuntimeError, match="example 1 ragged tensor 'r' refers to values 1000 to 1005, past the"):
        acquire(session, "train")
    acquire(session, "validate").recycle()


def test_unknown_sequence_keys_are_reported(tmp_path):
    small = data.DatasetLayout({}, window_sources={"s": data.WindowedTensorSourceLayout([])},
                               windowed_tensors={"w": data.WindowedTensorLayout([2], "s")})
    with data.DatasetWriter(tmp_path / "d", small) as writer:
        writer.write_window_source("s", 1, 0, np.ones(3, np.float32))
        writer.write_indexed_example({"w": data.WindowedTensorChunk(2, 0)})
    dataset = data.FileDataset.open(tmp_path / "d")
    session = open_session(dataset, data.DatasetSplitManifest(dataset, [0], validate_indices=[0]), 1, dense=["w"])
    with pytest.raises(RuntimeError, match="refers to key 0000000000000002, which window source 's' does not hold"):
        acquire(session, "train")
