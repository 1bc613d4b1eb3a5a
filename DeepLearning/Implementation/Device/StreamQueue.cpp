#include "DeepLearning/Implementation/Device/StreamQueue.h"

#include <algorithm>
#include <map>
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
}  // namespace

StreamQueue::StreamQueue(int32_t gpuNum, TensorPlacement placement, uint64_t id, int32_t priority)
    : _gpuNum(gpuNum), _placement(placement), _id(id), _priority(priority) {}

StreamQueue::~StreamQueue() = default;

void StreamQueue::push(std::function<void()> task, TaskKind kind) {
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
        _tasks.push_back(Task{std::move(task), kind});
        ++_pushedCount;
    }
    _taskAvailable.notify_one();
}

void StreamQueue::workerLoop() {
    Kavo::enterEngineFloatMode();
    tlWorkerQueue = this;
    std::unique_lock<std::mutex> lock(_mutex);
    _workerId = std::this_thread::get_id();
    while (true) {
        if (_tasks.empty() && !_closed) {
            const uint64_t pushed = _pushedCount.load(std::memory_order_relaxed);
            lock.unlock();
            spinUntil(
                [&] { return _pushedCount.load(std::memory_order_relaxed) != pushed || _closed.load(std::memory_order_relaxed); },
                WORKER_SPIN);
            lock.lock();
        }
        _taskAvailable.wait(lock, [this] { return !_tasks.empty() || _closed; });
        if (_tasks.empty())
            break;  // closed and drained
        Task task = std::move(_tasks.front());
        _tasks.pop_front();
        const bool skip = task.kind == TaskKind::WORK && _error != nullptr;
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
        lock.lock();
        if (failure && _error == nullptr)
            _error = failure;
        const uint64_t finished = _finishedCount.fetch_add(1, std::memory_order_release) + 1;
        if (!_awaitedMarks.empty() && finished >= *_awaitedMarks.begin())
            _taskFinished.notify_all();
    }
    // Handed over under the queue's lock, so that a device synchronization that looks at the
    // queue first and at the kept failures second always finds it in one place or the other.
    if (_error) {
        StreamRegistry::keepOrphanedError(_gpuNum, std::move(_error));
        _error = nullptr;
    }
}

bool StreamQueue::isWorkerThread() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _workerStarted && _workerId == std::this_thread::get_id();
}

void StreamQueue::waitUntilDrained() {
    uint64_t target;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_workerStarted && _workerId == std::this_thread::get_id())
            throw std::logic_error("Stream " + std::to_string(_id) +
                                   " cannot be synchronized from work running on the same stream: it would wait for itself.");
        target = _pushedCount;
    }
    waitForStreamWork([this, target](std::chrono::milliseconds slice) { return waitUntilFinished(target, slice); },
                      {shared_from_this()});
}

bool StreamQueue::waitUntilFinished(uint64_t mark, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::microseconds spin = std::min<std::chrono::microseconds>(WAITER_SPIN, timeout);
    if (_waitsAreShort.load(std::memory_order_relaxed) &&
        spinUntil([&] { return _finishedCount.load(std::memory_order_acquire) >= mark; }, spin))
        return true;
    std::unique_lock<std::mutex> lock(_mutex);
    if (_finishedCount >= mark)
        return true;
    const auto awaited = _awaitedMarks.insert(mark);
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
