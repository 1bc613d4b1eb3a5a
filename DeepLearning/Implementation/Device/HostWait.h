#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace KavoImplementation {

class StreamQueue;

// Keeps a caller that blocks on stream work responsive. While a HostWaitInterruption lives on a
// thread, that thread's waits for stream work (stream, device and event synchronization, however
// deep inside the engine) wait in slices and run the check between them. Once the check returns
// an exception (the caller's interrupt), the work the wait depends on that can be stopped (custom
// kernel launches) is cancelled, which fails the queues running it, and the wait goes on until
// the awaited work has drained. The wait then returns as it would have, so the engine unwinds
// through its ordinary failure paths; raising the interrupt is left to the scope's owner.
class HostWaitInterruption {
   public:
    using Check = std::function<std::exception_ptr()>;
    explicit HostWaitInterruption(Check check);
    ~HostWaitInterruption();
    HostWaitInterruption(const HostWaitInterruption &) = delete;
    HostWaitInterruption &operator=(const HostWaitInterruption &) = delete;

    // What the check returned once it reported an interrupt; null until then.
    std::exception_ptr interrupt() const { return _interrupt; }
    // The innermost scope live on this thread, or null.
    static HostWaitInterruption *current();

   private:
    friend void waitForStreamWork(const std::function<bool(std::chrono::milliseconds)> &,
                                  std::span<const std::shared_ptr<StreamQueue>>);
    Check _check;
    std::exception_ptr _interrupt;
    HostWaitInterruption *_outer;
};

// Stops the work a queue's worker thread is running now, when it can be stopped; returns whether
// anything was. Registered by the kinds of work that can be cancelled.
using RunningWorkCanceller = bool (*)(std::thread::id worker);
void addRunningWorkCanceller(RunningWorkCanceller canceller);
// Stops the work a queue's worker runs when the queue's last Stream handle goes: nothing can wait
// for that work any more, so work that may never end (custom kernel launches) is cancelled.
void addClosedQueueCanceller(RunningWorkCanceller canceller);
void cancelWorkOfClosedQueue(std::thread::id worker);

// Cancels what the queues' workers run now and, following the event waits they are blocked in,
// what the queues they wait for run.
void cancelRunningWorkOf(const std::vector<std::shared_ptr<StreamQueue>> &queues);

// The one wait for stream work on a host thread: calls waitSlice(slice) until it returns true
// (the work is done). Without a live HostWaitInterruption the slices are long and nothing else
// happens; with one, see above (`awaited` are the queues whose work is waited for: a view, so
// that a stream's synchronize names its own queue without a heap block).
void waitForStreamWork(const std::function<bool(std::chrono::milliseconds)> &waitSlice,
                       std::span<const std::shared_ptr<StreamQueue>> awaited);

}  // namespace KavoImplementation
