#pragma once

// The few device-runtime entry points the framework and its bindings call directly, served by
// the virtual GPUs of this process: device memory is host memory, and a stream handle is the
// engine's own queue. Error codes keep the conventional values of these names.

#include <cstddef>

namespace KavoImplementation {
class StreamQueue;
}

using cudaStream_t = KavoImplementation::StreamQueue *;

enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorUnknown = 999,
};

// Enqueues a copy of count bytes from src (memory of GPU srcDevice) to dst (memory of GPU
// dstDevice) on the stream. Both ranges must stay valid until the stream has run the copy.
cudaError_t cudaMemcpyPeerAsync(void *dst, int dstDevice, const void *src, int srcDevice, size_t count,
                                cudaStream_t stream);
// The code's name ("cudaErrorInvalidValue") and description; null for an unknown code.
const char *cudaGetErrorName(cudaError_t error);
const char *cudaGetErrorString(cudaError_t error);
