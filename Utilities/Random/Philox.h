#pragma once

#include <array>
#include <cstdint>

// Philox-4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw, "Parallel Random
// Numbers: As Easy as 1, 2, 3" (SC 2011). Each (key, counter) pair gives four independent 32-bit
// words, so element i of a fill can be drawn on any thread and the result never depends on how
// the work was split.
namespace KavoImplementation::Philox {

using Block = std::array<uint32_t, 4>;

inline Block generate(uint64_t key, uint64_t counterLow, uint64_t counterHigh = 0) {
    constexpr uint32_t M0 = 0xD2511F53u, M1 = 0xCD9E8D57u;
    constexpr uint32_t W0 = 0x9E3779B9u, W1 = 0xBB67AE85u;
    uint32_t k0 = static_cast<uint32_t>(key), k1 = static_cast<uint32_t>(key >> 32);
    Block c = {static_cast<uint32_t>(counterLow), static_cast<uint32_t>(counterLow >> 32),
               static_cast<uint32_t>(counterHigh), static_cast<uint32_t>(counterHigh >> 32)};
    for (int round = 0; round < 10; ++round) {
        const uint64_t p0 = uint64_t(M0) * c[0];
        const uint64_t p1 = uint64_t(M1) * c[2];
        c = {static_cast<uint32_t>(p1 >> 32) ^ c[1] ^ k0, static_cast<uint32_t>(p1),
             static_cast<uint32_t>(p0 >> 32) ^ c[3] ^ k1, static_cast<uint32_t>(p0)};
        k0 += W0;
        k1 += W1;
    }
    return c;
}

// A word to a float in [0, 1) with 24 random bits.
inline float toUnitFloat(uint32_t word) { return static_cast<float>(word >> 8) * (1.0f / 16777216.0f); }
// A word to a float in (0, 1], for logarithms.
inline float toOpenUnitFloat(uint32_t word) { return (static_cast<float>(word >> 8) + 1.0f) * (1.0f / 16777216.0f); }

// Mixes several values into one key (splitmix64 finalizer), for seeds derived from names.
inline uint64_t mix(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

inline uint64_t mixString(uint64_t seed, const char *text, uint64_t length) {
    uint64_t hash = mix(seed ^ 0xA0761D6478BD642Full);
    for (uint64_t i = 0; i < length; ++i)
        hash = mix(hash ^ static_cast<unsigned char>(text[i]));
    return hash;
}

}  // namespace KavoImplementation::Philox
