/*
 * Converts arrays between storage types by reading each element as a wide value and narrowing that
 * to the destination type. convertElements turns both type codes into indexes, picks a scalar
 * converter from a table built at compile time, or the vectorized routine where there is one, and
 * runs it on the calling thread or in chunks on the pool. Requests for the same type go to
 * copyBytes instead, except for booleans. copyBytes in turn chooses between a plain copy, a
 * chunked one and a streamed one by size and alignment.
 */
#include "DeepLearning/Implementation/Tensor/ElementConversion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "DeepLearning/Implementation/Kernels/Elementwise/FusedKernelOps.h"
#include "DeepLearning/Implementation/Tensor/ElementConversionSimd.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Check.h"
#include "Utilities/Common/ThreadPool.h"
#include "Utilities/Simd/FloatMode.h"

namespace KavoImplementation {
namespace {

// Storage of the types that have no C++ arithmetic type of their own.
struct Fp16 { uint16_t bits; };
// Separate structs let overloads and specializations tell these formats from each other and from
// uint16_t and uint8_t, while an array of them still matches the raw storage.
struct Bf16 { uint16_t bits; };
struct Fp8E4M3 { uint8_t bits; };
struct Fp8E5M2 { uint8_t bits; };
struct Bool8 { uint8_t byte; };

// Every source is read as one of four wide values: float (all formats of at most 24 significant
// bits are exact in it), double, or a 64-bit integer of its signedness.
inline float wide(Fp16 v) { return fp16ToFloat(v.bits); }
inline float wide(Bf16 v) { return bf16ToFloat(v.bits); }
inline float wide(Fp8E4M3 v) { return fp8E4M3ToFloat(v.bits); }
inline float wide(Fp8E5M2 v) { return fp8E5M2ToFloat(v.bits); }
inline float wide(float v) { return v; }
inline double wide(double v) { return v; }
inline int64_t wide(int8_t v) { return v; }
inline int64_t wide(int16_t v) { return v; }
inline int64_t wide(int32_t v) { return v; }
inline int64_t wide(int64_t v) { return v; }
inline uint64_t wide(uint8_t v) { return v; }
inline uint64_t wide(uint16_t v) { return v; }
inline uint64_t wide(uint32_t v) { return v; }
inline uint64_t wide(uint64_t v) { return v; }
// Any nonzero byte reads as 1, so a stored 5 becomes 1 in an integer and 1.0 in a float.
inline uint64_t wide(Bool8 v) { return v.byte != 0; }

// One specialization per destination type, with a from overload for each of the four wide types.
// Being a class, it lets the destination be named explicitly while the overload follows from the
// source.
template <class To>
struct Narrow;

template <>
struct Narrow<Fp16> {
    static Fp16 from(float v) { return {floatToFp16(v)}; }
    static Fp16 from(double v) { return {doubleToFp16(v)}; }
    static Fp16 from(int64_t v) { return {doubleToFp16(int64ToDoubleRoundedToOdd(v))}; }
    static Fp16 from(uint64_t v) { return {doubleToFp16(uint64ToDoubleRoundedToOdd(v))}; }
};
template <>
struct Narrow<Bf16> {
    static Bf16 from(float v) { return {floatToBf16(v)}; }
    static Bf16 from(double v) { return {doubleToBf16(v)}; }
    // Going through a plain double would round twice. For 2^60 + 2^52 + 1 the double drops the 1,
    // leaving a tie that falls to 2^60; rounding to odd keeps a trace of it, and the result is
    // correctly 2^60 + 2^53.
    static Bf16 from(int64_t v) { return {doubleToBf16(int64ToDoubleRoundedToOdd(v))}; }
    static Bf16 from(uint64_t v) { return {doubleToBf16(uint64ToDoubleRoundedToOdd(v))}; }
};
template <>
struct Narrow<Fp8E4M3> {
    static Fp8E4M3 from(float v) { return {floatToFp8E4M3(v)}; }
    static Fp8E4M3 from(double v) { return {doubleToFp8E4M3(v)}; }
    static Fp8E4M3 from(int64_t v) { return {doubleToFp8E4M3(int64ToDoubleRoundedToOdd(v))}; }
    static Fp8E4M3 from(uint64_t v) { return {doubleToFp8E4M3(uint64ToDoubleRoundedToOdd(v))}; }
};
template <>
struct Narrow<Fp8E5M2> {
    static Fp8E5M2 from(float v) { return {floatToFp8E5M2(v)}; }
    static Fp8E5M2 from(double v) { return {doubleToFp8E5M2(v)}; }
    static Fp8E5M2 from(int64_t v) { return {doubleToFp8E5M2(int64ToDoubleRoundedToOdd(v))}; }
    static Fp8E5M2 from(uint64_t v) { return {doubleToFp8E5M2(uint64ToDoubleRoundedToOdd(v))}; }
};
template <>
struct Narrow<float> {
    static float from(float v) { return v; }
    static float from(double v) { return static_cast<float>(v); }
    // The hardware's 64-bit integer conversions round once, to nearest even.
    static float from(int64_t v) { return static_cast<float>(v); }
    static float from(uint64_t v) { return static_cast<float>(v); }
};
template <>
struct Narrow<double> {
    static double from(float v) { return v; }
    static double from(double v) { return v; }
    static double from(int64_t v) { return static_cast<double>(v); }
    static double from(uint64_t v) { return static_cast<double>(v); }
};
template <>
struct Narrow<Bool8> {
    // Compares the real value directly: 0.5 gives 1, where going through an integer would give 0.
    // Negative zero gives 0.
    static Bool8 from(float v) { return {uint8_t(v != 0.0f)}; }
    static Bool8 from(double v) { return {uint8_t(v != 0.0)}; }
    static Bool8 from(int64_t v) { return {uint8_t(v != 0)}; }
    static Bool8 from(uint64_t v) { return {uint8_t(v != 0)}; }
};
template <class Integer>
    requires std::is_integral_v<Integer>
struct Narrow<Integer> {
    // A bare cast of an out-of-range real is undefined in C++. Here 300.0f becomes 255 in uint8_t,
    // and -1.5f becomes 0.
    static Integer from(float v) { return realToInteger<Integer>(v); }
    static Integer from(double v) { return realToInteger<Integer>(v); }
    // Modulo 2^bits.
    static Integer from(int64_t v) { return static_cast<Integer>(static_cast<uint64_t>(v)); }
    // 300 becomes 44 in int8_t and uint8_t alike, and 200 becomes -56 in int8_t.
    static Integer from(uint64_t v) { return static_cast<Integer>(v); }
};

// begin and end are element indexes into the whole arrays, so callers pass the base pointers
// unmoved. Types are fixed at compile time, which leaves no type test in the loop, and the void
// pointers give every instance the one signature the table needs.
template <class To, class From>
void convertRange(const void *source, void *destination, uint64_t begin, uint64_t end) {
    const From *from = static_cast<const From *>(source);
    To *to = static_cast<To *>(destination);
    for (uint64_t i = begin; i < end; ++i)
        to[i] = Narrow<To>::from(wide(from[i]));
}

using RangeConverter = void (*)(const void *, void *, uint64_t, uint64_t);

// Storage types by their code minus 10 (codes 10 to 24).
template <int Index>
struct StorageOf;
// The order must follow the codes of DataType: index 14 is code 24, BF16. A swapped pair would
// still compile but read the elements as the wrong type.
template <> struct StorageOf<0> { using type = Fp16; };
template <> struct StorageOf<1> { using type = float; };
template <> struct StorageOf<2> { using type = double; };
template <> struct StorageOf<3> { using type = int8_t; };
template <> struct StorageOf<4> { using type = int16_t; };
template <> struct StorageOf<5> { using type = int32_t; };
template <> struct StorageOf<6> { using type = int64_t; };
template <> struct StorageOf<7> { using type = uint8_t; };
template <> struct StorageOf<8> { using type = uint16_t; };
template <> struct StorageOf<9> { using type = uint32_t; };
template <> struct StorageOf<10> { using type = uint64_t; };
template <> struct StorageOf<11> { using type = Bool8; };
template <> struct StorageOf<12> { using type = Fp8E4M3; };
template <> struct StorageOf<13> { using type = Fp8E5M2; };
template <> struct StorageOf<14> { using type = Bf16; };
// Must equal the number of StorageOf specializations: a larger value does not compile, and a
// smaller one puts the last types beyond the table.
constexpr int numStorageTypes = 15;

// Expands over the sources to give the converters into one destination type; tableOf stacks these
// rows, so the table is indexed by destination first.
template <int To, int... From>
constexpr std::array<RangeConverter, numStorageTypes> rowOf(std::integer_sequence<int, From...>) {
    return {&convertRange<typename StorageOf<To>::type, typename StorageOf<From>::type>...};
}
template <int... To>
constexpr std::array<std::array<RangeConverter, numStorageTypes>, numStorageTypes> tableOf(
    std::integer_sequence<int, To...>) {
    return {rowOf<To>(std::make_integer_sequence<int, numStorageTypes>())...};
}
constexpr auto converters = tableOf(std::make_integer_sequence<int, numStorageTypes>());

// Stops TF32 here, since its code 25 would give index 15, one past the end of the table.
int storageIndex(DataType dataType) {
    if (!isStorageDataType(dataType))
        KAVO_UNREACHABLE();
    return static_cast<int>(dataType) - 10;
}

// Also the threshold for going parallel: work that fits in one chunk stays on the calling thread.
constexpr uint64_t elementsPerChunk = uint64_t(1) << 16;
constexpr uint64_t bytesPerChunk = uint64_t(1) << 20;
constexpr uint64_t streamedBytes = uint64_t(1) << 24;

}  // namespace

void copyBytes(void *destination, const void *source, uint64_t numBytes, bool parallel) {
    // Also keeps memcpy from getting identical ranges, which count as overlapping, or possibly
    // null pointers with a size of zero.
    if (numBytes == 0 || destination == source)
        return;
    if (!parallel || numBytes <= bytesPerChunk) {
        std::memcpy(destination, source, numBytes);
        return;
    }
    // Copies far larger than the caches write past them (non-temporal stores): no line of the
    // destination is read before it is overwritten.
    if (numBytes >= streamedBytes && numBytes % sizeof(float) == 0 && reinterpret_cast<uintptr_t>(destination) % sizeof(float) == 0 &&
        reinterpret_cast<uintptr_t>(source) % sizeof(float) == 0) {
        // Streaming works in whole floats, so a size that is not a multiple of 4 or a misaligned
        // pointer takes the byte copy below.
        float *to = static_cast<float *>(destination);
        const float *from = static_cast<const float *>(source);
        parallelFor(0, numBytes / sizeof(float), bytesPerChunk / sizeof(float), [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end;) {
                // streamF32 gets a 32-bit count, so a longer range is cut into pieces of at most
                // 2^30 floats.
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - i, uint64_t(1) << 30));
                streamF32(to + i, from + i, n);
                i += n;
            }
            // Non-temporal stores are weakly ordered, so the thread that made them flushes them
            // before its range counts as done.
            flushStreams();
        });
        return;
    }
    parallelFor(0, numBytes, bytesPerChunk, [&](uint64_t begin, uint64_t end) {
        std::memcpy(static_cast<char *>(destination) + begin, static_cast<const char *>(source) + begin, end - begin);
    });
}

void convertElements(const void *source,
                     DataType sourceType,
                     void *destination,
                     DataType destinationType,
                     uint64_t numElements,
                     bool parallel) {
    const int from = storageIndex(sourceType);
    const int to = storageIndex(destinationType);
    // Booleans go through the converter even to their own type, so that a byte of 5 is written as
    // 1. For the others a copy keeps each bit, NaN payloads included.
    if (from == to && sourceType != DataType::BOOLEAN) {
        copyBytes(destination, source, TensorDescriptor::getArraySizeInBytes(numElements, sourceType), parallel);
        return;
    }
    // Destination first; swapped indexes would compile and convert the wrong way round.
    RangeConverter convert = converters[to][from];
    const bool vectorized = hasVectorizedConversion(sourceType, destinationType);
    const auto sourceBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(sourceType));
    const auto destinationBytes = static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(destinationType));
    // Conversions keep subnormals exactly, also on engine threads that flush them in arithmetic.
    auto run = [&](uint64_t begin, uint64_t end) {
        // The float mode belongs to a thread, so it is set inside each range, on the thread that
        // converts it, and not once around parallelFor.
        ScopedIeeeFloatMode exact;
        // The vectorized routine takes pointers already moved to the range and a count, while the
        // scalar one takes the bases and both indexes.
        if (vectorized)
            convertRunVectorized(static_cast<const char *>(source) + begin * sourceBytes, sourceType,
                                 static_cast<char *>(destination) + begin * destinationBytes, destinationType, end - begin);
        else
            convert(source, destination, begin, end);
    };
    // 65536 elements still run here in one go; 65537 go to the pool.
    if (!parallel || numElements <= elementsPerChunk) {
        run(0, numElements);
        return;
    }
    parallelFor(0, numElements, elementsPerChunk, run);
}

}  // namespace KavoImplementation
