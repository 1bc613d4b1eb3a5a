#pragma once

// The dataset directory written by DatasetWriter and read by FileDataset:
//
//   manifest.json          written last, atomically, at close: the format and version, a
//                          completeness mark, the dataset identity and example count, the layout,
//                          and every data file with its size and SHA-256
//   records-NNNNNN.bin     fixed-size example records (DatasetLayout.h), examplesPerShard a shard
//   ragged-K.bin           packed values of plain ragged field K (its position in the layout)
//   source-K.bin           the keyed sequences of window source K, one after another
//   affine-K.bin           the row segments of affine windowed field K (AffineSegment entries)
//
// File names in a manifest are plain names resolved inside the directory; anything else is
// refused when the manifest is read.

#include <cstdint>
#include <cstdio>
#include <string>

namespace KavoImplementation {

inline constexpr const char *DATASET_MANIFEST_NAME = "manifest.json";
inline constexpr const char *DATASET_FORMAT = "kavo.dataset";
inline constexpr uint64_t DATASET_FORMAT_VERSION = 1;
inline constexpr uint64_t MAX_DATASET_MANIFEST_BYTES = 1ull << 30;

// One appended row segment of an affine windowed field: rows firstExample .. firstExample +
// count - 1 start at base + row * stride + fieldOffset in the sequence of the key.
struct AffineSegment {
    uint64_t firstExample;
    uint64_t count;
    uint64_t keyBits;
    int64_t base;
    int64_t stride;
    int64_t fieldOffset;
};
static_assert(sizeof(AffineSegment) == 48);

inline std::string numberedFileName(const char *prefix, uint64_t number, int digits) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s-%0*llu.bin", prefix, digits, static_cast<unsigned long long>(number));
    return text;
}
inline std::string shardFileName(uint64_t shard) { return numberedFileName("records", shard, 6); }
inline std::string raggedValuesFileName(uint64_t field) { return numberedFileName("ragged", field, 1); }
inline std::string sourceFileName(uint64_t source) { return numberedFileName("source", source, 1); }
inline std::string affineSegmentsFileName(uint64_t field) { return numberedFileName("affine", field, 1); }

}  // namespace KavoImplementation
