/*
 * Computes SHA-256 through OpenSSL's EVP calls, on a context owned by the hasher's State.
 * Construction starts the digest and updates feed it; taking the result sets a flag that makes
 * further updates or a second digest throw.
 */
#include "Utilities/Files/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace KavoImplementation {

struct Sha256::State {
    EVP_MD_CTX *context = nullptr;
    bool finished = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : _state(std::make_unique<State>()) {
    _state->context = EVP_MD_CTX_new();
    // If this throws, _state is already built, so its destructor still frees the context;
    // EVP_MD_CTX_free accepts null.
    if (_state->context == nullptr || EVP_DigestInit_ex(_state->context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be initialized");
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(const void *data, uint64_t numBytes) {
    if (_state->finished)
        throw std::logic_error("SHA-256 was updated after its digest was taken");
    // Empty input never reaches OpenSSL, so data may be null when numBytes is 0.
    if (numBytes != 0 && EVP_DigestUpdate(_state->context, data, numBytes) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (_state->finished || EVP_DigestFinal_ex(_state->context, digest, &length) != 1)
        throw std::runtime_error("SHA-256 digest could not be taken");
    _state->finished = true;
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: 0xAF gives 'a', then 'f'.
        text.push_back(hexDigits[digest[i] >> 4]);
        text.push_back(hexDigits[digest[i] & 0xF]);
    }
    return text;
}

std::string Sha256::hexDigestOf(const void *data, uint64_t numBytes) {
    Sha256 hasher;
    hasher.update(data, numBytes);
    return hasher.hexDigest();
}

}  // namespace KavoImplementation
