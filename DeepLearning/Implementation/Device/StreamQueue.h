#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace KavoImplementation {

// The queue behind a Stream: tasks run one after another on a worker thread owned by the queue.
// The worker keeps the queue alive while it runs, so work enqueued before the last Stream handle
// went away still completes.
class StreamQueue : public std::enable_shared_from_this<StreamQueue> {
   public:
    StreamQueue(int32_t gpuNum, TensorPlacement placement, uint64_t id, int32_t priority);
    ~StreamQueue();
    StreamQueue(const StreamQueue &) = delete;
    StreamQueue &operator=(const StreamQueue &) = delete;

    int32_t gpuNum() const { return _gpuNum; }
    const TensorPlacement &placement() const { return _placement; }
    uint64_t id() const { return _id; }
    int32_t priority() const { return _priority; }

    // Work is skipped while an earlier failure is unreported; bookkeeping (event markers, waits,
    // releases) always runs.
    enum class TaskKind { WORK, BOOKKEEPING };
    // Where a task may run: ANY_THREAD tasks may be run by a host thread that waits for them
    // (see waitUntilFinished); WORKER tasks (waits for other streams' events, custom kernel
    // launches: work that may block for long and must stay cancellable from a waiting thread)
    // always run on the worker.
    enum class Runner { ANY_THREAD, WORKER };
    // `keepAlive`, when given, is held until the task has run: state the task reads through a
    // plain pointer, so that its closure fits std::function's own storage and costs no heap block.
    void push(std::function<void()> task, TaskKind kind, Runner runner = Runner::ANY_THREAD,
              std::shared_ptr<const void> keepAlive = {});

    // Waits until every task pushed before the call has run. Waiting from this queue's own worker
    // would never end, so that is refused.
    void waitUntilDrained();
    // A bounded wait for the first `mark` tasks pushed: true when they have all run (callers that
    // must stay responsive wait in slices). When no task is running, the waiting thread runs the
    // awaited ANY_THREAD tasks itself, in order, with the engine's floating-point mode (its own
    // restored after): handing a small pass to the worker and back costs more than the pass.
    bool waitUntilFinished(uint64_t mark, std::chrono::milliseconds timeout);
    // The worker thread (default-constructed before it has started).
    std::thread::id workerThreadId() const;
    // The queue whose event the worker is waiting for now (set by the wait's task), or null: a
    // cancellation of this queue's work follows it there.
    void setAwaitedQueue(std::weak_ptr<StreamQueue> awaited);
    std::shared_ptr<StreamQueue> awaitedQueue() const;
    // The kept failure, cleared; null when there is none.
    std::exception_ptr takeError();
    // Called once, when the last Stream handle goes: the queued work still runs, but work that
    // may never end (a custom kernel launch running now or started later) is cancelled.
    void close();
    bool isClosed() const { return _closed.load(); }
    // The queue whose work the calling thread runs now (its worker, or a waiting thread running
    // the queue's tasks), or null.
    static const StreamQueue *currentWorkerQueue();

    // Whether the calling thread runs this queue's work now.
    bool isWorkerThread() const;
    // Hands the queued tasks to the worker at once: called by waits that will not run them
    // (an event's, another stream's), since the worker may be leaving them to a host thread.
    void startQueuedWork();

    // While it lives, this thread's pushes to the queue do not wake its sleeping worker: the
    // thread synchronizes the queue right after the scope and runs the work itself. Any other
    // wait this thread starts meanwhile (an event, another stream) wakes the worker first, since
    // that work may wait for this queue's; so does a scope left by an exception.
    class DeferredWake {
       public:
        explicit DeferredWake(StreamQueue &queue);
        ~DeferredWake();
        DeferredWake(const DeferredWake &) = delete;
        DeferredWake &operator=(const DeferredWake &) = delete;

       private:
        StreamQueue &_queue;
        StreamQueue *_outer;
        int _uncaughtAtStart;
    };
    // Wakes the worker of the queue this thread defers, unless it is `except`, and ends the deferral.
    static void endDeferredWake(const StreamQueue *except = nullptr);

   private:
    struct Task {
        std::function<void()> body;
        TaskKind kind = TaskKind::WORK;
        Runner runner = Runner::ANY_THREAD;
        std::chrono::steady_clock::time_point pushedAt;
        std::shared_ptr<const void> keepAlive;
    };
    void workerLoop();
    // Waits (under `lock`) until the worker should run the front task; false once the queue is
    // closed and drained. While host threads run the work (_hostRunsWork), a task they may run
    // is left to them for HOST_GRACE after its push, unless one is blocked waiting for it or a
    // backlog has built up.
    bool awaitWorkerTask(std::unique_lock<std::mutex> &lock);
    // Runs the front task on the calling thread; `lock` holds _mutex, released while the task runs.
    void runFrontTask(std::unique_lock<std::mutex> &lock);
    // Runs awaited tasks on the calling thread while no other thread runs one.
    // Whether the first `mark` tasks have run.
    bool runAwaitedTasksHere(uint64_t mark);
    // Whether the worker may take the front task now (under _mutex).
    bool workerMayRunFront() const;

    const int32_t _gpuNum;
    const TensorPlacement _placement;
    const uint64_t _id;
    const int32_t _priority;

    mutable std::mutex _mutex;
    std::condition_variable _taskAvailable;
    std::condition_variable _taskFinished;
    // In order, in a ring that keeps its slots: a deque frees and allocates a block every few
    // tasks as a queue that empties and fills moves along, a heap block per pass or two.
    class TaskRing {
       public:
        bool empty() const { return _count == 0; }
        size_t size() const { return _count; }
        Task &front() { return _slots[_head]; }
        const Task &front() const { return _slots[_head]; }
        void push_back(Task &&task) {
            if (_count == _slots.size())
                grow();
            _slots[(_head + _count) & (_slots.size() - 1)] = std::move(task);
            ++_count;
        }
        void pop_front() {
            _slots[_head] = Task{};
            _head = (_head + 1) & (_slots.size() - 1);
            --_count;
        }

       private:
        void grow() {
            std::vector<Task> bigger(_slots.empty() ? 16 : 2 * _slots.size());
            for (size_t i = 0; i < _count; ++i)
                bigger[i] = std::move(_slots[(_head + i) & (_slots.size() - 1)]);
            _slots.swap(bigger);
            _head = 0;
        }
        std::vector<Task> _slots;  // a power of two of them
        size_t _head = 0, _count = 0;
    };
    TaskRing _tasks;
    // Written under _mutex; read without it by the short spins before a worker or a waiter sleeps.
    std::atomic<uint64_t> _pushedCount{0};
    std::atomic<uint64_t> _finishedCount{0};
    // The marks host threads wait for now: the worker wakes them only once the nearest is reached,
    // not after every task.
    std::multiset<uint64_t> _awaitedMarks;
    // Whether the last wait for this queue ended within SHORT_WAIT: only then does the next one
    // look before it sleeps (a looking thread takes a CPU from the compute pool during long work).
    std::atomic<bool> _waitsAreShort{true};
    // Host threads looking for the end of their wait now: the worker leaves them the ANY_THREAD
    // tasks (they run them at once) rather than keep the work on the other side of a hand-over.
    std::atomic<uint32_t> _lookingWaiters{0};
    // Whether the last tasks run came to a waiting host thread: then the worker leaves fresh tasks
    // to such a thread and dozes instead of sleeping, so that pushes need not wake it.
    std::atomic<bool> _hostRunsWork{false};
    bool _workerDozing = false;  // under _mutex: the worker looks again within HOST_GRACE by itself
    std::exception_ptr _error;
    // A thread (the worker or a waiting host thread) runs a task now; the other waits for it, so
    // tasks run one at a time, in order.
    std::atomic<bool> _running{false};
    bool _workerStarted = false;
    std::atomic<bool> _closed{false};
    std::thread::id _workerId;
    std::weak_ptr<StreamQueue> _awaited;
};

// Every live queue, by device, for device-wide synchronization. A failure still unreported when
// its stream goes away is kept here for the next synchronization of that device.
namespace StreamRegistry {
void add(const std::shared_ptr<StreamQueue> &queue);
std::vector<std::shared_ptr<StreamQueue>> liveQueuesOf(int32_t gpuNum);
void keepOrphanedError(int32_t gpuNum, std::exception_ptr error);
std::exception_ptr takeOrphanedError(int32_t gpuNum);
}  // namespace StreamRegistry

}  // namespace KavoImplementation
