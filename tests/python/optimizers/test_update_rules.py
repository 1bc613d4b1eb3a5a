"""The engine's updates against the numpy rules of reference_rules, step by step."""

import ml_dtypes
import numpy as np
import pytest

from kavo import DataType
from kavo import optimizers as opt
from kavo._kavo import _testing

import reference_rules as ref

RULES = {
    "Sgd": ref.SgdRule, "ASGD": ref.ASGDRule, "Adam": ref.AdamRule, "AdamW": ref.AdamWRule,
    "Adamax": ref.AdamaxRule, "NAdam": ref.NAdamRule, "RAdam": ref.RAdamRule, "Adagrad": ref.AdagradRule,
    "Adadelta": ref.AdadeltaRule, "Adafactor": ref.AdafactorRule, "RMSprop": ref.RMSpropRule,
    "Lamb": ref.LambRule, "Lars": ref.LarsRule, "Muon": ref.MuonRule,
}


def problem(shape, steps, seed=0):
    rng = np.random.default_rng(seed)
    w = rng.normal(size=shape).astype(np.float32)
    gradients = [rng.normal(size=shape).astype(np.float32) * (1.0 + 0.5 * k) for k in range(steps)]
    return w, gradients


def engine(optimizer, w, gradients, **options):
    return _testing.run_optimizer(optimizer, w, gradients, **options)


def expect_same_trajectory(actual, expected, initial, rtol=2e-4, atol=1e-6):
    """Each step's update (not only the parameters, which hide small errors in large values)."""
    assert len(actual) == len(expected)
    previous_actual = previous_expected = np.asarray(initial, np.float32)
    for step, (a, e) in enumerate(zip(actual, expected), start=1):
        np.testing.assert_allclose(a - previous_actual, e - previous_expected, rtol=rtol, atol=atol,
                                   err_msg=f"update {step}")
        np.testing.assert_allclose(a, e, rtol=1e-5, atol=atol, err_msg=f"parameters after step {step}")
        previous_actual, previous_expected = a, e


CASES = [
    ("Sgd", {}),
    ("Sgd", {"initial_learning_rate": 0.1, "momentum": 0.9}),
    ("Sgd", {"initial_learning_rate": 0.05, "momentum": 0.5, "nesterov_momentum": True}),
    ("ASGD", {}),
    ("ASGD", {"alpha": 0.05, "lambd": 0.01, "power": 0.5, "t0": 3.0, "weight_decay": 0.1}),
    ("ASGD", {"lambd": 0.0, "power": 0.0, "t0": 1.0}),
    ("Adam", {}),
    ("Adam", {"alpha": 0.01, "beta1": 0.8, "beta2": 0.9, "epsilon": 1e-4, "amsgrad": True}),
    ("Adam", {"beta1": 0.0, "beta2": 0.0}),
    ("AdamW", {}),
    ("AdamW", {"alpha": 0.02, "weight_decay": 0.3}),
    ("Adamax", {}),
    ("Adamax", {"alpha": 0.01, "beta1": 0.5, "beta2": 0.7}),
    ("NAdam", {}),
    ("NAdam", {"beta1": 0.95, "beta2": 0.9}),
    ("RAdam", {}),
    # With beta2 = 0.9, rho_t first reaches 5 at the sixth step: both branches run.
    ("RAdam", {"alpha": 0.01, "beta2": 0.9}),
    ("Adagrad", {}),
    ("Adagrad", {"alpha": 0.5, "epsilon": 1e-3}),
    ("Adadelta", {}),
    ("Adadelta", {"alpha": 0.5, "rho": 0.5, "epsilon": 1e-3}),
    ("RMSprop", {}),
    ("RMSprop", {"alpha": 0.01, "rho": 0.0}),
    ("Adafactor", {}),
    ("Adafactor", {"alpha": 0.01, "beta2": 0.8, "weight_decay": 0.1}),
    ("Adafactor", {"factor_second_moment": False, "epsilon": 1e-3}),
    ("Lamb", {}),
    ("Lamb", {"alpha": 0.01, "weight_decay": 0.0, "trust_ratio_epsilon": 1e-2}),
    ("Lars", {}),
    ("Lars", {"alpha": 0.1, "momentum": 0.5, "weight_decay": 0.01, "trust_coefficient": 0.02, "nesterov_momentum": True}),
    ("Muon", {}),
    ("Muon", {"alpha": 0.05, "beta": 0.5, "weight_decay": 0.1, "nesterov": False, "num_iterations": 3}),
]

# Muon's own rule covers matrices; its other parameters go to the fallback (tested below).
DENSE_CASES = [(name, settings, shape) for name, settings in CASES for shape in [(7,), (3, 5), (2, 3, 4)]
               if name != "Muon" or len(shape) == 2]


@pytest.mark.parametrize("name, settings, shape", DENSE_CASES)
def test_dense_updates_follow_the_published_rule(name, settings, shape):
    w, gradients = problem(shape, steps=6, seed=len(shape))
    result = engine(getattr(opt, name)(**settings), w, gradients)
    expected, state = ref.run(RULES[name](**settings), w, gradients)
    tolerance = {"rtol": 2e-3, "atol": 2e-6} if name == "Muon" else {}
    expect_same_trajectory(result["parameters"], expected, w, **tolerance)
    assert sorted(result["state"]) == sorted(state)
    for key in state:
        np.testing.assert_allclose(result["state"][key], state[key], rtol=1e-4, atol=1e-6, err_msg=key)
    assert result["update_count"] == 6


@pytest.mark.parametrize("name, settings", [
    ("Adam", {"amsgrad": True}), ("Adafactor", {}), ("Lamb", {}), ("Lars", {"weight_decay": 0.01}),
    ("Sgd", {"momentum": 0.9}), ("RMSprop", {}),
])
def test_large_parameters_split_across_threads_give_the_same_result(name, settings):
    # 130 x 170 elements make many tiles, so partial sums and rows are shared out by the pool.
    w, gradients = problem((130, 170), steps=3, seed=7)
    result = engine(getattr(opt, name)(**settings), w, gradients)
    expected, _ = ref.run(RULES[name](**settings), w, gradients)
    expect_same_trajectory(result["parameters"], expected, w)


@pytest.mark.parametrize("shape", [(6, 3), (3, 6), (4, 4)])
@pytest.mark.parametrize("transpose", [True, False])
def test_muon_orthogonalizes_tall_wide_and_square_matrices(shape, transpose):
    # Iterating the transpose of a tall matrix gives the same update as iterating the matrix.
    w, gradients = problem(shape, steps=3, seed=3)
    result = engine(opt.Muon(transpose_tall_matrices=transpose, alpha=0.1), w, gradients)
    expected, _ = ref.run(ref.MuonRule(alpha=0.1), w, gradients)
    expect_same_trajectory(result["parameters"], expected, w, rtol=2e-3, atol=2e-6)


def test_muon_update_is_close_to_orthogonal():
    w = np.zeros((8, 8), np.float32)
    g = np.random.default_rng(5).normal(size=(8, 8)).astype(np.float32)
    step = -engine(opt.Muon(alpha=1.0, weight_decay=0.0, nesterov=False), w, [g])["parameters"][0]
    singular_values = np.linalg.svd(step, compute_uv=False)
    # The quintic of the default coefficients maps every singular value into roughly [0.7, 1.2].
    assert singular_values.min() > 0.6 and singular_values.max() < 1.3


@pytest.mark.parametrize("fallback, rule", [
    (None, ref.AdamWRule()),
    (opt.Sgd(initial_learning_rate=0.1, momentum=0.9), ref.SgdRule(initial_learning_rate=0.1, momentum=0.9)),
])
@pytest.mark.parametrize("shape", [(9,), (2, 3, 2)])
def test_muon_hands_other_parameters_to_its_fallback(fallback, rule, shape):
    w, gradients = problem(shape, steps=4)
    result = engine(opt.Muon(fallback_optimizer=fallback), w, gradients)
    expected, state = ref.run(rule, w, gradients)
    expect_same_trajectory(result["parameters"], expected, w)
    assert sorted(result["state"]) == sorted("fallback." + key for key in state)


def test_sgd_decay_follows_the_epoch_and_multipliers_scale_every_rate():
    w, gradients = problem((4, 3), steps=5)
    epochs, multipliers = [0, 0, 1, 2, 5], [1.0, 0.5, 2.0, 0.0, 1.5]
    settings = {"initial_learning_rate": 0.1, "decay": 0.2, "momentum": 0.7}
    result = engine(opt.Sgd(**settings), w, gradients, epochs=epochs, multipliers=multipliers)
    expected, _ = ref.run(ref.SgdRule(**settings), w, gradients, epochs=epochs, multipliers=multipliers)
    expect_same_trajectory(result["parameters"], expected, w)

    adam = engine(opt.Adam(alpha=0.01), w, gradients, multipliers=multipliers)
    expected, _ = ref.run(ref.AdamRule(alpha=0.01), w, gradients, multipliers=multipliers)
    expect_same_trajectory(adam["parameters"], expected, w)


def test_sgd_nesterov_projects_the_parameter_for_training_only():
    w, gradients = problem((5,), steps=3)
    result = engine(opt.Sgd(initial_learning_rate=0.1, momentum=0.9, nesterov_momentum=True), w, gradients)
    rule = ref.SgdRule(initial_learning_rate=0.1, momentum=0.9, nesterov_momentum=True)
    expected, state = ref.run(rule, w, gradients)
    np.testing.assert_allclose(result["projected"], rule.projection(expected[-1], state), rtol=1e-6)
    assert engine(opt.Sgd(momentum=0.9), w, gradients)["projected"] is None


@pytest.mark.parametrize("data_type, storage", [(DataType.fp16, np.float16), (DataType.bf16, ml_dtypes.bfloat16)])
@pytest.mark.parametrize("name, settings", [("Adam", {"alpha": 0.05}), ("Lamb", {"alpha": 0.05}),
                                            ("Adafactor", {"alpha": 0.05}), ("Muon", {"alpha": 0.05})])
def test_narrow_parameters_compute_in_fp32_and_round_once_per_step(data_type, storage, name, settings):
    w, gradients = problem((6, 5), steps=4)
    gradients = [g.astype(storage).astype(np.float32) for g in gradients]
    result = engine(getattr(opt, name)(**settings), w, gradients, data_type=data_type, gradient_data_type=data_type)
    expected, _ = ref.run(RULES[name](**settings), w, gradients, round_to=storage)
    # One unit in the last place of the storage type, where rounding of nearly equal values may differ.
    ulp = float(np.finfo(storage).eps)
    for step, (a, e) in enumerate(zip(result["parameters"], expected), start=1):
        assert np.all(np.abs(a - e) <= ulp * np.maximum(np.abs(e), 1e-3)), f"after step {step}"
    assert all(array.dtype == np.float32 for array in result["state"].values())


@pytest.mark.parametrize("name, settings", [
    ("Sgd", {"momentum": 0.9}), ("Adam", {}), ("AdamW", {"weight_decay": 0.1}), ("Adamax", {}), ("NAdam", {}),
    ("RAdam", {"beta2": 0.6}), ("Adagrad", {}), ("Adadelta", {}), ("RMSprop", {}), ("Adafactor", {}),
])
def test_sparse_row_updates_touch_only_the_given_rows(name, settings):
    # Row 1 appears twice in the second step: its gradients are summed into one update.
    rng = np.random.default_rng(11)
    table = rng.normal(size=(6, 4)).astype(np.float32)
    rows = [[0, 3], [1, 4, 1], [3]]
    row_gradients = [rng.normal(size=(len(r), 4)).astype(np.float32) for r in rows]
    result = engine(getattr(opt, name)(**settings), table, row_gradients, sparse_rows=rows)

    rule_settings = dict(settings, sparse=True) if name == "Adafactor" else settings
    rule = RULES[name](**rule_settings)
    w = table.copy()
    state = rule.init((6, 4))
    for t, (indices, g) in enumerate(zip(rows, row_gradients), start=1):
        touched = sorted(set(indices))
        summed = np.zeros((len(touched), 4), np.float32)
        for index, row in zip(indices, g):
            summed[touched.index(index)] += row
        sub_state = {key: value[touched] for key, value in state.items()}
        w[touched] = rule.step(w[touched], summed, sub_state, t, 0, 1.0)
        for key in state:
            state[key][touched] = sub_state[key]
        np.testing.assert_allclose(result["parameters"][t - 1], w, rtol=3e-5, atol=3e-7, err_msg=f"step {t}")
    np.testing.assert_array_equal(result["parameters"][-1][[2, 5]], table[[2, 5]])


def test_muon_sends_sparse_rows_to_its_fallback():
    table, _ = problem((5, 3), steps=0)
    g = np.ones((2, 3), np.float32)
    result = engine(opt.Muon(fallback_optimizer=opt.Adagrad(alpha=0.1)), table, [g], sparse_rows=[[4, 0]])
    expected = table.copy()
    expected[[0, 4]] -= np.float32(0.1) * g / (np.sqrt(g * g) + np.float32(1e-7))
    np.testing.assert_allclose(result["parameters"][0], expected, rtol=1e-6)


@pytest.mark.parametrize("name, reason", [
    ("Lamb", "LAMB needs layer-wide norms and sparse-row updates see only the touched rows"),
    ("Lars", "LARS needs layer-wide norms and sparse-row updates see only the touched rows"),
    ("ASGD", "the averaged tensor is full-weight state and untouched rows would become stale"),
])
def test_optimizers_without_sparse_row_updates_refuse_them(name, reason):
    with pytest.raises(ValueError, match=f"^{name} does not support sparse-row updates: {reason}$"):
        engine(getattr(opt, name)(), np.zeros((3, 2), np.float32), [np.ones((1, 2), np.float32)], sparse_rows=[[0]])


@pytest.mark.parametrize("name", ["Lamb", "Lars"])
def test_trust_ratio_is_one_for_vectors_and_for_zero_weights(name):
    # A zero matrix still moves (the ratio would otherwise be 0 forever), as does any bias vector.
    for shape in [(4,), (2, 3)]:
        w = np.zeros(shape, np.float32)
        gradients = [np.full(shape, 0.5, np.float32), np.linspace(-1, 1, int(np.prod(shape)), dtype=np.float32).reshape(shape)]
        result = engine(getattr(opt, name)(), w, gradients)
        expected, _ = ref.run(RULES[name](), w, gradients)
        expect_same_trajectory(result["parameters"], expected, w)
        assert np.any(result["parameters"][0] != 0)


def test_asgd_starts_averaging_at_t0():
    w, gradients = problem((3, 2), steps=6)
    result = engine(opt.ASGD(alpha=0.1, t0=4.0), w, gradients)
    np.testing.assert_allclose(result["state"]["averaged"], np.mean(result["parameters"][3:], axis=0), rtol=1e-5)
    early = engine(opt.ASGD(alpha=0.1, t0=7.0), w, gradients)
    np.testing.assert_array_equal(early["state"]["averaged"], np.zeros((3, 2), np.float32))


def test_reset_starts_the_optimizer_over():
    w, gradients = problem((4,), steps=4)
    result = engine(opt.Adam(alpha=0.1), w, gradients, reset_before_step=2)
    first, _ = ref.run(ref.AdamRule(alpha=0.1), w, gradients[:2])
    second, _ = ref.run(ref.AdamRule(alpha=0.1), first[-1], gradients[2:])
    expect_same_trajectory(result["parameters"], first + second, w)
    assert result["update_count"] == 2


@pytest.mark.parametrize("options, message", [
    ({"gradients": [np.ones((3, 2), np.float32)]},
     "^Adam step: gradient dimensions \\[3 2\\] differ from parameter dimensions \\[2 3\\]$"),
    ({"data_type": DataType.fp64},
     "^Adam state: parameter data type fp64 is not supported \\(fp32, fp16 or bf16\\)$"),
    ({"gradient_data_type": DataType.int32},
     "^Adam step: gradient data type int32 is not supported \\(fp32, fp16 or bf16\\)$"),
    ({"multipliers": [float("nan")]},
     "^Adam step: the learning rate multiplier must be finite and >= 0, got nan$"),
    ({"multipliers": [-1.0]},
     "^Adam step: the learning rate multiplier must be finite and >= 0, got -1.000000$"),
    ({"sparse_rows": [[0, 2]], "gradients": [np.ones((2, 3), np.float32)]},
     "^Adam sparse-row step: row index 2 is out of range for a parameter of 2 rows$"),
    ({"sparse_rows": [[0]], "gradients": [np.ones((1, 2), np.float32)]},
     "^Adam sparse-row step: row gradient dimensions \\[1 2\\] do not match 1 rows of a parameter of dimensions \\[2 3\\]$"),
])
def test_bad_update_input_is_refused_and_changes_nothing(options, message):
    arguments = {"gradients": [np.ones((2, 3), np.float32)]}
    arguments.update(options)
    with pytest.raises(ValueError, match=message):
        engine(opt.Adam(), np.zeros((2, 3), np.float32), **arguments)
