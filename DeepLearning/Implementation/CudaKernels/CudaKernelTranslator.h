#pragma once

// Translation of CUDA kernel source into host C++ that runs on the CPU with Kavo's CUDA prelude
// (CudaKernelPrelude.cpp: our own definitions of the CUDA built-ins, no CUDA toolkit header).
//
// Supported: __global__ and __device__ functions (templates too), threadIdx / blockIdx /
// blockDim / gridDim / warpSize, __syncthreads(), static __shared__ variables (in functions or at
// file scope) and extern __shared__ dynamic shared memory, __constant__ data with initializers,
// the atomic functions (atomicAdd, atomicSub, atomicExch, atomicMin, atomicMax, atomicInc,
// atomicDec, atomicCAS, atomicAnd, atomicOr, atomicXor on the usual integer types, float and
// double), __threadfence*, __ldg, the single- and double-precision math library with the CUDA
// intrinsics (__expf, rsqrtf, __fdividef, __saturatef, __fmaf_rn, ...), bit intrinsics (__popc,
// __clz, __ffs, __brev, ...), reinterpretations (__float_as_int, ...), the vector types
// (float2..4, int2..4, uint2..4, double2, make_*), __half / __nv_bfloat16 with their conversions,
// __launch_bounds__, __align__, __restrict__, __forceinline__, #pragma unroll, printf, assert and
// __trap (which fail the launch with a clear error).
//
// Refused with an error naming the construct: inline assembly, warp-level primitives (shuffles,
// votes, __syncwarp, match and reduce), __syncthreads_count/_and/_or, cooperative groups, clock
// reads and __nanosleep, textures and surfaces, managed memory, dynamic parallelism (<<<...>>>)
// and #include of anything but the CUDA and standard headers the prelude stands in for (their
// #include lines are dropped: the prelude declares the device-side part of them).
//
// Pointer parameters of function definitions are written as __KAVO_PTR(element type, qualifiers):
// a plain pointer, or a bounds-checked one when the kernel is compiled for checking. Pointers a
// kernel copies into local variables of plain pointer type are not checked.

#include <set>
#include <string>

namespace KavoImplementation {

struct CudaKernelTranslation {
    std::string compiledSource;  // the translated source and the generated launch wrapper
    bool usesBarriers = false;   // threads meet at __syncthreads: they run as fibers
};

// Throws std::invalid_argument naming the kernel, the construct and its line for anything the
// translator refuses.
CudaKernelTranslation translateCudaKernel(const std::string &kernelName,
                                          const std::string &source,
                                          const std::string &entrypoint,
                                          size_t numArguments);

// Applies the translator's refusals to the preprocessed compilation unit (prelude, translated
// kernel and launch wrapper), so that a macro cannot hide a refused construct. Throws
// std::invalid_argument naming the kernel, the construct and its line.
void checkPreprocessedCudaKernel(const std::string &kernelName, const std::string &preprocessed);

// Kavo's CUDA prelude, compiled ahead of every translated kernel. It includes no header: device
// code reaches only what it declares.
const std::string &cudaKernelPrelude();
// The undefined symbols a compiled kernel may have: the math library the prelude declares, the
// memory functions the compiler may call, and the thread-local storage resolver.
const std::set<std::string> &cudaKernelRuntimeSymbols();

}  // namespace KavoImplementation
