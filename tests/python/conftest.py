import re

import pytest

import kavo

# "Kavo check failed: <expr> at <file>:<line> in <function>(). Kavo version 0.0.35 (<build>)"
FAILURE_SUFFIX = r" at (?P<file>[^\s:]+):(?P<line>\d+) in (?P<function>\w+)\(\)\. Kavo version 0\.0\.35 \((?P<build>[^)]*)\)$"


def check_failure_pattern(expression, function=None):
    pattern = "^Kavo check failed: " + re.escape(expression) + FAILURE_SUFFIX
    if function is not None:
        pattern = pattern.replace(r"(?P<function>\w+)", re.escape(function))
    return pattern


@pytest.fixture
def raises_check():
    """pytest.raises for a failed framework check on `expression`, inside `function` when given."""

    def expect(expression, function=None):
        return pytest.raises(RuntimeError, match=check_failure_pattern(expression, function))

    return expect


@pytest.fixture
def build_id():
    return kavo.__git_version__
