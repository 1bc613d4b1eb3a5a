"""The examples of the documentation run as written and check what they claim."""

import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[3] / "docs"


@pytest.mark.parametrize("page", ["weights.md", "guide.md"])
def test_the_python_blocks_of_a_page_run_in_order(page):
    blocks = re.findall(r"```python\n(.*?)```", (DOCS / page).read_text(), re.S)
    assert blocks
    namespace = {"__name__": "documented_example"}
    for block in blocks:
        exec(compile(block, f"{page} example", "exec"), namespace)  # noqa: S102 - our own documentation
