/*
 * Implements an event as a counter of records in a shared State: recording queues a marker on a
 * stream, and the event is complete once the completed number has caught up with the recorded one.
 * Recording, polling and waiting meet under the State's mutex, while the blocking itself goes
 * through waitForStreamWork. Elapsed time is the difference between the completion times that the
 * markers of two events stored.
 */
#include "DeepLearning/Implementation/Device/Event.h"

#include <atomic>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Device/EventState.h"
#include "DeepLearning/Implementation/Device/HostWait.h"
#include "DeepLearning/Implementation/Device/Stream.h"
#include "Utilities/Common/Check.h"

namespace KavoImplementation {

namespace {
std::atomic<uint64_t> nextEventId{1};
}

// Validation comes first, so a rejected GPU number throws before an id is used up. HOST_DEVICE
// names no GPU and skips it.
Event::Event(int32_t gpuNum, bool enableTiming, bool expectingHostToWait) {
    if (gpuNum != Stream::HOST_DEVICE)
        DeviceRegistry::instance().requireValidPlacement(
            TensorPlacement(TensorPlacement::MemDevices::GPU, gpuNum));
    _state = std::make_shared<State>();
    _state->id = nextEventId.fetch_add(1);
    _state->gpuNum = gpuNum;
    _state->enableTiming = enableTiming;
    _state->expectingHostToWait = expectingHostToWait;
}

const std::shared_ptr<Event::State> &Event::state() const {
    KAVO_CHECK_TEXT(_state != nullptr, "initialized");
    return _state;
}

int32_t Event::getGpuNum() const { return state()->gpuNum; }
uint64_t Event::getId() const { return state()->id; }
bool Event::isTimingEnabled() const { return state()->enableTiming; }
bool Event::isExpectingHostToWait() const { return state()->expectingHostToWait; }

void Event::record(Stream stream) {
    std::shared_ptr<State> s = state();
    StreamQueue &queue = stream.queue();
    // The record number is taken under the event's lock and the marker pushed in the same
    // critical section, so concurrent records on one stream complete in number order.
    std::lock_guard<std::mutex> lock(s->mutex);
    const uint64_t record = s->latestRecord + 1;
    // The marker holds its own reference to the State, so it can still complete after the last
    // Event handle has gone.
    queue.push(
        [s, record] {
            auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> markerLock(s->mutex);
                // Records on different streams may finish out of order. If record 2 completes
                // before record 1, the late marker 1 changes neither the number nor the time.
                if (record > s->latestCompletedRecord) {
                    s->latestCompletedRecord = record;
                    s->completedAt = now;
                }
            }
            s->completed.notify_all();
        },
        StreamQueue::TaskKind::BOOKKEEPING);
    // Set only after the push, so a push that throws leaves no record for a waiter to wait on.
    s->latestRecord = record;
    s->recordedOn = queue.weak_from_this();
}

bool Event::isComplete() const {
    const std::shared_ptr<State> &s = state();
    std::shared_ptr<StreamQueue> recordedOn;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // An event never recorded compares 0 with 0 and is complete.
        if (s->latestCompletedRecord >= s->latestRecord)
            return true;
        recordedOn = s->recordedOn.lock();
    }
    // A caller polling the event will not run the stream's work: its worker must.
    if (recordedOn)
        recordedOn->startQueuedWork();
    return false;
}

void Event::synchronize() {
    const std::shared_ptr<State> &s = state();
    uint64_t target;
    std::shared_ptr<StreamQueue> recordedOn;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // The target is fixed here: with record 2 pending, a later record 3 does not prolong this
        // wait.
        target = s->latestRecord;
        if (s->latestCompletedRecord >= target)
            return;
        recordedOn = s->recordedOn.lock();
    }
    // Checked only while the record is pending, so a stream's own work may synchronize an event
    // that has already completed.
    if (recordedOn && recordedOn->isWorkerThread())
        throw std::logic_error("Event " + std::to_string(s->id) +
                               " cannot be synchronized from work running on the stream it is recorded on: it would "
                               "wait for itself.");
    // The event may wait for work this thread has queued without waking its worker.
    StreamQueue::endDeferredWake();
    std::vector<std::shared_ptr<StreamQueue>> awaited;
    if (recordedOn) {
        recordedOn->startQueuedWork();
        awaited.push_back(std::move(recordedOn));
    }
    waitForStreamWork([&s, target](std::chrono::milliseconds slice) { return s->waitFor(target, slice); }, awaited);
}

float Event::synchronizeAndReportElapsedTimeInMilliseconds(Event startEvent) {
    const std::shared_ptr<State> &end = state();
    const std::shared_ptr<State> &start = startEvent.state();
    // Both events are checked before anything blocks, so a missing timing flag fails without a
    // wait.
    for (const State *event : {start.get(), end.get()}) {
        if (!event->enableTiming)
            throw std::runtime_error("Event::synchronizeAndReportElapsedTimeInMilliseconds: event " +
                                     std::to_string(event->id) + " was created without timing enabled.");
    }
    startEvent.synchronize();
    synchronize();
    std::chrono::steady_clock::time_point startTime, endTime;
    // The mutexes are taken one after the other, never together, so passing the same event twice
    // does not deadlock and gives 0.
    for (auto [event, time] : {std::pair{start.get(), &startTime}, std::pair{end.get(), &endTime}}) {
        std::lock_guard<std::mutex> lock(event->mutex);
        // synchronize() returns at once for an event never recorded, whose completedAt holds no
        // real time.
        if (event->latestRecord == 0)
            throw std::runtime_error("Event::synchronizeAndReportElapsedTimeInMilliseconds: event " +
                                     std::to_string(event->id) + " has never been recorded.");
        *time = event->completedAt;
    }
    // Negative when the start event completed after this one.
    return std::chrono::duration<float, std::milli>(endTime - startTime).count();
}

std::string Event::toString() const {
    return "Event(gpu_num=" + std::to_string(getGpuNum()) + ", id=" + std::to_string(getId()) + ")";
}

}  // namespace KavoImplementation
