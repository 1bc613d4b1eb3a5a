// The launcher of translated kernels: blocks on the compute pool, threads in turn or as fibers.

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelGuard.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelPrintf.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelRuntime.h"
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

class BlockRunner;
thread_local BlockRunner *tlRunner = nullptr;

class BlockRunner {
   public:
    BlockRunner(const CudaKernelModule &module, const CudaKernelLaunchConfig &config, bool fibers,
                const std::vector<KavoKernelArg> &arguments, CudaKernelLaunchFailure &failure)
        : _module(module), _config(config), _fibers(fibers), _arguments(arguments), _failure(failure) {
        _threads = config.blockX * config.blockY * config.blockZ;
        _state.sync = &BlockRunner::sync;
        _state.sharedStatic = &BlockRunner::sharedStatic;
        _state.fail = &BlockRunner::fail;
        _state.print = &BlockRunner::print;
        _state.runtime = this;
        _guard = currentCudaKernelGuard();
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
            CudaKernelRuntimeSection section(_guard);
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
        enterCudaKernelCode(runner->_guard);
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
        enterCudaKernelCode(runner->_guard);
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
        CudaKernelRuntimeSection section(runner._guard);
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
            CudaKernelRuntimeSection section(runner._guard);
            runner._failure.record(std::string(message) + runner.position());
        }
        CudaKernelGuard *guard = runner._guard;
        guard->active = 0;
        guard->signal = 0;  // already recorded
        siglongjmp(guard->jump, 1);
    }

    static int print(KavoBlockState *block, const char *format, va_list *arguments) {
        // The format, the arguments and the strings they name are read as kernel code (a bad
        // pointer fails the launch like any other fault), then formatted from the copies.
        CudaKernelPrintf captured;
        if (const char *refused = captured.capture(format, arguments))
            fail(block, refused);
        CudaKernelRuntimeSection section(of(block)._guard);
        char buffer[CudaKernelPrintf::kTextBytes];
        const int written = captured.format(buffer, sizeof buffer);
        std::fwrite(buffer, 1, std::strlen(buffer), stdout);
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
    CudaKernelLaunchFailure &_failure;
    CudaKernelGuard *_guard = nullptr;  // of the thread running the blocks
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
__attribute__((noinline)) void runGuardedBlocks(CudaKernelGuard &guard, BlockRunner &runner, uint64_t begin, uint64_t end) {
    CudaKernelLaunchFailure &launch = *guard.launch;
    // The signal mask is not saved: the handlers run with SA_NODEFER and an empty mask, so the
    // mask after a jump is the kernel's, and a launch costs no system call here.
    if (sigsetjmp(guard.jump, 0) != 0) {
        guard.active = 0;
        guard.pendingCancel = 0;
        if (guard.signal == cudaKernelCancelSignal())
            launch.record(cudaKernelCancellationDescription(launch));
        else if (guard.signal != 0)
            launch.record(cudaKernelFaultDescription(guard.signal, guard.code, guard.address) + runner.position());
        return;
    }
    for (uint64_t block = begin; block < end && !launch.stop.load(std::memory_order_relaxed); ++block) {
        guard.active = 1;
        if (launch.cancelled.load()) {
            guard.active = 0;
            launch.record(cudaKernelCancellationDescription(launch));
            return;
        }
        runner.runBlock(block);
        guard.active = 0;
    }
}

}  // namespace

void runCudaKernelLaunch(const std::string &kernelName,
                         const CudaKernelModule &module,
                         const CudaKernelLaunchConfig &config,
                         bool usesBarriers,
                         const std::vector<KavoKernelArg> &arguments) {
    validateCudaKernelLaunchConfig(kernelName, config);
    installCudaKernelSignalHandlers();
    const uint64_t blocks = static_cast<uint64_t>(config.gridX) * config.gridY * config.gridZ;
    const uint64_t threads = static_cast<uint64_t>(config.blockX) * config.blockY * config.blockZ;
    CudaKernelLaunchFailure failure;
    failure.kernelName = kernelName;
    failure.launcher = std::this_thread::get_id();
    CudaKernelLaunchRegistration registration(failure);
    parallelFor(0, blocks, std::max<uint64_t>(1, 4096 / threads), [&](uint64_t begin, uint64_t end) {
        if (failure.stop.load(std::memory_order_relaxed))
            return;
        CudaKernelThread thread(failure);
        BlockRunner runner(module, config, usesBarriers, arguments, failure);
        runGuardedBlocks(thread.guard(), runner, begin, end);
    });
    if (failure.message)
        throw std::runtime_error("CudaKernelExpression '" + kernelName + "' failed: " + *failure.message + ".");
}

}  // namespace KavoImplementation
