#include "DeepLearning/Implementation/Device/CudaRuntime.h"

#include <cstring>

#include "DeepLearning/Implementation/Device/DeviceRegistry.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"

cudaError_t cudaMemcpyPeerAsync(void *dst, int dstDevice, const void *src, int srcDevice, size_t count,
                                cudaStream_t stream) {
    using KavoImplementation::DeviceRegistry;
    const int32_t numGpus = DeviceRegistry::instance().getNumGpus();
    if (dstDevice < 0 || dstDevice >= numGpus || srcDevice < 0 || srcDevice >= numGpus)
        return cudaErrorInvalidDevice;
    if (stream == nullptr)
        return cudaErrorInvalidResourceHandle;
    if (count == 0)
        return cudaSuccess;
    if (dst == nullptr || src == nullptr)
        return cudaErrorInvalidValue;
    try {
        stream->push([dst, src, count] { std::memmove(dst, src, count); },
                     KavoImplementation::StreamQueue::TaskKind::WORK);
    } catch (...) {
        return cudaErrorUnknown;
    }
    return cudaSuccess;
}

const char *cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return nullptr;
}

const char *cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorUnknown: return "unknown error";
    }
    return nullptr;
}
