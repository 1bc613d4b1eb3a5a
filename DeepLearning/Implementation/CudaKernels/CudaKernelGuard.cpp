/*
 * Turns hardware faults and cancellations that hit a thread while it runs kernel code into a jump
 * back to the point saved in that thread's guard, so the launch can report them as errors. The
 * signal handlers find the guard through a thread-local pointer, which CudaKernelThread sets for
 * its lifetime and which names the launch. A global list of registered launches lets another
 * thread cancel by launcher id: it sets the launch's flag, then signals each thread recorded
 * there. A launch has to be registered before its threads enter, because registration assigns the
 * serial they compare.
 */
#include "DeepLearning/Implementation/CudaKernels/CudaKernelGuard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>

#include "DeepLearning/Implementation/Device/HostWait.h"
#include "DeepLearning/Implementation/Device/StreamQueue.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelRuntime.h"

namespace KavoImplementation {

namespace {

// Innermost guard of this thread, null when it has none. The handlers run on the thread that got
// the signal, so they read that thread's own guard.
thread_local CudaKernelGuard *tlGuard = nullptr;

// The position in this array is also the index into gPrevious, so both must keep the same order
// and length.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction gPrevious[4];
struct sigaction gPreviousCancel;
std::once_flag gHandlersOnce;

// Uses plain write because it is called from a signal handler, where stdio and allocation are not
// allowed. Null pieces are skipped.
void writeMessage(const char *first, const char *second, const char *third) {
    for (const char *text : {first, second, third})
        if (text && write(STDERR_FILENO, text, std::strlen(text)) < 0)
            return;
}

void chainToPrevious(int signal, siginfo_t *info, void *context) {
    struct sigaction *previous = nullptr;
    for (size_t k = 0; k < 4; ++k)
        if (kFaultSignals[k] == signal)
            previous = &gPrevious[k];
    if (previous == nullptr)
        return;
    if (previous->sa_flags & SA_SIGINFO) {
        if (previous->sa_sigaction)
            previous->sa_sigaction(signal, info, context);
        return;
    }
    if (previous->sa_handler == SIG_DFL || previous->sa_handler == SIG_IGN) {
        // Back to the default action: a fault raised by an instruction happens again on return.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        // A code of zero or below marks a signal sent by software, such as kill or raise.
        // Returning would not repeat it, so it is raised again under the default action.
        if (info->si_code <= 0)
            raise(signal);
        return;
    }
    previous->sa_handler(signal);
}

void onFault(int signal, siginfo_t *info, void *context) {
    CudaKernelGuard *guard = tlGuard;
    if (guard != nullptr && guard->active && !guard->inRuntime) {
        // Cleared before the jump, so a later fault outside kernel code is not sent to a jump
        // point already used.
        guard->active = 0;
        guard->signal = signal;
        guard->code = info->si_code;
        guard->address = info->si_addr;
        siglongjmp(guard->jump, 1);
    }
    // A fault while inRuntime is set is not recovered: the launcher's own code was interrupted
    // midway, so the process ends with the kernel's name on stderr.
    if (guard != nullptr && guard->active && guard->launch) {
        writeMessage("kavo: CUDA kernel '", guard->launch->kernelName.c_str(), "' faulted inside the kernel launcher; the process ends.\n");
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
        return;
    }
    chainToPrevious(signal, info, context);
}

void onCancel(int signal, siginfo_t *info, void *context) {
    CudaKernelGuard *guard = tlGuard;
    if (guard != nullptr && guard->active && guard->launch && guard->launch->cancelled.load()) {
        // Inside the runtime the jump is put off: only a note is left in pendingCancel, and the
        // interrupted runtime code carries on.
        if (guard->inRuntime) {
            guard->pendingCancel = 1;
            return;
        }
        guard->active = 0;
        guard->signal = signal;
        siglongjmp(guard->jump, 1);
    }
    // Not running a kernel (it ended before the signal came): nothing to do, unless someone else
    // uses this signal.
    if ((gPreviousCancel.sa_flags & SA_SIGINFO) && gPreviousCancel.sa_sigaction)
        gPreviousCancel.sa_sigaction(signal, info, context);
    else if (!(gPreviousCancel.sa_flags & SA_SIGINFO) && gPreviousCancel.sa_handler != SIG_DFL && gPreviousCancel.sa_handler != SIG_IGN)
        gPreviousCancel.sa_handler(signal);
}

// An alternate signal stack for each thread that runs kernels (kept when one is already set).
class AlternateStack {
   public:
    AlternateStack() {
        stack_t current{};
        // With a null first argument sigaltstack only queries. A stack set by someone else is
        // kept, and _memory stays null so the destructor leaves it alone.
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return;
        // At least 64 KiB: with a SIGSTKSZ of 8192, four times that is 32768, so 65536 is used.
        _size = std::max<size_t>(64 * 1024, static_cast<size_t>(SIGSTKSZ) * 4);
        _memory = mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (_memory == MAP_FAILED) {
            _memory = nullptr;
            return;
        }
        stack_t stack{};
        stack.ss_sp = _memory;
        stack.ss_size = _size;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(_memory, _size);
            _memory = nullptr;
        }
    }
    ~AlternateStack() {
        if (_memory == nullptr)
            return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        // The kernel must stop using the stack before its memory is unmapped.
        sigaltstack(&disable, nullptr);
        munmap(_memory, _size);
    }

   private:
    void *_memory = nullptr;
    size_t _size = 0;
};

// Guards gLaunches, whose pointers are not owned. Where both locks are needed, this one is taken
// before a launch's threadsMutex.
std::mutex gLaunchesMutex;
std::list<CudaKernelLaunchFailure *> gLaunches;

}  // namespace

CudaKernelGuard *currentCudaKernelGuard() { return tlGuard; }

// A function and not a constant, because SIGRTMIN is a runtime value in glibc.
int cudaKernelCancelSignal() { return SIGRTMIN + 5; }

void installCudaKernelSignalHandlers() {
    // Installing twice would store these handlers as the previous ones, and chaining would then
    // call itself.
    std::call_once(gHandlersOnce, [] {
        struct sigaction action {};
        action.sa_sigaction = &onFault;
        // SA_ONSTACK lets a stack overflow be handled on the alternate stack. SA_NODEFER leaves
        // the signal unblocked inside the handler, so the raise in onFault acts at once.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (size_t k = 0; k < 4; ++k)
            sigaction(kFaultSignals[k], &action, &gPrevious[k]);
        action.sa_sigaction = &onCancel;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER;
        sigaction(cudaKernelCancelSignal(), &action, &gPreviousCancel);
    });
}

// A SIGFPE with FPE_INTDIV gives "an arithmetic error was encountered (SIGFPE: integer division by
// zero)". Signals outside the four fault signals, such as the cancel signal, get the last text.
std::string cudaKernelFaultDescription(int signal, int code, void *address) {
    char where[32];
    std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    if (signal == SIGSEGV)
        return std::string("an illegal memory access was encountered (SIGSEGV at address ") + where + ")";
    if (signal == SIGBUS)
        return std::string("an illegal memory access was encountered (SIGBUS at address ") + where + ")";
    if (signal == SIGFPE)
        return std::string("an arithmetic error was encountered (SIGFPE: ") +
               (code == FPE_INTDIV ? "integer division by zero" : code == FPE_INTOVF ? "integer overflow" : "floating-point exception") + ")";
    if (signal == SIGILL)
        return "an illegal instruction was encountered (SIGILL: __builtin_trap() or an invalid instruction)";
    return "the launch was interrupted";
}

// A thread stays registered with a launch until the launch ends: a cancellation signal that
// reaches it after it left the launch's blocks finds no cancelled launch under its guard and is
// ignored, and threads that run blocks (the pool's and the launching one) outlive the launch.
CudaKernelThread::CudaKernelThread(CudaKernelLaunchFailure &launch) : _launch(launch), _outer(tlGuard) {
    static thread_local AlternateStack alternateStack;
    static thread_local uint64_t registeredSerial = 0;
    _guard.launch = &launch;
    tlGuard = &_guard;
    // A thread that runs several blocks of one launch in a row is recorded once. Serials start at
    // 1, so the initial 0 matches no registered launch, and unlike addresses they are not reused.
    if (registeredSerial != launch.serial) {
        registeredSerial = launch.serial;
        std::lock_guard<std::mutex> lock(launch.threadsMutex);
        launch.threads.push_back(pthread_self());
    }
}

// Restoring the outer guard lets launches nest on one thread.
CudaKernelThread::~CudaKernelThread() { tlGuard = _outer; }

namespace {

// The last handle of the stream whose worker runs these launches went: nothing can wait for them.
bool cancelOrphanedCudaKernelLaunchesOf(std::thread::id launcher) {
    {
        // The lock is released before the call below, which takes the same non-recursive mutex.
        // Setting orphaned first means whoever sees the cancellation also finds its cause.
        std::lock_guard<std::mutex> lock(gLaunchesMutex);
        for (CudaKernelLaunchFailure *launch : gLaunches)
            if (launch->launcher == launcher)
                launch->orphaned = true;
    }
    return cancelCudaKernelLaunchesOf(launcher);
}

}  // namespace

std::string cudaKernelCancellationDescription(const CudaKernelLaunchFailure &launch) {
    if (launch.orphaned.load())
        return "the launch was cancelled: the last handle of its stream was deleted while it ran";
    return "the launch was interrupted (a KeyboardInterrupt during synchronize cancelled it)";
}

CudaKernelLaunchRegistration::CudaKernelLaunchRegistration(CudaKernelLaunchFailure &launch) : _launch(launch) {
    // An interrupted host wait on a stream stops the launches its worker runs, and so does the
    // stream's last handle going away.
    static const bool cancellable = (addRunningWorkCanceller(&cancelCudaKernelLaunchesOf),
                                     addClosedQueueCanceller(&cancelOrphanedCudaKernelLaunchesOf), true);
    (void)cancellable;
    static std::atomic<uint64_t> serials{0};
    launch.serial = ++serials;
    {
        std::lock_guard<std::mutex> lock(gLaunchesMutex);
        gLaunches.push_back(&launch);
    }
    // Checked once registered: a stream closed since then has cancelled this launch too.
    if (const StreamQueue *queue = StreamQueue::currentWorkerQueue(); queue != nullptr && queue->isClosed()) {
        launch.orphaned = true;
        launch.cancelled = true;
    }
}

// Waits for a cancellation that is walking the list, so the launch is not destroyed while its
// threads are being signalled.
CudaKernelLaunchRegistration::~CudaKernelLaunchRegistration() {
    std::lock_guard<std::mutex> lock(gLaunchesMutex);
    gLaunches.remove(&_launch);
}

bool cancelCudaKernelLaunchesOf(std::thread::id launcher) {
    bool any = false;
    std::lock_guard<std::mutex> lock(gLaunchesMutex);
    for (CudaKernelLaunchFailure *launch : gLaunches) {
        if (launch->launcher != launcher)
            continue;
        any = true;
        // Set before the signals go out, since onCancel ignores a signal whose launch is not
        // marked cancelled.
        launch->cancelled = true;
        std::lock_guard<std::mutex> threads(launch->threadsMutex);
        for (pthread_t thread : launch->threads)
            pthread_kill(thread, cudaKernelCancelSignal());
    }
    return any;
}

}  // namespace KavoImplementation
