#pragma once

#include <cstdint>

// The engine's SIMD layer. Hot loops are written once with Highway and compiled for each target
// of the build (the portable baseline, AVX2+FMA and AVX-512); the best target the CPU has is
// chosen at run time. A kernel file follows this pattern:
//
//     #undef HWY_TARGET_INCLUDE
//     #define HWY_TARGET_INCLUDE "Path/Of/ThisFile.cpp"   // relative to the source root
//     #include "hwy/foreach_target.h"                    // re-includes this file per target
//     #include "hwy/highway.h"
//     #include "Utilities/Simd/VectorMath-inl.h"          // optional: vector transcendentals
//
//     HWY_BEFORE_NAMESPACE();
//     namespace KavoImplementation::HWY_NAMESPACE {
//     namespace hn = hwy::HWY_NAMESPACE;
//     void scaleKernel(float *x, size_t n, float s) { ... hn::ScalableTag<float> ... }
//     }
//     HWY_AFTER_NAMESPACE();
//
//     #if HWY_ONCE
//     namespace KavoImplementation {
//     HWY_EXPORT(scaleKernel);
//     void scale(float *x, size_t n, float s) { HWY_DYNAMIC_DISPATCH(scaleKernel)(x, n, s); }
//     }
//     #endif
//
// Every HWY_DYNAMIC_DISPATCH follows the process-wide choice made here: KAVO_SIMD=baseline,
// avx2 or avx512 caps the target (read once, when the library loads).

namespace KavoImplementation::Simd {

// Applies KAVO_SIMD on first call and throws std::invalid_argument, on this and every later
// call, when its value is not one of the paths. A path the CPU lacks falls back to the best one
// it has, said once on stderr.
void ensureConfigured();

// The path dispatched kernels run: "baseline", "avx2" or "avx512", as a dispatched call reports it.
const char *activePath();

// The target (a HWY_* bit) a dispatched call runs, reported by the compiled copy it reaches, and
// a target's name ("SSE4", "AVX2", "AVX3", ...). Each kernel family has such a probe of its own
// (fusedKernelCompiledTarget, ...), so that a family compiled for fewer targets shows.
int64_t dispatchedTarget();
const char *targetName(int64_t target);

}  // namespace KavoImplementation::Simd
