import numpy as np
import pytest

from kavo import DataType
from kavo import data
from kavo._kavo import _testing

from data_helpers import acquire, open_session

N = 10


@pytest.fixture
def arrays():
    rng = np.random.default_rng(7)
    lengths = rng.integers(0, 4, N)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.uint32)
    return {
        "x": rng.normal(size=(N, 3)).astype(np.float32),
        "y": np.arange(N, dtype=np.int64) * 10,
        "values": rng.normal(size=(int(offsets[-1]), 2)).astype(np.float32),
        "offsets": offsets,
    }


@pytest.fixture
def dataset(arrays):
    return data.NumpyDataset({"x": arrays["x"], "y": arrays["y"]},
                             {"r": data.RaggedBatch(arrays["values"], arrays["offsets"])})


def manifest_for(dataset, train=range(N), validate=(1, 3, 5), test=None):
    return data.DatasetSplitManifest(dataset, list(train), validate_indices=list(validate),
                                     test_indices=None if test is None else list(test))


def ragged_contract(capacity=64, max_per_row=None, offsets_type=DataType.uint32):
    return {"r": (capacity, capacity, max_per_row, offsets_type)}


def row_values(arrays, example):
    return arrays["values"][arrays["offsets"][example]:arrays["offsets"][example + 1]]


def test_batches_in_order_match_numpy_slicing(dataset, arrays):
    manifest = manifest_for(dataset, train=range(N))
    session = open_session(dataset, manifest, 4, ragged=ragged_contract(), dense=["x", "y"])
    assert session.get_num_train_batches() == 3 and session.get_num_train_examples() == N
    positions = [range(0, 4), range(4, 8), range(8, 10)]
    for b, expected in enumerate(positions):
        batch = acquire(session, "train", b)
        examples = list(expected)
        padded = examples + [examples[-1]] * (4 - len(examples))
        np.testing.assert_array_equal(batch.dense["x"], arrays["x"][padded])
        np.testing.assert_array_equal(batch.dense["y"], arrays["y"][padded].reshape(4, 1))
        rows = batch.rows("r")
        for i, example in enumerate(examples):
            np.testing.assert_array_equal(rows[i], row_values(arrays, example))
        for i in range(len(examples), 4):
            assert len(rows[i]) == 0
        assert batch.valid == (None if len(examples) == 4 else len(examples))
        batch.recycle()
    assert _testing.next_batch_num(session, "train") == 0


@pytest.mark.parametrize("split, indices", [("validate", [7, 2, 2, 9]), ("test", [4, 0, 6])])
def test_validation_and_test_populations(dataset, arrays, split, indices):
    manifest = data.DatasetSplitManifest(dataset, [0], validate_indices=[7, 2, 2, 9], test_indices=[4, 0, 6])
    session = open_session(dataset, manifest, 3, ragged=ragged_contract(), dense=["x"])
    gathered = []
    for _ in range(-(-len(indices) // 3)):
        batch = acquire(session, split)
        count = batch.valid or 3
        gathered.append(batch.dense["x"][:count])
        batch.recycle()
    np.testing.assert_array_equal(np.concatenate(gathered), arrays["x"][indices])


def test_wrapped_tail_continues_from_the_split_start(dataset, arrays):
    manifest = manifest_for(dataset, train=range(N))
    session = open_session(dataset, manifest, 4, dense=["y"])
    _testing.set_wrapped_tail_mode(session, True)
    seen = []
    for _ in range(4):
        batch = acquire(session, "train")
        assert batch.valid is None
        seen.append(batch.dense["y"][:, 0] // 10)
        batch.recycle()
    assert [list(s) for s in seen] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 0, 1], [2, 3, 4, 5]]


def test_tail_mode_cannot_change_after_a_batch(dataset, raises_check):
    session = open_session(dataset, manifest_for(dataset), 4, dense=["y"])
    acquire(session, "train").recycle()
    with raises_check("split->nextBatchNum == 0", "setBatchTailModeForRuntimeImpl"):
        _testing.set_wrapped_tail_mode(session, True)


def test_batch_number_past_the_end_serves_the_next_batch(dataset):
    session = open_session(dataset, manifest_for(dataset), 4, dense=["y"])
    acquire(session, "train", 0).recycle()
    batch = acquire(session, "train", 7)
    assert batch.number == 1
    np.testing.assert_array_equal(batch.dense["y"][:, 0], [40, 50, 60, 70])


def test_randomized_training_order_is_a_seeded_permutation(dataset, arrays):
    manifest = manifest_for(dataset, train=range(N))

    def epoch_order(seed):
        session = open_session(dataset, manifest, 5, randomize_train=True, random_seed=seed, dense=["y"])
        order = []
        for _ in range(2):
            batch = acquire(session, "train")
            order.extend(batch.dense["y"][:, 0] // 10)
            batch.recycle()
        return order

    first = epoch_order(11)
    assert sorted(first) == list(range(N))
    assert epoch_order(11) == first
    assert any(epoch_order(seed) != first for seed in (12, 13, 14))


def test_empty_test_split(dataset):
    manifest = data.DatasetSplitManifest(dataset, [0, 1], validate_indices=[2], test_indices=[])
    session = open_session(dataset, manifest, 2, dense=["x"])
    assert session.get_num_test_examples() == 0 and session.get_num_test_batches() == 0
    assert session.get_dataset_name() == ""
    with pytest.raises(RuntimeError) as error:
        acquire(session, "test")
    assert str(error.value) == "NumpyBatchSession cannot get a batch from an empty split."


def test_unsupported_example_type(dataset):
    session = open_session(dataset, manifest_for(dataset), 2, dense=["x"])
    with pytest.raises(RuntimeError) as error:
        acquire(session, 7)
    assert str(error.value) == "Unsupported ExampleType"


def test_row_bound_and_capacity_are_enforced(arrays):
    values = np.zeros((13, 1), np.float32)
    offsets = np.array([0, 9, 10, 13], np.uint32)
    dataset = data.NumpyDataset({}, {"r": data.RaggedBatch(values, offsets)})
    manifest = data.DatasetSplitManifest(dataset, [0, 1, 2], validate_indices=[1, 2])
    session = open_session(dataset, manifest, 3, ragged={"r": (20, 20, 8, DataType.uint32)})
    with pytest.raises(RuntimeError) as error:
        acquire(session, "train")
    assert str(error.value) == ("NumpyBatchSession ragged field 'r' selected row 0 (dataset example 0) has 9 values, "
                                "exceeding maxValuesPerRow=8.")
    session = open_session(dataset, manifest, 2, ragged={"r": (3, 3, None, DataType.uint32)})
    with pytest.raises(RuntimeError) as error:
        acquire(session, "validate")
    assert str(error.value) == ("NumpyBatchSession ragged field 'r' exceeds maxTotalValues=3 while materializing "
                                "selected row 1 (dataset example 2, active_before=1, row_values=3).")
    # The refused batches took no buffer: the split still serves batch 0.
    assert _testing.next_batch_num(session, "validate") == 0


def test_uint64_descriptor_offsets_from_uint32_storage(dataset, arrays):
    session = open_session(dataset, manifest_for(dataset), 5, ragged=ragged_contract(offsets_type=DataType.uint64))
    batch = acquire(session, "train", 0)
    assert batch.ragged["r"][1].dtype == np.uint64
    np.testing.assert_array_equal(batch.ragged["r"][1], arrays["offsets"][:6] - arrays["offsets"][0])


@pytest.mark.parametrize("options, message", [
    ({"queue_depth": 0}, "NumpyBatchSession queue depth must be >= 1."),
    ({}, "NumpyBatchSession requires an explicit materialization descriptor for ragged field 'r'."),
    ({"ragged": {"r": (64, 64, None, DataType.uint32, 3)}},
     "NumpyBatchSession ragged materialization contract does not match field 'r'."),
    ({"ragged": {"r": (64, 64, None, DataType.uint32, 4, DataType.fp64)}},
     "NumpyBatchSession ragged materialization contract does not match field 'r'."),
    ({"ragged": {"r": (4, 8, None, DataType.uint32)}},
     "NumpyBatchSession ragged field 'r' values capacity 4 is smaller than maxTotalValues=8."),
])
def test_opening_errors(dataset, options, message):
    with pytest.raises(RuntimeError) as error:
        open_session(dataset, manifest_for(dataset), 4, **options)
    assert str(error.value) == message


@pytest.mark.parametrize("key, field_id, with_descriptor, message", [
    (1, 2, False, "NumpyBatchSession field requirement key/id mismatch."),
    (3, 3, False, "NumpyBatchSession ragged field 'r' requires a materialization descriptor."),
    (1, 1, True, "NumpyBatchSession non-ragged field 'x' cannot carry a RaggedTensor materialization descriptor."),
])
def test_requirement_errors(dataset, key, field_id, with_descriptor, message):
    with pytest.raises(RuntimeError) as error:
        _testing.open_data_session_with_requirement(dataset, manifest_for(dataset), 4, key, field_id, with_descriptor)
    assert str(error.value) == message


def test_manifest_of_another_dataset_is_refused(dataset, arrays):
    other = data.NumpyDataset({"x": arrays["x"]})
    with pytest.raises(ValueError, match="was made for dataset"):
        open_session(dataset, manifest_for(other), 4, dense=["x"])


def test_cancel_stops_acquiring_and_ignores_recycling(dataset):
    session = open_session(dataset, manifest_for(dataset), 4, dense=["x"])
    batch = acquire(session, "train")
    session.cancel()
    session.cancel()
    batch.recycle()
    with pytest.raises(RuntimeError) as error:
        acquire(session, "train")
    assert str(error.value) == "NumpyBatchSession has been cancelled."
    assert session.get_num_train_batches() == 3


def test_recycling_checks_the_returned_batch(dataset, raises_check):
    session = open_session(dataset, manifest_for(dataset), 4, ragged=ragged_contract(), dense=["x"])
    batch = acquire(session, "train")
    with pytest.raises(RuntimeError) as error:
        batch.acquired.without("x").recycle()
    assert str(error.value) == "NumpyBatchSession returned batch has unexpected tensor count."
    batch.recycle()
    with raises_check("queue->bufferUnloaded(batch.getTensor(name))", "recycleBatch"):
        batch.recycle()


def test_queue_depth_buffers_are_reused(dataset, arrays):
    session = open_session(dataset, manifest_for(dataset), 4, dense=["x"], queue_depth=1)
    for b in range(6):
        batch = acquire(session, "train")
        assert batch.number == b % 3
        batch.recycle()
