#pragma once

// Element-type facts shared by the dataset files: stored names, sizes and key values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DeepLearning/Implementation/Tensor/DataType.h"

namespace KavoImplementation {

// "fp32", "uint8", ... (the kavo.DataType member names).
std::string dataTypeText(DataType dataType);
// The type of a stored name; nothing for an unknown name.
std::optional<DataType> dataTypeFromText(std::string_view name);

// Bytes per element of a storable type (tf32 is not one).
uint64_t storedElementSize(DataType dataType);

// The types of keys, window starts and row lengths: int32, uint32, int64, uint64.
bool isMetadataType(DataType dataType);

// A metadata value read from its bytes: signed types sign-extend, unsigned types zero-extend.
int64_t readSignedMetadata(const void *bytes, DataType dataType);
// Whether a value fits a metadata type, and its bytes in that type.
bool fitsMetadataType(int64_t value, DataType dataType);
void writeMetadata(int64_t value, DataType dataType, void *bytes);
// The 64-bit pattern that identifies a key of its type (signed keys sign-extended).
uint64_t canonicalKeyBits(const void *bytes, DataType keyType);
// Stores a canonical key into its type's bytes (the inverse of canonicalKeyBits).
void writeKeyBits(uint64_t keyBits, DataType keyType, void *bytes);
// The key in hexadecimal, two digits per byte of its type ("ffffffff" for an int32 -1).
std::string keyHex(uint64_t keyBits, DataType keyType);
// The canonical key of a hexadecimal text of exactly that many digits; nothing when malformed.
std::optional<uint64_t> keyBitsFromHex(std::string_view text, DataType keyType);

}  // namespace KavoImplementation
