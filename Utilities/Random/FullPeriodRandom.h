#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Common/Check.h"

namespace KavoImplementation {

// Every integer of [0, period) exactly once per cycle, in a random order, without storing a
// permutation: a full-period linear congruential recurrence x <- (a * x + c) mod M over a modulus
// M >= period whose values at or above the period are skipped (Hull and Dobell, "Random Number
// Generators", 1962: c coprime to M, a - 1 divisible by every prime factor of M and by 4 when 4
// divides M). Each cycle draws a new M, a and c: from a chain of seeds after an explicit seed
// (which then fixes every later cycle too), otherwise from an engine seeded with entropy.
class FullPeriodRandom {
   public:
    FullPeriodRandom(uint64_t period, bool synchronized = false)
        : _period(period), _synchronized(synchronized) {
        // The recurrence is undefined for an empty range; callers always mean at least one value.
        KAVO_CHECK(period != 0);
        if (period > MAX_PERIOD)
            throw std::invalid_argument("FullPeriodRandom period " + std::to_string(period) +
                                        " is larger than the largest supported period " +
                                        std::to_string(MAX_PERIOD));
        if (period == 1)
            return;
        std::random_device device("default");
        uint32_t deviceValue = device();
        uint32_t clockValue = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        clockValue *= 10000000u;
        uint32_t threadValue = static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
        _entropyEngine.seed(deviceValue + clockValue + threadValue);
        _drawDistribution = std::uniform_real_distribution<double>(0.0, static_cast<double>(1ull << 60));
        reseedUnlocked(std::nullopt);
    }

    FullPeriodRandom(const FullPeriodRandom &) = delete;
    FullPeriodRandom &operator=(const FullPeriodRandom &) = delete;

    // The next value of the current cycle; a new cycle starts after every period values.
    uint64_t getRandomNumber() {
        if (_period == 1)
            return 0;
        std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
        if (_synchronized)
            lock.lock();
        if (_count == _period) {
            if (_seeded)
                reseedUnlocked(_seedEngine());
            else
                reseedUnlocked(std::nullopt);
        }
        uint64_t x = _current;
        do {
            x = step(x);
        } while (x >= _period);
        ++_count;
        _current = x;
        return x;
    }

    // Starts a new cycle: reproducibly from the seed (later cycles chain from it), or from entropy.
    void reseed(std::optional<uint64_t> seed = std::nullopt) {
        std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
        if (_synchronized)
            lock.lock();
        reseedUnlocked(seed);
    }

    uint64_t getSeed() {
        std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
        if (_synchronized)
            lock.lock();
        return _seed;
    }

    uint64_t getPeriod() const { return _period; }
    bool isSynchronized() const { return _synchronized; }

    static constexpr uint64_t MIN_A_MULTIPLE = 5;
    // Each cycle sieves every prime up to M and keeps the ones not dividing it: about 2 GB at this
    // period. The arithmetic itself stays exact beyond it (128-bit products).
    static constexpr uint64_t MAX_PERIOD = 1ull << 32;

   private:
    // One step of the recurrence. The first step of a cycle starts from the seed, which may exceed
    // M: it wraps at 2^64 before the remainder. Every later x is below M, and the product is exact.
    uint64_t step(uint64_t x) const {
        if (x >= _implementationPeriod || _implementationPeriod <= (1ull << 32))
            return (x * _a + _c) % _implementationPeriod;
        unsigned __int128 next = static_cast<unsigned __int128>(x) * _a + _c;
        return static_cast<uint64_t>(next % _implementationPeriod);
    }

    // Draws the multiplier and the increment of a cycle for the current modulus M:
    //   a = baseAMinusOne * k + 1 with k in [1, maxBaseAMinusOneMultiple], so a - 1 holds every
    //       prime factor of M (and 4 when 4 divides M) while a stays below M;
    //   c = a product of primes that do not divide M, one at first, then three more and a
    //       geometric number of further ones, each kept only while the product stays below M.
    // The cycle starts from the given seed or from one more draw. Every draw is taken in this
    // order, so an explicit seed reproduces the whole cycle.
    void seedParameters(std::optional<uint64_t> seed) {
        _count = 0;
        if (_period == 1)
            return;
        const uint64_t &implementationPeriod = _implementationPeriod;
        const uint64_t &a = _a;
        const uint64_t &c = _c;
        _a = _baseAMinusOne * ((drawRandom() % _maxBaseAMinusOneMultiple) + 1) + 1;
        KAVO_CHECK(a < implementationPeriod);
        // Every prime up to M that does not divide it is a candidate factor of the increment.
        uint64_t n = _nonFactors.size();
        _c = _nonFactors[drawRandom() % n];
        for (int i = 0; i < 3; ++i)
            multiplyIncrementIfRoom(_nonFactors[drawRandom() % n]);
        while (true) {
            if (drawRandom() % 5 == 0)
                break;
            multiplyIncrementIfRoom(_nonFactors[drawRandom() % n]);
        }

        // c stays a product of primes that do not divide M, so it is coprime to M.
        KAVO_CHECK(c < implementationPeriod);
        uint64_t cycleSeed = seed.has_value() ? seed.value() : drawRandom();
        _current = cycleSeed;
        _seed = cycleSeed;
    }

    void reseedUnlocked(std::optional<uint64_t> seed) {
        _seeded = seed.has_value();
        if (_period == 1)
            return;
        uint64_t skipRange;
        if (_period <= 100)
            skipRange = 10;
        else if (_period <= 10000)
            skipRange = _period / 10;
        else
            skipRange = std::min<uint64_t>(_period / 1000 + 1000, 50000);
        uint64_t e;
        if (seed.has_value()) {
            _seedEngine.seed(seed.value());
            e = _seedEngine();
        } else {
            e = static_cast<uint64_t>(_drawDistribution(_entropyEngine));
        }
        _implementationPeriod = _period + e % skipRange;
        getFactors(_implementationPeriod);
        createBaseAMinusOne();
        ensureThereIsRoomToRandomizeC();
        seedParameters(seed);
    }

    // Rebuilds the distinct prime factors of the modulus (4 in place of 2 when 4 divides it) and
    // every prime up to it that does not divide it, both ascending, with a sieve of the odd numbers:
    // one bit per odd number, bit (i / 2) mod 32 of word i / 64. Marking starts at i * i, which is
    // skipped once it would pass the modulus (and so never overflows). Time M log log M and M / 16
    // bytes of memory, once per cycle.
    void getFactors(uint64_t period) {
        _factors.clear();
        _nonFactors.clear();
        _implementationPeriod = period;
        std::vector<uint32_t> sieve((period + 63) / 64, 0u);
        auto isMarked = [&](uint64_t i) { return (sieve[i / 64] >> ((i / 2) % 32)) & 1u; };
        auto mark = [&](uint64_t i) { sieve[i / 64] |= 1u << ((i / 2) % 32); };
        uint64_t remainder;
        if (period % 4 == 0) {
            _factors.push_back(4);
            remainder = period;
            while (remainder % 2 == 0)
                remainder /= 2;
        } else if (period % 2 == 1) {
            _nonFactors.push_back(2);
            remainder = period;
        } else {
            _factors.push_back(2);
            remainder = period / 2;
        }
        for (uint64_t i = 3; i <= period; i += 2) {
            if (isMarked(i))
                continue;
            if (remainder % i == 0) {
                _factors.push_back(i);
                while (remainder % i == 0)
                    remainder /= i;
            } else {
                KAVO_CHECK(i < period);
                _nonFactors.push_back(i);
            }
            if (i <= period / i)
                for (uint64_t multiple = i * i; multiple <= period; multiple += 2 * i)
                    mark(multiple);
        }
    }

    // One random 64-bit number for the parameters of a cycle: the next seed-chain output when the
    // cycle was seeded, otherwise a draw in [0, 2^60) from the entropy engine.
    uint64_t drawRandom() {
        if (_seeded)
            return _seedEngine();
        return static_cast<uint64_t>(_drawDistribution(_entropyEngine));
    }

    // c <- prime * c when the exact product stays below M; a product that would overflow 64 bits
    // is certainly not below M.
    void multiplyIncrementIfRoom(uint64_t prime) {
        uint64_t product;
        if (!__builtin_mul_overflow(prime, _c, &product) && product < _implementationPeriod)
            _c = product;
    }

    // baseAMinusOne <- the product of the factor list; maxBaseAMinusOneMultiple <- the largest k
    // with k * (baseAMinusOne + 1) < M.
    void computeBaseAMinusOne() {
        _baseAMinusOne = 1;
        for (uint64_t factor : _factors)
            _baseAMinusOne *= factor;
        uint64_t divisor = _baseAMinusOne + 1;
        _maxBaseAMinusOneMultiple = _implementationPeriod / divisor;
        if (_implementationPeriod % divisor == 0)
            _maxBaseAMinusOneMultiple -= 1;
    }

    // baseAMinusOne is the product of the factor list, so a - 1 = k * baseAMinusOne meets the
    // full-period condition for every k. The modulus grows until at least MIN_A_MULTIPLE choices
    // of k keep a below it; a modulus with few small prime factors needs only a step or two.
    //
    // The checks restate what the construction guarantees: for every modulus they hold, and they
    // are kept so that a change to the construction cannot silently produce a recurrence whose
    // period is shorter than the modulus, which would drop values from the permutation.
    // In order: the smallest multiplier fits below M; the largest multiplier fits below M; there
    // are at least MIN_A_MULTIPLE multipliers to choose from. The product in the second check is
    // below M by the definition of maxBaseAMinusOneMultiple, so it cannot overflow.
    void createBaseAMinusOne() {
        computeBaseAMinusOne();
        while (_maxBaseAMinusOneMultiple <= 4) {
            // A square-free M has baseAMinusOne = M, leaving no room for a multiplier: try the
            // next modulus.
            getFactors(_implementationPeriod + 1);
            computeBaseAMinusOne();
        }
        uint64_t a = _baseAMinusOne + 1;
        const uint64_t &implementationPeriod = _implementationPeriod;
        const uint64_t &maxBaseAMinusOneMultiple = _maxBaseAMinusOneMultiple;
        KAVO_CHECK(a < implementationPeriod);
        KAVO_CHECK(maxBaseAMinusOneMultiple * a < implementationPeriod);
        KAVO_CHECK(maxBaseAMinusOneMultiple >= MIN_A_MULTIPLE);
    }

    // Small moduli have too few primes for the increment: double M until ten are available.
    // baseAMinusOne keeps its odd primes and only gains the factor 2 or 4 that the new M needs.
    void ensureThereIsRoomToRandomizeC() {
        const uint64_t &maxBaseAMinusOneMultiple = _maxBaseAMinusOneMultiple;
        while (_nonFactors.size() <= 9) {
            getFactors(_implementationPeriod * 2);
            if (_implementationPeriod % 4 == 0 ? _baseAMinusOne % 4 != 0 : _baseAMinusOne % 2 == 1)
                _baseAMinusOne *= 2;
            _maxBaseAMinusOneMultiple = _implementationPeriod / (_baseAMinusOne + 1);
            KAVO_CHECK(maxBaseAMinusOneMultiple >= 1);
        }
    }

    uint64_t _period;
    uint64_t _implementationPeriod = 0;
    uint64_t _current = 0;
    uint64_t _a = 0;
    uint64_t _baseAMinusOne = 1;
    uint64_t _maxBaseAMinusOneMultiple = 0;
    uint64_t _c = 0;
    uint64_t _count = 0;
    std::vector<uint64_t> _factors;
    std::vector<uint64_t> _nonFactors;
    bool _seeded = false;
    uint64_t _seed = 0;
    std::mt19937_64 _seedEngine;
    bool _synchronized;
    std::mutex _mutex;
    std::mt19937 _entropyEngine;
    std::uniform_real_distribution<double> _drawDistribution{0.0, 1.0};
};

}  // namespace KavoImplementation
