"""Saves replacing one directory while others load it: writer threads and writer processes save two
networks in turn with overwrite=True, reader threads and reader processes load, and every load must
give exactly one of the two networks. Ends non-zero on the first failed load or save, or when an old
version is left behind once the writers have stopped."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import kavo
from kavo import DataType
from kavo.layers import FullyConnected, NetworkInput, NetworkOutput

WIDTHS = (256, 384)


def placed_network(width):
    net = kavo.Network(f"w{width}")
    x = NetworkInput(net, "x", [64], DataType.fp32).get_feature_output()
    hidden = FullyConnected(net, x, width, activation=None).get_feature_output()
    NetworkOutput(net, "y", FullyConnected(net, hidden, 8, activation=None).get_feature_output(), DataType.fp32)
    return net.place(2)


def widths_of(network):
    layers = json.loads(network.get_architecture_json())["layers"]
    return tuple(layer["num_output_features"] for layer in layers if layer["layer_type"] == "fully_connected")


def check_load(directory):
    widths = widths_of(kavo.Network._load_from_path(directory, "loaded"))
    if widths not in {(width, 8) for width in WIDTHS}:
        raise RuntimeError(f"a load gave a network of widths {widths}")


CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, os.path.dirname(sys.argv[1]))
    import loads_during_saves as tool
    role, directory, width, stop = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    count = 0
    placed = tool.placed_network(width) if role == "writer" else None
    while not os.path.exists(stop):
        if placed is not None:
            placed.save(directory, overwrite=True)
        else:
            tool.check_load(directory)
        count += 1
    print(count)
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=2, help="writer threads and reader threads, each")
    parser.add_argument("--processes", type=int, default=2, help="writer processes and reader processes, each")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        directory = os.path.join(root, "m")
        placed_network(WIDTHS[0]).save(directory)
        stop_file = os.path.join(root, "stop")
        stop = threading.Event()
        failures, counts = [], {"save": 0, "load": 0}
        lock = threading.Lock()

        def loop(kind, step):
            while not stop.is_set():
                try:
                    step()
                except RuntimeError as error:
                    failures.append(f"{kind}: {error}")
                    stop.set()
                    return
                with lock:
                    counts[kind] += 1

        threads = []
        for i in range(arguments.threads):
            placed = placed_network(WIDTHS[i % 2])
            threads.append(threading.Thread(target=loop, args=("save", lambda p=placed: p.save(directory, overwrite=True))))
            threads.append(threading.Thread(target=loop, args=("load", lambda: check_load(directory))))
        children = [subprocess.Popen([sys.executable, "-c", CHILD, os.path.abspath(__file__), role, directory,
                                      str(WIDTHS[i % 2]), stop_file], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
                    for i in range(arguments.processes) for role in ("writer", "reader")]
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + arguments.seconds
        while time.monotonic() < deadline and not stop.is_set() and all(c.poll() is None for c in children):
            time.sleep(0.1)
        stop.set()
        open(stop_file, "w").close()
        for thread in threads:
            thread.join()
        for child, role in zip(children, ("writer", "reader") * arguments.processes):
            out, err = child.communicate(timeout=120)
            if child.returncode != 0:
                failures.append(f"{role} process: {err.strip().splitlines()[-1] if err.strip() else child.returncode}")
            else:
                counts["save" if role == "writer" else "load"] += int(out)
        check_load(directory)
        left = sorted(name for name in os.listdir(root) if name.startswith(".m."))
        print(f"{counts['save']} saves, {counts['load']} loads in {arguments.seconds:.0f} s; "
              f"{len(failures)} failures; left beside the directory: {left or 'nothing'}")
        for failure in failures[:5]:
            print("  ", failure)
        return 1 if failures or left else 0


if __name__ == "__main__":
    sys.exit(main())
