"""Writes the type stubs of the kavo package: one .pyi per public module (kavo, kavo.layers,
kavo.losses.classification, ...) made by nanobind's stub generator from the compiled extension,
and the py.typed marker.

    python generate_stubs.py OUTPUT_DIRECTORY [--check]

OUTPUT_DIRECTORY receives kavo/__init__.pyi, kavo/layers.pyi, ... With --check nothing is
written: the stubs the extension gives now are compared with those in OUTPUT_DIRECTORY (an
installed package, for instance) and every difference is reported (exit status 1).

The extension's sub-modules are named kavo._kavo.<name> while their classes say they live in
kavo.<name> (the package publishes them there): each module is given its public name while its
stub is made, so that the stub defines the classes instead of importing them from themselves.
"""

import argparse
import ast
import difflib
import pathlib
import re
import sys

from nanobind.stubgen import StubGen

MARKER = "py.typed"
# The package beside this file is the source, without its extension: kavo is imported from the
# import path the caller gives (an installed package, or a build's staging directory).
HERE = pathlib.Path(__file__).resolve().parent
sys.path[:] = [entry for entry in sys.path if pathlib.Path(entry or ".").resolve() != HERE]


def split_parameters(text):
    """The top-level comma-separated pieces of a parameter list."""
    pieces, depth, quote, start = [], 0, None, 0
    for i, character in enumerate(text):
        if quote:
            quote = None if character == quote else quote
        elif character in "'\"":
            quote = character
        elif character in "([{":
            depth += 1
        elif character in ")]}":
            depth -= 1
        elif character == "," and depth == 0:
            pieces.append(text[start:i])
            start = i + 1
    pieces.append(text[start:])
    return [piece.strip() for piece in pieces]


def after_defaults_optional(line):
    """A binding may give a parameter a default and the next none (callers then pass the later one by
    keyword); Python's syntax has no such signature, so the later parameters are shown optional."""
    head, _, rest = line.partition("(")
    parameters, _, tail = rest.rpartition(") ->")
    pieces, defaulted = split_parameters(parameters), False
    for i, piece in enumerate(pieces):
        if piece.startswith("*") or piece == "/":
            break
        if "=" in piece:
            defaulted = True
        elif defaulted:
            pieces[i] = piece + " = ..."
    return f"{head}({', '.join(pieces)}) ->{tail}"


def valid_signatures(text):
    lines = text.splitlines(True)
    for number, line in enumerate(lines):
        if line.lstrip().startswith("def "):
            try:
                ast.parse(line.strip())
            except SyntaxError:
                lines[number] = after_defaults_optional(line)
    return "".join(lines)


class PublicStubGen(StubGen):
    """Functions of the extension's top level (version, git_version) say they live in kavo._kavo:
    in the stub of kavo they are the package's own."""

    def put_function(self, fn, name=None, parent=None):
        if parent is self.module and self.module.__name__ == "kavo" and getattr(fn, "__module__", None) == "kavo._kavo":
            self.module.__name__ = "kavo._kavo"
            try:
                return super().put_function(fn, name, parent)
            finally:
                self.module.__name__ = "kavo"
        return super().put_function(fn, name, parent)


def public_modules():
    import kavo  # noqa: F401  (publishes kavo.layers, kavo.data, ... in sys.modules)

    return {name: module for name, module in sorted(sys.modules.items())
            if name == "kavo" or (name.startswith("kavo.") and not name.startswith("kavo._"))}


def stub_path(name, names):
    parts = name.split(".")
    if any(other.startswith(name + ".") for other in names):
        return pathlib.Path(*parts, "__init__.pyi")
    return pathlib.Path(*parts[:-1], parts[-1] + ".pyi")


def generate():
    """{relative path: stub text} for every public module."""
    modules = public_modules()
    original_names = {name: module.__name__ for name, module in modules.items()}
    try:
        for name, module in modules.items():
            module.__name__ = name
        stubs = {}
        for name, module in modules.items():
            path = stub_path(name, modules)
            generator = PublicStubGen(module=module, quiet=True, output_file=pathlib.Path("/stubs") / path)
            generator.put(module)
            # The build identifier changes with every commit: the stub gives its type only.
            stubs[path] = valid_signatures(re.sub(r"^(__git_version__: str) = .*$", r"\1", generator.get(), flags=re.M))
        stubs[pathlib.Path("kavo", MARKER)] = ""
        return stubs
    finally:
        for name, module in modules.items():
            module.__name__ = original_names[name]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output_directory", type=pathlib.Path)
    parser.add_argument("--check", action="store_true", help="compare with the stubs there instead of writing")
    options = parser.parse_args()
    stubs = generate()
    if options.check:
        differences = []
        for path, text in stubs.items():
            target = options.output_directory / path
            if not target.is_file():
                differences.append(f"{target}: missing\n")
                continue
            differences.extend(difflib.unified_diff(target.read_text().splitlines(True), text.splitlines(True),
                                                    str(target), f"{path} (from the extension)"))
        written = {options.output_directory / path for path in stubs}
        for stale in sorted((options.output_directory / "kavo").rglob("*.pyi")):
            if stale not in written:
                differences.append(f"{stale}: no module of the extension has this stub\n")
        sys.stdout.writelines(differences)
        sys.exit(1 if differences else 0)
    for path, text in stubs.items():
        target = options.output_directory / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)


if __name__ == "__main__":
    main()
