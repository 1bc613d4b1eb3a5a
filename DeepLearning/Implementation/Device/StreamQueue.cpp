#include "DeepLearning/Implementation/Device/StreamQueue.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "DeepLearning/Implementation/Device/HostWait.h"
#include "Utilities/Simd/FloatMode.h"

namespace KavoImplementation {

namespace {

// How long a worker that ran out of tasks, or a host thread about to wait for some, keeps
// looking before it sleeps. Passes of small networks come back to back (a Python loop of
// inferences): a sleeping thread costs each of them two futex calls and a wake-up latency.
constexpr std::chrono::microseconds WORKER_SPIN{50};
constexpr std::chrono::microseconds WAITER_SPIN{30};
// A wait that ends within this is short work, worth looking for the next time.
constexpr std::chrono::microseconds SHORT_WAIT{200};
// While host threads run the queue's work themselves, how long a queued task waits for one before
// the worker takes it, and how long an idle worker dozes between looks while tasks keep coming.
constexpr std::chrono::microseconds HOST_GRACE{1000};
// Past this many queued tasks the worker takes them at once: a backlog means no host thread is
// keeping up (other threads push while one waits), and a long pass gains from starting early.
constexpr size_t HOST_BACKLOG = 64;

// Calls done() until it is true or `limit` has passed; whether it became true. The thread yields
// between looks, so a thread with work to do on the same CPU (a compute worker) goes first.
template <class Done>
bool spinUntil(Done &&done, std::chrono::microseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() - start > limit)
            return done();
    }
    return true;
}

}  // namespace

namespace {
thread_local const StreamQueue *tlWorkerQueue = nullptr;
thread_local StreamQueue *tlDeferredWake = nullptr;
}  // namespace

StreamQueue::DeferredWake::DeferredWake(StreamQueue &queue)
    : _queue(queue), _outer(tlDeferredWake), _uncaughtAtStart(std::uncaught_exceptions()) {
    tlDeferredWake = &queue;
}

StreamQueue::DeferredWake::~DeferredWake() {
    tlDeferredWake = _outer;
    // A scope left by an exception may not reach its synchronize.
    if (std::uncaught_exceptions() > _uncaughtAtStart)
        _queue.startQueuedWork();
}

void StreamQueue::endDeferredWake(const StreamQueue *except) {
    if (tlDeferredWake != nullptr && tlDeferredWake != except) {
        StreamQueue *deferred = tlDeferredWake;
        tlDeferredWake = nullptr;
        deferred->startQueuedWork();
    }
}

StreamQueue::StreamQueue(int32_t gpuNum, TensorPlacement placement, uint64_t id, int32_t priority)
    : _gpuNum(gpuNum), _placement(placement), _id(id), _priority(priority) {}

StreamQueue::~StreamQueue() = default;

void StreamQueue::push(std::function<void()> task, TaskKind kind, Runner runner, std::shared_ptr<const void> keepAlive) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_workerStarted) {
            // The worker owns a reference to the queue until it has drained a closed queue. It is
            // detached: nothing joins it, and it touches only the queue and the tasks it runs.
            // Started under the lock, it first waits for this push to finish.
            std::shared_ptr<StreamQueue> self = shared_from_this();
            std::thread([self] { self->workerLoop(); }).detach();
            _workerStarted = true;
        }
        _tasks.push_back(Task{std::move(task), kind, runner, std::chrono::steady_clock::now(), std::move(keepAlive)});
        ++_pushedCount;
        // A dozing worker looks at the queue by itself within HOST_GRACE: waking it for a task a
        // host thread is about to run would cost that thread a futex call and the worker's race
        // for the queue's lock.
        wake = tlDeferredWake != this && !(_workerDozing && runner == Runner::ANY_THREAD && _tasks.size() < HOST_BACKLOG);
    }
    if (wake)
        _taskAvailable.notify_one();
}

bool StreamQueue::workerMayRunFront() const {
    if (_running.load(std::memory_order_relaxed) || _tasks.empty())
        return false;
    // Waiting threads run no work of a closed queue.
    return _tasks.front().runner == Runner::WORKER || _lookingWaiters.load(std::memory_order_relaxed) == 0 || _closed;
}

void StreamQueue::runFrontTask(std::unique_lock<std::mutex> &lock) {
    Task task = std::move(_tasks.front());
    _tasks.pop_front();
    const bool skip = task.kind == TaskKind::WORK && _error != nullptr;
    _running.store(true, std::memory_order_relaxed);
    lock.unlock();
    std::exception_ptr failure;
    if (!skip) {
        try {
            task.body();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Captured state (tensor handles, host-function arguments) is released before the task
    // counts as finished, so a synchronized caller sees it gone.
    task.body = nullptr;
    task.keepAlive.reset();
    lock.lock();
    if (failure && _error == nullptr)
        _error = failure;
    _running.store(false, std::memory_order_relaxed);
    const uint64_t finished = _finishedCount.fetch_add(1, std::memory_order_release) + 1;
    if (!_awaitedMarks.empty() && finished >= *_awaitedMarks.begin())
        _taskFinished.notify_all();
}

void StreamQueue::workerLoop() {
    enterEngineFloatMode();
    tlWorkerQueue = this;
    std::unique_lock<std::mutex> lock(_mutex);
    _workerId = std::this_thread::get_id();
    bool lookFirst = false;
    while (true) {
        if (lookFirst && _tasks.empty() && !_closed) {
            const uint64_t pushed = _pushedCount.load(std::memory_order_relaxed);
            lock.unlock();
            spinUntil(
                [&] { return _pushedCount.load(std::memory_order_relaxed) != pushed || _closed.load(std::memory_order_relaxed); },
                WORKER_SPIN);
            lock.lock();
        }
        if (!awaitWorkerTask(lock))
            break;  // closed and drained
        if (_tasks.front().runner == Runner::ANY_THREAD)
            _hostRunsWork.store(false, std::memory_order_relaxed);
        runFrontTask(lock);
        // Looking for the next task pays only while the tasks are the worker's to run: once a
        // host thread waits for them, it runs the rest of the pass itself, and a worker looking
        // meanwhile only takes a CPU from it (a small inference at 2 threads: 1.6 of numpy's
        // time instead of 1.3).
        lookFirst = _lookingWaiters.load(std::memory_order_relaxed) == 0;
    }
    // Handed over under the queue's lock, so that a device synchronization that looks at the
    // queue first and at the kept failures second always finds it in one place or the other.
    if (_error) {
        StreamRegistry::keepOrphanedError(_gpuNum, std::move(_error));
        _error = nullptr;
    }
}

bool StreamQueue::awaitWorkerTask(std::unique_lock<std::mutex> &lock) {
    uint64_t pushedAtLastLook = _pushedCount.load(std::memory_order_relaxed);
    while (true) {
        if (_closed && _tasks.empty() && !_running)
            return false;
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> dozeUntil;
        if (workerMayRunFront()) {
            const Task &front = _tasks.front();
            // A host thread that waits for the work now (blocked, not looking) runs none of it.
            const bool leaveToHost = _hostRunsWork.load(std::memory_order_relaxed) && front.runner == Runner::ANY_THREAD &&
                                     !_closed && _awaitedMarks.empty() && _tasks.size() < HOST_BACKLOG;
            if (!leaveToHost || now - front.pushedAt >= HOST_GRACE)
                return true;
            dozeUntil = front.pushedAt + HOST_GRACE;
        } else if (_hostRunsWork.load(std::memory_order_relaxed) &&
                   _pushedCount.load(std::memory_order_relaxed) != pushedAtLastLook) {
            // Host threads run the passes and they keep coming: the next push need not wake us.
            dozeUntil = now + HOST_GRACE;
        }
        pushedAtLastLook = _pushedCount.load(std::memory_order_relaxed);
        if (dozeUntil) {
            _workerDozing = true;
            _taskAvailable.wait_until(lock, *dozeUntil);
            _workerDozing = false;
        } else {
            _taskAvailable.wait(lock);
        }
    }
}

void StreamQueue::startQueuedWork() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_tasks.empty())
            return;
        _hostRunsWork.store(false, std::memory_order_relaxed);
    }
    _taskAvailable.notify_one();
}

bool StreamQueue::isWorkerThread() const { return tlWorkerQueue == this; }

void StreamQueue::waitUntilDrained() {
    if (isWorkerThread())
        throw std::logic_error("Stream " + std::to_string(_id) +
                               " cannot be synchronized from work running on the same stream: it would wait for itself.");
    endDeferredWake(this);
    uint64_t target;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        target = _pushedCount;
    }
    const std::shared_ptr<StreamQueue> self = shared_from_this();
    waitForStreamWork([this, target](std::chrono::milliseconds slice) { return waitUntilFinished(target, slice); },
                      std::span<const std::shared_ptr<StreamQueue>>(&self, 1));
}

bool StreamQueue::runAwaitedTasksHere(uint64_t mark) {
    std::unique_lock<std::mutex> lock(_mutex);
    const auto mayRunHere = [&] {
        return _finishedCount.load(std::memory_order_relaxed) < mark && !_running.load(std::memory_order_relaxed) &&
               !_closed && !_tasks.empty() && _tasks.front().runner == Runner::ANY_THREAD;
    };
    if (mayRunHere() && !isWorkerThread()) {
        // Tasks run as on the worker: with the engine's floating-point mode, and naming this
        // queue as the one whose work the thread runs (so that they cannot wait for it).
        ScopedEngineFloatMode floatMode;
        const StreamQueue *outer = tlWorkerQueue;
        tlWorkerQueue = this;
        try {
            while (mayRunHere())
                runFrontTask(lock);
        } catch (...) {
            tlWorkerQueue = outer;
            throw;
        }
        tlWorkerQueue = outer;
        // A waiting host thread ran the queue dry (a pass it queued and synchronized): from now
        // on the worker leaves it fresh tasks for a while rather than race it for them. Work
        // left behind (others push meanwhile, a task for the worker) is the worker's at once.
        _hostRunsWork.store(_tasks.empty(), std::memory_order_relaxed);
    }
    const bool finished = _finishedCount >= mark;
    // Tasks queued without a wake-up (DeferredWake), or left here (WORKER tasks), are the
    // worker's now.
    const bool leftForWorker = !_tasks.empty() && !_running.load(std::memory_order_relaxed);
    lock.unlock();
    if (leftForWorker)
        _taskAvailable.notify_one();
    return finished;
}

bool StreamQueue::waitUntilFinished(uint64_t mark, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    if (runAwaitedTasksHere(mark))
        return true;
    const std::chrono::microseconds spin = std::min<std::chrono::microseconds>(WAITER_SPIN, timeout);
    if (_waitsAreShort.load(std::memory_order_relaxed)) {
        // While this thread looks, the worker leaves it the tasks it may run: it takes them over
        // once the running task ends.
        _lookingWaiters.fetch_add(1, std::memory_order_relaxed);
        const bool done = spinUntil(
            [&] {
                if (_finishedCount.load(std::memory_order_acquire) >= mark)
                    return true;
                if (_running.load(std::memory_order_relaxed) ||
                    _pushedCount.load(std::memory_order_relaxed) == _finishedCount.load(std::memory_order_relaxed))
                    return false;
                return runAwaitedTasksHere(mark);
            },
            spin);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _lookingWaiters.fetch_sub(1, std::memory_order_relaxed);
        }
        _taskAvailable.notify_one();
        if (done)
            return true;
    }
    std::unique_lock<std::mutex> lock(_mutex);
    if (_finishedCount >= mark)
        return true;
    const auto awaited = _awaitedMarks.insert(mark);
    // A worker dozing over tasks it leaves to host threads must run them now: this one blocks.
    if (!_tasks.empty() && !_running.load(std::memory_order_relaxed))
        _taskAvailable.notify_one();
    const bool finished = _taskFinished.wait_for(lock, timeout, [this, mark] { return _finishedCount >= mark; });
    _awaitedMarks.erase(awaited);
    _waitsAreShort.store(finished && std::chrono::steady_clock::now() - start <= SHORT_WAIT, std::memory_order_relaxed);
    return finished;
}

std::thread::id StreamQueue::workerThreadId() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _workerStarted ? _workerId : std::thread::id();
}

void StreamQueue::setAwaitedQueue(std::weak_ptr<StreamQueue> awaited) {
    std::lock_guard<std::mutex> lock(_mutex);
    _awaited = std::move(awaited);
}

std::shared_ptr<StreamQueue> StreamQueue::awaitedQueue() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _awaited.lock();
}

std::exception_ptr StreamQueue::takeError() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::exception_ptr error = std::move(_error);
    _error = nullptr;
    return error;
}

void StreamQueue::close() {
    std::thread::id worker;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = true;
        if (_workerStarted)
            worker = _workerId;
    }
    _taskAvailable.notify_one();
    if (worker != std::thread::id())
        cancelWorkOfClosedQueue(worker);
}

const StreamQueue *StreamQueue::currentWorkerQueue() { return tlWorkerQueue; }

namespace StreamRegistry {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<StreamQueue>> queues;
    std::map<int32_t, std::vector<std::exception_ptr>> orphanedErrors;
};

// Deliberately leaked: detached workers may still report into it while the process exits.
Registry &registry() {
    static Registry *instance = new Registry;
    return *instance;
}

}  // namespace

void add(const std::shared_ptr<StreamQueue> &queue) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::erase_if(r.queues, [](const std::weak_ptr<StreamQueue> &q) { return q.expired(); });
    r.queues.push_back(queue);
}

std::vector<std::shared_ptr<StreamQueue>> liveQueuesOf(int32_t gpuNum) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<StreamQueue>> live;
    for (const std::weak_ptr<StreamQueue> &weak : r.queues)
        if (std::shared_ptr<StreamQueue> queue = weak.lock(); queue && queue->gpuNum() == gpuNum)
            live.push_back(std::move(queue));
    return live;
}

void keepOrphanedError(int32_t gpuNum, std::exception_ptr error) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.orphanedErrors[gpuNum].push_back(std::move(error));
}

std::exception_ptr takeOrphanedError(int32_t gpuNum) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.orphanedErrors.find(gpuNum);
    if (found == r.orphanedErrors.end() || found->second.empty())
        return nullptr;
    std::exception_ptr error = found->second.front();
    found->second.erase(found->second.begin());
    return error;
}

}  // namespace StreamRegistry
}  // namespace KavoImplementation
