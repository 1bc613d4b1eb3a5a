#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace KavoImplementation {

class Stream;

// A marker in a stream's queue: it completes when the stream reaches it and then holds the
// steady-clock time of that moment (the time is read only for events made with timing enabled).
// Copies are handles on the same event. An event may be recorded again; synchronize() and
// waits refer to its latest record, and an event never recorded counts as complete.
class Event {
   public:
    // An empty handle: isInitialized() is false and every other operation fails its check.
    Event() = default;
    // An event of GPU gpuNum (Stream::HOST_DEVICE for a host stream's); an unknown GPU throws
    // std::invalid_argument. expectingHostToWait is a scheduling hint with no effect here.
    explicit Event(int32_t gpuNum, bool enableTiming = false, bool expectingHostToWait = false);
    virtual ~Event() = default;
    Event(const Event &) = default;
    Event(Event &&) = default;
    Event &operator=(const Event &) = default;
    Event &operator=(Event &&) = default;

    bool isInitialized() const { return _state != nullptr; }
    int32_t getGpuNum() const;
    uint64_t getId() const;
    bool isTimingEnabled() const;
    bool isExpectingHostToWait() const;

    // Places the marker at the end of the stream's queue.
    void record(Stream stream);
    // True when the latest record has completed (or there was none).
    bool isComplete() const;
    // Blocks until the latest record (at the time of the call) has completed.
    void synchronize();
    // Synchronizes both events and returns this event's time minus startEvent's, in
    // milliseconds. Both must have timing enabled and have been recorded.
    float synchronizeAndReportElapsedTimeInMilliseconds(Event startEvent);

    // "Event(gpu_num=0, id=7)"
    std::string toString() const;

    bool operator==(const Event &other) const { return _state == other._state; }
    bool operator!=(const Event &other) const { return _state != other._state; }

    // What a stream's wait on this event needs: the record to wait for and a way to wait.
    struct State;
    const std::shared_ptr<State> &state() const;

   private:
    std::shared_ptr<State> _state;
};

}  // namespace KavoImplementation
