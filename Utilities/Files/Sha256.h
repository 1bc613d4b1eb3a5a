#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace KavoImplementation {

// Incremental SHA-256 (OpenSSL). Bytes are fed in order; hexDigest() ends the computation.
class Sha256 {
   public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, uint64_t numBytes);
    // Lower-case hexadecimal digest of everything fed so far; the hasher cannot be fed afterwards.
    std::string hexDigest();

    static std::string hexDigestOf(const void *data, uint64_t numBytes);

   private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace KavoImplementation
