// Kavo's CUDA prelude: our own definitions of the CUDA built-ins that a translated kernel uses
// when it runs on the CPU. The layout of KavoThreadState, KavoBlockState and KavoKernelArg must
// match CudaKernelRuntime.h.

#include "DeepLearning/Implementation/CudaKernels/CudaKernelTranslator.h"

#include <algorithm>

namespace KavoImplementation {

namespace {

// Freestanding basics: the kernel is compiled without any system header, so the integer types,
// the limits and the few type traits the prelude needs are defined here from the compiler's own
// macros and builtins.
const char *const kPreludeBase = R"KAVO(// Kavo CUDA prelude (CPU execution of translated kernels).
typedef __INT8_TYPE__ int8_t;
typedef __INT16_TYPE__ int16_t;
typedef __INT32_TYPE__ int32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __INTPTR_TYPE__ intptr_t;
typedef __UINTPTR_TYPE__ uintptr_t;
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
typedef decltype(nullptr) nullptr_t;
#define NULL nullptr
#define INT8_MAX __INT8_MAX__
#define INT16_MAX __INT16_MAX__
#define INT32_MAX __INT32_MAX__
#define INT64_MAX __INT64_MAX__
#define INT8_MIN (-INT8_MAX - 1)
#define INT16_MIN (-INT16_MAX - 1)
#define INT32_MIN (-INT32_MAX - 1)
#define INT64_MIN (-INT64_MAX - 1)
#define UINT8_MAX __UINT8_MAX__
#define UINT16_MAX __UINT16_MAX__
#define UINT32_MAX __UINT32_MAX__
#define UINT64_MAX __UINT64_MAX__
#define SIZE_MAX __SIZE_MAX__
#define CHAR_BIT __CHAR_BIT__
#define SCHAR_MAX __SCHAR_MAX__
#define SCHAR_MIN (-SCHAR_MAX - 1)
#define UCHAR_MAX (SCHAR_MAX * 2 + 1)
#define SHRT_MAX __SHRT_MAX__
#define SHRT_MIN (-SHRT_MAX - 1)
#define USHRT_MAX (SHRT_MAX * 2 + 1)
#define INT_MAX __INT_MAX__
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (INT_MAX * 2U + 1U)
#define LONG_MAX __LONG_MAX__
#define LONG_MIN (-LONG_MAX - 1L)
#define ULONG_MAX (LONG_MAX * 2UL + 1UL)
#define LLONG_MAX __LONG_LONG_MAX__
#define LLONG_MIN (-LLONG_MAX - 1LL)
#define ULLONG_MAX (LLONG_MAX * 2ULL + 1ULL)
#define FLT_MAX __FLT_MAX__
#define FLT_MIN __FLT_MIN__
#define FLT_EPSILON __FLT_EPSILON__
#define FLT_MANT_DIG __FLT_MANT_DIG__
#define FLT_MAX_EXP __FLT_MAX_EXP__
#define DBL_MAX __DBL_MAX__
#define DBL_MIN __DBL_MIN__
#define DBL_EPSILON __DBL_EPSILON__
#define DBL_MANT_DIG __DBL_MANT_DIG__
#define DBL_MAX_EXP __DBL_MAX_EXP__
#define INFINITY (__builtin_inff())
#define NAN (__builtin_nanf(""))
#define HUGE_VALF (__builtin_huge_valf())
#define HUGE_VAL (__builtin_huge_val())
#define M_E 2.7182818284590452354
#define M_LOG2E 1.4426950408889634074
#define M_LN2 0.69314718055994530942
#define M_LN10 2.30258509299404568402
#define M_PI 3.14159265358979323846
#define M_PI_2 1.57079632679489661923
#define M_PI_4 0.78539816339744830962
#define M_1_PI 0.31830988618379067154
#define M_2_PI 0.63661977236758134308
#define M_2_SQRTPI 1.12837916709551257390
#define M_SQRT2 1.41421356237309504880
#define M_SQRT1_2 0.70710678118654752440

template <bool B, typename T = void> struct __kavo_enable_if {};
template <typename T> struct __kavo_enable_if<true, T> { typedef T type; };
template <bool B, typename T = void> using __kavo_enable_if_t = typename __kavo_enable_if<B, T>::type;
template <bool B, typename T, typename F> struct __kavo_conditional { typedef T type; };
template <typename T, typename F> struct __kavo_conditional<false, T, F> { typedef F type; };
template <typename T> struct __kavo_remove_cv { typedef T type; };
template <typename T> struct __kavo_remove_cv<const T> { typedef T type; };
template <typename T> struct __kavo_remove_cv<volatile T> { typedef T type; };
template <typename T> struct __kavo_remove_cv<const volatile T> { typedef T type; };
template <typename T> struct __kavo_is_pointer_base { static constexpr bool value = false; };
template <typename T> struct __kavo_is_pointer_base<T *> { static constexpr bool value = true; };
template <typename T> constexpr bool __kavo_is_pointer = __kavo_is_pointer_base<typename __kavo_remove_cv<T>::type>::value;
template <typename T> struct __kavo_integral { static constexpr bool value = false; };
template <typename T> struct __kavo_floating { static constexpr bool value = false; };
#define KAVO_INTEGRAL(T) template <> struct __kavo_integral<T> { static constexpr bool value = true; };
KAVO_INTEGRAL(bool) KAVO_INTEGRAL(char) KAVO_INTEGRAL(signed char) KAVO_INTEGRAL(unsigned char) KAVO_INTEGRAL(wchar_t)
KAVO_INTEGRAL(char16_t) KAVO_INTEGRAL(char32_t) KAVO_INTEGRAL(short) KAVO_INTEGRAL(unsigned short) KAVO_INTEGRAL(int)
KAVO_INTEGRAL(unsigned int) KAVO_INTEGRAL(long) KAVO_INTEGRAL(unsigned long) KAVO_INTEGRAL(long long)
KAVO_INTEGRAL(unsigned long long) KAVO_INTEGRAL(__int128) KAVO_INTEGRAL(unsigned __int128)
#undef KAVO_INTEGRAL
template <> struct __kavo_floating<float> { static constexpr bool value = true; };
template <> struct __kavo_floating<double> { static constexpr bool value = true; };
template <> struct __kavo_floating<long double> { static constexpr bool value = true; };
template <typename T> constexpr bool __kavo_is_integral = __kavo_integral<typename __kavo_remove_cv<T>::type>::value;
template <typename T> constexpr bool __kavo_is_arithmetic =
    __kavo_is_integral<T> || __kavo_floating<typename __kavo_remove_cv<T>::type>::value;
template <typename A, typename B> using __kavo_common_t = decltype(true ? A() : B());
template <typename T> T &&__kavo_declval();

extern "C" {
// Static destructors register against this handle: defined, so that they link and are refused
// with the static initializers when the compiled kernel is checked.
__attribute__((visibility("hidden"))) void *__dso_handle = &__dso_handle;
void *memcpy(void *, const void *, size_t) noexcept;
void *memmove(void *, const void *, size_t) noexcept;
void *memset(void *, int, size_t) noexcept;
int memcmp(const void *, const void *, size_t) noexcept;
inline int abs(int x) noexcept { return x < 0 ? -x : x; }
inline long labs(long x) noexcept { return x < 0 ? -x : x; }
inline long long llabs(long long x) noexcept { return x < 0 ? -x : x; }
}
inline long abs(long x) noexcept { return x < 0 ? -x : x; }
inline long long abs(long long x) noexcept { return x < 0 ? -x : x; }
inline float abs(float x) noexcept { return __builtin_fabsf(x); }
inline double abs(double x) noexcept { return __builtin_fabs(x); }
)KAVO";

// The rest of the prelude: CUDA's built-in variables, functions and types.
const char *const kPrelude = R"KAVO(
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
    [[noreturn]] void (*fail)(KavoBlockState *, const char *message);
    void *dynamicShared;
    uint64_t dynamicSharedBytes;
    void *runtime;
    int (*print)(KavoBlockState *, const char *format, __builtin_va_list *arguments);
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
    uint64_t bytes;  // a pointer's buffer size
};
}

static thread_local KavoThreadState *__kavo_ts;
#define threadIdx (__kavo_ts->threadIdx)
#define blockIdx (__kavo_ts->blockIdx)
#define blockDim (__kavo_ts->blockDim)
#define gridDim (__kavo_ts->gridDim)
static constexpr int warpSize = 32;

// A failing thread ends the launch: the runtime records the message and leaves the kernel.
[[noreturn]] inline void __kavo_fail(const char *message) {
    __kavo_ts->block->fail(__kavo_ts->block, message);
    __builtin_unreachable();
}
[[noreturn]] inline void __trap() { __kavo_fail("__trap() was called"); }
[[noreturn]] inline void __brkpt() { __kavo_fail("__brkpt() was called"); }
inline char *__kavo_append(char *at, char *end, const char *text) {
    while (*text && at + 1 < end)
        *at++ = *text++;
    *at = 0;
    return at;
}
inline char *__kavo_append_unsigned(char *at, char *end, unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n && at + 1 < end)
        *at++ = digits[--n];
    *at = 0;
    return at;
}
[[noreturn]] inline void __kavo_assert_fail(const char *expression, const char *file, int line) {
    char message[512];
    char *at = message, *end = message + sizeof message;
    at = __kavo_append(at, end, "device assertion failed: ");
    at = __kavo_append(at, end, expression);
    at = __kavo_append(at, end, " (");
    at = __kavo_append(at, end, file);
    at = __kavo_append(at, end, ":");
    at = __kavo_append_unsigned(at, end, static_cast<unsigned long long>(line));
    __kavo_append(at, end, ")");
    __kavo_fail(message);
}
#undef assert
#define assert(e) ((e) ? (void)0 : __kavo_assert_fail(#e, __FILE__, __LINE__))

// Device printf: formatted by the runtime, which writes each call's text at once.
inline int __kavo_printf(const char *format, ...) {
    __builtin_va_list arguments;
    __builtin_va_start(arguments, format);
    int written = __kavo_ts->block->print(__kavo_ts->block, format, &arguments);
    __builtin_va_end(arguments);
    return written;
}
#define printf __kavo_printf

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
    __builtin_memcpy(&f, &value, 4);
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
    __builtin_memcpy(&value, &f, 4);
    return value;
}
inline uint16_t __kavo_float_to_bf16_bits(float value) {
    uint32_t f;
    __builtin_memcpy(&f, &value, 4);
    if ((f & 0x7fffffffu) > 0x7f800000u)
        return static_cast<uint16_t>((f >> 16) | 0x40u);
    f += 0x7fffu + ((f >> 16) & 1u);
    return static_cast<uint16_t>(f >> 16);
}
inline float __kavo_bf16_bits_to_float(uint16_t bits) {
    uint32_t f = static_cast<uint32_t>(bits) << 16;
    float value;
    __builtin_memcpy(&value, &f, 4);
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
template <typename A, typename B, typename = __kavo_enable_if_t<__kavo_is_arithmetic<A> && __kavo_is_arithmetic<B>>>
inline __kavo_common_t<A, B> min(A a, B b) {
    using C = __kavo_common_t<A, B>;
    return static_cast<C>(b) < static_cast<C>(a) ? static_cast<C>(b) : static_cast<C>(a);
}
template <typename A, typename B, typename = __kavo_enable_if_t<__kavo_is_arithmetic<A> && __kavo_is_arithmetic<B>>>
inline __kavo_common_t<A, B> max(A a, B b) {
    using C = __kavo_common_t<A, B>;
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
    __builtin_memcpy(&result, &value, sizeof(To));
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
    using Bits = typename __kavo_conditional<sizeof(T) == 4, uint32_t, uint64_t>::type;
    Bits *word = reinterpret_cast<Bits *>(address);
    Bits old = __atomic_load_n(word, __ATOMIC_RELAXED), desired;
    T value;
    do {
        __builtin_memcpy(&value, &old, sizeof(T));
        T next = op == 0 ? value + operand : op == 1 ? (operand < value ? operand : value) : (value < operand ? operand : value);
        __builtin_memcpy(&desired, &next, sizeof(T));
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

// Bounds-checked pointers. The translator writes each pointer parameter of a function as
// __KAVO_PTR(element type, qualifiers): a plain pointer, or with KAVO_BOUNDS_CHECK a pointer that
// knows the argument buffer it came from and refuses every access outside it. Pointers of unknown
// origin (shared memory, locals) pass unchecked.
#ifdef KAVO_BOUNDS_CHECK
[[noreturn]] inline void __kavo_bounds_fail(const void *address, size_t size, const char *low, const char *high, int argument) {
    char message[256];
    char *at = message, *end = message + sizeof message;
    const char *byte = static_cast<const char *>(address);
    at = __kavo_append(at, end, "out-of-bounds access: ");
    at = __kavo_append_unsigned(at, end, size);
    at = __kavo_append(at, end, " bytes at byte offset ");
    if (byte < low) {
        at = __kavo_append(at, end, "-");
        at = __kavo_append_unsigned(at, end, static_cast<unsigned long long>(low - byte));
    } else {
        at = __kavo_append_unsigned(at, end, static_cast<unsigned long long>(byte - low));
    }
    at = __kavo_append(at, end, " of kernel argument ");
    at = __kavo_append_unsigned(at, end, static_cast<unsigned long long>(argument));
    at = __kavo_append(at, end, ", a buffer of ");
    at = __kavo_append_unsigned(at, end, static_cast<unsigned long long>(high - low));
    __kavo_append(at, end, " bytes");
    __kavo_fail(message);
}
template <typename From, typename To>
struct __kavo_pointer_conversion {
    static char test(To *);
    static long test(...);
    static constexpr bool value = sizeof(test(static_cast<From *>(nullptr))) == 1;
};
template <typename From, typename To> constexpr bool __kavo_pointer_converts = __kavo_pointer_conversion<From, To>::value;
template <typename T>
struct __kavo_ptr {
    T *p = nullptr;
    const char *low = nullptr, *high = nullptr;  // the argument buffer; null when unknown
    int argument = -1;
    __kavo_ptr() = default;
    __kavo_ptr(T *pointer) : p(pointer) {}
    __kavo_ptr(nullptr_t) {}
    __kavo_ptr(T *pointer, const char *l, const char *h, int a) : p(pointer), low(l), high(h), argument(a) {}
    template <typename U, typename = decltype(static_cast<T *>(__kavo_declval<U *>()))>
    __kavo_ptr(const __kavo_ptr<U> &other) : p(other.p), low(other.low), high(other.high), argument(other.argument) {}
    // Pointer casts, `(float *)bytes`: a checked pointer keeps its buffer; anything else converts
    // as the cast would (and stays unchecked).
    template <typename U, typename = __kavo_enable_if_t<!__kavo_pointer_converts<U, T>>>
    explicit __kavo_ptr(const __kavo_ptr<U> &other, int = 0)
        : p((T *)other.p), low(other.low), high(other.high), argument(other.argument) {}
    template <typename U, typename = __kavo_enable_if_t<!__kavo_pointer_converts<U, T>>>
    explicit __kavo_ptr(U *pointer, int = 0) : p((T *)pointer) {}
    template <typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
    explicit __kavo_ptr(I value, long = 0) : p((T *)value) {}
    T *checked(ptrdiff_t i) const {
        T *q = reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(i) * sizeof(T));
        const char *c = reinterpret_cast<const char *>(q);
        if (low && (c < low || c > high || static_cast<size_t>(high - c) < sizeof(T)))
            __kavo_bounds_fail(q, sizeof(T), low, high, argument);
        return q;
    }
    operator T *() const { return p; }
    T &operator*() const { return *checked(0); }
    T *operator->() const { return checked(0); }
    template <typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
    T &operator[](I i) const { return *checked(static_cast<ptrdiff_t>(i)); }
    template <typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
    __kavo_ptr operator+(I i) const { return {reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(static_cast<ptrdiff_t>(i)) * sizeof(T)), low, high, argument}; }
    template <typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
    __kavo_ptr operator-(I i) const { return *this + -static_cast<ptrdiff_t>(i); }
    template <typename U>
    ptrdiff_t operator-(const __kavo_ptr<U> &other) const { return p - other.p; }
    ptrdiff_t operator-(const T *other) const { return p - other; }
    template <typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
    __kavo_ptr &operator+=(I i) { return *this = *this + i; }
    template <typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
    __kavo_ptr &operator-=(I i) { return *this = *this - i; }
    __kavo_ptr &operator++() { return *this += 1; }
    __kavo_ptr &operator--() { return *this -= 1; }
    __kavo_ptr operator++(int) { __kavo_ptr old = *this; *this += 1; return old; }
    __kavo_ptr operator--(int) { __kavo_ptr old = *this; *this -= 1; return old; }
};
template <typename I, typename T, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
inline __kavo_ptr<T> operator+(I i, const __kavo_ptr<T> &p) { return p + i; }
template <typename T> struct __kavo_checked_base { static constexpr bool value = false; };
template <typename T> struct __kavo_checked_base<__kavo_ptr<T>> { static constexpr bool value = true; };
template <typename T> constexpr bool __kavo_is_checked = __kavo_checked_base<typename __kavo_remove_cv<T>::type>::value;
template <typename T>
inline T __ldg(const __kavo_ptr<T> &pointer) { return *pointer; }
// Atomics and the memory functions check the bytes they touch when handed a checked pointer
// (`atomicAdd(y + i, v)`, `memcpy(y + 4, x, 16)`); a plain pointer (`&y[i]` is checked where it
// is formed) passes as before.
#define __KAVO_CHECKED_ATOMIC(name)                                                                  \
    template <typename T, typename... A>                                                             \
    inline auto name(const __kavo_ptr<T> &a, A... v)->decltype(name(static_cast<T *>(nullptr), v...)) { \
        return name(a.checked(0), v...);                                                             \
    }
__KAVO_CHECKED_ATOMIC(atomicAdd)
__KAVO_CHECKED_ATOMIC(atomicSub)
__KAVO_CHECKED_ATOMIC(atomicExch)
__KAVO_CHECKED_ATOMIC(atomicAnd)
__KAVO_CHECKED_ATOMIC(atomicOr)
__KAVO_CHECKED_ATOMIC(atomicXor)
__KAVO_CHECKED_ATOMIC(atomicMin)
__KAVO_CHECKED_ATOMIC(atomicMax)
__KAVO_CHECKED_ATOMIC(atomicCAS)
__KAVO_CHECKED_ATOMIC(atomicInc)
__KAVO_CHECKED_ATOMIC(atomicDec)
#undef __KAVO_CHECKED_ATOMIC
inline void *__kavo_range(void *p, size_t) { return p; }
inline const void *__kavo_range(const void *p, size_t) { return p; }
template <typename T>
inline T *__kavo_range(const __kavo_ptr<T> &p, size_t n) {
    const char *c = reinterpret_cast<const char *>(p.p);
    if (p.low && n && (c < p.low || c > p.high || static_cast<size_t>(p.high - c) < n))
        __kavo_bounds_fail(p.p, n, p.low, p.high, p.argument);
    return p.p;
}
template <typename D, typename S, typename = __kavo_enable_if_t<__kavo_is_checked<D> || __kavo_is_checked<S>>>
inline void *memcpy(D d, S s, size_t n) { return memcpy(__kavo_range(d, n), __kavo_range(s, n), n); }
template <typename D, typename S, typename = __kavo_enable_if_t<__kavo_is_checked<D> || __kavo_is_checked<S>>>
inline void *memmove(D d, S s, size_t n) { return memmove(__kavo_range(d, n), __kavo_range(s, n), n); }
template <typename A, typename B, typename = __kavo_enable_if_t<__kavo_is_checked<A> || __kavo_is_checked<B>>>
inline int memcmp(A a, B b, size_t n) { return memcmp(__kavo_range(a, n), __kavo_range(b, n), n); }
template <typename T>
inline void *memset(const __kavo_ptr<T> &d, int value, size_t n) { return memset(__kavo_range(d, n), value, n); }
#define __KAVO_PTR(T, ...) __kavo_ptr<T>
// reinterpret_cast and const_cast to a pointer type, as the translator writes them.
template <typename T, typename U>
inline __kavo_ptr<T> __kavo_pointer_cast(const __kavo_ptr<U> &p) { return __kavo_ptr<T>(p); }
template <typename T, typename U>
inline T *__kavo_pointer_cast(U *p) { return (T *)p; }
template <typename T, typename I, typename = __kavo_enable_if_t<__kavo_is_integral<I>>>
inline T *__kavo_pointer_cast(I value) { return (T *)value; }
#define __KAVO_POINTER_CAST(cast, T) __kavo_pointer_cast<T>
#else
#define __KAVO_PTR(T, ...) T *__VA_ARGS__
#define __KAVO_POINTER_CAST(cast, T) cast<T *>
#endif

// A kernel argument converts to the parameter type the entry point declares.
struct __KavoArg {
    const KavoKernelArg *slot;
    int index;
    template <typename T>
    operator T() const {
        if constexpr (__kavo_is_pointer<T>) {
            return reinterpret_cast<T>(slot->value.pointer);
        } else if constexpr (__kavo_is_arithmetic<T>) {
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
#ifdef KAVO_BOUNDS_CHECK
    template <typename T>
    operator __kavo_ptr<T>() const {
        const char *low = static_cast<const char *>(slot->value.pointer);
        return {static_cast<T *>(slot->value.pointer), low, low + slot->bytes, index};
    }
#endif
};
)KAVO";

// Functions of the C math library a kernel may call, each in double and float form (name, name
// with "f"), with their parameter lists; the float forms are also overloads of the double names,
// as in CUDA.
struct MathFunction {
    const char *name;
    const char *result;      // "T" for the floating type, or a fixed type
    const char *parameters;  // with T for the floating type
};
const MathFunction kMathFunctions[] = {
    {"acos", "T", "T"},       {"acosh", "T", "T"},        {"asin", "T", "T"},          {"asinh", "T", "T"},
    {"atan", "T", "T"},       {"atanh", "T", "T"},        {"cbrt", "T", "T"},          {"ceil", "T", "T"},
    {"cos", "T", "T"},        {"cosh", "T", "T"},         {"erf", "T", "T"},           {"erfc", "T", "T"},
    {"exp", "T", "T"},        {"exp2", "T", "T"},         {"exp10", "T", "T"},         {"expm1", "T", "T"},
    {"fabs", "T", "T"},       {"floor", "T", "T"},        {"lgamma", "T", "T"},        {"log", "T", "T"},
    {"log10", "T", "T"},      {"log1p", "T", "T"},        {"log2", "T", "T"},          {"logb", "T", "T"},
    {"nearbyint", "T", "T"},  {"rint", "T", "T"},         {"round", "T", "T"},         {"sin", "T", "T"},
    {"sinh", "T", "T"},       {"sqrt", "T", "T"},         {"tan", "T", "T"},           {"tanh", "T", "T"},
    {"tgamma", "T", "T"},     {"trunc", "T", "T"},        {"atan2", "T", "T, T"},      {"copysign", "T", "T, T"},
    {"fdim", "T", "T, T"},    {"fmax", "T", "T, T"},      {"fmin", "T", "T, T"},       {"fmod", "T", "T, T"},
    {"hypot", "T", "T, T"},   {"nextafter", "T", "T, T"}, {"pow", "T", "T, T"},        {"remainder", "T", "T, T"},
    {"fma", "T", "T, T, T"},  {"frexp", "T", "T, int *"}, {"ldexp", "T", "T, int"},    {"scalbn", "T", "T, int"},
    {"modf", "T", "T, T *"},  {"remquo", "T", "T, T, int *"}, {"ilogb", "int", "T"},   {"lrint", "long", "T"},
    {"lround", "long", "T"},  {"llrint", "long long", "T"}, {"llround", "long long", "T"}, {"sincos", "void", "T, T *, T *"},
};

std::string substitute(const std::string &pattern, const std::string &type) {
    std::string text;
    for (char c : pattern)
        text += c == 'T' ? type : std::string(1, c);
    return text;
}

// The declarations of the math library, the float overloads, and the namespace std a kernel
// written against <cmath> and <algorithm> expects.
std::string mathDeclarations() {
    std::string text = "extern \"C\" {\n";
    for (const MathFunction &f : kMathFunctions) {
        text += substitute(f.result, "double") + " " + f.name + "(" + substitute(f.parameters, "double") + ") noexcept;\n";
        text += substitute(f.result, "float") + " " + f.name + "f(" + substitute(f.parameters, "float") + ") noexcept;\n";
    }
    text += "}\n";
    for (const MathFunction &f : kMathFunctions) {
        const std::string parameters = substitute(f.parameters, "float");
        const int count = 1 + static_cast<int>(std::count(parameters.begin(), parameters.end(), ','));
        // Parameters named a0, a1, ... in order.
        std::string named, passed;
        size_t begin = 0;
        for (int k = 0; k < count; ++k) {
            size_t end = parameters.find(',', begin);
            std::string type = parameters.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            while (!type.empty() && type.front() == ' ')
                type.erase(0, 1);
            named += (k ? ", " : "") + type + " a" + std::to_string(k);
            passed += (k ? ", a" : "a") + std::to_string(k);
            begin = end == std::string::npos ? parameters.size() : end + 1;
        }
        text += "inline " + substitute(f.result, "float") + " " + f.name + "(" + named + ") noexcept { return " + f.name + "f(" +
                passed + "); }\n";
    }
    text += "inline bool isnan(float x) { return __builtin_isnan(x); }\ninline bool isnan(double x) { return __builtin_isnan(x); }\n"
            "inline bool isinf(float x) { return __builtin_isinf(x); }\ninline bool isinf(double x) { return __builtin_isinf(x); }\n"
            "inline bool isfinite(float x) { return __builtin_isfinite(x); }\ninline bool isfinite(double x) { return __builtin_isfinite(x); }\n"
            "inline bool signbit(float x) { return __builtin_signbit(x); }\ninline bool signbit(double x) { return __builtin_signbit(x); }\n"
            "extern \"C\" inline int __finitef(float x) { return __builtin_isfinite(x); }\n"
            "extern \"C\" inline int __isnanf(float x) { return __builtin_isnan(x); }\n"
            "extern \"C\" inline int __isinff(float x) { return __builtin_isinf(x); }\n";
    text += "namespace std {\nusing ::memcpy;\nusing ::memmove;\nusing ::memset;\nusing ::memcmp;\nusing ::abs;\nusing ::size_t;\n"
            "using ::ptrdiff_t;\nusing ::nullptr_t;\nusing ::int8_t;\nusing ::int16_t;\nusing ::int32_t;\nusing ::int64_t;\n"
            "using ::uint8_t;\nusing ::uint16_t;\nusing ::uint32_t;\nusing ::uint64_t;\nusing ::intptr_t;\nusing ::uintptr_t;\n"
            "using ::isnan;\nusing ::isinf;\nusing ::isfinite;\nusing ::signbit;\n";
    for (const MathFunction &f : kMathFunctions)
        text += std::string("using ::") + f.name + ";\nusing ::" + f.name + "f;\n";
    text += R"KAVO(template <typename T> inline const T &min(const T &a, const T &b) { return b < a ? b : a; }
template <typename T> inline const T &max(const T &a, const T &b) { return a < b ? b : a; }
template <typename T> inline void swap(T &a, T &b) { T t = static_cast<T &&>(a); a = static_cast<T &&>(b); b = static_cast<T &&>(t); }
template <typename T> struct numeric_limits {
    static constexpr bool is_specialized = __kavo_is_arithmetic<T>;
    static constexpr bool is_integer = __kavo_is_integral<T>;
    static constexpr bool is_signed = T(-1) < T(0);
    static constexpr int digits = is_integer ? int(sizeof(T) * 8) - int(is_signed) : 0;
    static constexpr T max() noexcept { return is_signed ? T(((T(1) << (digits - 1)) - 1) * 2 + 1) : T(~T(0)); }
    static constexpr T min() noexcept { return is_signed ? T(-max() - 1) : T(0); }
    static constexpr T lowest() noexcept { return min(); }
};
template <> struct numeric_limits<float> {
    static constexpr bool is_specialized = true, is_integer = false, is_signed = true, has_infinity = true, has_quiet_NaN = true;
    static constexpr int digits = __FLT_MANT_DIG__;
    static constexpr float max() noexcept { return __FLT_MAX__; }
    static constexpr float min() noexcept { return __FLT_MIN__; }
    static constexpr float lowest() noexcept { return -__FLT_MAX__; }
    static constexpr float epsilon() noexcept { return __FLT_EPSILON__; }
    static constexpr float denorm_min() noexcept { return __FLT_DENORM_MIN__; }
    static constexpr float infinity() noexcept { return __builtin_huge_valf(); }
    static constexpr float quiet_NaN() noexcept { return __builtin_nanf(""); }
};
template <> struct numeric_limits<double> {
    static constexpr bool is_specialized = true, is_integer = false, is_signed = true, has_infinity = true, has_quiet_NaN = true;
    static constexpr int digits = __DBL_MANT_DIG__;
    static constexpr double max() noexcept { return __DBL_MAX__; }
    static constexpr double min() noexcept { return __DBL_MIN__; }
    static constexpr double lowest() noexcept { return -__DBL_MAX__; }
    static constexpr double epsilon() noexcept { return __DBL_EPSILON__; }
    static constexpr double denorm_min() noexcept { return __DBL_DENORM_MIN__; }
    static constexpr double infinity() noexcept { return __builtin_huge_val(); }
    static constexpr double quiet_NaN() noexcept { return __builtin_nan(""); }
};
}  // namespace std
)KAVO";
    return text;
}

}  // namespace

const std::string &cudaKernelPrelude() {
    static const std::string prelude = std::string(kPreludeBase) + mathDeclarations() + kPrelude;
    return prelude;
}

const std::set<std::string> &cudaKernelRuntimeSymbols() {
    static const std::set<std::string> symbols = [] {
        std::set<std::string> names = {"memcpy", "memmove", "memset", "memcmp", "__tls_get_addr"};
        for (const MathFunction &f : kMathFunctions) {
            names.insert(f.name);
            names.insert(std::string(f.name) + "f");
        }
        return names;
    }();
    return symbols;
}

}  // namespace KavoImplementation
