/*
 * Converts data types to and from their names, and integer metadata and keys between raw bytes,
 * 64-bit values and hex text. Keys travel as one canonical 64-bit form: the stored integer widened
 * by readSignedMetadata, so INT32 is sign-extended and UINT32 zero-extended. keyHex prints just
 * the stored width of that form, and keyBitsFromHex restores the widening by a round trip through
 * bytes.
 */
#include "DeepLearning/Implementation/Data/DataTypeText.h"

#include <cstring>

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/Check.h"

namespace KavoImplementation {

std::string dataTypeText(DataType dataType) {
    int32_t code = static_cast<int32_t>(dataType);
    // Codes outside 10 to 25 are reported by number and never reach the descriptor's name lookup.
    if (code < 10 || code > 25)
        return "<invalid data type " + std::to_string(code) + ">";
    return TensorDescriptor::getElementTypeName(dataType);
}

std::optional<DataType> dataTypeFromText(std::string_view name) {
    // Scans the same code range that dataTypeText accepts; the match is exact, and the lowest code
    // wins if names repeat.
    for (int32_t code = 10; code <= 25; ++code) {
        DataType dataType = static_cast<DataType>(code);
        if (TensorDescriptor::getElementTypeName(dataType) == name)
            return dataType;
    }
    return std::nullopt;
}

uint64_t storedElementSize(DataType dataType) {
    KAVO_CHECK(isStorageDataType(dataType));
    return static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(dataType));
}

bool isMetadataType(DataType dataType) {
    return dataType == DataType::INT32 || dataType == DataType::UINT32 || dataType == DataType::INT64 ||
           dataType == DataType::UINT64;
}

int64_t readSignedMetadata(const void *bytes, DataType dataType) {
    switch (dataType) {
        case DataType::INT32: {
            int32_t value;
            // memcpy lets the source be unaligned, as metadata may sit at any byte offset.
            std::memcpy(&value, bytes, 4);
            return value;
        }
        case DataType::UINT32: {
            uint32_t value;
            std::memcpy(&value, bytes, 4);
            return value;
        }
        case DataType::INT64:
        case DataType::UINT64: {
            // UINT64 shares the signed read, so values above INT64_MAX come back negative with
            // their bits intact.
            int64_t value;
            std::memcpy(&value, bytes, 8);
            return value;
        }
        default: KAVO_UNREACHABLE();
    }
}

bool fitsMetadataType(int64_t value, DataType dataType) {
    switch (dataType) {
        case DataType::INT32: return value >= INT32_MIN && value <= INT32_MAX;
        case DataType::UINT32: return value >= 0 && value <= static_cast<int64_t>(UINT32_MAX);
        case DataType::INT64: return true;
        case DataType::UINT64: return value >= 0;
        default: return false;
    }
}

void writeMetadata(int64_t value, DataType dataType, void *bytes) {
    if (dataType == DataType::INT32 || dataType == DataType::UINT32) {
        // Keeps the low 32 bits without a range check; fitsMetadataType tells beforehand whether
        // the value survives.
        uint32_t low = static_cast<uint32_t>(value);
        std::memcpy(bytes, &low, 4);
    } else {
        std::memcpy(bytes, &value, 8);
    }
}

uint64_t canonicalKeyBits(const void *bytes, DataType keyType) {
    return static_cast<uint64_t>(readSignedMetadata(bytes, keyType));
}

void writeKeyBits(uint64_t keyBits, DataType keyType, void *bytes) {
    if (keyType == DataType::INT32 || keyType == DataType::UINT32) {
        uint32_t low = static_cast<uint32_t>(keyBits);
        std::memcpy(bytes, &low, 4);
    } else {
        std::memcpy(bytes, &keyBits, 8);
    }
}

std::string keyHex(uint64_t keyBits, DataType keyType) {
    const int digits = static_cast<int>(2 * storedElementSize(keyType));
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text(digits, '0');
    // Fills from the last digit backwards, so the text is most significant digit first with
    // leading zeros. INT32 key -1 has 64 one bits but gives "ffffffff".
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = hexDigits[keyBits & 0xF];
        keyBits >>= 4;
    }
    return text;
}

std::optional<uint64_t> keyBitsFromHex(std::string_view text, DataType keyType) {
    // The type test comes first because storedElementSize checks its argument; the length must
    // match exactly, so 8 digits for INT32.
    if (!isMetadataType(keyType) || text.size() != 2 * storedElementSize(keyType))
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    // Re-reading the stored bytes rebuilds the canonical form: "ffffffff" becomes
    // 0xffffffffffffffff for INT32 but stays 0xffffffff for UINT32.
    unsigned char bytes[8];
    writeKeyBits(value, keyType, bytes);
    return canonicalKeyBits(bytes, keyType);
}

}  // namespace KavoImplementation
