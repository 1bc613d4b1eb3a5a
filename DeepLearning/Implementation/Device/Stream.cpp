#include "DeepLearning/Implementation/Device/Stream.h"

#include <atomic>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Device/Event.h"
#include "DeepLearning/Implementation/Device/EventState.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"
#include "Utilities/Common/Check.h"

namespace KavoImplementation {

struct Stream::Handle {
    std::shared_ptr<StreamQueue> queue;
    explicit Handle(std::shared_ptr<StreamQueue> q) : queue(std::move(q)) {}
    ~Handle() { queue->close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

namespace {

std::atomic<uint64_t> nextStreamId{1};

// The host (CPU) placement for host streams, the GPU's placement otherwise.
TensorPlacement placementOfDevice(int32_t gpuNum) {
    if (gpuNum == Stream::HOST_DEVICE)
        return TensorPlacement(TensorPlacement::MemDevices::CPU, 0);
    TensorPlacement placement(TensorPlacement::MemDevices::GPU, gpuNum);
    DeviceRegistry::instance().requireValidPlacement(placement);
    return placement;
}

int32_t deviceOfPlacement(const TensorPlacement &placement) {
    DeviceRegistry::instance().requireValidPlacement(placement);
    return placement.getMemDevice() == TensorPlacement::MemDevices::CPU ? Stream::HOST_DEVICE
                                                                          : placement.getDeviceNum();
}

// Host functions and their arguments travel through a std::function, which must be copyable.
struct HostFunctionCall {
    void (*function)(void *);
    std::shared_ptr<HostFunctionArgsBase> args;
};

}  // namespace

Stream::Stream(int32_t gpuNum, Priority priority) {
    if (gpuNum < 0)
        throw std::invalid_argument("Stream: gpu_num must be >= 0, got " + std::to_string(gpuNum) + ".");
    TensorPlacement placement = placementOfDevice(gpuNum);
    auto queue = std::make_shared<StreamQueue>(gpuNum, placement, nextStreamId.fetch_add(1),
                                               static_cast<int32_t>(priority));
    StreamRegistry::add(queue);
    _handle = std::make_shared<Handle>(std::move(queue));
}

Stream::Stream(TensorPlacement placement, Priority priority) {
    const int32_t gpuNum = deviceOfPlacement(placement);
    auto queue = std::make_shared<StreamQueue>(gpuNum, placementOfDevice(gpuNum), nextStreamId.fetch_add(1),
                                               static_cast<int32_t>(priority));
    StreamRegistry::add(queue);
    _handle = std::make_shared<Handle>(std::move(queue));
}

Stream::~Stream() = default;

StreamQueue &Stream::queue() const {
    KAVO_CHECK_TEXT(_handle != nullptr, "initialized");
    return *_handle->queue;
}

int32_t Stream::getGpuNum() const { return queue().gpuNum(); }
uint64_t Stream::getId() const { return queue().id(); }
TensorPlacement Stream::getPlacement() const { return queue().placement(); }
Stream::Priority Stream::getPriority() const { return static_cast<Priority>(queue().priority()); }
cudaStream_t Stream::getStream() const { return &queue(); }

void Stream::enqueue(std::function<void()> work, std::shared_ptr<const void> keepAlive) {
    KAVO_CHECK(work != nullptr);
    queue().push(std::move(work), StreamQueue::TaskKind::WORK, StreamQueue::Runner::ANY_THREAD, std::move(keepAlive));
}

void Stream::enqueueOnWorker(std::function<void()> work, std::shared_ptr<const void> keepAlive) {
    KAVO_CHECK(work != nullptr);
    queue().push(std::move(work), StreamQueue::TaskKind::WORK, StreamQueue::Runner::WORKER, std::move(keepAlive));
}

void Stream::enqueueHostFunction(void (*function)(void *), std::unique_ptr<HostFunctionArgsBase> &&args) {
    StreamQueue &q = queue();
    HostFunctionCall call{function, std::shared_ptr<HostFunctionArgsBase>(std::move(args))};
    // The call runs as work (skipped after an unreported failure); the release of the arguments
    // is bookkeeping and always happens, after the call.
    if (function != nullptr)
        q.push([call] { call.function(call.args.get()); }, StreamQueue::TaskKind::WORK);
    q.push([args = std::move(call.args)]() mutable { args.reset(); }, StreamQueue::TaskKind::BOOKKEEPING);
}

Event Stream::putEvent(bool enableTiming, bool expectingHostToWait) {
    Event event(getGpuNum(), enableTiming, expectingHostToWait);
    event.record(*this);
    return event;
}

void Stream::waitEvent(Event event) {
    StreamQueue &q = queue();
    KAVO_CHECK_TEXT(event.isInitialized(), "event.isInitialized()");
    std::shared_ptr<Event::State> state = event.state();
    uint64_t target;
    std::weak_ptr<StreamQueue> recordedOn;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        target = state->latestRecord;
        recordedOn = state->recordedOn;
    }
    if (target == 0)
        return;
    // While it waits, the queue names the one it waits for, so that cancelling its work reaches
    // the work it is blocked on.
    q.push(
        [state, target, waiting = q.weak_from_this(), recordedOn] {
            std::shared_ptr<StreamQueue> self = waiting.lock();
            if (self)
                self->setAwaitedQueue(recordedOn);
            // The awaited stream's worker may be leaving its tasks to a host thread.
            if (std::shared_ptr<StreamQueue> awaited = recordedOn.lock(); awaited && awaited != self)
                awaited->startQueuedWork();
            state->waitFor(target);
            if (self)
                self->setAwaitedQueue({});
        },
        StreamQueue::TaskKind::BOOKKEEPING, StreamQueue::Runner::WORKER);
}

void Stream::synchronize() {
    StreamQueue &q = queue();
    q.waitUntilDrained();
    if (std::exception_ptr error = q.takeError())
        std::rethrow_exception(error);
}

void Stream::deviceSynchronize(int32_t gpuNum) {
    if (gpuNum != HOST_DEVICE)
        placementOfDevice(gpuNum);  // validates the GPU number
    std::vector<std::shared_ptr<StreamQueue>> queues = StreamRegistry::liveQueuesOf(gpuNum);
    for (const std::shared_ptr<StreamQueue> &q : queues)
        q->waitUntilDrained();
    // One failure is reported per call; the others stay kept for their own streams. Live queues
    // come first: a draining queue hands its failure to the kept ones when its worker stops.
    for (const std::shared_ptr<StreamQueue> &q : queues)
        if (std::exception_ptr error = q->takeError())
            std::rethrow_exception(error);
    if (std::exception_ptr error = StreamRegistry::takeOrphanedError(gpuNum))
        std::rethrow_exception(error);
}

std::string Stream::toString() const {
    return "Stream(gpu_num=" + std::to_string(getGpuNum()) + ", id=" + std::to_string(getId()) + ")";
}

}  // namespace KavoImplementation
