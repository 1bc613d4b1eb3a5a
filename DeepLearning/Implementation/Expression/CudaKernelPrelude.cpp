// Kavo's CUDA prelude: our own definitions of the CUDA built-ins that a translated kernel uses
// when it runs on the CPU. The layout of KavoThreadState, KavoBlockState and KavoKernelArg must
// match CudaKernelRuntime.h.

#include "DeepLearning/Implementation/Expression/CudaKernelTranslator.h"

namespace KavoImplementation {

namespace {

// Holds C++ source as text, to be compiled with a translated kernel rather than with this program,
// so a mistake in it shows only then. Built-ins such as threadIdx read the per-OS-thread pointer
// __kavo_ts; barriers, shared memory and failures go through callbacks in the block state it leads
// to. __syncthreads restores the pointer after its callback, because other threads of the block
// may have used the same OS thread. The state structs must precede the macros that reuse their
// field names. The raw literal ends at the first closing bracket followed by KAVO and a quote, so
// the text must not contain that sequence.
const char *const kPrelude = R"KAVO(// Kavo CUDA prelude (CPU execution of translated kernels).
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>

#define KAVO_EXPORT __attribute__((visibility("default")))
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __constant__ static
#define __restrict__ __restrict
#define __grid_constant__
#define __launch_bounds__(...)
#define __align__(n) alignas(n)
#define __CUDACC__ 1
#define __CUDA_ARCH__ 800

struct uint3 { unsigned int x, y, z; };
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

extern "C" {
struct KavoBlockState;
struct KavoThreadState {
    uint3 threadIdx, blockIdx, blockDim, gridDim;
    KavoBlockState *block;
};
struct KavoBlockState {
    void (*sync)(KavoBlockState *);
    void *(*sharedStatic)(KavoBlockState *, uint32_t id, uint64_t bytes, uint64_t align);
    void (*fail)(KavoBlockState *, const char *message);
    void *dynamicShared;
    uint64_t dynamicSharedBytes;
    void *runtime;
};
struct KavoKernelArg {
    int32_t kind;   // 0 pointer, 1 signed, 2 unsigned, 3 floating
    int32_t dtype;  // the declared element or scalar type
    union {
        void *pointer;
        int64_t i64;
        uint64_t u64;
        double f64;
    } value;
};
}

static thread_local KavoThreadState *__kavo_ts;
#define threadIdx (__kavo_ts->threadIdx)
#define blockIdx (__kavo_ts->blockIdx)
#define blockDim (__kavo_ts->blockDim)
#define gridDim (__kavo_ts->gridDim)
static constexpr int warpSize = 32;

struct __KavoTrap {};

[[noreturn]] inline void __kavo_fail(const char *message) {
    __kavo_ts->block->fail(__kavo_ts->block, message);
    throw __KavoTrap{};
}
[[noreturn]] inline void __trap() { __kavo_fail("__trap() was called"); }
[[noreturn]] inline void __brkpt() { __kavo_fail("__brkpt() was called"); }
[[noreturn]] inline void __kavo_assert_fail(const char *expression, const char *file, int line) {
    char message[512];
    std::snprintf(message, sizeof message, "device assertion failed: %s (%s:%d)", expression, file, line);
    __kavo_fail(message);
}
#undef assert
#define assert(e) ((e) ? (void)0 : __kavo_assert_fail(#e, __FILE__, __LINE__))

inline void __syncthreads() {
    KavoThreadState *self = __kavo_ts;
    self->block->sync(self->block);
    __kavo_ts = self;  // another thread of the block ran in between on this OS thread
}
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

template <typename T>
inline T &__kavo_shared(uint32_t id) {
    KavoBlockState *block = __kavo_ts->block;
    return *static_cast<T *>(block->sharedStatic(block, id, sizeof(T), alignof(T)));
}
inline void *__kavo_dynamic_shared() { return __kavo_ts->block->dynamicShared; }

template <typename T>
inline T __ldg(const T *pointer) { return *pointer; }

// Half and bfloat16 storage types: round to nearest even on the way in.
inline uint16_t __kavo_float_to_half_bits(float value) {
    uint32_t f;
    std::memcpy(&f, &value, 4);
    uint32_t sign = (f >> 16) & 0x8000u;
    uint32_t magnitude = f & 0x7fffffffu;
    if (magnitude >= 0x7f800000u)
        return static_cast<uint16_t>(sign | (magnitude > 0x7f800000u ? 0x7e00u : 0x7c00u));
    if (magnitude >= 0x477ff000u)
        return static_cast<uint16_t>(sign | 0x7c00u);
    if (magnitude < 0x38800000u) {
        if (magnitude < 0x33000000u)
            return static_cast<uint16_t>(sign);
        uint32_t exponent = magnitude >> 23, mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        uint32_t shift = 126u - exponent;
        uint32_t half = mantissa >> shift, rest = mantissa & ((1u << shift) - 1u), middle = 1u << (shift - 1u);
        if (rest > middle || (rest == middle && (half & 1u)))
            ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = ((magnitude - 0x38000000u) >> 13), rest = magnitude & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
        ++half;
    return static_cast<uint16_t>(sign | half);
}
inline float __kavo_half_bits_to_float(uint16_t bits) {
    uint32_t sign = (bits & 0x8000u) << 16, exponent = (bits >> 10) & 0x1fu, mantissa = bits & 0x3ffu, f;
    if (exponent == 0x1fu) {
        f = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent == 0) {
        if (mantissa == 0) {
            f = sign;
        } else {
            exponent = 113;
            while (!(mantissa & 0x400u)) {
                mantissa <<= 1;
                --exponent;
            }
            f = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
        }
    } else {
        f = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &f, 4);
    return value;
}
inline uint16_t __kavo_float_to_bf16_bits(float value) {
    uint32_t f;
    std::memcpy(&f, &value, 4);
    if ((f & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((f >> 16) | 0x40u);
    f += 0x7fffu + ((f >> 16) & 1u);
    return static_cast<uint16_t>(f >> 16);
}
inline float __kavo_bf16_bits_to_float(uint16_t bits) {
    uint32_t f = static_cast<uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &f, 4);
    return value;
}

struct __half {
    uint16_t __x;
    __half() = default;
    __half(float value) : __x(__kavo_float_to_half_bits(value)) {}
    __half(double value) : __x(__kavo_float_to_half_bits(static_cast<float>(value))) {}
    __half(int value) : __x(__kavo_float_to_half_bits(static_cast<float>(value))) {}
    operator float() const { return __kavo_half_bits_to_float(__x); }
};
struct __nv_bfloat16 {
    uint16_t __x;
    __nv_bfloat16() = default;
    __nv_bfloat16(float value) : __x(__kavo_float_to_bf16_bits(value)) {}
    __nv_bfloat16(double value) : __x(__kavo_float_to_bf16_bits(static_cast<float>(value))) {}
    __nv_bfloat16(int value) : __x(__kavo_float_to_bf16_bits(static_cast<float>(value))) {}
    operator float() const { return __kavo_bf16_bits_to_float(__x); }
};
typedef __half half;
typedef __nv_bfloat16 nv_bfloat16;
inline __half __float2half(float v) { return __half(v); }
inline __half __float2half_rn(float v) { return __half(v); }
inline float __half2float(__half v) { return static_cast<float>(v); }
inline __half __hadd(__half a, __half b) { return __half(float(a) + float(b)); }
inline __half __hsub(__half a, __half b) { return __half(float(a) - float(b)); }
inline __half __hmul(__half a, __half b) { return __half(float(a) * float(b)); }
inline __half __hdiv(__half a, __half b) { return __half(float(a) / float(b)); }
inline __half __hneg(__half a) { return __half(-float(a)); }
inline __half __hfma(__half a, __half b, __half c) { return __half(std::fma(float(a), float(b), float(c))); }
inline bool __hlt(__half a, __half b) { return float(a) < float(b); }
inline bool __hgt(__half a, __half b) { return float(a) > float(b); }
inline __nv_bfloat16 __float2bfloat16(float v) { return __nv_bfloat16(v); }
inline __nv_bfloat16 __float2bfloat16_rn(float v) { return __nv_bfloat16(v); }
inline float __bfloat162float(__nv_bfloat16 v) { return static_cast<float>(v); }

// Vector types with CUDA's alignments.
#define KAVO_VECTOR2(T, N, A) struct alignas(A) N { T x, y; }; inline N make_##N(T x, T y) { return N{x, y}; }
#define KAVO_VECTOR3(T, N) struct N { T x, y, z; }; inline N make_##N(T x, T y, T z) { return N{x, y, z}; }
#define KAVO_VECTOR4(T, N, A) struct alignas(A) N { T x, y, z, w; }; inline N make_##N(T x, T y, T z, T w) { return N{x, y, z, w}; }
KAVO_VECTOR2(float, float2, 8)
KAVO_VECTOR3(float, float3)
KAVO_VECTOR4(float, float4, 16)
KAVO_VECTOR2(double, double2, 16)
KAVO_VECTOR2(int, int2, 8)
KAVO_VECTOR3(int, int3)
KAVO_VECTOR4(int, int4, 16)
KAVO_VECTOR2(unsigned int, uint2, 8)
KAVO_VECTOR4(unsigned int, uint4, 16)
KAVO_VECTOR2(long long, longlong2, 16)
KAVO_VECTOR4(unsigned char, uchar4, 4)
KAVO_VECTOR4(signed char, char4, 4)
inline uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
#undef KAVO_VECTOR2
#undef KAVO_VECTOR3
#undef KAVO_VECTOR4

// min and max of mixed arithmetic types, as CUDA overloads them.
template <typename A, typename B, typename = std::enable_if_t<std::is_arithmetic_v<A> && std::is_arithmetic_v<B>>>
inline std::common_type_t<A, B> min(A a, B b) {
    using C = std::common_type_t<A, B>;
    return static_cast<C>(b) < static_cast<C>(a) ? static_cast<C>(b) : static_cast<C>(a);
}
template <typename A, typename B, typename = std::enable_if_t<std::is_arithmetic_v<A> && std::is_arithmetic_v<B>>>
inline std::common_type_t<A, B> max(A a, B b) {
    using C = std::common_type_t<A, B>;
    return static_cast<C>(a) < static_cast<C>(b) ? static_cast<C>(b) : static_cast<C>(a);
}
inline unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int umax(unsigned int a, unsigned int b) { return a < b ? b : a; }

// Math intrinsics and the functions CUDA adds to the C library.
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / std::cbrt(x); }
inline double rcbrt(double x) { return 1.0 / std::cbrt(x); }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float *s, float *c) { *s = std::sin(x); *c = std::cos(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __fdividef(float x, float y) { return x / y; }
inline float fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
inline float normcdff(float x) { return 0.5f * std::erfc(-x * 0.70710678118654752f); }
inline double normcdf(double x) { return 0.5 * std::erfc(-x * 0.70710678118654752440); }
inline int __float2int_rn(float x) { return static_cast<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __float2int_ru(float x) { return static_cast<int>(std::ceil(x)); }
inline int __float2int_rd(float x) { return static_cast<int>(std::floor(x)); }
inline unsigned int __float2uint_rn(float x) { return static_cast<unsigned int>(std::nearbyint(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }
inline long long __double2ll_rn(double x) { return static_cast<long long>(std::nearbyint(x)); }
template <typename To, typename From>
inline To __kavo_bits(From value) {
    static_assert(sizeof(To) == sizeof(From), "same size");
    To result;
    std::memcpy(&result, &value, sizeof(To));
    return result;
}
inline int __float_as_int(float x) { return __kavo_bits<int>(x); }
inline unsigned int __float_as_uint(float x) { return __kavo_bits<unsigned int>(x); }
inline float __int_as_float(int x) { return __kavo_bits<float>(x); }
inline float __uint_as_float(unsigned int x) { return __kavo_bits<float>(x); }
inline long long __double_as_longlong(double x) { return __kavo_bits<long long>(x); }
inline double __longlong_as_double(long long x) { return __kavo_bits<double>(x); }
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return __builtin_bswap32(x);
}
inline int __mul24(int a, int b) {
    return (static_cast<int>(static_cast<unsigned int>(a) << 8) >> 8) * (static_cast<int>(static_cast<unsigned int>(b) << 8) >> 8);
}
inline unsigned int __umul24(unsigned int a, unsigned int b) { return (a & 0xffffffu) * (b & 0xffffffu); }
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned int __umulhi(unsigned int a, unsigned int b) {
    return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
#define CUDART_INF_F __builtin_huge_valf()
#define CUDART_INF __builtin_huge_val()
#define CUDART_NAN_F __builtin_nanf("")
#define CUDART_NAN __builtin_nan("")
#define CUDART_PI_F 3.141592654f
#define CUDART_PI 3.1415926535897931

// Atomics: blocks run on several OS threads at once, so every one is a real atomic.
template <typename T, typename F>
inline T __kavo_atomic_update(T *address, F update) {
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);
    T desired;
    do {
        desired = update(old);
    } while (!__atomic_compare_exchange(address, &old, &desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return old;
}
template <typename T>
inline T __kavo_atomic_update_float(T *address, T operand, int op) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    Bits *word = reinterpret_cast<Bits *>(address);
    Bits old = __atomic_load_n(word, __ATOMIC_RELAXED), desired;
    T value;
    do {
        std::memcpy(&value, &old, sizeof(T));
        T next = op == 0 ? value + operand : op == 1 ? (operand < value ? operand : value) : (value < operand ? operand : value);
        std::memcpy(&desired, &next, sizeof(T));
    } while (!__atomic_compare_exchange_n(word, &old, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return value;
}
#define KAVO_INTEGER_ATOMICS(T)                                                                              \
    inline T atomicAdd(T *a, T v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }                     \
    inline T atomicSub(T *a, T v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }                     \
    inline T atomicExch(T *a, T v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }                   \
    inline T atomicAnd(T *a, T v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }                     \
    inline T atomicOr(T *a, T v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }                       \
    inline T atomicXor(T *a, T v) { return __atomic_fetch_xor(a, v, __ATOMIC_RELAXED); }                     \
    inline T atomicMin(T *a, T v) { return __kavo_atomic_update(a, [v](T o) { return v < o ? v : o; }); }     \
    inline T atomicMax(T *a, T v) { return __kavo_atomic_update(a, [v](T o) { return o < v ? v : o; }); }     \
    inline T atomicCAS(T *a, T compare, T v) {                                                              \
        __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);              \
        return compare;                                                                                      \
    }
KAVO_INTEGER_ATOMICS(int)
KAVO_INTEGER_ATOMICS(unsigned int)
KAVO_INTEGER_ATOMICS(long long)
KAVO_INTEGER_ATOMICS(unsigned long long)
#undef KAVO_INTEGER_ATOMICS
inline float atomicAdd(float *a, float v) { return __kavo_atomic_update_float(a, v, 0); }
inline double atomicAdd(double *a, double v) { return __kavo_atomic_update_float(a, v, 0); }
inline float atomicSub(float *a, float v) { return __kavo_atomic_update_float(a, -v, 0); }
inline float atomicMin(float *a, float v) { return __kavo_atomic_update_float(a, v, 1); }
inline float atomicMax(float *a, float v) { return __kavo_atomic_update_float(a, v, 2); }
inline double atomicMin(double *a, double v) { return __kavo_atomic_update_float(a, v, 1); }
inline double atomicMax(double *a, double v) { return __kavo_atomic_update_float(a, v, 2); }
inline float atomicExch(float *a, float v) {
    return __kavo_bits<float>(__atomic_exchange_n(reinterpret_cast<uint32_t *>(a), __kavo_bits<uint32_t>(v), __ATOMIC_RELAXED));
}
inline unsigned int atomicInc(unsigned int *a, unsigned int limit) {
    return __kavo_atomic_update(a, [limit](unsigned int o) { return o >= limit ? 0u : o + 1u; });
}
inline unsigned int atomicDec(unsigned int *a, unsigned int limit) {
    return __kavo_atomic_update(a, [limit](unsigned int o) { return (o == 0u || o > limit) ? limit : o - 1u; });
}
#define atomicAdd_block atomicAdd
#define atomicAdd_system atomicAdd

// A kernel argument converts to the parameter type the entry point declares.
struct __KavoArg {
    const KavoKernelArg *slot;
    template <typename T>
    operator T() const {
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(slot->value.pointer);
        } else if constexpr (std::is_arithmetic_v<T>) {
            switch (slot->kind) {
                case 1: return static_cast<T>(slot->value.i64);
                case 2: return static_cast<T>(slot->value.u64);
                case 3: return static_cast<T>(slot->value.f64);
                default: return T();
            }
        } else {
            return T(static_cast<float>(slot->kind == 3 ? slot->value.f64 : slot->kind == 1 ? double(slot->value.i64) : double(slot->value.u64)));
        }
    }
};
)KAVO";

}  // namespace

// The returned text has to come before the kernel source, because it defines the qualifiers,
// built-in variables and types the kernel uses as macros and structs. Nothing in the text gives
// __kavo_ts a starting value beyond null, so whatever runs a kernel must point it at a filled
// KavoThreadState before the first built-in is used. The pointer is static, so each compiled unit
// that includes the text has its own.
const std::string &cudaKernelPrelude() {
    // Built from the literal on the first call; the language runs this initialization once even if
    // several threads arrive together. The length is found by looking for the terminating zero, so
    // a zero character inside the literal would cut the prelude short.
    static const std::string prelude(kPrelude);
    // The reference stays valid until static objects are destroyed at program exit. It is const
    // and shared by all callers, so one that wants to append kernel source needs its own copy.
    return prelude;
}

}  // namespace KavoImplementation
