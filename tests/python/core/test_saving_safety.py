"""Saves never destroy what is not a saved network, survive being killed, and loads read only
regular files whose description is intact."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from network_helpers import cpu_tensor

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
from kavo.optimizers import Sgd

BATCH = 2


def small_network(name="safe"):
    net = kavo.Network(name)
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    NetworkOutput(net, "y", FullyConnected(net, x, 2, activation=None).get_feature_output(), DataType.fp32)
    return net


def hidden_siblings(directory):
    return sorted(name for name in os.listdir(directory.parent) if name.startswith("." + directory.name + "."))


def load(directory):
    return kavo.Network._load_from_path(str(directory), "loaded")


# ---------------------------------------------------------------- overwrite only a saved network

def notes_folder(directory):
    (directory / "src").mkdir(parents=True)
    (directory / "notes.txt").write_text("mine")
    (directory / "src" / "main.py").write_text("print('mine')")


def foreign_model_json(directory):
    directory.mkdir()
    (directory / "model.json").write_text('{"format": "somebody.else"}')
    (directory / "data.csv").write_text("1,2")


def model_json_of_garbage(directory):
    directory.mkdir()
    (directory / "model.json").write_text("not json at all")


def model_json_as_folder(directory):
    (directory / "model.json").mkdir(parents=True)


@pytest.mark.parametrize("occupy, held", [
    (notes_folder, "notes.txt, src"),
    (foreign_model_json, "data.csv, model.json"),
    (model_json_of_garbage, "model.json"),
    (model_json_as_folder, "model.json"),
])
@pytest.mark.parametrize("saver", ["network", "placed"])
def test_overwrite_refuses_a_directory_that_is_not_a_saved_network(tmp_path, occupy, held, saver):
    directory = tmp_path / "target"
    occupy(directory)
    before = sorted((path, path.read_bytes() if path.is_file() else None) for path in directory.rglob("*"))
    net = small_network()
    save = net.save if saver == "network" else net.place(BATCH).save
    with pytest.raises(RuntimeError, match=f"{directory} is not overwritten: it is not a saved Kavo network .*it holds {held}"):
        save(str(directory), overwrite=True)
    assert sorted((path, path.read_bytes() if path.is_file() else None) for path in directory.rglob("*")) == before
    assert hidden_siblings(directory) == []


def test_overwrite_replaces_a_saved_network_or_an_empty_directory(tmp_path):
    directory = tmp_path / "target"
    directory.mkdir()
    small_network("first").save(str(directory), overwrite=True)
    placed = small_network("second").place(BATCH)
    placed.save(str(directory), overwrite=True)
    assert load(directory).get_network_name() == "loaded"
    assert sorted(os.listdir(directory)) == sorted(["model.json"] + [f"tensor_{i}.bin" for i in range(2)])
    assert hidden_siblings(directory) == []


def test_key_capture_overwrites_only_a_key_capture_file(tmp_path):
    net = small_network()
    keys = tmp_path / "keys.json"
    keys.write_text("my diary")
    with pytest.raises(RuntimeError, match="is not a key capture file, and it is not overwritten"):
        net.capture_cuda_kernel_save_keys_to_file(str(keys), overwrite=True)
    assert keys.read_text() == "my diary"
    keys.write_text('{"status": "saved", "keys": []}')
    net.capture_cuda_kernel_save_keys_to_file(str(keys), overwrite=True)
    assert json.loads(keys.read_text())["status"] == "pending"
    assert oct(keys.stat().st_mode & 0o777) == "0o600"


# ---------------------------------------------------------------- interrupted saves

def test_a_save_removes_what_killed_saves_left_but_not_what_a_live_save_holds(tmp_path):
    directory = tmp_path / "m"
    small_network().save(str(directory))
    stale = [tmp_path / ".m.writing-00ab", tmp_path / ".m.replaced-ff01"]
    for sibling in stale:
        sibling.mkdir()
        (sibling / "model.json").write_text("{}")
    busy = tmp_path / ".m.writing-1234"
    busy.mkdir()
    unrelated = tmp_path / ".m.writing-notmine"
    unrelated.mkdir()
    held = os.open(busy, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        small_network().save(str(directory), overwrite=True)
        assert hidden_siblings(directory) == [".m.writing-1234", ".m.writing-notmine"]
    finally:
        os.close(held)
    small_network().save(str(directory), overwrite=True)
    assert hidden_siblings(directory) == [".m.writing-notmine"]
    load(directory)


def test_a_load_puts_back_a_network_whose_replacement_was_interrupted(tmp_path):
    # What a save on a file system without directory exchange leaves when killed between its renames.
    saved = tmp_path / "m"
    small_network().place(BATCH).save(str(saved))
    os.rename(saved, tmp_path / ".m.replaced-0123abcd")
    assert load(saved).get_network_name() == "loaded"
    assert hidden_siblings(saved) == []


KILLED_SAVER = textwrap.dedent("""
    import sys
    import kavo
    from kavo import DataType
    from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
    net = kavo.Network("killed")
    x = NetworkInput(net, "x", [64], DataType.fp32).get_feature_output()
    NetworkOutput(net, "y", FullyConnected(net, x, 256, activation=None).get_feature_output(), DataType.fp32)
    placed = net.place(2)
    print("ready", flush=True)
    while True:
        placed.save(sys.argv[1], overwrite=True)
""")


def test_saves_killed_at_any_moment_leave_a_complete_network(tmp_path):
    directory = tmp_path / "m"
    small_network().place(BATCH).save(str(directory))
    rng = np.random.default_rng(7)
    for _ in range(6):
        process = subprocess.Popen([sys.executable, "-c", KILLED_SAVER, str(directory)], stdout=subprocess.PIPE, text=True)
        assert process.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0.0, 0.05))
        process.send_signal(signal.SIGKILL)
        process.wait()
        process.stdout.close()
        load(directory).place(BATCH)
    small_network().place(BATCH).save(str(directory), overwrite=True)
    assert hidden_siblings(directory) == []


def test_split_manifest_saves_remove_temporaries_that_killed_saves_left(tmp_path):
    from kavo import data
    with data.DatasetWriter(tmp_path / "d", data.DatasetLayout({"x": data.TensorLayout([1])})) as writer:
        writer.write_indexed_examples({"x": np.zeros((3, 1), np.float32)})
    split = data.DatasetSplitManifest(data.FileDataset.open(tmp_path / "d"), [0, 1], validate_indices=[2])
    (tmp_path / ".split.json.tmp-1234567").write_text("half")
    (tmp_path / ".split.json.tmp-mine").write_text("not a temporary")
    split.save(str(tmp_path / "split.json"))
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".")) == [".split.json.tmp-mine"]


# ---------------------------------------------------------------- what a load reads

def saved_placed_network(directory):
    small_network().place(BATCH).save(str(directory))
    return json.loads((directory / "model.json").read_text())


@pytest.mark.parametrize("replace", ["model.json", "tensor_0.bin"])
def test_symbolic_links_are_refused_for_every_file_of_a_saved_network(tmp_path, replace):
    directory = tmp_path / "m"
    saved_placed_network(directory)
    outside = tmp_path / "outside"
    os.rename(directory / replace, outside)
    os.symlink(outside, directory / replace)
    with pytest.raises(RuntimeError, match=f"{replace}' is a symbolic link; files of a saved network must be regular files"):
        load(directory)


SPECIAL_FILE_LOADS = textwrap.dedent("""
    import os, sys
    import numpy as np
    import kavo
    from kavo import DataType, data
    from kavo.layers import FullyConnected, NetworkInput, NetworkOutput
    root = sys.argv[1]
    net = kavo.Network("fifo")
    x = NetworkInput(net, "x", [3], DataType.fp32).get_feature_output()
    NetworkOutput(net, "y", FullyConnected(net, x, 2, activation=None).get_feature_output(), DataType.fp32)
    with data.DatasetWriter(os.path.join(root, "d"), data.DatasetLayout({"x": data.TensorLayout([1])})) as writer:
        writer.write_indexed_examples({"x": np.zeros((3, 1), np.float32)})
    split = data.DatasetSplitManifest(data.FileDataset.open(os.path.join(root, "d")), [0, 1], validate_indices=[2])
    split.save(os.path.join(root, "split.json"))
    net.place(2).save(os.path.join(root, "m"))
    cases = {
        "model.json": (os.path.join(root, "m", "model.json"), lambda: kavo.Network._load_from_path(os.path.join(root, "m"), "n")),
        "tensor": (os.path.join(root, "m", "tensor_0.bin"), lambda: kavo.Network._load_from_path(os.path.join(root, "m"), "n")),
        "manifest": (os.path.join(root, "d", "manifest.json"), lambda: data.FileDataset.open(os.path.join(root, "d"))),
        "shard": (os.path.join(root, "d", "records-000000.bin"), lambda: data.FileDataset.open(os.path.join(root, "d"))),
        "layout": (os.path.join(root, "d", "manifest.json"), lambda: data.DatasetLayout.read_manifest(os.path.join(root, "d"))),
        "split": (os.path.join(root, "split.json"), lambda: data.DatasetSplitManifest.load(os.path.join(root, "split.json"))),
    }
    for name, (path, read) in cases.items():
        kept = path + ".kept"
        os.rename(path, kept)
        os.mkfifo(path)
        try:
            read()
            print(name, "READ")
        except RuntimeError as error:
            print(name, str(error).replace(chr(10), " "))
        os.remove(path)
        os.rename(kept, path)
""")


def test_a_fifo_in_place_of_any_file_a_load_reads_is_refused_without_blocking(tmp_path):
    result = subprocess.run([sys.executable, "-c", SPECIAL_FILE_LOADS, str(tmp_path)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    outcomes = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert set(outcomes) == {"model.json", "tensor", "manifest", "shard", "layout", "split"}
    kinds = {"model.json": "files of a saved network", "tensor": "files of a saved network", "manifest": "dataset files",
             "shard": "dataset files", "layout": "dataset files", "split": "split manifests"}
    for name, message in outcomes.items():
        assert f"is not a regular file; {kinds[name]} must be regular files" in message, (name, message)


# ---------------------------------------------------------------- the description's integrity

def edit_model(directory, edit):
    path = directory / "model.json"
    path.write_bytes(edit(path.read_bytes()))


def test_a_changed_description_is_refused_and_one_without_a_checksum_still_loads(tmp_path):
    directory = tmp_path / "m"
    net = small_network()
    Sgd(0.25, network=net)
    net.save(str(directory))
    original = (directory / "model.json").read_bytes()
    edit_model(directory, lambda text: text.replace(b"0.25", b"0.75"))
    with pytest.raises(RuntimeError, match="description_sha256 does not match its contents"):
        load(directory)
    # Reformatting keeps the description, so it keeps the checksum.
    (directory / "model.json").write_text(json.dumps(json.loads(original), indent=7, sort_keys=True))
    load(directory)
    # Files written before the checksum existed carry none and load as they did.
    model = json.loads(original)
    del model["description_sha256"]
    (directory / "model.json").write_text(json.dumps(model))
    load(directory)


@pytest.mark.parametrize("edit", [
    lambda text: text + b"\0 trailing text after a NUL",
    lambda text: text.replace(b'"format"', b'"for\0mat"', 1),
])
def test_a_nul_byte_in_the_description_is_refused(tmp_path, edit):
    directory = tmp_path / "m"
    small_network().save(str(directory))
    edit_model(directory, edit)
    with pytest.raises(RuntimeError, match="is not valid JSON .*a NUL byte at offset"):
        load(directory)


@pytest.mark.parametrize("text", ["é", '{"a": "\\u00e9', '["€', "\u20ac"])
def test_json_errors_near_non_ascii_text_keep_their_message(tmp_path, text):
    for deserialize in (kavo.training.TrainingProgram.deserialize, kavo.training.TrainingPhase.deserialize,
                        kavo.training.TrainingStep.deserialize, kavo.training.TrainingInputBinding.deserialize):
        with pytest.raises(RuntimeError, match="parse error"):
            deserialize(text)
    directory = tmp_path / "m"
    directory.mkdir(exist_ok=True)
    (directory / "model.json").write_bytes(text.encode() + b"\xff\xfe")
    with pytest.raises(RuntimeError, match="is not valid JSON"):
        load(directory)


@pytest.mark.parametrize("extents, problem", [
    ([2**63], "describes more than 1099511627776 elements"),
    ([2**30, 2**11], "describes more than 1099511627776 elements"),
    ([2**64 - 1], "describes more than"),
    ([0], "holds the extent 0; extents are integers >= 1"),
    ([-1], "holds the extent -1; extents are integers >= 1"),
    ([2.5], "holds the extent 2.5; extents are integers >= 1"),
    ([], "is not a list of extents"),
])
def test_an_impossible_shape_in_a_description_is_refused_naming_its_field(tmp_path, extents, problem):
    directory = tmp_path / "m"
    small_network().save(str(directory))
    model = json.loads((directory / "model.json").read_text())
    del model["description_sha256"]  # an edited description loads only without its checksum
    next(layer for layer in model["architecture"]["layers"] if layer["layer_type"] == "network_input")["dimensions"] = extents
    (directory / "model.json").write_text(json.dumps(model))
    with pytest.raises(RuntimeError, match=f'field "dimensions" of layer network_input {problem}'):
        load(directory)
