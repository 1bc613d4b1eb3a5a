#pragma once

// Faults and cancellation of custom-kernel launches (used by the launcher).
//
// A thread running kernel code holds a CudaKernelGuard. SIGSEGV, SIGBUS, SIGFPE and SIGILL raised by
// kernel code, and the cancellation signal, leave the kernel through siglongjmp back to the
// launcher frame that set the guard (on an alternate signal stack, so a stack overflow is caught
// too); the launch then fails with an error naming the fault. While the thread is inside the
// launcher's own callbacks (which allocate and take locks), a cancellation waits until the
// callback returns, and a fault ends the process with a message naming the kernel. Faults of
// threads outside kernel code go to the handler that was installed before ours.

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace KavoImplementation {

// What the threads of one launch share: its first failure, whether it stops, and who runs it.
struct CudaKernelLaunchFailure {
    std::mutex mutex;
    std::optional<std::string> message;
    std::atomic<bool> stop{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> orphaned{false};  // cancelled because its stream's last handle went
    std::string kernelName;
    std::thread::id launcher;
    uint64_t serial = 0;  // distinguishes launches (set by the registration)
    std::mutex threadsMutex;
    std::vector<pthread_t> threads;  // that ran blocks of this launch (each once)

    void record(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!message)
            message = text;
        stop = true;
    }
};

// One kernel thread's way out of kernel code, and why it left.
struct CudaKernelGuard {
    sigjmp_buf jump;
    volatile sig_atomic_t active = 0;     // kernel code may be running on this thread
    volatile sig_atomic_t inRuntime = 0;  // inside a launcher callback
    volatile sig_atomic_t pendingCancel = 0;
    volatile sig_atomic_t signal = 0;
    volatile int code = 0;
    void *volatile address = nullptr;
    CudaKernelLaunchFailure *launch = nullptr;
};

// The guard of the kernel thread running now (null outside launches).
CudaKernelGuard *currentCudaKernelGuard();

// The signal that cancels a kernel thread.
int cudaKernelCancelSignal();
// Installs the fault and cancellation handlers, once per process.
void installCudaKernelSignalHandlers();
// "an illegal memory access was encountered (SIGSEGV at address 0x0)", ...
std::string cudaKernelFaultDescription(int signal, int code, void *address);

// Marks a launcher callback: a cancellation that arrives meanwhile takes effect when it returns.
class CudaKernelRuntimeSection {
   public:
    explicit CudaKernelRuntimeSection(CudaKernelGuard *guard) : _guard(guard) {
        if (_guard)
            _guard->inRuntime = 1;
    }
    ~CudaKernelRuntimeSection() {
        if (!_guard)
            return;
        _guard->inRuntime = 0;
        if (_guard->pendingCancel && _guard->active) {
            _guard->pendingCancel = 0;
            _guard->active = 0;
            _guard->signal = cudaKernelCancelSignal();
            siglongjmp(_guard->jump, 1);
        }
    }
    CudaKernelRuntimeSection(const CudaKernelRuntimeSection &) = delete;
    CudaKernelRuntimeSection &operator=(const CudaKernelRuntimeSection &) = delete;

   private:
    CudaKernelGuard *_guard;
};

// A fiber starts kernel code: whatever callback the previous fiber was in has ended.
inline void enterCudaKernelCode(CudaKernelGuard *guard) {
    if (guard == nullptr)
        return;
    guard->inRuntime = 0;
    if (guard->pendingCancel && guard->active) {
        guard->pendingCancel = 0;
        guard->active = 0;
        guard->signal = cudaKernelCancelSignal();
        siglongjmp(guard->jump, 1);
    }
}

// The calling thread's part in a launch: registered for cancellation (once per launch), with an
// alternate signal stack and a guard.
class CudaKernelThread {
   public:
    explicit CudaKernelThread(CudaKernelLaunchFailure &launch);
    ~CudaKernelThread();
    CudaKernelThread(const CudaKernelThread &) = delete;
    CudaKernelThread &operator=(const CudaKernelThread &) = delete;
    CudaKernelGuard &guard() { return _guard; }

   private:
    CudaKernelLaunchFailure &_launch;
    CudaKernelGuard *_outer;
    CudaKernelGuard _guard;
};

// Why a cancelled launch failed: an interrupted wait, or its stream's last handle going away.
std::string cudaKernelCancellationDescription(const CudaKernelLaunchFailure &launch);

// A launch in the registry that cancelCudaKernelLaunchesOf looks at, while it runs. A launch that
// starts on the worker of a stream whose last handle has gone is cancelled from the start.
class CudaKernelLaunchRegistration {
   public:
    explicit CudaKernelLaunchRegistration(CudaKernelLaunchFailure &launch);
    ~CudaKernelLaunchRegistration();
    CudaKernelLaunchRegistration(const CudaKernelLaunchRegistration &) = delete;
    CudaKernelLaunchRegistration &operator=(const CudaKernelLaunchRegistration &) = delete;

   private:
    CudaKernelLaunchFailure &_launch;
};

}  // namespace KavoImplementation
