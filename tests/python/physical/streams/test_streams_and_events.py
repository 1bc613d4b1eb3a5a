import copy
import threading

import pytest

from kavo import physical
from kavo.physical import DeviceType, Event, MachineEvaluator, Placement, ScopedGpu, Stream


def current_gpu():
    return MachineEvaluator.instance().get_current_gpu_num()


@pytest.mark.parametrize(
    "make",
    [
        lambda: Stream(-1),
        lambda: Stream(gpu_num=-2),
        lambda: Event(-1),
        lambda: Stream.device_synchronize(-1),
    ],
    ids=["stream", "stream-keyword", "event", "device-synchronize"],
)
def test_negative_gpu_numbers_are_refused(make):
    with pytest.raises(ValueError, match=r"^gpu_num must be >= 0$"):
        make()


@pytest.mark.parametrize(
    "make",
    [lambda: Stream(4), lambda: Event(7), lambda: Stream(Placement(DeviceType.gpu, 12)), lambda: Stream.device_synchronize(5)],
    ids=["stream", "event", "stream-placement", "device-synchronize"],
)
def test_unknown_gpus_are_refused(make):
    with pytest.raises(ValueError, match=r"^GPU \d+ does not exist: this machine has 4 GPUs \(numbered 0 to 3\)\.$"):
        make()


def test_stream_defaults_copies_and_text():
    stream = Stream()
    assert stream.get_gpu_num() == 0
    assert repr(stream) == f"Stream(gpu_num=0, id={stream.get_id()})"
    for duplicate in (copy.copy(stream), copy.deepcopy(stream)):
        assert duplicate is not stream and duplicate.get_id() == stream.get_id()
    assert Stream(2).get_id() != stream.get_id()
    assert Stream(Placement(DeviceType.gpu, 3)).get_gpu_num() == 3
    assert Stream.__module__ == Event.__module__ == ScopedGpu.__module__ == "kavo.physical"


def test_host_stream_reports_no_gpu():
    host = Stream(Placement(DeviceType.cpu))
    assert host.get_gpu_num() == -1
    host.put_event().synchronize()
    host.synchronize()


def test_invalid_placement_is_refused():
    with pytest.raises(ValueError, match=r"^Invalid tensor placement: the device must be the CPU or a GPU\.$"):
        Stream(Placement())


def test_event_defaults_copies_and_text():
    event = Event()
    assert event.get_gpu_num() == 0
    assert repr(event) == f"Event(gpu_num=0, id={event.get_id()})"
    duplicate = copy.deepcopy(event)
    assert duplicate.get_id() == event.get_id() and repr(duplicate) == repr(event)
    assert Event(gpu_num=2, enable_timing=True).get_gpu_num() == 2


@pytest.mark.parametrize("flag", [1, 0, None, "yes"])
def test_boolean_flags_accept_only_booleans(flag):
    with pytest.raises(TypeError):
        Event(0, flag)
    with pytest.raises(TypeError):
        Stream().put_event(enable_timing=flag)


def test_timed_events_report_elapsed_time():
    stream = Stream(1)
    start = stream.put_event(enable_timing=True)
    end = stream.put_event(True, False)
    elapsed = end.synchronize_and_report_elapsed_time_ms(start)
    assert isinstance(elapsed, float) and elapsed >= 0.0

    recorded = Event(1, enable_timing=True)
    recorded.record(stream)
    assert recorded.synchronize_and_report_elapsed_time_ms(start) >= 0.0


@pytest.mark.parametrize(
    "start_timing, end_timing, record_start, message",
    [
        (False, True, True, r"event \d+ was created without timing enabled\."),
        (True, False, True, r"event \d+ was created without timing enabled\."),
        (True, True, False, r"event \d+ has never been recorded\."),
    ],
)
def test_elapsed_time_needs_timed_recorded_events(start_timing, end_timing, record_start, message):
    stream = Stream()
    start = Event(0, start_timing)
    if record_start:
        start.record(stream)
    end = stream.put_event(end_timing)
    with pytest.raises(RuntimeError, match=r"^Event::synchronizeAndReportElapsedTimeInMilliseconds: " + message + "$"):
        end.synchronize_and_report_elapsed_time_ms(start)


def test_never_recorded_event_is_complete_and_waiting_on_it_is_a_no_op():
    event, stream = Event(), Stream()
    returned = threading.Event()

    def wait_on_everything():
        event.synchronize()
        stream.wait_event(event)
        stream.synchronize()
        Stream.device_synchronize()
        Stream.device_synchronize(gpu_num=3)
        returned.set()

    waiter = threading.Thread(target=wait_on_everything, daemon=True)
    waiter.start()
    assert returned.wait(10), "a wait on an event that was never recorded did not return"


def test_scoped_gpu_switches_and_restores_nested():
    assert current_gpu() == 0
    with ScopedGpu(1) as outer:
        assert isinstance(outer, ScopedGpu)
        assert current_gpu() == 1
        with ScopedGpu(2):
            assert current_gpu() == 2
        assert current_gpu() == 1
        with ScopedGpu(1):  # already current: nothing to restore
            assert current_gpu() == 1
        assert current_gpu() == 1
    assert current_gpu() == 0


def test_scoped_gpu_restores_when_the_block_raises_and_only_once():
    with pytest.raises(KeyError):
        with ScopedGpu(3):
            assert current_gpu() == 3
            raise KeyError("boom")
    assert current_gpu() == 0

    scope = ScopedGpu(2)  # switching happens at construction
    assert current_gpu() == 2
    scope.__exit__(None, None, None)
    assert current_gpu() == 0
    MachineEvaluator.swap_active_device(1)
    del scope  # already restored: destruction changes nothing
    assert current_gpu() == 1
    MachineEvaluator.swap_active_device(0)


def test_scoped_gpu_of_unknown_device_changes_nothing():
    with pytest.raises(ValueError, match=r"^GPU 8 does not exist"):
        ScopedGpu(8)
    with pytest.raises(ValueError, match=r"^GPU -1 does not exist"):
        ScopedGpu(-1)
    assert current_gpu() == 0


def test_scoped_gpu_without_block_restores_on_destruction():
    scope = ScopedGpu(3)
    assert current_gpu() == 3
    del scope
    assert current_gpu() == 0


def test_current_device_is_per_thread():
    import threading

    seen = []
    with ScopedGpu(2):
        thread = threading.Thread(target=lambda: seen.append(current_gpu()))
        thread.start()
        thread.join()
    assert seen == [0]
