"""What a user's `pip install .` builds."""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


def cmake_defines(config_settings):
    reader = pytest.importorskip("scikit_build_core.settings.skbuild_read_settings")
    return reader.SettingsReader.from_file(ROOT / "pyproject.toml", config_settings).settings.cmake.define


def test_a_plain_install_leaves_the_engine_tests_out_and_the_setup_option_turns_them_on():
    assert cmake_defines({}).get("KAVO_ENGINE_TESTS") == "OFF"
    assert cmake_defines({"cmake.define.KAVO_ENGINE_TESTS": "ON"})["KAVO_ENGINE_TESTS"] == "ON"
    assert "--config-settings=cmake.define.KAVO_ENGINE_TESTS=" in (ROOT / "scripts" / "setup").read_text()
