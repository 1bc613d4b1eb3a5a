import pytest

from kavo.physical import MachineEvaluator
import kavo.physical as physical

Ranking = MachineEvaluator.GpuConnectionRanking


@pytest.fixture
def evaluator():
    return MachineEvaluator.instance()


def test_singleton_and_nesting(evaluator):
    assert MachineEvaluator.instance() is evaluator
    assert not hasattr(physical, "GpuConnectionRanking")
    assert Ranking.__qualname__ == "MachineEvaluator.GpuConnectionRanking"
    assert Ranking.__module__ == MachineEvaluator.__module__ == "kavo.physical"
    with pytest.raises(TypeError):
        MachineEvaluator()


def test_ranking_value_type():
    ranking = Ranking()
    assert repr(ranking) == "GpuConnectionRanking(peer_gpu_num=0, is_peer_to_peer_supported=False, peer_to_peer_speed_ranking=0)"
    ranking.peer_gpu_num = 3
    ranking.is_peer_to_peer_supported = True
    ranking.peer_to_peer_speed_ranking = -2
    assert repr(ranking) == "GpuConnectionRanking(peer_gpu_num=3, is_peer_to_peer_supported=True, peer_to_peer_speed_ranking=-2)"
    with pytest.raises(TypeError):
        ranking.is_peer_to_peer_supported = 1
    faster = Ranking()
    faster.peer_to_peer_speed_ranking = -5
    assert faster < ranking and not ranking < faster
    assert sorted([ranking, faster])[0] is faster


def test_gpus_are_the_virtual_devices(evaluator):
    assert evaluator.get_num_gpus() == 4
    assert evaluator.get_ordered_gpus() == [0, 1, 2, 3]
    for gpu in range(4):
        assert evaluator.get_gpu_type(gpu) == f"Kavo Virtual GPU {gpu}"
        assert evaluator.get_total_global_mem_bytes(gpu) == 8192 << 20
        assert 0 <= evaluator.get_free_mem_bytes(gpu) <= evaluator.get_total_global_mem_bytes(gpu)
        assert evaluator.get_num_multi_processors(gpu) >= 1
        assert evaluator.get_gpu_num_from_bus_id(evaluator.get_gpu_pci_bus_id(gpu)) == gpu
    assert evaluator.get_gpu_type() == evaluator.get_gpu_type(evaluator.get_current_gpu_num())
    assert evaluator.get_num_multi_processors() == evaluator.get_num_multi_processors(0)


def test_free_memory_follows_allocations(evaluator):
    from kavo import DataType
    from kavo.physical import DeviceType, PhysicalTensor, Placement

    before = evaluator.get_free_mem_bytes(2)
    tensor = PhysicalTensor(Placement(DeviceType.gpu, 2), PhysicalTensor.Descriptor(DataType.fp32, [1 << 20]))
    assert evaluator.get_free_mem_bytes(2) == before - (4 << 20)
    del tensor
    assert evaluator.get_free_mem_bytes(2) == before


def test_connection_rankings_are_consistent(evaluator):
    gpus = evaluator.get_ordered_gpus()
    for source in gpus:
        rankings = evaluator.get_connection_speed_rankings(source)
        assert sorted(r.peer_gpu_num for r in rankings) == [g for g in gpus if g != source]
        assert [r.peer_to_peer_speed_ranking for r in rankings] == sorted(r.peer_to_peer_speed_ranking for r in rankings)
        for ranking in rankings:
            peer = ranking.peer_gpu_num
            assert ranking.is_peer_to_peer_supported == evaluator.is_peer_to_peer_available(source, peer)
            back = next(r for r in evaluator.get_connection_speed_rankings(peer) if r.peer_gpu_num == source)
            assert back.peer_to_peer_speed_ranking == ranking.peer_to_peer_speed_ranking
        assert evaluator.is_peer_to_peer_available(source, source)
    # Pairs share the fastest link.
    assert evaluator.get_connection_speed_rankings(0)[0].peer_gpu_num == 1
    assert evaluator.get_connection_speed_rankings(3)[0].peer_gpu_num == 2


def test_adjacent_gpus_walk_the_ordered_ring(evaluator):
    gpus = evaluator.get_ordered_gpus()
    for index, gpu in enumerate(gpus):
        assert evaluator.get_adjacent_higher_gpu(gpu) == gpus[(index + 1) % len(gpus)]
        assert evaluator.get_adjacent_lower_gpu(gpu) == gpus[index - 1]


def test_swap_active_device_round_trip(evaluator):
    previous = MachineEvaluator.swap_active_device(1)
    try:
        assert evaluator.get_current_gpu_num() == 1
    finally:
        assert MachineEvaluator.swap_active_device(previous) == 1
    assert evaluator.get_current_gpu_num() == previous


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.get_gpu_type(4),
        lambda e: e.get_connection_speed_rankings(-1),
        lambda e: e.is_peer_to_peer_available(0, 9),
        lambda e: e.get_gpu_pci_bus_id(-3),
        lambda e: e.get_adjacent_higher_gpu(4),
        lambda e: e.get_total_global_mem_bytes(100),
        lambda e: e.get_free_mem_bytes(-1),
        lambda e: e.get_num_multi_processors(5),
        lambda e: MachineEvaluator.swap_active_device(4),
    ],
)
def test_unknown_gpus_raise(evaluator, call):
    with pytest.raises(ValueError, match=r"^GPU -?\d+ does not exist"):
        call(evaluator)
    assert evaluator.get_current_gpu_num() == 0


@pytest.mark.parametrize("bus_id", [0, 0x11, 0x50, -16])
def test_unknown_bus_ids_raise(evaluator, bus_id):
    with pytest.raises(ValueError, match=rf"^No GPU has PCI bus id {bus_id}\.$"):
        evaluator.get_gpu_num_from_bus_id(bus_id)
