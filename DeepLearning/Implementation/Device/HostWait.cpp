#include "DeepLearning/Implementation/Device/HostWait.h"

#include <mutex>
#include <set>

#include "DeepLearning/Implementation/Device/StreamQueue.h"

namespace KavoImplementation {
namespace {

thread_local HostWaitInterruption *tlInterruption = nullptr;

struct Cancellers {
    std::mutex mutex;
    std::vector<RunningWorkCanceller> list;
    std::vector<RunningWorkCanceller> closedQueue;
};

// Deliberately leaked: detached stream workers may still be cancelled while the process exits.
Cancellers &cancellers() {
    static Cancellers *instance = new Cancellers;
    return *instance;
}

// Short enough that Ctrl-C feels immediate, long enough that polling costs nothing.
constexpr std::chrono::milliseconds POLL_SLICE{50};

}  // namespace

HostWaitInterruption::HostWaitInterruption(Check check) : _check(std::move(check)), _outer(tlInterruption) {
    tlInterruption = this;
}

HostWaitInterruption::~HostWaitInterruption() { tlInterruption = _outer; }

HostWaitInterruption *HostWaitInterruption::current() { return tlInterruption; }

void addRunningWorkCanceller(RunningWorkCanceller canceller) {
    Cancellers &c = cancellers();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (RunningWorkCanceller known : c.list)
        if (known == canceller)
            return;
    c.list.push_back(canceller);
}

void addClosedQueueCanceller(RunningWorkCanceller canceller) {
    Cancellers &c = cancellers();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (RunningWorkCanceller known : c.closedQueue)
        if (known == canceller)
            return;
    c.closedQueue.push_back(canceller);
}

void cancelWorkOfClosedQueue(std::thread::id worker) {
    std::vector<RunningWorkCanceller> registered;
    {
        Cancellers &c = cancellers();
        std::lock_guard<std::mutex> lock(c.mutex);
        registered = c.closedQueue;
    }
    for (RunningWorkCanceller cancel : registered)
        cancel(worker);
}

void cancelRunningWorkOf(const std::vector<std::shared_ptr<StreamQueue>> &queues) {
    std::vector<RunningWorkCanceller> registered;
    {
        Cancellers &c = cancellers();
        std::lock_guard<std::mutex> lock(c.mutex);
        registered = c.list;
    }
    std::vector<std::shared_ptr<StreamQueue>> pending = queues;
    std::set<const StreamQueue *> seen;
    while (!pending.empty()) {
        std::shared_ptr<StreamQueue> queue = std::move(pending.back());
        pending.pop_back();
        if (queue == nullptr || !seen.insert(queue.get()).second)
            continue;
        if (const std::thread::id worker = queue->workerThreadId(); worker != std::thread::id())
            for (RunningWorkCanceller cancel : registered)
                cancel(worker);
        if (std::shared_ptr<StreamQueue> awaited = queue->awaitedQueue())
            pending.push_back(std::move(awaited));
    }
}

void waitForStreamWork(const std::function<bool(std::chrono::milliseconds)> &waitSlice,
                       std::span<const std::shared_ptr<StreamQueue>> awaited) {
    HostWaitInterruption *scope = tlInterruption;
    if (scope == nullptr) {
        while (!waitSlice(std::chrono::hours(1))) {
        }
        return;
    }
    for (;;) {
        // Once interrupted, every slice cancels again: work that started after the last
        // cancellation (the queue's next kernel) is stopped too.
        if (scope->_interrupt)
            cancelRunningWorkOf({awaited.begin(), awaited.end()});
        if (waitSlice(POLL_SLICE))
            return;
        // The check runs with no queue lock held: it may take the interpreter's lock, which a
        // thread pushing work may hold.
        if (!scope->_interrupt && scope->_check)
            scope->_interrupt = scope->_check();
    }
}

}  // namespace KavoImplementation
