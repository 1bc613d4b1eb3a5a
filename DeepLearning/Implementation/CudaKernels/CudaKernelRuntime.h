#pragma once

// Running translated CUDA kernels on the CPU: the state shared with the compiled kernel library
// (its layout is mirrored by Kavo's CUDA prelude), the compiler that turns a translated kernel
// into a loaded library, and the launcher.
//
// A launch runs blocks in parallel on the compute pool; the threads of one block run on one OS
// thread, one after another, or, when the kernel meets at __syncthreads, as cooperative fibers
// (each with its own 256 KiB stack) that switch only at barriers. Shared memory belongs to the
// block being run.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelExpression.h"

namespace KavoImplementation {

struct KavoDim3 {
    uint32_t x, y, z;
};
struct KavoBlockState;
struct KavoThreadState {
    KavoDim3 threadIdx, blockIdx, blockDim, gridDim;
    KavoBlockState *block;
};
struct KavoBlockState {
    void (*sync)(KavoBlockState *);
    void *(*sharedStatic)(KavoBlockState *, uint32_t id, uint64_t bytes, uint64_t align);
    // Records the failure of the current thread and leaves the kernel (never returns).
    [[noreturn]] void (*fail)(KavoBlockState *, const char *message);
    void *dynamicShared;
    uint64_t dynamicSharedBytes;
    void *runtime;
    int (*print)(KavoBlockState *, const char *format, va_list *arguments);
};
struct KavoKernelArg {
    enum Kind : int32_t { POINTER = 0, SIGNED = 1, UNSIGNED = 2, FLOATING = 3 };
    int32_t kind = POINTER;
    int32_t dtype = 0;
    union {
        void *pointer;
        int64_t i64;
        uint64_t u64;
        double f64;
    } value{};
    uint64_t bytes = 0;  // a pointer's buffer size (checked in bounds-checked builds)
};

using KavoKernelThreadFunction = void (*)(KavoThreadState *, const KavoKernelArg *);

// A compiled kernel library, loaded for the life of the process.
struct CudaKernelModule {
    KavoKernelThreadFunction thread = nullptr;
    std::string hash;  // SHA-256 of the compiled unit
};

// Kernels are compiled with bounds-checked pointers when the environment variable
// KAVO_KERNEL_BOUNDS_CHECK is 1 (read at each compilation): every access through a pointer
// argument outside its buffer fails the launch with an error naming the argument.
bool cudaKernelBoundsCheckEnabled();

// Compiles Kavo's prelude and a kernel's translated source with the host C++ compiler (started
// with a fixed argument vector, never through a shell) in this process's private directory
// (0700), loads the result and caches it by the SHA-256 of what was compiled. Device code reaches
// only the prelude: no system include path, no standard library; the translator's refusals are
// applied to the preprocessed unit, and the shared object is refused before it is loaded when it
// needs symbols beyond the prelude's (the math library, the memory functions) or has code that
// runs at load. Throws std::runtime_error with the compiler's diagnostics when the source does
// not compile, or naming what was refused.
std::shared_ptr<const CudaKernelModule> compileCudaKernelModule(const std::string &kernelName, const std::string &compiledSource);

// Refuses (std::runtime_error naming the kernel) launch shapes that a device would refuse.
void validateCudaKernelLaunchConfig(const std::string &kernelName, const CudaKernelLaunchConfig &config);

// Runs every block of the grid; throws std::runtime_error naming the kernel, the block and the
// thread when a thread failed (assert, __trap, a fault: SIGSEGV, SIGBUS, SIGFPE or SIGILL while
// running kernel code) or the launch was cancelled. After a failure no further block starts.
void runCudaKernelLaunch(const std::string &kernelName,
                         const CudaKernelModule &module,
                         const CudaKernelLaunchConfig &config,
                         bool usesBarriers,
                         const std::vector<KavoKernelArg> &arguments);

// Cancels the kernel launches started by the given thread (a stream's worker) that are running
// now: their threads leave kernel code at once and the launch fails with "the launch was
// interrupted". Returns whether any launch was running.
bool cancelCudaKernelLaunchesOf(std::thread::id launcher);

}  // namespace KavoImplementation
