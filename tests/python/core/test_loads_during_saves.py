"""A load that overlaps saves replacing the same directory reads one complete network: the old one
or a new one, never files of two versions, never files removed under it."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kavo

SECONDS = 3.0
# Two networks told apart by their output width; their tensors are large enough that a save and
# a load take long enough to overlap often.
WIDTHS = (256, 384)

NETWORK_SOURCE = textwrap.dedent("""
    import kavo
    from kavo import DataType
    from kavo.layers import FullyConnected, NetworkInput, NetworkOutput

    def placed_network(width):
        net = kavo.Network(f"w{width}")
        x = NetworkInput(net, "x", [64], DataType.fp32).get_feature_output()
        hidden = FullyConnected(net, x, width, activation=None).get_feature_output()
        NetworkOutput(net, "y", FullyConnected(net, hidden, 8, activation=None).get_feature_output(), DataType.fp32)
        return net.place(2)
""")
exec(NETWORK_SOURCE)

WRITER = NETWORK_SOURCE + textwrap.dedent("""
    import os, sys
    placed = placed_network(int(sys.argv[2]))
    print("ready", flush=True)
    while not os.path.exists(sys.argv[3]):
        placed.save(sys.argv[1], overwrite=True)
""")


def widths_of(network):
    layers = json.loads(network.get_architecture_json())["layers"]
    return tuple(layer["num_output_features"] for layer in layers if layer["layer_type"] == "fully_connected")


def load_while(directory, writers_running):
    """Loads until the time is up; returns the number of loads and what went wrong."""
    loads, problems = 0, []
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline and writers_running():
        try:
            widths = widths_of(kavo.Network._load_from_path(str(directory), "loaded"))
            if widths not in {(width, 8) for width in WIDTHS}:
                problems.append(f"a network of widths {widths}")
        except RuntimeError as error:
            problems.append(str(error))
        loads += 1
    return loads, problems


def hidden_siblings(directory):
    return sorted(name for name in os.listdir(directory.parent) if name.startswith("." + directory.name + "."))


def test_loads_overlapping_saves_of_two_threads_read_one_complete_network(tmp_path):
    directory = tmp_path / "m"
    placed = [placed_network(width) for width in WIDTHS]
    placed[0].save(str(directory))
    stop = threading.Event()
    failures = []

    def write(network):
        while not stop.is_set():
            try:
                network.save(str(directory), overwrite=True)
            except RuntimeError as error:
                failures.append(str(error))
                return

    writers = [threading.Thread(target=write, args=(network,)) for network in placed]
    for writer in writers:
        writer.start()
    try:
        loads, problems = load_while(directory, lambda: all(writer.is_alive() for writer in writers))
    finally:
        stop.set()
        for writer in writers:
            writer.join()
    assert failures == []
    assert problems[:3] == [] and loads > 20, (len(problems), loads)
    # Old versions a load held were left for later; the next save removes them.
    placed[1].save(str(directory), overwrite=True)
    assert hidden_siblings(directory) == []
    assert widths_of(kavo.Network._load_from_path(str(directory), "last")) == (WIDTHS[1], 8)


def test_loads_overlapping_saves_of_two_processes_read_one_complete_network(tmp_path):
    directory = tmp_path / "m"
    placed_network(WIDTHS[0]).save(str(directory))
    stop_file = tmp_path / "stop"
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(directory), str(width), str(stop_file)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for width in WIDTHS]
    try:
        for writer in writers:
            assert writer.stdout.readline() == "ready\n", writer.stderr.read()
        loads, problems = load_while(directory, lambda: all(writer.poll() is None for writer in writers))
    finally:
        stop_file.write_text("")
        outcomes = [writer.communicate(timeout=60) for writer in writers]
    assert [writer.returncode for writer in writers] == [0, 0], [stderr for _, stderr in outcomes]
    assert problems[:3] == [] and loads > 20, (len(problems), loads)
    kavo.Network._load_from_path(str(directory), "last")
    assert hidden_siblings(directory) == []
