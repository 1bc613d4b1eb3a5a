#include "Utilities/Files/MappedReads.h"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace KavoImplementation {
namespace {

struct ReadGuard {
    sigjmp_buf jump;
    const char *begin = nullptr;  // the pages the guarded read may touch
    const char *end = nullptr;
    volatile sig_atomic_t active = 0;
};

// The default TLS model: initial-exec would take the static TLS space that libraries loaded later
// need (a vendored libgomp then fails to load). The handler reads tlGuard only while some thread
// has a guard set (gActiveGuards), and a thread faulting inside its guarded read wrote tlGuard
// first, so the read never has to allocate this thread's block inside the handler.
thread_local ReadGuard *tlGuard = nullptr;
std::atomic<int> gActiveGuards{0};

struct sigaction gPrevious;
std::once_flag gInstalled;
std::mutex gInstallMutex;

void chainToPrevious(int signal, siginfo_t *info, void *context) {
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction)
            gPrevious.sa_sigaction(signal, info, context);
        return;
    }
    if (gPrevious.sa_handler == SIG_DFL || gPrevious.sa_handler == SIG_IGN) {
        // The default action: a fault of an instruction happens again on return and ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        if (info->si_code <= 0)
            raise(signal);
        return;
    }
    gPrevious.sa_handler(signal);
}

void onBusError(int signal, siginfo_t *info, void *context) {
    ReadGuard *guard = gActiveGuards.load(std::memory_order_acquire) > 0 ? tlGuard : nullptr;
    if (guard != nullptr && guard->active && info->si_code > 0) {
        const char *address = static_cast<const char *>(info->si_addr);
        if (address >= guard->begin && address < guard->end) {
            guard->active = 0;
            siglongjmp(guard->jump, 1);
        }
    }
    chainToPrevious(signal, info, context);
}

void installHandler() {
    std::lock_guard<std::mutex> lock(gInstallMutex);
    struct sigaction current {};
    if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &onBusError)
        return;
    struct sigaction action {};
    action.sa_sigaction = &onBusError;
    // No deferral: the handler leaves by siglongjmp without restoring the mask, so SIGBUS must not
    // stay blocked on this thread afterwards.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &gPrevious);
}

struct Copy {
    void *destination;
    const void *source;
    uint64_t numBytes;
};

}  // namespace

bool readMappingGuarded(const void *begin, uint64_t numBytes, void (*read)(void *context), void *context) noexcept {
    if (numBytes == 0) {
        read(context);
        return true;
    }
    std::call_once(gInstalled, installHandler);
    static const uintptr_t pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin);
    ReadGuard guard;
    // Whole pages: a vector load may start before the first byte, within its page.
    guard.begin = reinterpret_cast<const char *>(first & ~(pageSize - 1));
    guard.end = reinterpret_cast<const char *>(((first + numBytes) + pageSize - 1) & ~(pageSize - 1));
    ReadGuard *const outer = tlGuard;
    tlGuard = &guard;
    gActiveGuards.fetch_add(1, std::memory_order_acq_rel);
    if (sigsetjmp(guard.jump, 0) != 0) {
        tlGuard = outer;
        gActiveGuards.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    guard.active = 1;
    read(context);
    guard.active = 0;
    tlGuard = outer;
    gActiveGuards.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

void guardMappedReads() { installHandler(); }

bool copyFromMapping(void *destination, const void *source, uint64_t numBytes) noexcept {
    Copy copy{destination, source, numBytes};
    return readMappingGuarded(
        source, numBytes,
        [](void *context) {
            const Copy &c = *static_cast<const Copy *>(context);
            std::memcpy(c.destination, c.source, c.numBytes);
        },
        &copy);
}

}  // namespace KavoImplementation
