"""KAVO_SIMD: every SIMD path this CPU has, forced in a fresh process, runs the numeric tests of
each vectorised kernel family (fused elementwise ops and vector math, reductions, softmax,
normalisation, optimizer updates, element conversions, matrix products with their epilogues,
attention tiles, edge lengths and unaligned views) against their numpy references, each probed kernel
family reporting the target its dispatched copy was compiled for; bad values and
paths the CPU lacks."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[2]
PATHS = ["baseline", "avx2", "avx512"]
FAMILY_TESTS = [
    "physical/simd/test_vector_math.py",
    "physical/simd/test_simd_edges.py",
    "physical/expressions/test_expression_elementwise.py",
    "physical/expressions/test_mixed_lane_stages.py",
    "physical/expressions/test_int32_bool_runs.py",
    "physical/expressions/test_expression_reductions_scans_shapes.py",
    "physical/tensors/test_element_conversion.py",
    "physical/simd/test_simd_conversions.py",
    "physical/simd/test_simd_double_lanes.py",
    "layers/test_normalization_layers.py",
    "layers/test_batch_normalization_inference.py",
    "layers/test_layer_norm_training_step.py",
    "physical/tensors/test_tensor_copies.py",
    "physical/expressions/test_matmul_epilogues.py",
    "physical/expressions/test_convolution_paths.py",
    "physical/expressions/test_convolution_lanes.py",
    "physical/expressions/test_convolution_epilogue_steps.py",
    "physical/layer_chains/test_merged_inference_chains.py",
    "physical/expressions/test_convolution_training_gradients.py",
    "layers/test_max_pooling_two_by_two.py",
    "physical/expressions/test_matmul_routes.py",
    "optimizers/test_update_rules.py",
    "physical/attention/test_attention_tiles.py",
    "physical/attention/test_attention_nan.py",
    "physical/simd/test_denormals.py",
]
PROBE = "import kavo; print(kavo._kavo._testing.simd_path())"
# Each probed kernel family's dispatched copy names the target it was compiled for, before and after
# the family tests run in the same process: the path that ran, not the setting read back.
RUN_FAMILIES = """
import json, sys, pytest, kavo
targets = kavo._kavo._testing.simd_kernel_targets
before = targets()
code = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]])
print("TARGETS " + json.dumps([before, targets()]))
sys.exit(int(code))
"""
# The Highway targets each path compiles to.
TARGET_NAMES = {"baseline": {"SSE4"}, "avx2": {"AVX2"}, "avx512": {"AVX3", "AVX3_DL"}}


def cpu_paths():
    """The paths this CPU can run, read from its feature flags (not from kavo)."""
    flags = set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    paths = ["baseline"]
    if {"avx2", "fma", "bmi2"} <= flags:
        paths.append("avx2")
        if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
            paths.append("avx512")
    return paths


def run_python(args, simd=None, timeout=600):
    env = dict(os.environ)
    env.pop("KAVO_SIMD", None)
    if simd is not None:
        env["KAVO_SIMD"] = simd
    return subprocess.run([sys.executable, *args], env=env, cwd=TESTS, capture_output=True, text=True, timeout=timeout)


def active_path(simd):
    probe = run_python(["-c", PROBE], simd)
    assert probe.returncode == 0, probe.stderr
    return probe.stdout.strip(), probe.stderr


@pytest.mark.parametrize("path", PATHS)
def test_kernel_families_match_numpy_on_each_path(path):
    if path not in cpu_paths():
        pytest.skip(f"this CPU has no {path} path (its flags lack the instructions; it runs {cpu_paths()[-1]})")
    result = run_python(["-c", RUN_FAMILIES, *FAMILY_TESTS], path, timeout=1200)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]
    reported = [line for line in result.stdout.splitlines() if line.startswith("TARGETS ")]
    assert len(reported) == 1, result.stdout[-2000:]
    for targets in json.loads(reported[0][len("TARGETS "):]):
        assert set(targets) == {"dispatch", "fused_f32", "fused_f64", "attention", "rows", "products", "matrix_vector",
                                "convolution", "convolution_lanes", "convolution_epilogue",
                                "filter_gradient", "pooling"}
        for family, name in targets.items():
            assert name in TARGET_NAMES[path], f"{family} ran {name} under KAVO_SIMD={path}"


def test_default_is_the_best_path_and_names_it():
    active, stderr = active_path(None)
    assert active == cpu_paths()[-1]
    assert stderr == ""
    # Asking for the path the CPU already runs changes nothing and says nothing.
    assert active_path(active) == (active, "")


def test_unknown_path_fails_the_import_naming_the_choices():
    result = run_python(["-c", "import kavo"], "sse9")
    assert result.returncode != 0
    assert "KAVO_SIMD='sse9' is not a SIMD path: choose baseline, avx2 or avx512." in result.stderr


def test_a_path_the_cpu_lacks_falls_back_and_says_so_once():
    best = cpu_paths()[-1]
    if best == "avx512":
        pytest.skip("this CPU has every path")
    # Work on the pool and on streams after the import must not repeat the notice.
    code = PROBE + "; import numpy as np; from kavo.physical import Expression as E; " \
        "import expression_helpers as h; h.evaluate_one(E.tanh(E.input('x')), {'x': np.ones(100000)})"
    result = run_python(["-c", code.replace("import kavo;", "import sys; sys.path.insert(0, 'physical'); import kavo;")],
                        "avx512")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == best
    assert result.stderr == f"kavo: KAVO_SIMD=avx512 asks for a path this CPU lacks; using {best}.\n"
