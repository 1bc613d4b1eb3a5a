"""The installed package carries type stubs for every public module and the py.typed marker, and
the stubs match the extension that is installed beside them."""

import ast
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import kavo

ROOT = pathlib.Path(__file__).resolve().parents[3]
GENERATOR = ROOT / "bindings" / "python" / "generate_stubs.py"
PACKAGE = pathlib.Path(kavo.__file__).parent


def generator():
    module_location = importlib.util.spec_from_file_location("generate_stubs", GENERATOR)
    module = importlib.util.module_from_spec(module_location)
    module_location.loader.exec_module(module)
    return module


def test_every_public_module_has_a_stub_and_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()
    names = generator().public_modules()
    assert {"kavo", "kavo.layers", "kavo.training", "kavo.data", "kavo.losses.classification"} <= set(names)
    for name in names:
        stub = PACKAGE.parent / generator().stub_path(name, names)
        assert stub.is_file(), name
        ast.parse(stub.read_text(), str(stub))


def test_the_stubs_give_the_signatures():
    layers = (PACKAGE / "layers.pyi").read_text()
    assert "class FullyConnected(TrainableLayer):" in layers
    assert "num_output_features: int" in layers
    top = (PACKAGE / "__init__.pyi").read_text()
    assert "def place(self, batch_size: int, inference_only: bool = False" in top
    assert "from kavo._kavo" not in top


def test_the_installed_stubs_match_the_installed_extension():
    done = subprocess.run([sys.executable, str(GENERATOR), str(PACKAGE.parent), "--check"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_type_checker_reads_the_signatures_from_the_stubs(tmp_path):
    """Wrong argument types are found without running the program; the examples check clean."""
    api = pytest.importorskip("mypy.api")
    program = tmp_path / "wrong.py"
    program.write_text(
        "import kavo\n"
        "from kavo import DataType\n"
        "from kavo.layers import FullyConnected, NetworkInput\n"
        "net = kavo.Network('n')\n"
        "x = NetworkInput(net, 'x', [3], DataType.fp32).get_feature_output()\n"
        "FullyConnected(net, x, 'three')\n"
        "net.place(batch_size='4')\n"
        "kavo.training.Trainer(network=net, stats_interval_s='x')\n")
    report, _, status = api.run(["--no-incremental", "--cache-dir", str(tmp_path / "cache"), str(program)])
    assert status == 1
    assert [line.split(": error: ")[1] for line in report.splitlines() if ": error: " in line] == [
        'Argument 3 to "FullyConnected" has incompatible type "str"; expected "int"  [arg-type]',
        'Argument "batch_size" to "place" of "Network" has incompatible type "str"; expected "int"  [arg-type]',
        'Argument "stats_interval_s" to "Trainer" has incompatible type "str"; expected "float"  [arg-type]']
    examples = sorted(str(path) for path in (ROOT / "examples").glob("*.py"))
    report, _, status = api.run(["--no-incremental", "--ignore-missing-imports", "--cache-dir", str(tmp_path / "cache"),
                                 *examples])
    assert status == 0, report
