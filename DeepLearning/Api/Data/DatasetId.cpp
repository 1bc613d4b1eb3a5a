/*
 * Builds random dataset identities as text, taking the bytes from OpenSSL or, when that reports
 * failure, from std::random_device.
 */
#include "DeepLearning/Api/Data/DatasetId.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace Kavo {

DatasetId DatasetId::generate() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        std::random_device device;
        for (unsigned char &byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    // Marked as a random (version 4, variant 1) identifier.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // Keeps the low six bits, so the first digit of the fourth group is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes make 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hexDigits[bytes[i] >> 4]);
        text.push_back(hexDigits[bytes[i] & 0xF]);
    }
    return DatasetId(std::move(text));
}

}  // namespace Kavo
