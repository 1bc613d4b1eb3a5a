#pragma once

#include <cstdint>
#include <functional>

namespace KavoImplementation {

// The process-wide compute pool. parallelFor splits [begin, end) into chunks of at least
// grainSize indices and runs body(chunkBegin, chunkEnd) on the pool's threads and the caller's.
// It returns when every chunk has run; the first exception thrown by a chunk is rethrown.
// Calls made from inside a chunk run serially on the calling thread. Never call Python from a body.
void parallelFor(uint64_t begin, uint64_t end, uint64_t grainSize, const std::function<void(uint64_t, uint64_t)> &body);

// Threads that parallelFor may use, the caller included (KAVO_NUM_THREADS, else the hardware's).
uint32_t getComputeThreadCount();

}  // namespace KavoImplementation
