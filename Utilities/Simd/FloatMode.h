#pragma once

// Engine threads compute with flush-to-zero and denormals-are-zero: subnormal inputs read as zero
// and subnormal results are written as zero, so loops over values decaying toward zero (optimizer
// moments of idle weights) keep their speed. NaN and infinities are unaffected. A thread the
// engine does not own (the Python caller) keeps its mode: work it runs for the engine is wrapped
// in ScopedEngineFloatMode, which restores the caller's control word afterwards. Element type
// conversions move values rather than compute with them and keep subnormals exactly: they run
// under ScopedIeeeFloatMode.

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define KAVO_HAS_MXCSR 1
#else
#define KAVO_HAS_MXCSR 0
#endif

namespace KavoImplementation {

#if KAVO_HAS_MXCSR
constexpr unsigned kFlushToZeroBits = 0x8040;  // FTZ (bit 15) and DAZ (bit 6)

// For a thread the engine owns, once at its start.
inline void enterEngineFloatMode() { _mm_setcsr(_mm_getcsr() | kFlushToZeroBits); }

class ScopedEngineFloatMode {
   public:
    ScopedEngineFloatMode() : _saved(_mm_getcsr()) {
        if ((_saved & kFlushToZeroBits) != kFlushToZeroBits)
            _mm_setcsr(_saved | kFlushToZeroBits);
    }
    ~ScopedEngineFloatMode() {
        // Exception flags raised meanwhile are the engine's, not the caller's: all bits go back.
        if (_mm_getcsr() != _saved)
            _mm_setcsr(_saved);
    }
    ScopedEngineFloatMode(const ScopedEngineFloatMode &) = delete;
    ScopedEngineFloatMode &operator=(const ScopedEngineFloatMode &) = delete;

   private:
    unsigned _saved;
};

class ScopedIeeeFloatMode {
   public:
    ScopedIeeeFloatMode() : _saved(_mm_getcsr()) {
        if (_saved & kFlushToZeroBits)
            _mm_setcsr(_saved & ~kFlushToZeroBits);
    }
    ~ScopedIeeeFloatMode() {
        if (_mm_getcsr() != _saved)
            _mm_setcsr(_saved);
    }
    ScopedIeeeFloatMode(const ScopedIeeeFloatMode &) = delete;
    ScopedIeeeFloatMode &operator=(const ScopedIeeeFloatMode &) = delete;

   private:
    unsigned _saved;
};
#else
inline void enterEngineFloatMode() {}
class ScopedEngineFloatMode {};
class ScopedIeeeFloatMode {};
#endif

}  // namespace KavoImplementation
