import pytest

import kavo
from kavo.random import FullPeriodRandom


def draws(generator, count):
    return [generator.get_random_number() for _ in range(count)]


def test_class_is_published_in_kavo_random():
    assert FullPeriodRandom.__module__ == "kavo.random"
    assert kavo.random.__doc__ == "Kavo random utilities"
    assert "exactly once per cycle" in FullPeriodRandom.__init__.__doc__


@pytest.mark.parametrize("period", [2, 7, 64, 1000])
def test_each_cycle_is_a_permutation(period):
    generator = FullPeriodRandom(period)
    for _ in range(3):
        assert sorted(draws(generator, period)) == list(range(period))


def test_period_one_always_gives_zero_whatever_the_seed():
    generator = FullPeriodRandom(1)
    assert draws(generator, 3) == [0, 0, 0]
    generator.reseed(5)
    assert draws(generator, 2) == [0, 0]
    generator.reseed()
    assert draws(generator, 2) == [0, 0]


def test_same_seed_same_sequence_and_chained_seeds():
    first, second = FullPeriodRandom(7), FullPeriodRandom(7, True)
    first.reseed(2024)
    second.reseed(seed_value=2024)
    assert first.get_seed() == 2024
    assert draws(first, 7) == draws(second, 7)
    assert first.get_seed() == 2024
    assert draws(first, 21) == draws(second, 21)
    assert first.get_seed() != 2024
    assert first.get_seed() == second.get_seed()


def test_reseed_mid_cycle_starts_a_new_permutation():
    generator = FullPeriodRandom(7)
    generator.reseed(1)
    draws(generator, 3)
    generator.reseed(None)
    assert sorted(draws(generator, 7)) == list(range(7))


def test_largest_seed_is_accepted():
    generator = FullPeriodRandom(10)
    generator.reseed(2**64 - 1)
    assert generator.get_seed() == 2**64 - 1
    assert sorted(draws(generator, 10)) == list(range(10))


def test_period_zero_fails_the_framework_check(raises_check):
    with raises_check("period != 0", "FullPeriodRandom"):
        FullPeriodRandom(0)


def test_oversized_period_is_refused():
    with pytest.raises(ValueError, match="^FullPeriodRandom period 4294967297 is larger than the largest "
                                         "supported period 4294967296$"):
        FullPeriodRandom(2**32 + 1)


@pytest.mark.parametrize("args", [(-1,), (2**64,), (5.0,), (None,), (5, 1), (5, None), ("5",)])
def test_wrong_argument_kinds_match_no_overload(args):
    with pytest.raises(TypeError):
        FullPeriodRandom(*args)


@pytest.mark.parametrize("seed", [-1, 2**64, 1.5, "1"])
def test_wrong_seed_kinds_match_no_overload(seed):
    with pytest.raises(TypeError):
        FullPeriodRandom(5).reseed(seed)
