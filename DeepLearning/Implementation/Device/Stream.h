#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DeepLearning/Implementation/Device/CudaRuntime.h"
#include "DeepLearning/Implementation/Tensor/TensorPlacement.h"

namespace KavoImplementation {

class Event;
class StreamQueue;

// State handed to a host function enqueued on a stream. The stream owns it and destroys it
// after the function has run, in stream order, so a derived class can keep tensors alive until
// the stream has passed a point.
class HostFunctionArgsBase {
   public:
    HostFunctionArgsBase() = default;
    virtual ~HostFunctionArgsBase() = default;
    HostFunctionArgsBase(const HostFunctionArgsBase &) = delete;
    HostFunctionArgsBase &operator=(const HostFunctionArgsBase &) = delete;
};

// An in-order queue of work for one device, served by a worker thread of its own (started at the
// first enqueue). Copies of a Stream are handles on the same queue; when the last handle goes,
// the queued work still runs to the end and the worker then stops.
//
// Work never calls Python. An exception thrown by queued work is kept and rethrown by the next
// synchronize() of this stream (or by deviceSynchronize of its device); until it has been
// reported, later work on the stream is skipped, while event markers, waits and the release of
// host-function arguments still run, so nothing waits forever and nothing is leaked.
//
// A stream made for a CPU placement is a host stream: getGpuNum() returns HOST_DEVICE (-1).
class Stream {
   public:
    enum class Priority : int32_t { HIGH = 3, REGULAR = 4, LOW = 5 };
    static constexpr int32_t HOST_DEVICE = -1;

    // An empty handle: isInitialized() is false and every other operation fails its check.
    Stream() = default;
    // A stream on GPU gpuNum; an unknown GPU throws std::invalid_argument.
    explicit Stream(int32_t gpuNum, Priority priority = Priority::REGULAR);
    // A stream on the placement's GPU, or a host stream for the CPU.
    explicit Stream(TensorPlacement placement, Priority priority = Priority::REGULAR);
    virtual ~Stream();
    Stream(const Stream &) = default;
    Stream(Stream &&) = default;
    Stream &operator=(const Stream &) = default;
    Stream &operator=(Stream &&) = default;

    bool isInitialized() const { return _handle != nullptr; }
    int32_t getGpuNum() const;
    uint64_t getId() const;
    TensorPlacement getPlacement() const;
    Priority getPriority() const;
    // The queue as the device runtime layer names it (CudaRuntime.h).
    cudaStream_t getStream() const;

    // Runs work after everything enqueued before it: on the worker, or on a host thread that
    // synchronizes the stream while no work of it is running (then in the engine's
    // floating-point mode, the thread's own restored after).
    // `keepAlive` is held until the work has run (state it reads through a plain pointer).
    void enqueue(std::function<void()> work, std::shared_ptr<const void> keepAlive = {});
    // As enqueue, always on the worker: work that may run for long and must stay cancellable by
    // an interrupted wait (custom kernel launches).
    void enqueueOnWorker(std::function<void()> work, std::shared_ptr<const void> keepAlive = {});
    // Runs function(args) in stream order, then destroys args (also when the function is skipped
    // because of an earlier failure). A null function only releases args in order.
    void enqueueHostFunction(void (*function)(void *), std::unique_ptr<HostFunctionArgsBase> &&args);

    // Creates an event and records it here.
    Event putEvent(bool enableTiming = false, bool expectingHostToWait = false);
    // Work enqueued after this call starts only once the event's latest record (at the time of
    // this call) has completed; an event never recorded is already complete.
    void waitEvent(Event event);

    // Blocks until all work enqueued so far has run, then rethrows a kept failure, if any.
    void synchronize();
    // Blocks until every stream of the GPU (HOST_DEVICE: every host stream) has run all its
    // work, then rethrows one kept failure of those streams, if any.
    static void deviceSynchronize(int32_t gpuNum);

    // "Stream(gpu_num=0, id=3)"
    std::string toString() const;

    bool operator==(const Stream &other) const { return _handle == other._handle; }
    bool operator!=(const Stream &other) const { return _handle != other._handle; }

    // The engine's queue behind this handle (for Event and the device runtime layer).
    StreamQueue &queue() const;

   private:
    // Shared by all copies; closes the queue when the last copy goes.
    struct Handle;
    std::shared_ptr<Handle> _handle;
};

}  // namespace KavoImplementation
