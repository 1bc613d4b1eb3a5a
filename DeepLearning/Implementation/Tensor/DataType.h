#pragma once

#include <cstdint>

namespace KavoImplementation {

// Element types; the numeric codes are part of the Python API and of stored files.
enum class DataType : int32_t {
    FP16 = 10,
    FP32 = 11,
    FP64 = 12,
    INT8 = 13,
    INT16 = 14,
    INT32 = 15,
    INT64 = 16,
    UINT8 = 17,
    UINT16 = 18,
    UINT32 = 19,
    UINT64 = 20,
    BOOLEAN = 21,
    FP8_E4M3 = 22,
    FP8_E5M2 = 23,
    BF16 = 24,
    TF32 = 25,  // compute-only: matmul operands rounded to 10 mantissa bits, never stored
};

// Types that can be held in memory (codes 10 to 24); tf32 is not one of them.
inline bool isStorageDataType(DataType dataType) {
    int32_t code = static_cast<int32_t>(dataType);
    return code >= 10 && code <= 24;
}

}  // namespace KavoImplementation
