// The launcher of translated kernels: blocks on the compute pool, threads in turn or as fibers.

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/CudaKernelRuntime.h"
#include "Utilities/Common/ThreadPool.h"

// On x86-64 a block's threads switch with a few instructions of our own (the callee-saved
// registers); elsewhere, and under AddressSanitizer, with ucontext. The floating-point control
// words are not switched: the threads of a block share their OS thread's, and device code has no
// way to change them (the translator refuses the builtin that would), so saving and restoring
// them, which costs more than the rest of a switch, would change nothing.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define KAVO_FAST_FIBERS 1
extern "C" void kavo_fiber_switch(void **saveStackPointer, void *loadStackPointer);
extern "C" void kavo_fiber_start();
asm(R"(
    .text
    .globl kavo_fiber_switch
    .hidden kavo_fiber_switch
    .type kavo_fiber_switch, @function
kavo_fiber_switch:
    endbr64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size kavo_fiber_switch, .-kavo_fiber_switch

    .globl kavo_fiber_start
    .hidden kavo_fiber_start
    .type kavo_fiber_start, @function
kavo_fiber_start:
    endbr64
    movq %r12, %rdi
    callq *%r13
    ud2
    .size kavo_fiber_start, .-kavo_fiber_start
)");
#endif

namespace KavoImplementation {

namespace {

constexpr uint32_t kMaxThreadsPerBlock = 1024;
constexpr uint64_t kMaxDynamicSharedBytes = 227 * 1024;
constexpr uint64_t kMaxStaticSharedBytes = 48 * 1024;
constexpr size_t kFiberStackBytes = 256 * 1024;

std::string dims(uint32_t x, uint32_t y, uint32_t z) {
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ")";
}

// Fiber stacks of one pool thread, reused across blocks and launches. Each has a guard page below
// it, so an overflowing kernel faults instead of writing into its neighbour.
class FiberStacks {
   public:
    ~FiberStacks() {
        for (char *base : _bases)
            munmap(base, kFiberStackBytes + pageSize());
    }
    char *stack(size_t index) {
        while (_bases.size() <= index) {
            void *memory = mmap(nullptr, kFiberStackBytes + pageSize(), PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (memory == MAP_FAILED)
                throw std::runtime_error("CudaKernelExpression: cannot reserve the stacks of a block's threads.");
            mprotect(memory, pageSize(), PROT_NONE);
            _bases.push_back(static_cast<char *>(memory));
        }
        return _bases[index] + pageSize();
    }

   private:
    static size_t pageSize() {
        static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return size;
    }
    std::vector<char *> _bases;
};

// ------------------------------------------------------------------ faults and cancellation
//
// A thread running kernel code holds a KernelGuard. SIGSEGV, SIGBUS, SIGFPE and SIGILL raised by
// kernel code, and the cancellation signal, leave the kernel through siglongjmp back to the
// launcher frame that set the guard (on an alternate signal stack, so a stack overflow is caught
// too); the launch then fails with an error naming the fault. While the thread is inside the
// launcher's own callbacks (which allocate and take locks), a cancellation waits until the
// callback returns, and a fault ends the process with a message naming the kernel. Faults of
// threads outside kernel code go to the handler that was installed before ours.

struct LaunchFailure {
    std::mutex mutex;
    std::optional<std::string> message;
    std::atomic<bool> stop{false};
    std::atomic<bool> cancelled{false};
    std::string kernelName;
    std::thread::id launcher;
    std::mutex threadsMutex;
    std::vector<pthread_t> threads;  // running blocks of this launch now

    void record(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!message)
            message = text;
        stop = true;
    }
};

struct KernelGuard {
    sigjmp_buf jump;
    volatile sig_atomic_t active = 0;     // kernel code may be running on this thread
    volatile sig_atomic_t inRuntime = 0;  // inside a launcher callback
    volatile sig_atomic_t pendingCancel = 0;
    volatile sig_atomic_t signal = 0;
    volatile int code = 0;
    void *volatile address = nullptr;
    LaunchFailure *launch = nullptr;
};
thread_local KernelGuard *tlGuard = nullptr;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
int cancelSignal() { return SIGRTMIN + 5; }
struct sigaction gPrevious[4];
struct sigaction gPreviousCancel;
std::once_flag gHandlersOnce;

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
        if (info->si_code <= 0)
            raise(signal);
        return;
    }
    previous->sa_handler(signal);
}

void onFault(int signal, siginfo_t *info, void *context) {
    KernelGuard *guard = tlGuard;
    if (guard != nullptr && guard->active && !guard->inRuntime) {
        guard->active = 0;
        guard->signal = signal;
        guard->code = info->si_code;
        guard->address = info->si_addr;
        siglongjmp(guard->jump, 1);
    }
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
    KernelGuard *guard = tlGuard;
    if (guard != nullptr && guard->active) {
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

void installHandlers() {
    std::call_once(gHandlersOnce, [] {
        struct sigaction action {};
        action.sa_sigaction = &onFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (size_t k = 0; k < 4; ++k)
            sigaction(kFaultSignals[k], &action, &gPrevious[k]);
        action.sa_sigaction = &onCancel;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER;
        sigaction(cancelSignal(), &action, &gPreviousCancel);
    });
}

// An alternate signal stack for each thread that runs kernels (kept when one is already set).
class AlternateStack {
   public:
    AlternateStack() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
            return;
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
        sigaltstack(&disable, nullptr);
        munmap(_memory, _size);
    }

   private:
    void *_memory = nullptr;
    size_t _size = 0;
};

std::mutex gLaunchesMutex;
std::list<LaunchFailure *> gLaunches;

// Marks a launcher callback: a cancellation that arrives meanwhile takes effect when it returns.
class RuntimeSection {
   public:
    explicit RuntimeSection(KernelGuard *guard) : _guard(guard) {
        if (_guard)
            _guard->inRuntime = 1;
    }
    ~RuntimeSection() {
        if (!_guard)
            return;
        _guard->inRuntime = 0;
        if (_guard->pendingCancel && _guard->active) {
            _guard->pendingCancel = 0;
            _guard->active = 0;
            _guard->signal = cancelSignal();
            siglongjmp(_guard->jump, 1);
        }
    }
    RuntimeSection(const RuntimeSection &) = delete;
    RuntimeSection &operator=(const RuntimeSection &) = delete;

   private:
    KernelGuard *_guard;
};

// A fiber starts kernel code: whatever callback the previous fiber was in has ended.
void enterKernelCode(KernelGuard *guard) {
    if (guard == nullptr)
        return;
    guard->inRuntime = 0;
    if (guard->pendingCancel && guard->active) {
        guard->pendingCancel = 0;
        guard->active = 0;
        guard->signal = cancelSignal();
        siglongjmp(guard->jump, 1);
    }
}

std::string faultDescription(int signal, int code, void *address) {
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

class BlockRunner;
thread_local BlockRunner *tlRunner = nullptr;

class BlockRunner {
   public:
    BlockRunner(const CudaKernelModule &module, const CudaKernelLaunchConfig &config, bool fibers,
                const std::vector<KavoKernelArg> &arguments, LaunchFailure &failure)
        : _module(module), _config(config), _fibers(fibers), _arguments(arguments), _failure(failure) {
        _threads = config.blockX * config.blockY * config.blockZ;
        _state.sync = &BlockRunner::sync;
        _state.sharedStatic = &BlockRunner::sharedStatic;
        _state.fail = &BlockRunner::fail;
        _state.print = &BlockRunner::print;
        _state.runtime = this;
        _guard = tlGuard;
        _state.dynamicSharedBytes = config.dynamicSharedBytes;
        if (config.dynamicSharedBytes) {
            _dynamicShared.reset(static_cast<char *>(std::aligned_alloc(64, (config.dynamicSharedBytes + 63) / 64 * 64)));
            if (!_dynamicShared)
                throw std::bad_alloc();
        }
        _state.dynamicShared = _dynamicShared.get();
        _threadStates.resize(_threads);
        if (_fibers) {
#ifdef KAVO_FAST_FIBERS
            _stackPointers.resize(_threads);
#else
            _contexts.resize(_threads);
#endif
            _done.resize(_threads);
        }
    }

    void runBlock(uint64_t flatBlock) {
        const KavoDim3 blockIdx{static_cast<uint32_t>(flatBlock % _config.gridX),
                                static_cast<uint32_t>(flatBlock / _config.gridX % _config.gridY),
                                static_cast<uint32_t>(flatBlock / (static_cast<uint64_t>(_config.gridX) * _config.gridY))};
        const KavoDim3 blockDim{_config.blockX, _config.blockY, _config.blockZ};
        const KavoDim3 gridDim{_config.gridX, _config.gridY, _config.gridZ};
        for (uint32_t t = 0; t < _threads; ++t) {
            KavoThreadState &state = _threadStates[t];
            state.threadIdx = {t % _config.blockX, t / _config.blockX % _config.blockY, t / (_config.blockX * _config.blockY)};
            state.blockIdx = blockIdx;
            state.blockDim = blockDim;
            state.gridDim = gridDim;
            state.block = &_state;
        }
        tlRunner = this;
        if (!_fibers) {
            for (uint32_t t = 0; t < _threads; ++t) {
                _current = t;
                _module.thread(&_threadStates[t], _arguments.data());
            }
            return;
        }
        static thread_local FiberStacks stacks;
        {
            RuntimeSection section(_guard);
            for (uint32_t t = 0; t < _threads; ++t) {
                startFiber(t, stacks.stack(t));
                _done[t] = false;
            }
        }
        // Each pass resumes every live thread once; a pass ends with all of them at the same
        // barrier (or finished), which releases the barrier.
        for (uint32_t live = _threads; live > 0;) {
            for (uint32_t t = 0; t < _threads; ++t) {
                if (_done[t])
                    continue;
                _current = t;
                resumeFiber(t);
                if (_done[t])
                    --live;
            }
        }
    }

   private:
#ifdef KAVO_FAST_FIBERS
    void startFiber(uint32_t t, char *stackBottom) {
        // A frame that kavo_fiber_switch pops into kavo_fiber_start, which calls fiberMain(this).
        uintptr_t top = (reinterpret_cast<uintptr_t>(stackBottom) + kFiberStackBytes) & ~uintptr_t(15);
        auto *slots = reinterpret_cast<uint64_t *>(top) - 7;
        slots[0] = slots[1] = 0;                                             // r15, r14
        slots[2] = reinterpret_cast<uint64_t>(&BlockRunner::fiberMain);      // r13: the function
        slots[3] = reinterpret_cast<uint64_t>(this);                         // r12: its argument
        slots[4] = slots[5] = 0;                                             // rbx, rbp
        slots[6] = reinterpret_cast<uint64_t>(&kavo_fiber_start);            // return address
        _stackPointers[t] = slots;
    }
    void resumeFiber(uint32_t t) { kavo_fiber_switch(&_schedulerStackPointer, _stackPointers[t]); }
    void yieldFiber(uint32_t t) { kavo_fiber_switch(&_stackPointers[t], _schedulerStackPointer); }
    static void fiberMain(void *self) {
        BlockRunner *runner = static_cast<BlockRunner *>(self);
        const uint32_t t = runner->_current;
        enterKernelCode(runner->_guard);
        runner->_module.thread(&runner->_threadStates[t], runner->_arguments.data());
        runner->_done[t] = true;
        runner->yieldFiber(t);  // never resumed
        __builtin_unreachable();
    }
#else
    void startFiber(uint32_t t, char *stackBottom) {
        ucontext_t &context = _contexts[t];
        if (getcontext(&context) != 0)
            throw std::runtime_error("CudaKernelExpression: cannot make the context of a block's thread.");
        context.uc_stack.ss_sp = stackBottom;
        context.uc_stack.ss_size = kFiberStackBytes;
        context.uc_link = &_scheduler;
        makecontext(&context, &BlockRunner::fiberEntry, 0);
    }
    void resumeFiber(uint32_t t) { swapcontext(&_scheduler, &_contexts[t]); }
    void yieldFiber(uint32_t t) { swapcontext(&_contexts[t], &_scheduler); }
    static void fiberEntry() {
        BlockRunner *runner = tlRunner;
        const uint32_t t = runner->_current;
        enterKernelCode(runner->_guard);
        runner->_module.thread(&runner->_threadStates[t], runner->_arguments.data());
        runner->_done[t] = true;
    }
#endif

    static BlockRunner &of(KavoBlockState *block) { return *static_cast<BlockRunner *>(block->runtime); }

    static void sync(KavoBlockState *block) {
        BlockRunner &runner = of(block);
        if (!runner._fibers)
            fail(block, "__syncthreads was reached in a kernel translated without barriers");
        // Switching takes no lock and allocates nothing: a cancellation may leave from here.
        runner.yieldFiber(runner._current);
    }

    static void *sharedStatic(KavoBlockState *block, uint32_t id, uint64_t bytes, uint64_t align) {
        BlockRunner &runner = of(block);
        if (id < runner._shared.size() && runner._shared[id])
            return runner._shared[id].get();
        runner._sharedBytes += bytes;
        if (runner._sharedBytes > kMaxStaticSharedBytes)
            fail(block, ("the kernel's static __shared__ memory exceeds " + std::to_string(kMaxStaticSharedBytes) + " bytes").c_str());
        RuntimeSection section(runner._guard);
        if (id >= runner._shared.size())
            runner._shared.resize(id + 1);
        uint64_t alignment = align < 16 ? 16 : align;
        runner._shared[id].reset(static_cast<char *>(std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment)));
        if (!runner._shared[id])
            throw std::bad_alloc();
        std::memset(runner._shared[id].get(), 0, bytes);
        return runner._shared[id].get();
    }

    [[noreturn]] static void fail(KavoBlockState *block, const char *message) {
        BlockRunner &runner = of(block);
        {
            RuntimeSection section(runner._guard);
            runner._failure.record(std::string(message) + runner.position());
        }
        KernelGuard *guard = runner._guard;
        guard->active = 0;
        guard->signal = 0;  // already recorded
        siglongjmp(guard->jump, 1);
    }

    static int print(KavoBlockState *block, const char *format, va_list *arguments) {
        for (const char *at = format; (at = std::strchr(at, '%')) != nullptr;) {
            size_t length = std::strspn(at + 1, "-+ #0123456789.*hlLqjzt");
            if (at[1 + length] == 'n')
                fail(block, "printf's %n conversion is not supported in device code");
            at += 1 + length + (at[1 + length] ? 1 : 0);
        }
        RuntimeSection section(of(block)._guard);
        char buffer[4096];
        va_list copy;
        va_copy(copy, *arguments);
        int written = std::vsnprintf(buffer, sizeof buffer, format, copy);
        va_end(copy);
        if (written > 0)
            std::fwrite(buffer, 1, std::min<size_t>(static_cast<size_t>(written), sizeof buffer - 1), stdout);
        std::fflush(stdout);
        return written;
    }

   public:
    // " (block (x, y, z), thread (x, y, z))" of the thread running now.
    std::string position() const {
        const KavoThreadState &thread = _threadStates[_current];
        return " (block " + dims(thread.blockIdx.x, thread.blockIdx.y, thread.blockIdx.z) + ", thread " +
               dims(thread.threadIdx.x, thread.threadIdx.y, thread.threadIdx.z) + ")";
    }

   private:
    struct FreeDeleter {
        void operator()(char *pointer) const { std::free(pointer); }
    };

    const CudaKernelModule &_module;
    const CudaKernelLaunchConfig &_config;
    const bool _fibers;
    const std::vector<KavoKernelArg> &_arguments;
    LaunchFailure &_failure;
    KernelGuard *_guard = nullptr;  // of the thread running the blocks
    uint32_t _threads = 0;
    uint32_t _current = 0;
    KavoBlockState _state{};
    std::vector<KavoThreadState> _threadStates;
    std::unique_ptr<char, FreeDeleter> _dynamicShared;
    std::vector<std::unique_ptr<char, FreeDeleter>> _shared;
    uint64_t _sharedBytes = 0;
    std::vector<bool> _done;
#ifdef KAVO_FAST_FIBERS
    std::vector<void *> _stackPointers;
    void *_schedulerStackPointer = nullptr;
#else
    std::vector<ucontext_t> _contexts;
    ucontext_t _scheduler{};
#endif
};

}  // namespace

void validateCudaKernelLaunchConfig(const std::string &kernelName, const CudaKernelLaunchConfig &c) {
    auto refuse = [&](const std::string &what) {
        throw std::runtime_error("CudaKernelExpression '" + kernelName + "': invalid launch configuration grid " +
                                 dims(c.gridX, c.gridY, c.gridZ) + ", block " + dims(c.blockX, c.blockY, c.blockZ) + ": " + what);
    };
    if (!c.gridX || !c.gridY || !c.gridZ || !c.blockX || !c.blockY || !c.blockZ)
        refuse("every extent must be at least 1.");
    if (c.blockX > 1024 || c.blockY > 1024 || c.blockZ > 64)
        refuse("block extents are limited to (1024, 1024, 64).");
    if (static_cast<uint64_t>(c.blockX) * c.blockY * c.blockZ > kMaxThreadsPerBlock)
        refuse("a block holds at most " + std::to_string(kMaxThreadsPerBlock) + " threads.");
    if (c.gridX > 2147483647u || c.gridY > 65535u || c.gridZ > 65535u)
        refuse("grid extents are limited to (2147483647, 65535, 65535).");
    if (c.dynamicSharedBytes > kMaxDynamicSharedBytes)
        throw std::runtime_error("CudaKernelExpression '" + kernelName + "': " + std::to_string(c.dynamicSharedBytes) +
                                 " bytes of dynamic shared memory requested; at most " + std::to_string(kMaxDynamicSharedBytes) +
                                 " are available.");
}

namespace {

// Runs blocks [begin, end) under the thread's guard; returns when they are done, when another
// thread failed, or when a fault or cancellation left the kernel.
__attribute__((noinline)) void runGuardedBlocks(KernelGuard &guard, BlockRunner &runner, uint64_t begin, uint64_t end) {
    LaunchFailure &launch = *guard.launch;
    // The signal mask is not saved: the handlers run with SA_NODEFER and an empty mask, so the
    // mask after a jump is the kernel's, and a launch costs no system call here.
    if (sigsetjmp(guard.jump, 0) != 0) {
        guard.active = 0;
        guard.pendingCancel = 0;
        if (guard.signal == cancelSignal())
            launch.record("the launch was interrupted (a KeyboardInterrupt during synchronize cancelled it)");
        else if (guard.signal != 0)
            launch.record(faultDescription(guard.signal, guard.code, guard.address) + runner.position());
        return;
    }
    for (uint64_t block = begin; block < end && !launch.stop.load(std::memory_order_relaxed); ++block) {
        guard.active = 1;
        if (launch.cancelled.load()) {
            guard.active = 0;
            launch.record("the launch was interrupted (a KeyboardInterrupt during synchronize cancelled it)");
            return;
        }
        runner.runBlock(block);
        guard.active = 0;
    }
}

// The calling thread's part in a launch: registered for cancellation, with an alternate signal
// stack and a guard.
class KernelThread {
   public:
    explicit KernelThread(LaunchFailure &launch) : _launch(launch), _outer(tlGuard) {
        static thread_local AlternateStack alternateStack;
        _guard.launch = &launch;
        tlGuard = &_guard;
        std::lock_guard<std::mutex> lock(launch.threadsMutex);
        launch.threads.push_back(pthread_self());
    }
    ~KernelThread() {
        {
            std::lock_guard<std::mutex> lock(_launch.threadsMutex);
            auto it = std::find_if(_launch.threads.begin(), _launch.threads.end(),
                                   [](pthread_t thread) { return pthread_equal(thread, pthread_self()); });
            if (it != _launch.threads.end())
                _launch.threads.erase(it);
        }
        tlGuard = _outer;
    }
    KernelGuard &guard() { return _guard; }

   private:
    LaunchFailure &_launch;
    KernelGuard *_outer;
    KernelGuard _guard;
};

}  // namespace

bool cancelCudaKernelLaunchesOf(std::thread::id launcher) {
    bool any = false;
    std::lock_guard<std::mutex> lock(gLaunchesMutex);
    for (LaunchFailure *launch : gLaunches) {
        if (launch->launcher != launcher)
            continue;
        any = true;
        launch->cancelled = true;
        std::lock_guard<std::mutex> threads(launch->threadsMutex);
        for (pthread_t thread : launch->threads)
            pthread_kill(thread, cancelSignal());
    }
    return any;
}

void runCudaKernelLaunch(const std::string &kernelName,
                         const CudaKernelModule &module,
                         const CudaKernelLaunchConfig &config,
                         bool usesBarriers,
                         const std::vector<KavoKernelArg> &arguments) {
    validateCudaKernelLaunchConfig(kernelName, config);
    installHandlers();
    const uint64_t blocks = static_cast<uint64_t>(config.gridX) * config.gridY * config.gridZ;
    const uint64_t threads = static_cast<uint64_t>(config.blockX) * config.blockY * config.blockZ;
    LaunchFailure failure;
    failure.kernelName = kernelName;
    failure.launcher = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(gLaunchesMutex);
        gLaunches.push_back(&failure);
    }
    struct Unregister {
        LaunchFailure *launch;
        ~Unregister() {
            std::lock_guard<std::mutex> lock(gLaunchesMutex);
            gLaunches.remove(launch);
        }
    } unregister{&failure};
    Kavo::parallelFor(0, blocks, std::max<uint64_t>(1, 4096 / threads), [&](uint64_t begin, uint64_t end) {
        if (failure.stop.load(std::memory_order_relaxed))
            return;
        KernelThread thread(failure);
        BlockRunner runner(module, config, usesBarriers, arguments, failure);
        runGuardedBlocks(thread.guard(), runner, begin, end);
    });
    if (failure.message)
        throw std::runtime_error("CudaKernelExpression '" + kernelName + "' failed: " + *failure.message + ".");
}

}  // namespace KavoImplementation
